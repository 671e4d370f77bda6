// The one bot object: owns the runtime (util/async.h), the Discord client,
// the database and the configuration, and holds all state that event
// handlers share, each piece behind its own lock. Every handler is an
// operation of Bot: a coroutine the Discord client starts for each event,
// many at once on the runtime's threads, except for messages, which are
// first handled on the gateway's thread and reach a coroutine only when
// they need waiting (onMessageCreate). Database calls run on the database
// threads (dbCall) and the coroutine resumes when they return.
//
// Lock order: raidTrackerMu, then serverLockedMu inside it; no other
// nesting. No std::mutex is held across a co_await (a Discord call, the
// database, a timer): the coroutine may resume on another thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "bot/bad_words.h"
#include "bot/commands.h"
#include "bot/config.h"
#include "bot/database.h"
#include "bot/message_log.h"
#include "bot/message_rules.h"
#include "bot/metrics.h"
#include "bot/open_tickets.h"
#include "bot/post_order.h"
#include "bot/write_queue.h"
#include "discord/client.h"
#include "util/aho_corasick.h"
#include "util/async.h"
#include "util/keyed_locks.h"
#include "util/status.h"

namespace bot {

struct RoleJob;  // role_job.cc

using SteadyTime = std::chrono::steady_clock::time_point;

// What the first step of a message's handling decided (Bot::onMessageCreate,
// Bot::passGates): the one action left that must wait for Discord or the
// database, and what it needs, so that no check runs twice.
struct MessageAction {
  enum class Kind {
    kNone,          // nothing left to do, or nothing that waits
    kMentionReply,  // an exempt user mentioned the bot: a reply line
    kStaffCommand,  // a command word with a command: who wrote it decides
    kModerate,      // a gate stopped it: deleted for `reason`
  };
  Kind kind = Kind::kNone;
  bool exempt = false;            // the author is an exempt user
  ModerationReason reason{};      // kModerate
  // When the spam checks ran (a spam timeout's start); kModerate for spam.
  std::chrono::system_clock::time_point checkedAt{};
  std::optional<ParsedCommand> command;  // kStaffCommand
};

class Bot {
 public:
  // Creates the client, opens the database, loads the bad-word list,
  // subscribes the handlers and starts the raid-tracker pruning task.
  static util::Result<std::unique_ptr<Bot>> NewBot(Config config);
  ~Bot();

  // Opens the gateway (returns once READY arrived), then starts the presence
  // rotation.
  util::Status Start();
  // The orderly stop, in this order: ends the bulk role job, closes the
  // gateway (close code 1000; no new events), waits for the handler
  // coroutines and the bot's tasks under way and then for the queued
  // database writes, both within the "stopTimeout" setting, stops the
  // writers (each write under way ends within the database time-outs; what
  // is left is logged as lost), stops the runtime (nothing of the bot runs
  // any more; a coroutine past the deadline stays suspended until ~Bot
  // destroys it), closes the database (queued calls fail at once) and waits
  // for the database threads. Returns the gateway close's error. Runs once;
  // called again it does nothing.
  util::Status Stop();

  // ---- helpers shared by handlers ----
  // Posts a four-field embed to the general log channel (nothing when unset).
  util::Task<void> logAction(discord::Session& s, discord::GuildId guildID, const std::string& title,
                 const std::string& description, int color);
  // Deletes a message; a refusal or failure is logged (one line naming the
  // channel and message IDs and Discord's answer). Returns whether it went.
  // The message is recorded as the bot's own deletion first (see
  // noteOwnDeletions); a refused deletion is forgotten again.
  // `written_at`, when given, receives the time the DELETE request was
  // written to the socket.
  util::Task<bool> deleteMessage(discord::Session& s, discord::ChannelId channelID, discord::MessageId messageID,
                     std::chrono::steady_clock::time_point* written_at = nullptr);
  // Every path that deletes messages (deleteMessage, a bulk deletion, a
  // command that clears a channel) calls this with the IDs before its
  // Discord call, so that the message log leaves those deletions out
  // (message_log.cc).
  void noteOwnDeletions(const std::vector<discord::MessageId>& messageIDs);
  // Deletes a message that moderation removes for `reason` (as deleteMessage
  // does), counting it and the time from its frame to the DELETE's write.
  util::Task<bool> moderateMessage(discord::Session& s, const discord::MessageCreate& e, ModerationReason reason);
  bool isOwner(discord::UserId userID) const;
  // Reads the bad-word list from the database and puts it into use for the
  // next message: the list is compiled on a database thread with no lock
  // held, and only the swap happens under badWordsMu. Reloads running at
  // once end with the list of the one that started last. On a database
  // error the list in use stays and the error is returned.
  util::Task<util::Status> reloadBadWords();
  util::Task<bool> isAuthorizedUser(discord::UserId userID);
  // Runs `fn`, a blocking call (the database; also a file written or a
  // chart drawn), on the database threads; the coroutine resumes with its
  // result. `fn` owns what it uses or refers to what outlives the co_await
  // (see util/async.h on lambdas inside an awaited expression).
  template <typename F>
  util::Task<std::invoke_result_t<F&>> dbCall(F fn) {
    return dbPool->Run(std::move(fn));
  }

  // ---- background tasks ----
  // Coroutines the bot starts itself and never waits for. `make` returns a
  // task that owns what it uses (arguments by value) or uses only this Bot.
  // spawn starts it now; spawnAfter after `delay` (a timer, no thread);
  // spawnJoinTask queues the Discord side of a member's join (raid embed,
  // auto role, growth look-up, welcome): at most 8 at once, in arrival
  // order. All of them count for the idle state from when they start (a
  // delayed one once its delay has passed) until they end; once Stop has
  // stopped the runtime none runs any more. Failures inside are the task's
  // to log.
  void spawn(const char* what, std::function<util::Task<void>()> make);
  void spawnAfter(std::chrono::steady_clock::duration delay, const char* what,
                  std::function<util::Task<void>()> make);
  void spawnJoinTask(const char* what, std::function<util::Task<void>()> make);

  // ---- idle state (for tests) ----
  // Whether everything the bot was given has been done, for a test that
  // must know when to look: `passedOn` counts the gateway dispatches passed
  // to the handlers so far, and `idle` is true when, at one moment after
  // that count was read, no handler coroutine or task of the bot (spawn,
  // the join queue) was queued or running, no bulk role job was
  // under way and the write queue held nothing and wrote nothing (a write
  // waiting to be tried again counts as queued). A dispatch therefore counts
  // before the handlers it started finish, and idle with passedOn >= N means
  // the first N dispatches are fully handled. Delayed tasks (spawnAfter:
  // the presence rotation, the pruning, notices deleted after a while,
  // retention) count only once they are due; a handler's own waits (a
  // ticket's close delay, Discord's rate limits) count as running. Takes
  // the role job's lock and the write queue's briefly, one at a time, and
  // waits for nothing; any thread may call it.
  struct IdleState {
    uint64_t passedOn = 0;
    bool idle = false;
  };
  IdleState idleState();

  // ---- background database writes (write_queue.h) ----
  // Queues `write` (run with this Bot's database on a writer thread; `bytes`
  // its memory estimate, WriteBacklog::Cost); never blocks. A write that
  // does not fit the queue's budget is dropped and counted. `write` must be
  // one that may run twice without harm (e.g. INSERT IGNORE on a unique
  // key): it is also tried again when the connection was lost after it had
  // been sent, so a database restart loses none of them.
  void queueRepeatableWrite(std::string failureLabel, size_t bytes, std::function<util::Status(Database&)> write);
  // The same for a write made exactly once by a key (the `key` parameters of
  // Database): the key is taken now, so every attempt carries the same one,
  // and `write` passes it on. `bytes` leaves out the key's.
  void queueKeyedWrite(std::string failureLabel, size_t bytes,
                       std::function<util::Status(Database&, const std::string& key)> write);
  // One more message of the user, merged with the user's pending count.
  void countMessage(discord::UserId userID);

  // ---- event handlers (events.cc) ----
  // A message, on the gateway's thread as it is dispatched (an inline
  // handler: discord::InlineHandler). Every check runs here, in event
  // order, and updates the state it keeps (spam windows, counts); an
  // ordinary message ends here. What must wait (a deletion, a reply, a
  // command, the look-up of who wrote a command) goes to one coroutine,
  // actOnMessage, with what was decided.
  void onMessageCreate(discord::Session& s, const discord::MessageCreate& m, const discord::HandlerSpawner& spawn);
  util::Task<void> onGuildMemberAdd(discord::Session& s, const discord::GuildMemberAdd& m);
  // Auto role, growth record and welcome of a member who joined (a join task).
  util::Task<void> welcomeMember(discord::Session& s, discord::GuildId guildID, discord::UserId userID);
  util::Task<void> onGuildMemberRemove(discord::Session& s, const discord::GuildMemberRemove& m);
  util::Task<void> onGuildMemberUpdate(discord::Session& s, const discord::GuildMemberUpdate& m);
  util::Task<void> onGuildRoleCreate(discord::Session& s, const discord::GuildRoleCreate& e);
  util::Task<void> onGuildRoleDelete(discord::Session& s, const discord::GuildRoleDelete& e);
  util::Task<void> onGuildRoleUpdate(discord::Session& s, const discord::GuildRoleUpdate& e);
  util::Task<void> onChannelCreate(discord::Session& s, const discord::ChannelCreate& e);
  util::Task<void> onChannelDelete(discord::Session& s, const discord::ChannelDelete& e);
  util::Task<void> onInteractionCreate(discord::Session& s, const discord::InteractionCreate& e);
  // Slash commands (slash_commands.cc): registered for READY's guilds once
  // per run, and an application-command interaction run as its typed form.
  util::Task<void> onReady(discord::Session& s, const discord::json::Ready& e);
  util::Task<void> onSlashCommand(discord::Session& s, const discord::Interaction& in);
  util::Task<void> onVoiceStateUpdate(discord::Session& s, const discord::VoiceStateUpdate& e);

  // ---- message and channel log (message_log.cc) ----
  util::Task<void> onMessageUpdate(discord::Session& s, const discord::MessageUpdate& e);
  util::Task<void> onMessageDelete(discord::Session& s, const discord::MessageDelete& e);
  util::Task<void> onMessageDeleteBulk(discord::Session& s, const discord::MessageDeleteBulk& e);
  util::Task<void> onChannelUpdate(discord::Session& s, const discord::ChannelUpdate& e);
  // Queues one message_logs row.
  void logMessageRow(discord::GuildId guildID, discord::ChannelId channelID, discord::MessageId messageID,
                     discord::UserId userID, const std::string& username, const char* action,
                     std::optional<std::string> oldContent, std::optional<std::string> newContent);
  // Retention (retention.cc): once a day, and once shortly after the start,
  // deletes log rows and closed tickets' messages past their settings.
  void startRetention();
  util::Task<void> runRetention();
  struct RetentionJob;
  // One batch of a retention run, then the next one after a pause.
  util::Task<void> retentionBatch(std::shared_ptr<RetentionJob> job);

  // ---- message handling ----
  // The gates of a message in their order: the server lock, spam (when
  // enabled) and bad words, all three for non-exempt authors only. Updates
  // the spam state. kNone when the message passes. Never
  // waits (events.cc).
  MessageAction passGates(const discord::Message& m, bool exempt);
  // The spam rules in their order; the first that the message breaks, or
  // none. Updates the author's spam state (the last message, the burst
  // window). Never waits (spam.cc).
  std::optional<ModerationReason> checkSpam(const discord::Message& m);
  // Deletes spam and does what goes with `reason` (a timeout from
  // `checkedAt`, the log embed) (spam.cc).
  util::Task<void> punishSpam(discord::Session& s, const discord::MessageCreate& e, ModerationReason reason,
                              std::chrono::system_clock::time_point checkedAt);
  // The waiting part of a message's handling, as onMessageCreate decided
  // it; owns its copy of the event (events.cc).
  util::Task<void> actOnMessage(discord::Session& s, discord::MessageCreate e, MessageAction action);
  // Deletes a message a gate stopped and does what goes with it (events.cc).
  util::Task<void> moderateAtGate(discord::Session& s, const discord::MessageCreate& e, const MessageAction& gate);
  // Stores the message if its channel is an open ticket's (on the write
  // queue). Decided by openTickets; while that is not loaded, the write
  // looks the channel up in the database itself.
  void storeTicketMessage(const discord::Message& m);                          // events.cc
  // Reads the open tickets into openTickets (ticket.cc). On failure it logs
  // (the first failure of a series only) and tries again later on a timer;
  // `attempt` counts the failures so far.
  util::Task<void> loadOpenTickets(int attempt);

  // ---- commands (commands.cc, commands.h) ----
  // Counts a command word (every word after the prefix counts, known or
  // not) on the write queue; never waits.
  void countCommandWord(const std::string& word);
  // Runs the command of `cmd` (already counted), if it has one, for the
  // invoker `known` (worked out here when not given).
  util::Task<void> runCommand(discord::Session& s, const discord::MessageCreate& e, const ParsedCommand& cmd,
                              std::optional<Invoker> known, InteractionAnswer* answer = nullptr);
  // The invoker of a command: owner, authorized user, staff role, Discord
  // permissions and rank (from the cache, else from Discord).
  // `member`, when given, is the author's member record as the event
  // carried it (an interaction's), used instead of the cache's.
  util::Task<Invoker> resolveInvoker(discord::Session& s, discord::GuildId guildID, const discord::User& author,
                                     const discord::Member* member = nullptr);
  // The member from the cache, else from Discord; nullopt when not a member
  // (or the look-up failed, then logged).
  util::Task<std::optional<discord::Member>> memberOf(discord::Session& s, discord::GuildId guildID, discord::UserId userID);
  // The guild's roles from the cache, else from Discord (empty on failure).
  util::Task<std::vector<discord::Role>> guildRoles(discord::Session& s, discord::GuildId guildID);
  // The guild's owner from the cache, else from Discord (none on failure).
  util::Task<discord::UserId> guildOwnerID(discord::Session& s, discord::GuildId guildID);
  // Locks (true) or unlocks the server: while locked only exempt users and
  // staff commands get past the lock gate. Unlocking also clears the raid
  // tracker. `notice` (the change's log embed, if any) goes out in the raid
  // log's order: after the raid embeds of the joins counted before the
  // change, before those counted after it. It is awaited here when nothing
  // is ahead of it (then it has gone out when this returns), otherwise it
  // runs later on the join queue, so it must own what it uses.
  util::Task<void> setServerLocked(bool locked, std::function<util::Task<void>()> notice = {});
  // Role changes the bot makes itself (rolver, rolal, the warning ladder):
  // noted before the call, so that the member role log does not log them a
  // second time without the moderator. takeOwnRoleChange is true (and
  // forgets the note) when such a change was noted within the last seconds.
  void noteOwnRoleChange(discord::UserId userID, discord::RoleId roleID, bool added);
  bool takeOwnRoleChange(discord::UserId userID, discord::RoleId roleID, bool added);

  // ---- the bulk role job (role_job.cc) ----
  // Runs `job` (already in roleJob) as a coroutine of its own; it clears
  // roleJob when it ends.
  void startRoleJob(std::shared_ptr<RoleJob> job);
  // Tells a running job to end after its current call (the orderly stop).
  void stopRoleJob();

  // ---- ticket desk (ticket.cc) ----
  util::Task<bool> hasTicketPermission(discord::Session& s, discord::GuildId guildID, discord::UserId userID);
  util::Task<void> handleTicketPanel(discord::Session& s, const discord::MessageCreate& m);
  util::Task<void> handleTicketKapat(discord::Session& s, const discord::MessageCreate& m,
                         const std::vector<std::string>& args);
  // Builds the ticket's transcript and posts it to the transcript channel.
  // OK only when the whole record arrived there (the file, or every part of
  // the text fallback); otherwise the error says why, in Turkish, for staff.
  util::Task<util::Status> sendTicketTranscript(discord::Session& s, const std::string& ticketID, const TicketDetails& ticket);
  // Logs once at start-up what keeps the ticket desk from working (no staff
  // role, no transcript channel).
  void logTicketSetup() const;

 private:
  Bot(std::unique_ptr<util::Runtime> runtime, std::unique_ptr<discord::Client> session,
      std::unique_ptr<Database> db, Config config);
  // Parses the command text, counts the word and runs its command.
  // `answer`: the interaction of a slash command, which then takes the
  // command's answers (nullptr: the channel).
  util::Task<void> dispatchCommand(discord::Session& s, const discord::MessageCreate& e, std::optional<Invoker> known,
                                   InteractionAnswer* answer = nullptr);
  // The per-user cooldown of the registry's commands; false (after the
  // notice) while the user is inside it.
  util::Task<bool> passCooldown(const CommandContext& ctx);
  util::Task<void> runRoleJob(std::shared_ptr<RoleJob> job);
  util::Task<void> updateRichPresence();
  util::Task<void> antiRaidMonitor();

 public:
  // Fields, in declaration order. Public so that handlers in other files
  // of this module reach them; nothing outside the bot module touches them.
  // The threads every coroutine runs on (2). Stop stops them before
  // anything else of the Bot goes; ~Bot destroys the coroutines still
  // suspended on it before the other fields.
  std::unique_ptr<util::Runtime> runtime;
  std::unique_ptr<discord::Client> session;
  std::unique_ptr<Database> db;
  // The threads database calls of handlers run on (dbCall); a fixed number.
  std::unique_ptr<util::BlockingPool> dbPool;
  // The bot's own coroutines (spawn, spawnAfter, the join queue).
  util::Activity tasks;
  std::unique_ptr<util::TaskQueue> joinQueue;
  // The background writes to db; stopped before db closes (Stop, ~Bot).
  std::unique_ptr<WriteQueue> writes;
  std::vector<std::string> badWords;  // guarded by badWordsMu
  // badWords compiled for the message filter (one pass per message whatever
  // the list's length); replaced together with badWords. Guarded by badWordsMu.
  BadWordFilter badWordMatcher;
  // The reload whose list is in use (see reloadBadWords). Guarded by badWordsMu.
  uint64_t badWordsReload = 0;
  std::atomic<uint64_t> badWordsReloadsStarted{0};
  mutable std::shared_mutex badWordsMu;
  const Config config;
  const ConfigIds ids;  // config's ID settings, read as IDs
  // The spam state per author, updated by checkSpam: on the gateway's
  // thread for most messages, on a runtime thread for a command word of
  // someone not on staff (its gates run once its author is known).
  std::unordered_map<discord::UserId, std::vector<SteadyTime>> spamTracker;  // guarded by spamTrackerMu
  std::mutex spamTrackerMu;
  // Both pruned every 30 s to the authors seen within the spam window.
  std::unordered_map<discord::UserId, LastMessage> messageHistory;  // guarded by messageHistoryMu
  std::mutex messageHistoryMu;
  std::map<discord::GuildId, std::vector<SteadyTime>> raidTracker;  // guarded by raidTrackerMu
  // The number of the next post of the raid log (a raid embed, or a lock
  // command's log embed), taken together with the change it reports;
  // guarded by raidTrackerMu.
  uint64_t raidPosts = 0;
  std::shared_mutex raidTrackerMu;
  // Sends the raid log's posts in the order of their numbers, one at a
  // time, on the join queue (post_order.h).
  std::unique_ptr<OrderedPosts> raidLog;
  bool serverLocked = false;  // guarded by serverLockedMu
  std::shared_mutex serverLockedMu;
  // User ID -> the last command run that started the user's cooldown.
  std::map<discord::UserId, SteadyTime> commandCooldowns;  // guarded by cooldownsMu
  std::shared_mutex cooldownsMu;
  // (user, role, added) -> when the bot made that change itself.
  std::map<std::tuple<discord::UserId, discord::RoleId, bool>, SteadyTime> ownRoleChanges;  // guarded by ownRoleChangesMu
  std::mutex ownRoleChangesMu;
  // The bulk role job under way, if any (one at a time). Guarded by
  // roleJobMu, which is never held across a wait.
  std::shared_ptr<RoleJob> roleJob;
  std::mutex roleJobMu;
  // The ticket desk's steps that run one at a time: a user's button press
  // (keyed by user ID; an entry goes when nobody holds or waits for it) and
  // a channel's closing. ticketClosings is guarded by ticketStepsMu, which
  // is never held across a wait.
  util::KeyedLocks ticketOpenings;
  // The channels of the open tickets, for the live capture of their
  // messages: loaded at start-up (loadOpenTickets), kept current as the bot
  // opens and closes tickets and as channels are deleted.
  OpenTickets openTickets;
  std::set<discord::ChannelId> ticketClosings;
  std::mutex ticketStepsMu;
  // Messages the bot deleted itself; their deletion is not logged.
  OwnDeletions ownDeletions;
  // The slash commands were registered (or found current) in this run.
  std::atomic<bool> slashCommandsRegistered{false};
  // Counters for monitoring (metrics.h); updated lock-free by the handlers.
  BotMetrics metrics;

 private:
  // Set once Stop has run (bot.cc).
  std::atomic<bool> stopped_{false};
};

// The exempt users (from the "exemptUserIds" setting), filled once at
// start-up before any event arrives and read without locks afterwards.
void setExemptUserIDs(const std::vector<discord::UserId>& ids);
bool isExemptUser(discord::UserId userID);

}  // namespace bot
