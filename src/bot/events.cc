// The exempt-user set and the gateway event handlers of the bot.
//
// Each handler is a coroutine the Discord client starts for its event, after
// the event has been applied to the client's state cache; a message is
// first looked at on the gateway's thread (onMessageCreate, an inline
// handler), and a coroutine follows only when its handling must wait.
#include <charconv>
#include <chrono>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "bot/bot.h"
#include "bot/events_internal.h"
#include "bot/message_rules.h"
#include "util/log.h"
#include "util/time.h"
#include "util/unicode.h"

namespace bot {

// ---- exempt users ----------------------------------------------------------

namespace {

// Filled once by setExemptUserIDs before the first event arrives; read
// without locks afterwards.
std::unordered_set<discord::UserId>& exemptUsers() {
  static std::unordered_set<discord::UserId> ids;
  return ids;
}

}  // namespace

void setExemptUserIDs(const std::vector<discord::UserId>& ids) {
  exemptUsers() = std::unordered_set<discord::UserId>(ids.begin(), ids.end());
}

bool isExemptUser(discord::UserId userID) { return exemptUsers().count(userID) != 0; }

// ---- message intake --------------------------------------------------------

namespace {

// Answers to an exempt user's mention when the sovus table yields none.
const std::vector<std::string>& builtInReplies() {
  static const std::vector<std::string> lines = {
      "ne var lan amınakoduğum",
      "ne istiyon lan amk",
      "ne diyon lan orospu çocuğu",
      "siktir git lan",
      "ne var amk",
      "ne istiyon lan piç",
      "amına koyduğumun çocuğu ne var",
      "siktir git başımdan",
  };
  return lines;
}

// The process-wide generator for reply picks. Handlers run in parallel, so
// the reseed and the pick happen together under its mutex.
std::mutex randomMu;
std::mt19937_64 randomGen;  // guarded by randomMu

// Reseeds the generator with the current time in nanoseconds since the Unix
// epoch and picks an index uniformly from [0, n). n must be positive.
size_t pickIndex(size_t n) {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  std::lock_guard<std::mutex> lock(randomMu);
  randomGen.seed(static_cast<uint64_t>(nanos));
  return std::uniform_int_distribution<size_t>(0, n - 1)(randomGen);
}

constexpr std::chrono::seconds kWarningLifetime{5};

}  // namespace

void Bot::storeTicketMessage(const discord::Message& m) {
  // The store runs on the write queue, so the handler never waits for the
  // database. (The write takes copies of the fields it stores, not of the
  // whole event.)
  std::string ticketID;
  const OpenTickets::Found found = openTickets.Find(m.channel_id, &ticketID);
  if (found == OpenTickets::Found::kNone) return;  // not an open ticket's channel
  const size_t bytes = WriteBacklog::Cost({m.author.username.size(), m.author.avatar.size(),
                                           m.author.discriminator.size(), m.content.size(), m.timestamp.size(),
                                           ticketID.size()});
  // While the open tickets are not loaded yet, the write looks the channel
  // up itself.
  queueRepeatableWrite("Ticket mesajı kaydedilirken hata: ", bytes,
             [ticketID = std::move(ticketID), channel = m.channel_id, id = m.id, author = m.author,
              content = m.content, timestamp = m.timestamp](Database& db) -> util::Status {
               std::string ticket = ticketID;
               if (ticket.empty()) {
                 TicketSummary summary;
                 util::Status looked = db.GetTicketByChannel(channel, &summary);
                 if (looked.IsNotFound()) return util::Status::OK();  // not a ticket channel
                 if (!looked.ok()) return looked;
                 if (summary.TicketID.empty()) return util::Status::OK();
                 ticket = std::move(summary.TicketID);
               }
               const std::chrono::system_clock::time_point createdAt =
                   util::ParseRfc3339(timestamp).value_or(std::chrono::system_clock::now());
               return db.SaveTicketMessage(ticket, channel, id, author.id, author.username,
                                           author.avatar,
                                           author.discriminator.empty() ? "0" : author.discriminator, content,
                                           createdAt);
             });
}

void Bot::onMessageCreate(discord::Session& s, const discord::MessageCreate& e,
                          const discord::HandlerSpawner& spawn) {
  const discord::Message& m = e.message;

  // Other bots, this bot and direct messages are not looked at.
  if (m.author.bot || m.guild_id.empty()) return;

  MessageAction action;
  action.exempt = isExemptUser(m.author.id);

  // An exempt user who mentions the bot gets a random reply line, and that
  // is all that happens to the message.
  if (action.exempt) {
    std::optional<discord::User> me = s.state().Self();
    if (me && mentionsUser(m, me->id)) {
      action.kind = MessageAction::Kind::kMentionReply;
      spawn.Spawn(actOnMessage(s, e, std::move(action)));
      return;
    }
  }

  // Commands of the owner and staff run before the gates below: a command
  // word of the registry waits for who wrote it to be known.
  std::optional<ParsedCommand> command;
  if (!m.content.empty() && m.content[0] == '!') {
    command = parseCommand(m.content);
    if (command && isCommandWord(command->name)) {
      action.kind = MessageAction::Kind::kStaffCommand;
      action.command = std::move(command);
      spawn.Spawn(actOnMessage(s, e, std::move(action)));
      return;
    }
  }

  MessageAction gate = passGates(m, action.exempt);
  if (gate.kind != MessageAction::Kind::kNone) {
    spawn.Spawn(actOnMessage(s, e, std::move(gate)));
    return;
  }

  // Every message that gets this far is stored if its channel is a
  // ticket's. A command word here has no command (those left above): it
  // is only counted.
  storeTicketMessage(m);
  if (!m.content.empty() && m.content[0] == '!') {
    if (command) countCommandWord(command->name);
    return;
  }
  countMessage(m.author.id);
}

MessageAction Bot::passGates(const discord::Message& m, bool exempt) {
  MessageAction action;
  action.exempt = exempt;

  // While the server is locked, only exempt users may write.
  bool locked;
  {
    std::shared_lock<std::shared_mutex> lock(serverLockedMu);
    locked = serverLocked;
  }
  if (locked && !exempt) {
    action.kind = MessageAction::Kind::kModerate;
    action.reason = ModerationReason::kServerLock;
    return action;
  }

  if (config.AntiSpamEnabled && !exempt) {
    action.checkedAt = std::chrono::system_clock::now();
    if (std::optional<ModerationReason> spam = checkSpam(m)) {
      action.kind = MessageAction::Kind::kModerate;
      action.reason = *spam;
      return action;
    }
  }

  if (!exempt) {
    bool hit;
    {
      std::shared_lock<std::shared_mutex> lock(badWordsMu);
      hit = badWordMatcher.Matches(m.content);  // the prepared form decides; the message stays as written
    }
    if (hit) {
      action.kind = MessageAction::Kind::kModerate;
      action.reason = ModerationReason::kBadWord;
      return action;
    }
  }
  return action;
}

util::Task<void> Bot::actOnMessage(discord::Session& s, discord::MessageCreate e, MessageAction action) {
  const discord::Message& m = e.message;
  switch (action.kind) {
    case MessageAction::Kind::kNone:
      co_return;
    case MessageAction::Kind::kMentionReply: {
      auto read = [this] { return db->GetSovusResponses(); };
      util::Result<std::vector<std::string>> lines = co_await dbCall(read);
      if (!lines.ok()) util::LogLine("Sovus yanıtları alınırken hata: " + lines.status().message());
      const std::vector<std::string>& pool = lines.ok() && !lines->empty() ? *lines : builtInReplies();
      discord::CreateMessageParams reply;
      reply.content = pool[pickIndex(pool.size())];
      util::IgnoreError(co_await s.rest().CreateMessage(m.channel_id, reply), "the answer to a mention is best effort");
      co_return;
    }
    case MessageAction::Kind::kModerate:
      co_await moderateAtGate(s, e, action);
      co_return;
    case MessageAction::Kind::kStaffCommand:
      break;
  }

  // A command word of the registry: staff and the owner run it before the
  // gates; anyone else's message goes through them first.
  const ParsedCommand& command = *action.command;
  Invoker invoker = co_await resolveInvoker(s, m.guild_id, m.author);
  if (!invoker.staff) {
    const MessageAction gate = passGates(m, action.exempt);
    if (gate.kind != MessageAction::Kind::kNone) {
      co_await moderateAtGate(s, e, gate);
      co_return;
    }
  }
  storeTicketMessage(m);
  countCommandWord(command.name);
  co_await runCommand(s, e, command, std::move(invoker));
}

util::Task<void> Bot::moderateAtGate(discord::Session& s, const discord::MessageCreate& e, const MessageAction& gate) {
  const discord::Message& m = e.message;
  switch (gate.reason) {
    case ModerationReason::kServerLock:
      (void)co_await moderateMessage(s, e, ModerationReason::kServerLock);  // a failure is logged there
      co_return;
    case ModerationReason::kBadWord: {
      (void)co_await moderateMessage(s, e, ModerationReason::kBadWord);  // a failure is logged there
      discord::CreateMessageParams warning;
      warning.content = userMention(m.author.id) + ", mesajınız küfür içerdiği için silindi!";
      warning.allowed_mentions.users = {m.author.id};  // the author, nobody else
      util::Result<discord::Message> sent = co_await s.rest().CreateMessage(m.channel_id, warning);
      // A warning that could not be posted leaves nothing to delete.
      if (sent.ok() && !sent->id.empty()) {
        spawnAfter(kWarningLifetime, "bad-word warning removal",
                   [this, channel = m.channel_id, id = sent->id]() -> util::Task<void> {
                     (void)co_await deleteMessage(*session, channel, id);  // a failure is logged there
                   });
      }
      co_return;
    }
    case ModerationReason::kSpamMentions:
    case ModerationReason::kSpamLinks:
    case ModerationReason::kSpamRepeat:
    case ModerationReason::kSpamBurst:
      co_await punishSpam(s, e, gate.reason, gate.checkedAt);
      co_return;
    case ModerationReason::kCount:
      co_return;
  }
}

// ---- membership and audit-log helpers --------------------------------------

namespace events {

namespace {

// Posts one embed; the result is not looked at (no retry, no log).
util::Task<void> sendEmbed(discord::Session& s, discord::ChannelId channelID, discord::Embed embed) {
  discord::CreateMessageParams params;
  params.embeds.push_back(std::move(embed));
  util::IgnoreError(co_await s.rest().CreateMessage(channelID, params), "log embeds are not retried or logged");
}

// The `name` of a cached channel; "" for none or an unknown channel.
std::string cachedChannelName(discord::Session& s, discord::ChannelId channelID) {
  if (channelID.empty()) return "";
  std::optional<discord::Channel> channel = s.state().GetChannel(channelID);
  return channel ? channel->name : "";
}

// A role's name from the cache, else from one Get Guild Roles call; nullopt
// when neither knows the role (a failed call counts as an empty list).
util::Task<std::optional<std::string>> resolveRoleName(discord::Session& s, discord::GuildId guildID,
                                                       discord::RoleId roleID) {
  if (std::optional<discord::Role> role = s.state().GetRole(guildID, roleID)) co_return role->name;
  util::Result<std::vector<discord::Role>> roles = co_await s.rest().GetGuildRoles(guildID);
  if (!roles.ok()) co_return std::nullopt;
  for (const discord::Role& role : *roles) {
    if (role.id == roleID) co_return role.name;
  }
  co_return std::nullopt;
}

}  // namespace

std::string avatarURL(const std::string& cdnBase, const discord::User& user, const std::string& size) {
  std::string url = cdnBase;
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += '/';
  if (!user.avatar.empty()) {
    const bool animated = user.avatar.rfind("a_", 0) == 0;
    url += "avatars/" + user.id.str() + "/" + user.avatar + (animated ? ".gif" : ".png");
  } else {
    int64_t discriminator = 0;
    const char* first = user.discriminator.data();
    const char* last = first + user.discriminator.size();
    auto [end, ec] = std::from_chars(first, last, discriminator);
    if (ec != std::errc() || end != last) discriminator = 0;
    url += "embed/avatars/" + std::to_string((discriminator % 5 + 5) % 5) + ".png";
  }
  return url + "?size=" + size;
}

int64_t memberCountOf(const discord::Guild& guild) {
  if (guild.member_count > 0) return guild.member_count;
  if (guild.approximate_member_count > 0) return guild.approximate_member_count;
  return 0;
}

std::string raidDescription(int64_t windowSeconds, size_t joins) {
  return std::to_string(windowSeconds) + " saniyede " + std::to_string(joins) +
         " üye katıldı! Sunucu otomatik olarak kilitlendi!";
}

VoiceChange voiceChangeKind(discord::ChannelId earlierChannelID, discord::ChannelId currentChannelID) {
  if (earlierChannelID.empty()) return currentChannelID.empty() ? VoiceChange::kNone : VoiceChange::kJoin;
  if (currentChannelID.empty()) return VoiceChange::kLeave;
  return earlierChannelID == currentChannelID ? VoiceChange::kNone : VoiceChange::kMove;
}

RoleChanges diffRoles(const std::vector<discord::RoleId>& earlier, const std::vector<discord::RoleId>& current,
                      discord::GuildId guildID) {
  const discord::RoleId everyone = discord::EveryoneRole(guildID);
  const std::unordered_set<discord::RoleId> earlierSet(earlier.begin(), earlier.end());
  const std::unordered_set<discord::RoleId> currentSet(current.begin(), current.end());
  RoleChanges changes;
  for (discord::RoleId id : current) {
    if (id != everyone && !earlierSet.count(id)) changes.added.push_back(id);
  }
  for (discord::RoleId id : earlier) {
    if (id != everyone && !currentSet.count(id)) changes.removed.push_back(id);
  }
  return changes;
}

discord::Embed welcomeEmbed(discord::UserId userID, int64_t memberCount, const std::string& timestamp) {
  discord::Embed embed;
  embed.title = "🎉 Sunucuya Hoş Geldin!";
  embed.description = userMention(userID, MentionForm::kNickname) + " sunucuya katıldı! Şu anda " +
                      std::to_string(memberCount) + " üyemiz var!";
  embed.color = 0x00FF00;
  embed.timestamp = timestamp;
  return embed;
}

discord::Embed farewellEmbed(const discord::User& user, const std::string& avatar,
                             const std::string& timestamp) {
  discord::Embed embed;
  embed.title = "👋 Sunucudan Ayrıldı";
  embed.description = "**" + user.username + "** sunucumuzdan ayrıldı.\n\nGörüşmek üzere! 👋";
  embed.color = 0xFF0000;
  embed.thumbnail_url = avatar;
  embed.author_name = user.username;
  embed.author_icon_url = avatar;
  embed.footer_text = "Kullanıcı ID: " + user.id.str();
  embed.footer_icon_url = avatar;
  embed.timestamp = timestamp;
  return embed;
}

discord::Embed voiceEmbed(VoiceChange kind, const discord::User& user, const std::string& earlierName,
                          const std::string& currentName, const std::string& avatar,
                          const std::string& timestamp) {
  discord::Embed embed;
  const std::string who =
      "**Kullanıcı:** " + userMention(user.id, MentionForm::kNickname) + " (" + user.username + ")\n";
  switch (kind) {
    case VoiceChange::kJoin:
      embed.title = "🎤 Ses Kanalına Katıldı";
      embed.description = who + "**Kanal:** " + currentName;
      embed.color = 0x00FF00;
      break;
    case VoiceChange::kLeave:
      embed.title = "🎤 Ses Kanalından Ayrıldı";
      embed.description = who + "**Kanal:** " + earlierName;
      embed.color = 0xFF9900;
      break;
    case VoiceChange::kMove:
    case VoiceChange::kNone:
      embed.title = "🎤 Ses Kanalı Değiştirdi";
      embed.description = who + "**Eski Kanal:** " + earlierName + "\n**Yeni Kanal:** " + currentName;
      embed.color = 0x0099FF;
      break;
  }
  embed.thumbnail_url = avatar;
  embed.timestamp = timestamp;
  return embed;
}

discord::Embed roleChangeEmbed(bool added, const discord::User& user, const std::string& roleName,
                               const std::string& avatar, const std::string& timestamp) {
  discord::Embed embed;
  embed.title = added ? "➕ Rol Eklendi" : "➖ Rol Kaldırıldı";
  embed.description =
      "**Kullanıcı:** " + userMention(user.id, MentionForm::kNickname) + " (" + user.username + ")\n**Rol:** " +
      roleName;
  embed.color = added ? 0x00FF00 : 0xFF0000;
  embed.thumbnail_url = avatar;
  embed.timestamp = timestamp;
  return embed;
}

}  // namespace events

// ---- members ---------------------------------------------------------------

util::Task<void> Bot::onGuildMemberAdd(discord::Session& /*s*/, const discord::GuildMemberAdd& m) {
  const discord::GuildId guildID = m.member.guild_id;

  // Raid check. The append, trim, count and the server lock are one step
  // under the tracker's write lock, which also numbers the raid embeds in
  // the order of their counts. The embed goes out after the lock is
  // released, in that order (raidLog), so no join holds the lock while it
  // waits for Discord.
  std::optional<size_t> raidCount;
  uint64_t raidSeq = 0;
  if (config.AntiRaidEnabled) {
    std::unique_lock<std::shared_mutex> tracker(raidTrackerMu);
    const SteadyTime now = std::chrono::steady_clock::now();
    std::vector<SteadyTime>& joins = raidTracker[guildID];
    joins.push_back(now);
    trimWindow(joins, windowCutoff(now, config.RaidTimeWindow));
    const size_t count = joins.size();
    if (static_cast<int64_t>(count) >= config.RaidMemberThreshold) {
      std::unique_lock<std::shared_mutex> locked(serverLockedMu);
      serverLocked = true;
      raidCount = count;
      raidSeq = raidPosts++;
    }
  }

  // Everything that waits for Discord runs on the joins' own queue, so that
  // a raid's thousands of joins wait there and never crowd out message
  // handling. A raid join's welcome steps follow its embed.
  spawnJoinTask("member join", [this, guildID, userID = m.member.user.id, raidCount, raidSeq]() -> util::Task<void> {
    if (!raidCount) {
      co_await welcomeMember(*session, guildID, userID);
      co_return;
    }
    // Named, not written into the co_await: g++ 12 destroys a lambda
    // temporary of a co_await expression twice.
    OrderedPosts::Job post = [this, guildID, count = *raidCount]() -> util::Task<void> {
      co_await logAction(*session, guildID, "🚨 RAID TESPİT EDİLDİ!",
                         events::raidDescription(config.RaidTimeWindow, count), 0xFF0000);
    };
    OrderedPosts::Job welcome = [this, guildID, userID]() { return welcomeMember(*session, guildID, userID); };
    co_await raidLog->Submit(raidSeq, std::move(post), std::move(welcome));
  });
  co_return;
}

util::Task<void> Bot::welcomeMember(discord::Session& s, discord::GuildId guildID, discord::UserId userID) {
  // Auto role; a refusal by Discord leaves no trace.
  if (!isUnset(config.AutoRoleID, kAutoRolePlaceholder)) {
    util::IgnoreError(co_await s.rest().AddGuildMemberRole(guildID, userID, ids.autoRole),
                      "a refused auto role leaves no trace");
  }

  // Growth record. Discord's HTTP guild object carries a member count only
  // when asked for with with_counts=true (member_count itself comes only with
  // GUILD_CREATE), so the approximate count is what this call yields.
  if (util::Result<discord::Guild> guild = co_await s.rest().GetGuild(guildID, /*with_counts=*/true); guild.ok()) {
    const int64_t count = events::memberCountOf(*guild);
    if (count > 0) {
      queueKeyedWrite("Sunucu büyüme kaydı hatası: ", WriteBacklog::Cost({}),
                      [guildID, count](Database& db, const std::string& key) {
                        return db.RecordServerGrowth(guildID, count, key);
                      });
    }
  }

  // Welcome. The plain guild object normally has no count; the state cache,
  // which already counts this member, then gives the exact one.
  if (isUnset(config.WelcomeChannelID, kWelcomePlaceholder)) co_return;
  int64_t count = 0;
  if (util::Result<discord::Guild> guild = co_await s.rest().GetGuild(guildID); guild.ok()) {
    count = events::memberCountOf(*guild);
  }
  if (count == 0) {
    if (std::optional<discord::Guild> cached = s.state().GetGuild(guildID)) {
      count = events::memberCountOf(*cached);
    }
  }
  co_await events::sendEmbed(s, ids.welcome,
                             events::welcomeEmbed(userID, count, util::Rfc3339LocalNow()));
}

util::Task<void> Bot::onGuildMemberRemove(discord::Session& s, const discord::GuildMemberRemove& m) {
  if (isUnset(config.GoodbyeChannelID, kGoodbyePlaceholder)) co_return;
  const std::string avatar = events::avatarURL(config.DiscordCDNURL, m.user, "256");
  co_await events::sendEmbed(s, ids.goodbye,
                             events::farewellEmbed(m.user, avatar, util::Rfc3339LocalNow()));
}

util::Task<void> Bot::onGuildMemberUpdate(discord::Session& s, const discord::GuildMemberUpdate& m) {
  // Without a log channel the role log keeps no rows either.
  if (isUnset(config.GeneralLogChannel, kGeneralLogPlaceholder)) co_return;

  static const std::vector<discord::RoleId> kNoRoles;
  const discord::GuildId guildID = m.member.guild_id;
  const events::RoleChanges changes =
      events::diffRoles(m.before ? m.before->roles : kNoRoles, m.member.roles, guildID);
  if (changes.added.empty() && changes.removed.empty()) co_return;

  const discord::User& user = m.member.user;
  const std::string avatar = events::avatarURL(config.DiscordCDNURL, user, "128");

  // Added roles first, in the member's current order, then removed ones in
  // the earlier order. Each row is a write of its own on the write queue.
  std::vector<std::pair<discord::RoleId, bool>> logged;
  for (discord::RoleId roleID : changes.added) logged.emplace_back(roleID, true);
  for (discord::RoleId roleID : changes.removed) logged.emplace_back(roleID, false);
  for (const auto& [roleID, added] : logged) {
    // A change the bot made itself by command was logged there, with the moderator.
    if (takeOwnRoleChange(user.id, roleID, added)) continue;
    std::optional<std::string> roleName = co_await events::resolveRoleName(s, guildID, roleID);
    if (!roleName) continue;  // deleted from the server: nothing to name it by
    queueKeyedWrite("Rol logu kaydedilirken hata: ",
                    WriteBacklog::Cost({user.username.size(), roleName->size()}),
                    [guildID, userID = user.id, username = user.username, roleID = roleID, name = *roleName,
                     added = added](Database& db, const std::string& key) {
                      return db.LogRole(guildID, userID, username, roleID, name, added ? "add" : "remove",
                                        discord::UserId(), "", key);
                    });
    co_await events::sendEmbed(s, ids.generalLog,
                               events::roleChangeEmbed(added, user, *roleName, avatar, util::Rfc3339LocalNow()));
  }
}

// ---- roles -----------------------------------------------------------------

util::Task<void> Bot::onGuildRoleCreate(discord::Session& s, const discord::GuildRoleCreate& e) {
  co_await logAction(s, e.guild_id, "➕ Rol Oluşturuldu", "**Rol:** " + e.role.name, 0x00FF00);
}

util::Task<void> Bot::onGuildRoleDelete(discord::Session& s, const discord::GuildRoleDelete& e) {
  // The event carries only the role's ID.
  co_await logAction(s, e.guild_id, "➖ Rol Silindi", "**Rol ID:** " + e.role_id.str(), 0xFF0000);
}

util::Task<void> Bot::onGuildRoleUpdate(discord::Session& s, const discord::GuildRoleUpdate& e) {
  co_await logAction(s, e.guild_id, "✏️ Rol Güncellendi", "**Rol:** " + e.role.name, 0xFFFF00);
}

// ---- channels --------------------------------------------------------------

util::Task<void> Bot::onChannelCreate(discord::Session& s, const discord::ChannelCreate& e) {
  co_await logAction(s, e.channel.guild_id, "➕ Kanal Oluşturuldu", "**Kanal:** " + e.channel.name, 0x00FF00);
}

util::Task<void> Bot::onChannelDelete(discord::Session& s, const discord::ChannelDelete& e) {
  openTickets.Forget(e.channel.id);  // a ticket's channel deleted by hand takes no more messages
  co_await logAction(s, e.channel.guild_id, "➖ Kanal Silindi", "**Kanal:** " + e.channel.name, 0xFF0000);
}

// ---- voice -----------------------------------------------------------------

util::Task<void> Bot::onVoiceStateUpdate(discord::Session& s, const discord::VoiceStateUpdate& e) {
  const discord::VoiceState& state = e.state;
  if (!state.member || state.member->user.id.empty() || state.member->user.bot) co_return;
  const discord::User& user = state.member->user;

  // The earlier state is the cached copy from before this event; a user the
  // cache never saw in a voice channel counts as having been in none.
  const discord::ChannelId earlierID = e.before ? e.before->channel_id : discord::ChannelId();
  const discord::ChannelId currentID = state.channel_id;
  const events::VoiceChange kind = events::voiceChangeKind(earlierID, currentID);
  if (kind == events::VoiceChange::kNone) co_return;  // mute, deafen, stream, ...
  const std::string earlierName = events::cachedChannelName(s, earlierID);
  const std::string currentName = events::cachedChannelName(s, currentID);

  // The row is written even when no log channel is set.
  const bool leave = kind == events::VoiceChange::kLeave;
  const bool move = kind == events::VoiceChange::kMove;
  queueKeyedWrite("Ses kanalı logu kaydedilirken hata: ",
                  WriteBacklog::Cost({user.username.size(), earlierName.size(), currentName.size()}),
                  [guildID = state.guild_id, userID = user.id, username = user.username,
                   channelID = leave ? earlierID : currentID, channelName = leave ? earlierName : currentName,
                   action = leave ? "leave" : move ? "move" : "join", oldID = move ? earlierID : discord::ChannelId(),
                   oldName = move ? earlierName : std::string()](Database& db, const std::string& key) {
                    return db.LogVoice(guildID, userID, username, channelID, channelName, action, oldID, oldName,
                                       key);
                  });

  if (isUnset(config.GeneralLogChannel, kGeneralLogPlaceholder)) co_return;
  const std::string avatar = events::avatarURL(config.DiscordCDNURL, user, "128");
  co_await events::sendEmbed(s, ids.generalLog,
                             events::voiceEmbed(kind, user, earlierName, currentName, avatar, util::Rfc3339LocalNow()));
}

}  // namespace bot
