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

// Carries a typed or slash command from its text to its handler and gives handlers their common
// answers. dispatchCommand parses and counts the word, then runCommand sends ticket words to their
// own handlers and looks the others up in the table, works out the invoker, tests permission
// before cooldown and awaits the handler. The handler's CommandContext only refers to data held by
// runCommand, so it is valid only until the handler ends; later work, such as deleting a notice or
// posting a log, copies what it needs. The cooldown map is shared between commands and guarded by
// cooldownsMu.
constexpr std::chrono::seconds kNoticeLifetime{5};
// The leading cross matters: reply shows texts that start with it only to the member when the
// command came as a slash command.
constexpr const char* kRefusal = "❌ Bu komutu kullanmak için yetkiniz yok!";

// These words have no table entry; runCommand compares them by name before its look-up. A word
// added only here would count as a command for isCommandWord but do nothing in runCommand.
bool isTicketWord(std::string_view word) { return word == "ticketkapat" || word == "ticketpanel"; }

// Removes a notice of the bot's own once its time is up. A task kept for
// later: it owns its arguments.
util::Task<void> deleteNotice(Bot& bot, discord::ChannelId channelID, discord::MessageId messageID) {
  co_await bot.deleteMessage(*bot.session, channelID, messageID);  // logs a failure itself
}

void deleteNoticeLater(Bot& bot, discord::ChannelId channelID, discord::MessageId messageID) {
  // The lambda is no coroutine itself: it calls one and returns its task. The IDs are thereby
  // copied into the task's own frame and stay valid even if the lambda is destroyed while the
  // deletion is waiting. Only the Bot is held by address, so it must outlive the delay.
  bot.spawnAfter(kNoticeLifetime, "notice deletion", [b = &bot, channelID, messageID] {
    return deleteNotice(*b, channelID, messageID);
  });
}

// Posts a moderation log embed; owns its arguments, so it may run after the
// command that made it has ended.
util::Task<void> postModerationLog(discord::Session& s, discord::ChannelId channelID,
                                   discord::CreateMessageParams params) {
  util::Result<discord::Message> sent = co_await s.rest().CreateMessage(channelID, params);
  if (!sent.ok()) util::LogLine("Moderasyon logu gönderilemedi: " + sent.status().message());
}

// The job moderationLogJob returns when there is no channel to post to. Callers can then call and
// await every job without testing for an empty function.
util::Task<void> nothing() { co_return; }

}  // namespace

// ---- the dispatcher ---------------------------------------------------------

bool isCommandWord(std::string_view word) { return isTicketWord(word) || findCommand(word) != nullptr; }

// Only queues the write, so a command does not wait for the database. The word is copied into the
// job because the caller's parsed command may be gone by the time it runs.
void Bot::countCommandWord(const std::string& word) {
  // Keyed, so that it counts once even when it is sent again after a lost
  // connection.
  queueKeyedWrite("Komut istatistiği güncellenirken hata: ", WriteBacklog::Cost({word.size()}),
                  [name = word](Database& db, const std::string& key) { return db.IncrementCommandUsage(name, key); });
}

util::Task<void> Bot::dispatchCommand(discord::Session& s, const discord::MessageCreate& e,
                                      std::optional<Invoker> known, InteractionAnswer* answer) {
  std::optional<ParsedCommand> cmd = parseCommand(e.message.content);
  if (!cmd) co_return;  // the prefix alone, or followed only by white space
  // Every command word is counted, known or not.
  countCommandWord(cmd->name);
  // The parsed command is passed by reference, which holds because this coroutine keeps it in its
  // frame until runCommand has finished.
  co_await runCommand(s, e, *cmd, std::move(known), answer);
}

util::Task<void> Bot::runCommand(discord::Session& s, const discord::MessageCreate& e, const ParsedCommand& cmd,
                                 std::optional<Invoker> known, InteractionAnswer* answer) {
  // The ticket words leave before the invoker is worked out, so the permission test and the
  // cooldown below do not apply to them.
  if (cmd.name == "ticketkapat") {
    co_await handleTicketKapat(s, e, cmd.args);
    co_return;
  }
  if (cmd.name == "ticketpanel") {
    co_await handleTicketPanel(s, e);
    co_return;
  }
  // Looked up before resolveInvoker, so an unknown word costs no request to Discord.
  const CommandSpec* spec = findCommand(cmd.name);
  if (spec == nullptr) co_return;  // any other word has no behaviour

  const discord::Message& m = e.message;
  Invoker invoker;
  // An invoker the caller has already worked out is reused, which saves a second look-up of
  // member, roles and guild owner.
  if (known) {
    invoker = std::move(*known);
  } else {
    invoker = co_await resolveInvoker(s, m.guild_id, m.author);
  }
  // The context stores references to the invoker, the arguments and the message. They stay valid
  // through every wait of the handler because it is awaited here, but a task that outlives the
  // command must not keep them.
  CommandContext ctx{*this, s, m, *spec, cmd.args, invoker, answer};
  // For example, "ban" needs bit 2, value 4: a member who holds only Kick Members (value 2) is
  // refused, one with both (6) goes on. Entries with permission 0, such as "site", let everyone
  // through.
  if (!invoker.staff && !grants(invoker.permissions, spec->permission)) {
    util::IgnoreError(co_await ctx.reply(kRefusal), "reply logs a failed send itself");
    co_return;
  }
  if (!invoker.staff) {
    // Tested after the permission, so a refused command starts no cooldown. Once passed, the
    // cooldown runs even if the handler then answers only with its usage line.
    const bool passed = co_await passCooldown(ctx);
    if (!passed) co_return;
  }
  co_await spec->handler(ctx);
}

// Returns true and starts a new cooldown, or returns false after telling the member how long to
// wait. A refused attempt leaves the stored time alone, so repeated tries do not lengthen the
// wait. With a cooldown of 3 seconds and a last use at 10.0, a command at 11.2 has 1.8 seconds
// left and is told 2; one at 13.0 passes.
util::Task<bool> Bot::passCooldown(const CommandContext& ctx) {
  // Zero or a negative setting turns the cooldown off, and nothing is stored.
  if (config.CommandCooldown <= 0) co_return true;
  const auto now = std::chrono::steady_clock::now();
  const std::chrono::seconds cooldown(config.CommandCooldown);
  std::chrono::steady_clock::duration left{};
  {
    // The test and the new time stamp share one exclusive lock; otherwise two commands sent
    // together by one user could both see the old time and both pass. The block ends before the
    // first co_await, as the mutex must not be held across a wait.
    std::unique_lock<std::shared_mutex> lock(cooldownsMu);
    auto it = commandCooldowns.find(ctx.invoker.id);
    left = cooldownLeft(it == commandCooldowns.end() ? std::nullopt : std::optional(it->second), now, cooldown);
    if (left.count() == 0) {
      // Forget users whose cooldown has passed, so the map stays small.
      if (commandCooldowns.size() > 1000) {
        // This may erase the entry `it` points to, so `it` is not used again and the line below
        // looks the user up anew. Users still inside their cooldown stay, so the map can exceed
        // 1000 entries.
        std::erase_if(commandCooldowns, [&](const auto& entry) { return entry.second + cooldown <= now; });
      }
      commandCooldowns[ctx.invoker.id] = now;
    }
  }
  if (left.count() == 0) co_return true;
  // Rounded up, so that 0.2 seconds left reads as 1 and never as 0.
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(left).count();
  discord::CreateMessageParams notice;
  notice.content = userMention(ctx.invoker.id) + ", komutları bu kadar hızlı kullanamazsın; " +
                   std::to_string(seconds) + " saniye bekle.";
  notice.allowed_mentions.users = {ctx.invoker.id};
  if (ctx.slash != nullptr) {
    util::IgnoreError(co_await ctx.answer(std::move(notice), true), "answer logs a failed send itself");
    co_return false;
  }
  util::Result<discord::Message> sent = co_await ctx.s.rest().CreateMessage(ctx.channelID(), notice);
  // The ID is needed to delete the notice later; a failed send leaves nothing to remove.
  if (sent.ok() && !sent->id.empty()) deleteNoticeLater(*this, ctx.channelID(), sent->id);
  co_return false;
}

// ---- who is who ------------------------------------------------------------------

util::Task<std::optional<discord::Member>> Bot::memberOf(discord::Session& s, discord::GuildId guildID,
                                                         discord::UserId userID) {
  // The cache answers without a request; Discord is asked only when the member is not in it.
  if (std::optional<discord::Member> cached = s.state().GetMember(guildID, userID)) co_return cached;
  util::Result<discord::Member> fetched = co_await s.rest().GetGuildMember(guildID, userID);
  if (fetched.ok()) co_return std::move(fetched).value();
  // These two codes are taken as the plain answer that there is no such member, so they are not
  // logged. Other failures are, but the caller gets nullopt either way and cannot tell the cases
  // apart.
  if (fetched.status().remote_code() != 10007 && fetched.status().remote_code() != 10013) {
    util::LogLine("Üye bilgisi alınamadı (kullanıcı " + userID.str() + "): " + fetched.status().message());
  }
  co_return std::nullopt;
}

// A guild always has its @everyone role, so an empty cached list means the roles are not known
// yet, not that there are none. An empty result therefore means the fetch failed; assignableRole,
// for one, then finds no role and refuses.
util::Task<std::vector<discord::Role>> Bot::guildRoles(discord::Session& s, discord::GuildId guildID) {
  std::vector<discord::Role> roles = s.state().GetRoles(guildID);
  if (!roles.empty()) co_return roles;
  util::Result<std::vector<discord::Role>> fetched = co_await s.rest().GetGuildRoles(guildID);
  if (fetched.ok()) co_return std::move(fetched).value();
  util::LogLine("Sunucu rolleri alınamadı: " + fetched.status().message());
  co_return std::vector<discord::Role>{};
}

// A cached guild without an owner ID is treated like a missing one. When the fetch fails too, the
// result is an empty ID, which matches no real user, so nobody is taken for the guild's owner.
util::Task<discord::UserId> Bot::guildOwnerID(discord::Session& s, discord::GuildId guildID) {
  if (std::optional<discord::Guild> guild = s.state().GetGuild(guildID); guild && !guild->owner_id.empty()) {
    co_return guild->owner_id;
  }
  util::Result<discord::Guild> fetched = co_await s.rest().GetGuild(guildID);
  co_return fetched.ok() ? fetched->owner_id : discord::UserId();
}

// Works from cheap to costly: the owner and authorized users are settled first and return early,
// and only others need member, roles and guild owner. `given` is a member record the caller
// already has and saves that look-up.
util::Task<Invoker> Bot::resolveInvoker(discord::Session& s, discord::GuildId guildID, const discord::User& author,
                                        const discord::Member* given) {
  Invoker who;
  who.id = author.id;
  who.name = author.username;
  who.owner = isOwner(author.id);
  who.authorizedUser = co_await isAuthorizedUser(author.id);  // true for the owner
  // The owner and authorized users pass every test and act with the bot's
  // rank: their member record is not needed (nor fetched).
  if (who.authorizedUser) {
    who.staff = true;
    co_return who;
  }
  std::optional<discord::Member> member;
  if (given) {
    member = *given;
  } else {
    member = co_await memberOf(s, guildID, author.id);
  }
  const std::vector<discord::Role> roles = co_await guildRoles(s, guildID);
  bool staffRole = false;
  // Without a member record the permissions stay 0 and no staff role can match, so only commands
  // open to everyone remain.
  if (member) {
    for (discord::RoleId role : member->roles) {
      for (discord::RoleId staff : ids.staffRoles) {
        // Empty entries among the configured staff roles are skipped, so a role that is not set
        // never makes anyone staff.
        if (!staff.empty() && role == staff) staffRole = true;
      }
    }
    const discord::UserId ownerID = co_await guildOwnerID(s, guildID);
    who.permissions = memberPermissions(guildID, ownerID, author.id, member->roles, roles);
    who.topPosition = highestRolePosition(member->roles, roles);
  }
  who.staff = who.owner || who.authorizedUser || staffRole;
  co_return who;
}

// ---- the context's helpers ---------------------------------------------------------

std::string discordFailureText(const util::Status& st) {
  if (st.http_status() == 403) return "❌ Discord bu işleme izin vermedi: yetkim ya da rolüm yetmiyor.";
  if (st.http_status() == 404) return "❌ Discord bu kaydı bulamadı.";
  // Every other failure ends here, for example a 500 from Discord. All three texts start with the
  // cross, so a slash command shows them only to the member.
  return "❌ Discord'a ulaşırken bir hata oluştu, lütfen biraz sonra tekrar deneyin.";
}

// The common way out for replies in both forms. `privately` has an effect only for a slash
// command; a typed command's answer is visible in the channel regardless.
util::Task<util::Result<discord::Message>> CommandContext::answer(discord::CreateMessageParams params,
                                                                 bool privately) const {
  if (slash != nullptr) {
    // Failures are logged by the interaction's answer; the message itself is
    // not needed by any caller of the slash form.
    util::Status st = co_await slash->send(std::move(params), privately);
    if (!st.ok()) co_return st;
    // Success in the slash form yields a message without an ID. Callers that want to delete or
    // edit the answer must therefore test the ID, not just the result.
    co_return discord::Message{};
  }
  util::Result<discord::Message> sent = co_await s.rest().CreateMessage(channelID(), params);
  if (!sent.ok()) util::LogLine("Komut yanıtı gönderilemedi (!" + std::string(spec.word) + "): " + sent.status().message());
  co_return sent;
}

util::Task<util::Result<discord::Message>> CommandContext::reply(const std::string& text) const {
  discord::CreateMessageParams params;
  params.content = text;
  // Refusals and usage errors start with the cross.
  const bool privately = text.starts_with("❌");
  co_return co_await answer(std::move(params), privately);
}

// Goes past the interaction even for a slash command, because a later edit needs the real message
// ID, which answer does not return in that form.
util::Task<util::Result<discord::Message>> CommandContext::postInChannel(const std::string& text) const {
  discord::CreateMessageParams params;
  params.content = text;
  util::Result<discord::Message> sent = co_await s.rest().CreateMessage(channelID(), params);
  if (!sent.ok()) util::LogLine("Komut yanıtı gönderilemedi (!" + std::string(spec.word) + "): " + sent.status().message());
  co_return sent;
}

// For a slash command the text is shown only to the member, with or without a cross, and no
// deletion is scheduled. A typed command gets a normal reply that is deleted after
// kNoticeLifetime.
util::Task<void> CommandContext::replyBriefly(const std::string& text) const {
  if (slash != nullptr) {
    discord::CreateMessageParams params;
    params.content = text;
    util::IgnoreError(co_await answer(std::move(params), true), "answer logs a failed send itself");
    co_return;
  }
  util::Result<discord::Message> sent = co_await reply(text);
  if (sent.ok() && !sent->id.empty()) deleteNoticeLater(bot, channelID(), sent->id);
}

// Leaves `privately` at its default, so in the slash form an embed is shown to the channel, unlike
// the brief confirmation.
util::Task<util::Result<discord::Message>> CommandContext::replyEmbed(discord::Embed embed) const {
  discord::CreateMessageParams params;
  params.embeds.push_back(std::move(embed));
  co_return co_await answer(std::move(params));
}

util::Task<void> CommandContext::confirm(const std::string& title, const std::string& description, int color) const {
  discord::Embed embed;
  embed.title = title;
  embed.description = description;
  embed.color = color;
  embed.timestamp = util::Rfc3339LocalNow();
  util::IgnoreError(co_await replyEmbed(std::move(embed)), "reply logs a failed send itself");
}

// The backticks make Discord show "<@üye|ID>" as plain text, and the leading cross keeps the line
// private in the slash form.
util::Task<void> CommandContext::usage() const {
  util::IgnoreError(co_await reply("❌ Kullanım: `" + std::string(spec.usage) + "`"), "reply logs a failed send itself");
}

// Splits the failure in two: the log gets the step in `what` and the error's own message, while
// the user sees only the general text for the HTTP status.
util::Task<void> CommandContext::discordFailed(const std::string& what, const util::Status& st) const {
  util::LogLine("!" + std::string(spec.word) + " başarısız (" + what + "): " + st.message());
  util::IgnoreError(co_await reply(discordFailureText(st)), "reply logs a failed send itself");
}

std::string CommandContext::auditReason(const std::string& reason) const {
  // The qualifier is needed: a plain auditReason would find this method and not the free function.
  // The member that is also called bot does not get in the way, since a name before "::" is looked
  // up only among namespaces and types.
  return bot::auditReason(invoker.name, invoker.id, reason);
}

util::Task<std::optional<MemberRank>> CommandContext::findMember(discord::UserId userID) const {
  std::optional<discord::Member> member = co_await bot.memberOf(s, guildID(), userID);
  if (!member) co_return std::nullopt;
  const std::vector<discord::Role> roles = co_await bot.guildRoles(s, guildID());
  MemberRank rank;
  rank.topPosition = highestRolePosition(member->roles, roles);
  // Moved last, because the line above still reads the member's roles.
  rank.member = std::move(*member);
  co_return rank;
}

// Returns 0 whenever the bot's user or member record cannot be had. That errs towards refusal: in
// assignableRole every role at position 0 or higher then counts as not below the bot.
util::Task<int> CommandContext::botTopPosition() const {
  std::optional<discord::User> self = s.state().Self();
  if (!self) co_return 0;
  std::optional<discord::Member> me = co_await bot.memberOf(s, guildID(), self->id);
  if (!me) co_return 0;
  const std::vector<discord::Role> roles = co_await bot.guildRoles(s, guildID());
  co_return highestRolePosition(me->roles, roles);
}

// Tests in order the argument, the role's existence, the bot's rank and the invoker's rank, and
// answers at the first failure. nullopt means the user has already been told, so the handler just
// returns.
util::Task<std::optional<discord::Role>> CommandContext::assignableRole(size_t argIndex) const {
  std::optional<discord::RoleId> roleID = argIndex < args.size() ? parseRoleArg(args[argIndex]) : std::nullopt;
  if (!roleID) {
    co_await usage();
    co_return std::nullopt;
  }
  const std::vector<discord::Role> roles = co_await bot.guildRoles(s, guildID());
  auto it = std::find_if(roles.begin(), roles.end(), [&](const discord::Role& r) { return r.id == *roleID; });
  // The @everyone role is in the list but cannot be given or taken, so it is reported as not
  // found.
  if (it == roles.end() || it->id == discord::EveryoneRole(guildID())) {
    util::IgnoreError(co_await reply("❌ Bu rol bulunamadı!"), "reply logs a failed send itself");
    co_return std::nullopt;
  }
  const int botTop = co_await botTopPosition();
  // An equal position is refused too: with the bot's highest role at 5, a role at 5 is turned down
  // and one at 4 goes on.
  if (it->position >= botTop) {
    util::IgnoreError(co_await reply("❌ Bu rol benim rolümden düşük değil, bu rolü veremem ya da alamam!"),
                      "reply logs a failed send itself");
    co_return std::nullopt;
  }
  // The owner and authorized users must be left out here: resolveInvoker leaves their topPosition
  // at 0, so the comparison would refuse them every role.
  if (!invoker.owner && !invoker.authorizedUser && it->position >= invoker.topPosition) {
    util::IgnoreError(co_await reply("❌ Bu rol senin rolünden düşük değil, bu rolü veremez ya da alamazsın!"),
                      "reply logs a failed send itself");
    co_return std::nullopt;
  }
  co_return *it;
}

util::Task<void> CommandContext::confirmBriefly(const std::string& title, const std::string& description,
                                                int color) const {
  discord::Embed embed;
  embed.title = title;
  embed.description = description;
  embed.color = color;
  embed.timestamp = util::Rfc3339LocalNow();
  // The slash form needs no deletion, as only the member sees the answer.
  if (slash != nullptr) {
    discord::CreateMessageParams params;
    params.embeds.push_back(std::move(embed));
    util::IgnoreError(co_await answer(std::move(params), true), "answer logs a failed send itself");
    co_return;
  }
  util::Result<discord::Message> sent = co_await replyEmbed(std::move(embed));
  if (sent.ok() && !sent->id.empty()) deleteNoticeLater(bot, channelID(), sent->id);
}

// Gathers the facts for checkHierarchy, which makes the decision, and sends the refusal itself. A
// false result therefore needs no further answer from the handler.
util::Task<bool> CommandContext::mayActOn(const MemberRank& target) const {
  const discord::UserId targetID = target.member.user.id;
  HierarchyCase c;
  c.targetIsOwner = bot.isOwner(targetID);
  // The guild's owner is looked up only if the target is not already the bot's owner, since this
  // may cost a request.
  if (!c.targetIsOwner) c.targetIsOwner = co_await bot.guildOwnerID(s, guildID()) == targetID;
  std::optional<discord::User> self = s.state().Self();
  c.targetIsBot = self && self->id == targetID;
  c.targetIsExempt = isExemptUser(targetID);
  c.targetTop = target.topPosition;
  c.botTop = co_await botTopPosition();
  c.invokerTop = invoker.topPosition;
  // Needed because invokerTop is 0 for these users; the flag tells the check to use the bot's rank
  // for them instead.
  c.invokerHasBotRank = invoker.owner || invoker.authorizedUser;
  const Hierarchy verdict = checkHierarchy(c);
  if (verdict == Hierarchy::kAllowed) co_return true;
  util::IgnoreError(co_await reply(hierarchyRefusal(verdict)), "reply logs a failed send itself");
  co_return false;
}

// The usual first step of a command aimed at a member. The argument is parsed before anything is
// fetched, so a typing error costs no request, and each failure is answered before nullopt is
// returned.
util::Task<std::optional<MemberRank>> CommandContext::targetMember(size_t argIndex) const {
  std::optional<discord::UserId> userID = argIndex < args.size() ? parseUserArg(args[argIndex]) : std::nullopt;
  if (!userID) {
    co_await usage();
    co_return std::nullopt;
  }
  std::optional<MemberRank> target = co_await findMember(*userID);
  if (!target) {
    util::IgnoreError(co_await reply("❌ Bu kullanıcı sunucuda bulunamadı!"), "reply logs a failed send itself");
    co_return std::nullopt;
  }
  const bool allowed = co_await mayActOn(*target);
  if (!allowed) co_return std::nullopt;
  co_return target;
}

util::Task<void> CommandContext::logModeration(discord::ChannelId channelID, const ModLogEntry& entry) const {
  // Builds the job and runs it at once. The temporary function lives until the whole expression
  // ends, so it outlasts the awaited post.
  co_await moderationLogJob(channelID, entry)();
}

// Builds the whole embed now and leaves only the sending for later. The time shown is thus that of
// the call, not of the post, and `entry` may be gone when the job runs.
std::function<util::Task<void>()> CommandContext::moderationLogJob(discord::ChannelId channelID,
                                                                   const ModLogEntry& entry) const {
  discord::ChannelId channel = channelID;
  if (channel.empty()) {
    // Tested only when the caller named no channel, so a given channel is used even if the general
    // log is not configured.
    if (isUnset(bot.config.GeneralLogChannel, kGeneralLogPlaceholder)) return &nothing;
    channel = bot.ids.generalLog;
  }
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
  // Without a target, as for an action on a whole channel, the footer carries the moderator's ID
  // under the same label.
  embed.footer_text = "Kullanıcı ID: " + (entry.targetID.empty() ? entry.moderatorID : entry.targetID).str();
  discord::CreateMessageParams params;
  params.embeds.push_back(std::move(embed));
  // The session outlives every task; the rest is copied into each run.
  return [&s = s, channel, params = std::move(params)] {
    // Both arguments are copied into the task, so the post stays valid if the job object is
    // destroyed while it waits, and the job can be run more than once.
    return postModerationLog(s, channel, params);
  };
}

}  // namespace bot
