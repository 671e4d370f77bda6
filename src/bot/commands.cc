// The prefix-command dispatcher and the command framework (commands.h).
#include "bot/commands.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "bot/bot.h"
#include "bot/message_rules.h"
#include "bot/slash_commands.h"
#include "util/log.h"
#include "util/time.h"

namespace bot {

namespace {

constexpr std::chrono::seconds kNoticeLifetime{5};
constexpr const char* kRefusal = "❌ Bu komutu kullanmak için yetkiniz yok!";

bool isTicketWord(const std::string& word) { return word == "ticketkapat" || word == "ticketpanel"; }

}  // namespace

// ---- the dispatcher ---------------------------------------------------------

void Bot::handleCommand(discord::Session& s, const discord::MessageCreate& e) {
  dispatchCommand(s, e, std::nullopt);
}

void Bot::dispatchCommand(discord::Session& s, const discord::MessageCreate& e, std::optional<Invoker> known,
                          InteractionAnswer* answer) {
  std::optional<ParsedCommand> cmd = parseCommand(e.message.content);
  if (!cmd) return;  // the prefix alone, or followed only by white space

  // Every command word is counted, known or not; keyed, so that it counts
  // once even when it is sent again after a lost connection.
  queueKeyedWrite("Komut istatistiği güncellenirken hata: ", WriteBacklog::Cost({cmd->name.size()}),
                  [name = cmd->name](Database& db, const std::string& key) {
                    return db.IncrementCommandUsage(name, key);
                  });

  if (cmd->name == "ticketkapat") {
    handleTicketKapat(s, e, cmd->args);
    return;
  }
  if (cmd->name == "ticketpanel") {
    handleTicketPanel(s, e);
    return;
  }
  const CommandSpec* spec = findCommand(cmd->name);
  if (spec == nullptr) return;  // any other word has no behaviour

  const discord::Message& m = e.message;
  const Invoker invoker = known ? std::move(*known) : resolveInvoker(s, m.guild_id, m.author);
  CommandContext ctx{*this, s, m, *spec, cmd->args, invoker, answer};
  if (!invoker.staff && !grants(invoker.permissions, spec->permission)) {
    util::IgnoreError(ctx.reply(kRefusal), "reply logs a failed send itself");
    return;
  }
  if (!invoker.staff && !passCooldown(ctx)) return;
  spec->handler(ctx);
}

bool Bot::runStaffCommand(discord::Session& s, const discord::MessageCreate& e) {
  const discord::Message& m = e.message;
  if (m.content.empty() || m.content[0] != '!') return false;
  std::optional<ParsedCommand> cmd = parseCommand(m.content);
  if (!cmd || (!isTicketWord(cmd->name) && findCommand(cmd->name) == nullptr)) return false;
  Invoker invoker = resolveInvoker(s, m.guild_id, m.author);
  if (!invoker.staff) return false;
  storeTicketMessage(m);
  dispatchCommand(s, e, std::move(invoker));
  return true;
}

bool Bot::passCooldown(const CommandContext& ctx) {
  if (config.CommandCooldown <= 0) return true;
  const auto now = std::chrono::steady_clock::now();
  const std::chrono::seconds cooldown(config.CommandCooldown);
  std::chrono::steady_clock::duration left{};
  {
    std::unique_lock<std::shared_mutex> lock(cooldownsMu);
    auto it = commandCooldowns.find(ctx.invoker.id);
    left = cooldownLeft(it == commandCooldowns.end() ? std::nullopt : std::optional(it->second), now, cooldown);
    if (left.count() == 0) {
      // Forget users whose cooldown has passed, so the map stays small.
      if (commandCooldowns.size() > 1000) {
        std::erase_if(commandCooldowns, [&](const auto& entry) { return entry.second + cooldown <= now; });
      }
      commandCooldowns[ctx.invoker.id] = now;
    }
  }
  if (left.count() == 0) return true;
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(left).count();
  discord::CreateMessageParams notice;
  notice.content = userMention(ctx.invoker.id) + ", komutları bu kadar hızlı kullanamazsın; " +
                   std::to_string(seconds) + " saniye bekle.";
  notice.allowed_mentions.users = {ctx.invoker.id};
  if (ctx.slash != nullptr) {
    util::IgnoreError(ctx.answer(std::move(notice), true), "answer logs a failed send itself");
    return false;
  }
  util::Result<discord::Message> sent = ctx.s.rest().CreateMessage(ctx.channelID(), notice);
  if (sent.ok() && !sent->id.empty()) {
    postTaskAfter(kNoticeLifetime, [this, channel = ctx.channelID(), id = sent->id] {
      deleteMessage(*session, channel, id);
    });
  }
  return false;
}

// ---- who is who ------------------------------------------------------------------

std::optional<discord::Member> Bot::memberOf(discord::Session& s, const std::string& guildID,
                                             const std::string& userID) {
  if (std::optional<discord::Member> cached = s.state().GetMember(guildID, userID)) return cached;
  util::Result<discord::Member> fetched = s.rest().GetGuildMember(guildID, userID);
  if (fetched.ok()) return std::move(fetched).value();
  if (fetched.status().remote_code() != 10007 && fetched.status().remote_code() != 10013) {
    util::LogLine("Üye bilgisi alınamadı (kullanıcı " + userID + "): " + fetched.status().message());
  }
  return std::nullopt;
}

std::vector<discord::Role> Bot::guildRoles(discord::Session& s, const std::string& guildID) {
  std::vector<discord::Role> roles = s.state().GetRoles(guildID);
  if (!roles.empty()) return roles;
  util::Result<std::vector<discord::Role>> fetched = s.rest().GetGuildRoles(guildID);
  if (fetched.ok()) return std::move(fetched).value();
  util::LogLine("Sunucu rolleri alınamadı: " + fetched.status().message());
  return {};
}

std::string Bot::guildOwnerID(discord::Session& s, const std::string& guildID) {
  if (std::optional<discord::Guild> guild = s.state().GetGuild(guildID); guild && !guild->owner_id.empty()) {
    return guild->owner_id;
  }
  util::Result<discord::Guild> fetched = s.rest().GetGuild(guildID);
  return fetched.ok() ? fetched->owner_id : std::string();
}

Invoker Bot::resolveInvoker(discord::Session& s, const std::string& guildID, const discord::User& author,
                            const discord::Member* given) {
  Invoker who;
  who.id = author.id;
  who.name = author.username;
  who.owner = isOwner(author.id);
  who.authorizedUser = isAuthorizedUser(author.id);  // true for the owner
  // The owner and authorized users pass every test and act with the bot's
  // rank: their member record is not needed (nor fetched).
  if (who.authorizedUser) {
    who.staff = true;
    return who;
  }
  std::optional<discord::Member> member = given ? std::optional(*given) : memberOf(s, guildID, author.id);
  const std::vector<discord::Role> roles = guildRoles(s, guildID);
  bool staffRole = false;
  if (member) {
    for (const std::string& role : member->roles) {
      for (const std::string& staff : config.AuthorizedRoleIDs) {
        if (!staff.empty() && role == staff) staffRole = true;
      }
    }
    who.permissions = memberPermissions(guildID, guildOwnerID(s, guildID), author.id, member->roles, roles);
    who.topPosition = highestRolePosition(member->roles, roles);
  }
  who.staff = who.owner || who.authorizedUser || staffRole;
  return who;
}

// ---- the context's helpers ---------------------------------------------------------

std::string discordFailureText(const util::Status& st) {
  if (st.http_status() == 403) return "❌ Discord bu işleme izin vermedi: yetkim ya da rolüm yetmiyor.";
  if (st.http_status() == 404) return "❌ Discord bu kaydı bulamadı.";
  return "❌ Discord'a ulaşırken bir hata oluştu, lütfen biraz sonra tekrar deneyin.";
}

util::Result<discord::Message> CommandContext::answer(discord::CreateMessageParams params, bool privately) const {
  if (slash != nullptr) {
    // Failures are logged by the interaction's answer; the message itself is
    // not needed by any caller of the slash form.
    util::Status st = slash->send(std::move(params), privately);
    if (!st.ok()) return st;
    return discord::Message{};
  }
  util::Result<discord::Message> sent = s.rest().CreateMessage(channelID(), params);
  if (!sent.ok()) util::LogLine("Komut yanıtı gönderilemedi (!" + std::string(spec.word) + "): " + sent.status().message());
  return sent;
}

util::Result<discord::Message> CommandContext::reply(const std::string& text) const {
  discord::CreateMessageParams params;
  params.content = text;
  // Refusals and usage errors start with the cross.
  return answer(std::move(params), text.starts_with("❌"));
}

util::Result<discord::Message> CommandContext::postInChannel(const std::string& text) const {
  discord::CreateMessageParams params;
  params.content = text;
  util::Result<discord::Message> sent = s.rest().CreateMessage(channelID(), params);
  if (!sent.ok()) util::LogLine("Komut yanıtı gönderilemedi (!" + std::string(spec.word) + "): " + sent.status().message());
  return sent;
}

void CommandContext::replyBriefly(const std::string& text) const {
  if (slash != nullptr) {
    discord::CreateMessageParams params;
    params.content = text;
    util::IgnoreError(answer(std::move(params), true), "answer logs a failed send itself");
    return;
  }
  util::Result<discord::Message> sent = reply(text);
  if (sent.ok() && !sent->id.empty()) {
    Bot* b = &bot;
    bot.postTaskAfter(kNoticeLifetime, [b, channel = channelID(), id = sent->id] {
      b->deleteMessage(*b->session, channel, id);
    });
  }
}

util::Result<discord::Message> CommandContext::replyEmbed(discord::Embed embed) const {
  discord::CreateMessageParams params;
  params.embeds.push_back(std::move(embed));
  return answer(std::move(params));
}

void CommandContext::confirm(const std::string& title, const std::string& description, int color) const {
  discord::Embed embed;
  embed.title = title;
  embed.description = description;
  embed.color = color;
  embed.timestamp = util::Rfc3339LocalNow();
  util::IgnoreError(replyEmbed(std::move(embed)), "reply logs a failed send itself");
}

void CommandContext::usage() const {
  util::IgnoreError(reply("❌ Kullanım: `" + std::string(spec.usage) + "`"), "reply logs a failed send itself");
}

void CommandContext::discordFailed(const std::string& what, const util::Status& st) const {
  util::LogLine("!" + std::string(spec.word) + " başarısız (" + what + "): " + st.message());
  util::IgnoreError(reply(discordFailureText(st)), "reply logs a failed send itself");
}

std::string CommandContext::auditReason(const std::string& reason) const {
  return bot::auditReason(invoker.name, invoker.id, reason);
}

std::optional<MemberRank> CommandContext::findMember(const std::string& userID) const {
  std::optional<discord::Member> member = bot.memberOf(s, guildID(), userID);
  if (!member) return std::nullopt;
  MemberRank rank;
  rank.topPosition = highestRolePosition(member->roles, bot.guildRoles(s, guildID()));
  rank.member = std::move(*member);
  return rank;
}

int CommandContext::botTopPosition() const {
  std::optional<discord::User> self = s.state().Self();
  if (!self) return 0;
  std::optional<discord::Member> me = bot.memberOf(s, guildID(), self->id);
  return me ? highestRolePosition(me->roles, bot.guildRoles(s, guildID())) : 0;
}

std::optional<discord::Role> CommandContext::assignableRole(size_t argIndex) const {
  std::optional<std::string> roleID = argIndex < args.size() ? parseRoleArg(args[argIndex]) : std::nullopt;
  if (!roleID) {
    usage();
    return std::nullopt;
  }
  const std::vector<discord::Role> roles = bot.guildRoles(s, guildID());
  auto it = std::find_if(roles.begin(), roles.end(), [&](const discord::Role& r) { return r.id == *roleID; });
  if (it == roles.end() || it->id == guildID()) {
    util::IgnoreError(reply("❌ Bu rol bulunamadı!"), "reply logs a failed send itself");
    return std::nullopt;
  }
  if (it->position >= botTopPosition()) {
    util::IgnoreError(reply("❌ Bu rol benim rolümden düşük değil, bu rolü veremem ya da alamam!"),
                      "reply logs a failed send itself");
    return std::nullopt;
  }
  if (!invoker.owner && !invoker.authorizedUser && it->position >= invoker.topPosition) {
    util::IgnoreError(reply("❌ Bu rol senin rolünden düşük değil, bu rolü veremez ya da alamazsın!"),
                      "reply logs a failed send itself");
    return std::nullopt;
  }
  return *it;
}

void CommandContext::confirmBriefly(const std::string& title, const std::string& description, int color) const {
  discord::Embed embed;
  embed.title = title;
  embed.description = description;
  embed.color = color;
  embed.timestamp = util::Rfc3339LocalNow();
  if (slash != nullptr) {
    discord::CreateMessageParams params;
    params.embeds.push_back(std::move(embed));
    util::IgnoreError(answer(std::move(params), true), "answer logs a failed send itself");
    return;
  }
  util::Result<discord::Message> sent = replyEmbed(std::move(embed));
  if (sent.ok() && !sent->id.empty()) {
    Bot* b = &bot;
    bot.postTaskAfter(kNoticeLifetime, [b, channel = channelID(), id = sent->id] {
      b->deleteMessage(*b->session, channel, id);
    });
  }
}

bool CommandContext::mayActOn(const MemberRank& target) const {
  const std::string& targetID = target.member.user.id;
  HierarchyCase c;
  c.targetIsOwner = bot.isOwner(targetID) || bot.guildOwnerID(s, guildID()) == targetID;
  std::optional<discord::User> self = s.state().Self();
  c.targetIsBot = self && self->id == targetID;
  c.targetIsExempt = isExemptUser(targetID);
  c.targetTop = target.topPosition;
  c.botTop = botTopPosition();
  c.invokerTop = invoker.topPosition;
  c.invokerHasBotRank = invoker.owner || invoker.authorizedUser;
  const Hierarchy verdict = checkHierarchy(c);
  if (verdict == Hierarchy::kAllowed) return true;
  util::IgnoreError(reply(hierarchyRefusal(verdict)), "reply logs a failed send itself");
  return false;
}

std::optional<MemberRank> CommandContext::targetMember(size_t argIndex) const {
  std::optional<std::string> userID = argIndex < args.size() ? parseUserArg(args[argIndex]) : std::nullopt;
  if (!userID) {
    usage();
    return std::nullopt;
  }
  std::optional<MemberRank> target = findMember(*userID);
  if (!target) {
    util::IgnoreError(reply("❌ Bu kullanıcı sunucuda bulunamadı!"), "reply logs a failed send itself");
    return std::nullopt;
  }
  if (!mayActOn(*target)) return std::nullopt;
  return target;
}

void CommandContext::logModeration(const std::string& channelID, const ModLogEntry& entry) const {
  moderationLogJob(channelID, entry)();
}

std::function<void()> CommandContext::moderationLogJob(const std::string& channelID, const ModLogEntry& entry) const {
  std::string channel = channelID;
  if (channel.empty()) channel = bot.config.GeneralLogChannel;
  if (isUnset(channel, kGeneralLogPlaceholder)) return [] {};
  discord::Embed embed;
  embed.title = entry.title;
  embed.color = entry.color;
  embed.timestamp = util::Rfc3339LocalNow();
  embed.fields.push_back({"Moderatör", userMention(entry.moderatorID) + " (" + invoker.name + ")", true});
  if (!entry.targetID.empty()) {
    std::string who = userMention(entry.targetID);
    if (!entry.targetName.empty()) who += " (" + entry.targetName + ")";
    embed.fields.push_back({"Kullanıcı", who, true});
  }
  embed.fields.push_back({"Sebep", entry.reason.empty() ? "Sebep belirtilmedi" : entry.reason, false});
  for (const discord::EmbedField& f : entry.extra) embed.fields.push_back(f);
  embed.footer_text = "Kullanıcı ID: " + (entry.targetID.empty() ? entry.moderatorID : entry.targetID);
  discord::CreateMessageParams params;
  params.embeds.push_back(std::move(embed));
  return [&s = s, channel = std::move(channel), params = std::move(params)] {
    util::Result<discord::Message> sent = s.rest().CreateMessage(channel, params);
    if (!sent.ok()) util::LogLine("Moderasyon logu gönderilemedi: " + sent.status().message());
  };
}

}  // namespace bot
