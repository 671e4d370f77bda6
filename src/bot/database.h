// The bot's data access object over the MySQL connection pool: schema
// creation at start-up and every statement the bot runs. Each operation runs
// one statement with bound values, or one transaction where it says so, and
// returns the client's error unchanged (errors are not logged). Every call
// is bounded by the time-outs of DatabaseOptions; a statement is repeated
// only when it cannot have reached the server (mysql::Pool::Run), never
// after a time-out.
//
// Discord IDs come in and go out typed; the tables keep them as decimal
// text (an absent ID, 0, as ""), formatted here when a statement is bound
// and parsed here once when a row is read. A stored ID whose text is not an
// ID (the bot never writes one) reads as none; a row whose key is an ID
// that reads as none (see each read) is left out. Either is logged, one
// line per read and column, without the value: the only log lines this
// class writes.
//
// Thread-safe: many tasks call it at once; each call borrows its own pooled
// connection (at most 25 open; a caller that finds all busy waits at most
// the connect time-out).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "discord/snowflake.h"
#include "util/status.h"

namespace mysql {
class Pool;
}

namespace bot {

struct TicketDetails {
  discord::UserId UserID;
  discord::ChannelId ChannelID;
  std::string TicketType;
  std::string Status;
  discord::UserId ClosedBy;  // none while the ticket is open
  std::string CreatedAt;     // RFC 3339 with the host's offset
};

// A ticket message as the live capture stored it.
struct StoredTicketMessage {
  discord::MessageId MessageID;
  discord::UserId UserID;
  std::string Username;
  std::string Content;
  std::string CreatedAt;  // RFC 3339 with the host's offset
};

struct TicketSummary {
  std::string TicketID;
  discord::UserId UserID;
  std::string TicketType;
  std::string Status;
};

// A row of authorized_users.
struct AuthorizedUser {
  discord::UserId UserID;
  discord::UserId AddedBy;
  std::string AddedAt;  // RFC 3339 with the host's offset
};

// A row of a leaderboard: who (a user or a command word), the number it is
// ranked by, and a time (last_active or last_used, RFC 3339).
template <class KeyT>
struct Ranked {
  KeyT Key;
  int64_t Count = 0;
  std::string At;
};
using RankedUser = Ranked<discord::UserId>;
using RankedCommand = Ranked<std::string>;

// The last member count recorded on one day (the host's local date).
struct DailyCount {
  std::string Day;  // "YYYY-MM-DD"
  int64_t Members = 0;
};

// One stored warning.
struct WarnRecord {
  discord::UserId ModeratorID;
  std::string Reason;
  std::string CreatedAt;  // RFC 3339 with the host's offset
};

// Socket time-outs of every database connection, whole seconds.
struct DatabaseOptions {
  std::chrono::seconds connectTimeout{5};  // also the longest wait for a free connection
  std::chrono::seconds readTimeout{10};
  std::chrono::seconds writeTimeout{10};
};

class Database {
 public:
  // Opens the pool for `dsn` (see config.example.json / README for its
  // forms), pings the server and creates missing tables. Errors:
  // "MySQL bağlantı hatası: %v", "MySQL ping hatası: %v", or the failing
  // CREATE's error unchanged. The password never appears in an error.
  static util::Result<std::unique_ptr<Database>> NewDatabase(const std::string& dsn,
                                                             const DatabaseOptions& options = DatabaseOptions());

  // True when the failed operation sent nothing to the server (it could not
  // be reached, or no connection was free in time): it may be tried again.
  static bool NotSent(const util::Status& status);
  // True when the failed operation lost its connection (or never had one,
  // or the server ended the session as it stopped), whether or not its
  // statement had reached the server: an operation that may run twice, or
  // is keyed (AddUserMessages), can be tried again.
  static bool ConnectionLost(const util::Status& status);
  ~Database();

  // Operations that failed so far (connect, wait for a connection, or the
  // statement), for monitoring.
  uint64_t failedOperations() const;

  util::Status Close();
  util::Result<std::vector<std::string>> GetBadWords();

  util::Result<bool> IsAuthorizedUser(discord::UserId userID);
  util::Result<std::vector<std::string>> GetSovusResponses();
  util::Status IncrementUserMessageCount(discord::UserId userID);  // AddUserMessages(userID, 1)
  // Adds `count` messages to the user's count. With a `key` (at most 64
  // ASCII characters, unique per write, e.g. WriteKeys), it takes effect at
  // most once: one transaction records the key in applied_writes with the
  // change, and a call whose key is recorded already changes nothing and is
  // OK. So a call whose connection was lost, and which may or may not have
  // taken effect, can be made again with the same key. Keys are kept for a
  // day (DeleteOldRows, kAppliedWrites). Without a key: one statement.
  util::Status AddUserMessages(discord::UserId userID, int64_t count, const std::string& key = "");
  // Adds each (user, count) of `counts` (users distinct) in one transaction
  // of a few multi-row statements; `key` as for AddUserMessages, one for the
  // whole batch: it applies all of it once or none of it. The rows go out in
  // the order of the stored key (the ID's decimal text, as the primary
  // key's index orders it), so that batches under way at once lock their
  // rows, and the gaps before them, in one order and cannot deadlock.
  util::Status AddUserMessages(std::span<const std::pair<discord::UserId, int64_t>> counts,
                               const std::string& key = "");
  // One more use of the command word; `key` as for AddUserMessages.
  util::Status IncrementCommandUsage(const std::string& commandName, const std::string& key = "");
  // The log rows below (growth, role, voice, message) take a `key` as
  // AddUserMessages does: with one, a row is written at most once.
  util::Status RecordServerGrowth(discord::GuildId guildID, int64_t memberCount, const std::string& key = "");
  util::Status CreateTicket(const std::string& ticketID, discord::UserId userID, discord::ChannelId channelID,
                            const std::string& ticketType);
  util::Status CloseTicket(const std::string& ticketID, discord::UserId closedBy);
  // No open ticket: "" and OK.
  util::Result<std::string> GetUserOpenTicket(discord::UserId userID);
  // The record comes back together with the status in every case (see
  // `details`): fields read before a failure stay filled.
  util::Status GetTicket(const std::string& ticketID, TicketDetails* details);
  util::Status GetTicketByChannel(discord::ChannelId channelID, TicketSummary* summary);
  // (channel, ticket ID) of every open ticket, newest ticket first; a row
  // whose channel is not an ID is left out.
  util::Result<std::vector<std::pair<discord::ChannelId, std::string>>> OpenTicketChannels();
  util::Status SaveTicketMessage(const std::string& ticketID, discord::ChannelId channelID,
                                 discord::MessageId messageID, discord::UserId userID,
                                 const std::string& username, const std::string& avatar,
                                 const std::string& discriminator, const std::string& content,
                                 std::chrono::system_clock::time_point createdAt);
  // Every stored message of a ticket, in no particular order; a row whose
  // message is not an ID is left out.
  util::Result<std::vector<StoredTicketMessage>> GetTicketMessages(const std::string& ticketID);
  // `moderatorID` none: stored as "" (a change nobody made by command).
  util::Status LogRole(discord::GuildId guildID, discord::UserId userID, const std::string& username,
                       discord::RoleId roleID, const std::string& roleName, const std::string& actionType,
                       discord::UserId moderatorID, const std::string& moderatorUsername,
                       const std::string& key = "");
  // ---- staff lists ----
  // Stores a bad word (already lower-cased) with who added it. When the
  // table already holds it, nothing changes and the stored spelling comes
  // back: the column's collation takes e.g. "got" and "göt" as one word, so
  // it may differ from `word`. "" when the word was added.
  util::Result<std::string> AddBadWord(const std::string& word, discord::UserId addedBy);
  util::Status AddSovusResponse(const std::string& response, discord::UserId addedBy);
  // False when the user was already listed (the row stays as it was).
  util::Result<bool> AddAuthorizedUser(discord::UserId userID, discord::UserId addedBy);
  // False when the user was not listed.
  util::Result<bool> RemoveAuthorizedUser(discord::UserId userID);
  // Oldest first; a row whose user is not an ID is left out.
  util::Result<std::vector<AuthorizedUser>> GetAuthorizedUsers();

  // ---- statistics ----
  // Leaderboards of at most `limit` rows, ties broken by the key so that the
  // order is stable: message counts (highest first), last activity (newest
  // first; Count is the message count) and command words (most used first).
  // A row whose user is not an ID is left out (the board is one shorter).
  util::Result<std::vector<RankedUser>> TopMessageCounts(int limit);
  util::Result<std::vector<RankedUser>> RecentlyActive(int limit);
  util::Result<std::vector<RankedCommand>> TopCommands(int limit);
  // The guild's last recorded member count of each day from `since` on,
  // oldest day first.
  util::Result<std::vector<DailyCount>> DailyMemberCounts(discord::GuildId guildID,
                                                          std::chrono::system_clock::time_point since);
  // The last member count recorded at or before `at`; -1 when none.
  util::Result<int64_t> MemberCountAt(discord::GuildId guildID, std::chrono::system_clock::time_point at);

  // ---- the bot's own state ----
  // The channel where the ticket panel was posted last; none when never.
  util::Result<discord::ChannelId> GetTicketPanelChannel();
  util::Status SetTicketPanelChannel(discord::ChannelId channelID);

  // ---- warnings: each one transaction, so that the counter in user_warns
  // and the rows of warns always agree ----
  // Adds one to the user's counter and stores the warning with the new
  // total as its warn_count. Returns the new total.
  util::Result<int64_t> AddWarn(discord::UserId userID, discord::UserId moderatorID, const std::string& reason);
  // Deletes the user's newest warning and lowers the counter. Returns the
  // new total, or NotFound when the user has no warning.
  util::Result<int64_t> RemoveNewestWarn(discord::UserId userID);
  // Deletes all the user's warnings and sets the counter to 0. Returns how
  // many were deleted.
  util::Result<int64_t> ResetWarns(discord::UserId userID);
  // The user's counter (0 without a row) and the newest `limit` warnings,
  // newest first.
  util::Status ListWarns(discord::UserId userID, int limit, int64_t* total, std::vector<WarnRecord>* newest);

  // `oldChannelID` none: stored as "" (a join or a leave).
  util::Status LogVoice(discord::GuildId guildID, discord::UserId userID, const std::string& username,
                        discord::ChannelId channelID, const std::string& channelName,
                        const std::string& actionType, discord::ChannelId oldChannelID,
                        const std::string& oldChannelName, const std::string& key = "");
  // One message_logs row: `actionType` "edit" or "delete"; an absent old or
  // new content is stored as NULL (a deleted message whose text the bot no
  // longer knew), an absent author as "".
  util::Status LogMessage(discord::GuildId guildID, discord::ChannelId channelID, discord::MessageId messageID,
                          discord::UserId userID, const std::string& username, const std::string& actionType,
                          const std::optional<std::string>& oldContent,
                          const std::optional<std::string>& newContent, const std::string& key = "");

  // Retention: deletes at most `batch` of the oldest rows older than
  // `cutoff` from one table, in one short statement, and returns how many
  // went (fewer than `batch`: none are left). kTicketMessages deletes the
  // stored messages of tickets closed before `cutoff`, kAppliedWrites the
  // keys of the writes applied before it.
  enum class Retained { kMessageLogs, kVoiceLogs, kRoleLogs, kTicketMessages, kAppliedWrites };
  util::Result<int64_t> DeleteOldRows(Retained table, std::chrono::system_clock::time_point cutoff,
                                      int64_t batch);

 private:
  explicit Database(std::unique_ptr<mysql::Pool> pool);
  util::Status initTables();

  std::unique_ptr<mysql::Pool> db;
};

}  // namespace bot
