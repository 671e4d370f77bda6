// The one bot object: owns the Discord client, the database and the
// configuration, and holds all state that event handlers share, each piece
// behind its own reader-writer lock. Every handler is an operation of Bot;
// the Discord client calls them on tasks of their own, in parallel.
//
// Lock order: raidTrackerMu, then serverLockedMu inside it; no other
// nesting. No lock is held across a Discord call or any other wait.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "bot/bad_words.h"
#include "bot/commands.h"
#include "bot/config.h"
#include "bot/database.h"
#include "bot/message_log.h"
#include "bot/message_rules.h"
#include "bot/metrics.h"
#include "bot/post_order.h"
#include "bot/write_queue.h"
#include "discord/client.h"
#include "util/aho_corasick.h"
#include "util/status.h"

namespace bot {

struct RoleJob;  // role_job.cc

using SteadyTime = std::chrono::steady_clock::time_point;

class Bot {
 public:
  // Creates the client, opens the database, loads the bad-word list,
  // subscribes the handlers and starts the raid-tracker pruning task.
  static util::Result<std::unique_ptr<Bot>> NewBot(Config config);
  ~Bot();

  // Opens the gateway (returns once READY arrived), then starts the presence
  // rotation.
  util::Status Start();
  // The orderly stop, in this order: closes the gateway (close code 1000;
  // no new events), waits for the handler calls under way and then for the
  // queued database writes, both within the "stopTimeout" setting, stops
  // the writers (each write under way ends within the database time-outs;
  // what is left is logged as lost) and closes the database. Returns the
  // gateway close's error. Afterwards handlers and background tasks do
  // nothing; a handler still running past the deadline gets "database is
  // closed" errors from the database, never a destroyed object.
  util::Status Stop();

  // ---- helpers shared by handlers ----
  // Posts a four-field embed to the general log channel (nothing when unset).
  void logAction(discord::Session& s, const std::string& guildID, const std::string& title,
                 const std::string& description, int color);
  // Deletes a message; a refusal or failure is logged (one line naming the
  // channel and message IDs and Discord's answer). Returns whether it went.
  // The message is recorded as the bot's own deletion first (see
  // noteOwnDeletions); a refused deletion is forgotten again.
  // `written_at`, when given, receives the time the DELETE request was
  // written to the socket.
  bool deleteMessage(discord::Session& s, const std::string& channelID, const std::string& messageID,
                     std::chrono::steady_clock::time_point* written_at = nullptr);
  // Every path that deletes messages (deleteMessage, a bulk deletion, a
  // command that clears a channel) calls this with the IDs before its
  // Discord call, so that the message log leaves those deletions out
  // (message_log.cc).
  void noteOwnDeletions(const std::vector<std::string>& messageIDs);
  // Deletes a message that moderation removes for `reason` (as deleteMessage
  // does), counting it and the time from its frame to the DELETE's write.
  bool moderateMessage(discord::Session& s, const discord::MessageCreate& e, ModerationReason reason);
  bool isOwner(const std::string& userID) const;
  // Reads the bad-word list from the database and puts it into use for the
  // next message: the list is compiled on the calling thread with no lock
  // held, and only the swap happens under badWordsMu. Reloads running at
  // once end with the list of the one that started last. On a database
  // error the list in use stays and the error is returned.
  util::Status reloadBadWords();
  bool isAuthorizedUser(const std::string& userID);

  // ---- background tasks ----
  // Run `task` and never wait for it: postTask on the bot's background pool
  // (at most 8 at once, the rest queue; for short work such as database
  // writes, not for Discord calls), postTaskAfter on util::TaskPool::Shared()
  // after `delay`. The task may use this Bot: a task due after the Bot has been
  // destroyed is dropped, and the destructor waits for tasks (and handler
  // calls) already running. Failures inside a task are the task's to log.
  void postTask(std::function<void()> task);
  void postTaskAfter(std::chrono::steady_clock::duration delay, std::function<void()> task);
  // The Discord side of a member's join (raid embed, auto role, growth
  // look-up, welcome) on a pool of its own: at most 8 at once, the rest
  // queue in arrival order. A raid's joins then wait there, and the
  // handlers' pool stays free for messages. Same lifetime rules as postTask.
  void postJoinTask(std::function<void()> task);

  // ---- idle state (for tests) ----
  // Whether everything the bot was given has been done, for a test that
  // must know when to look: `passedOn` counts the gateway dispatches passed
  // to the handlers so far, and `idle` is true when, at one moment after
  // that count was read, no handler call or task was queued or running (the
  // handlers' pool, the background and join pools), no bulk role job was
  // under way and the write queue held nothing and wrote nothing (a write
  // waiting to be tried again counts as queued). A dispatch therefore counts
  // before the handlers it started finish, and idle with passedOn >= N means
  // the first N dispatches are fully handled. Delayed tasks (postTaskAfter:
  // the presence rotation, the pruning, notices deleted after a while,
  // retention) count only once they are due; a handler's own waits (a
  // ticket's close delay, Discord's rate limits) count as running. Takes
  // each pool's lock, the role job's and the write queue's briefly, one at a
  // time, and waits for nothing; any thread may call it.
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
  void countMessage(const std::string& userID);

  // ---- event handlers (events.cc) ----
  void onMessageCreate(discord::Session& s, const discord::MessageCreate& m);
  void onGuildMemberAdd(discord::Session& s, const discord::GuildMemberAdd& m);
  // Auto role, growth record and welcome of a member who joined (a join task).
  void welcomeMember(discord::Session& s, const std::string& guildID, const std::string& userID);
  void onGuildMemberRemove(discord::Session& s, const discord::GuildMemberRemove& m);
  void onGuildMemberUpdate(discord::Session& s, const discord::GuildMemberUpdate& m);
  void onGuildRoleCreate(discord::Session& s, const discord::GuildRoleCreate& e);
  void onGuildRoleDelete(discord::Session& s, const discord::GuildRoleDelete& e);
  void onGuildRoleUpdate(discord::Session& s, const discord::GuildRoleUpdate& e);
  void onChannelCreate(discord::Session& s, const discord::ChannelCreate& e);
  void onChannelDelete(discord::Session& s, const discord::ChannelDelete& e);
  void onInteractionCreate(discord::Session& s, const discord::InteractionCreate& e);
  // Slash commands (slash_commands.cc): registered for READY's guilds once
  // per run, and an application-command interaction run as its typed form.
  void onReady(discord::Session& s, const discord::json::Ready& e);
  void onSlashCommand(discord::Session& s, const discord::Interaction& in);
  void onVoiceStateUpdate(discord::Session& s, const discord::VoiceStateUpdate& e);

  // ---- message and channel log (message_log.cc) ----
  void onMessageUpdate(discord::Session& s, const discord::MessageUpdate& e);
  void onMessageDelete(discord::Session& s, const discord::MessageDelete& e);
  void onMessageDeleteBulk(discord::Session& s, const discord::MessageDeleteBulk& e);
  void onChannelUpdate(discord::Session& s, const discord::ChannelUpdate& e);
  // Queues one message_logs row.
  void logMessageRow(const std::string& guildID, const std::string& channelID, const std::string& messageID,
                     const std::string& userID, const std::string& username, const char* action,
                     std::optional<std::string> oldContent, std::optional<std::string> newContent);
  // Retention (retention.cc): once a day, and once shortly after the start,
  // deletes log rows and closed tickets' messages past their settings.
  void startRetention();
  void runRetention();
  struct RetentionJob;
  // One batch of a retention run, then the next one after a pause.
  void retentionBatch(std::shared_ptr<RetentionJob> job);

  // ---- message handling ----
  bool checkSpam(discord::Session& s, const discord::MessageCreate& m);          // spam.cc
  // Stores the message if its channel is a ticket's (on the write queue).
  void storeTicketMessage(const discord::Message& m);                          // events.cc

  // ---- commands (commands.cc, commands.h) ----
  // Counts the command word and runs its command, if it has one.
  void handleCommand(discord::Session& s, const discord::MessageCreate& m);
  // A command word of the registry (or a ticket command) written by the
  // owner or staff: stored if in a ticket, dispatched, and true. False for
  // anything else, which then goes through the gates as every message.
  bool runStaffCommand(discord::Session& s, const discord::MessageCreate& m);
  // The invoker of a command: owner, authorized user, staff role, Discord
  // permissions and rank (from the cache, else from Discord).
  // `member`, when given, is the author's member record as the event
  // carried it (an interaction's), used instead of the cache's.
  Invoker resolveInvoker(discord::Session& s, const std::string& guildID, const discord::User& author,
                         const discord::Member* member = nullptr);
  // The member from the cache, else from Discord; nullopt when not a member
  // (or the look-up failed, then logged).
  std::optional<discord::Member> memberOf(discord::Session& s, const std::string& guildID, const std::string& userID);
  // The guild's roles from the cache, else from Discord (empty on failure).
  std::vector<discord::Role> guildRoles(discord::Session& s, const std::string& guildID);
  // The guild's owner from the cache, else from Discord ("" on failure).
  std::string guildOwnerID(discord::Session& s, const std::string& guildID);
  // Locks (true) or unlocks the server: while locked only exempt users and
  // staff commands get past the lock gate. Unlocking also clears the raid
  // tracker. `notice` (the change's log embed, if any) goes out in the raid
  // log's order: after the raid embeds of the joins counted before the
  // change, before those counted after it. It runs on the calling thread
  // when nothing is ahead of it (then it has gone out when this returns),
  // otherwise later on the joins' pool, so it must own what it uses.
  void setServerLocked(bool locked, std::function<void()> notice = {});
  // Role changes the bot makes itself (rolver, rolal, the warning ladder):
  // noted before the call, so that the member role log does not log them a
  // second time without the moderator. takeOwnRoleChange is true (and
  // forgets the note) when such a change was noted within the last seconds.
  void noteOwnRoleChange(const std::string& userID, const std::string& roleID, bool added);
  bool takeOwnRoleChange(const std::string& userID, const std::string& roleID, bool added);

  // ---- the bulk role job (role_job.cc) ----
  // Runs `job` (already in roleJob) on a thread of its own; it clears
  // roleJob when it ends.
  void startRoleJob(std::shared_ptr<RoleJob> job);
  // Tells a running job to end after its current call (the orderly stop).
  void stopRoleJob();

  // ---- ticket desk (ticket.cc) ----
  bool hasTicketPermission(discord::Session& s, const std::string& guildID, const std::string& userID);
  void handleTicketPanel(discord::Session& s, const discord::MessageCreate& m);
  void handleTicketKapat(discord::Session& s, const discord::MessageCreate& m,
                         const std::vector<std::string>& args);
  // Builds the ticket's transcript and posts it to the transcript channel.
  // OK only when the whole record arrived there (the file, or every part of
  // the text fallback); otherwise the error says why, in Turkish, for staff.
  util::Status sendTicketTranscript(discord::Session& s, const std::string& ticketID, const TicketDetails& ticket);
  // Logs once at start-up what keeps the ticket desk from working (no staff
  // role, no transcript channel).
  void logTicketSetup() const;

 private:
  Bot(std::unique_ptr<discord::Client> session, std::unique_ptr<Database> db, Config config);
  // `answer`: the interaction of a slash command, which then takes the
  // command's answers (nullptr: the channel).
  void dispatchCommand(discord::Session& s, const discord::MessageCreate& e, std::optional<Invoker> known,
                       InteractionAnswer* answer = nullptr);
  // The per-user cooldown of the registry's commands; false (after the
  // notice) while the user is inside it.
  bool passCooldown(const CommandContext& ctx);
  void runRoleJob(std::shared_ptr<RoleJob> job);
  void updateRichPresence();
  void antiRaidMonitor();

 public:
  // Fields, in declaration order. Public so that handlers in other files
  // of this module reach them; nothing outside the bot module touches them.
  std::unique_ptr<discord::Client> session;
  std::unique_ptr<Database> db;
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
  std::map<std::string, std::vector<SteadyTime>> spamTracker;  // guarded by spamTrackerMu
  std::shared_mutex spamTrackerMu;
  // Both pruned every 30 s to the authors seen within the spam window.
  std::map<std::string, LastMessage> messageHistory;  // guarded by messageHistoryMu
  std::shared_mutex messageHistoryMu;
  std::map<std::string, std::vector<SteadyTime>> raidTracker;  // guarded by raidTrackerMu
  // The number of the next post of the raid log (a raid embed, or a lock
  // command's log embed), taken together with the change it reports;
  // guarded by raidTrackerMu.
  uint64_t raidPosts = 0;
  std::shared_mutex raidTrackerMu;
  // Sends the raid log's posts in the order of their numbers, one at a
  // time, on the joins' pool (post_order.h).
  std::unique_ptr<OrderedPosts> raidLog;
  bool serverLocked = false;  // guarded by serverLockedMu
  std::shared_mutex serverLockedMu;
  // User ID -> the last command run that started the user's cooldown.
  std::map<std::string, SteadyTime> commandCooldowns;  // guarded by cooldownsMu
  std::shared_mutex cooldownsMu;
  // "user/role/+" or "user/role/-" -> when the bot made that change itself.
  std::map<std::string, SteadyTime> ownRoleChanges;  // guarded by ownRoleChangesMu
  std::mutex ownRoleChangesMu;
  // The bulk role job under way, if any (one at a time). Guarded by
  // roleJobMu, which is never held across a wait.
  std::shared_ptr<RoleJob> roleJob;
  std::mutex roleJobMu;
  // The ticket desk's steps that run one at a time: a user's button press
  // (user ID -> done when that press is handled) and a channel's closing.
  // Guarded by ticketStepsMu, which is never held across a wait.
  std::map<std::string, std::shared_future<void>> ticketOpenings;
  std::set<std::string> ticketClosings;
  std::mutex ticketStepsMu;
  // Messages the bot deleted itself; their deletion is not logged.
  OwnDeletions ownDeletions;
  // The slash commands were registered (or found current) in this run.
  std::atomic<bool> slashCommandsRegistered{false};
  // Counters for monitoring (metrics.h); updated lock-free by the handlers.
  BotMetrics metrics;

 private:
  // Keeps background tasks and handler calls from touching a destroyed Bot
  // (bot.cc).
  struct Lifetime;
  std::shared_ptr<Lifetime> lifetime_;
};

// The exempt users (from the "exemptUserIds" setting), filled once at
// start-up before any event arrives and read without locks afterwards.
void setExemptUserIDs(const std::vector<std::string>& ids);
bool isExemptUser(const std::string& userID);

}  // namespace bot
