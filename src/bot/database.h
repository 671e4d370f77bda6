// The bot's data access object over the MySQL connection pool: schema
// creation at start-up and every statement the bot runs. Each operation runs
// one statement with bound values, or one transaction where it says so, and
// returns the client's error unchanged (no logging). Every call is bounded
// by the time-outs of DatabaseOptions; a statement is repeated only when it
// cannot have reached the server (mysql::Pool::Run), never after a time-out.
//
// Thread-safe: many tasks call it at once; each call borrows its own pooled
// connection (at most 25 open; a caller that finds all busy waits at most
// the connect time-out).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/status.h"

namespace mysql {
class Pool;
}

namespace bot {

struct TicketDetails {
  std::string UserID;
  std::string ChannelID;
  std::string TicketType;
  std::string Status;
  std::string ClosedBy;
  std::string CreatedAt;  // RFC 3339 with the host's offset
};

// A ticket message as the live capture stored it.
struct StoredTicketMessage {
  std::string MessageID;
  std::string UserID;
  std::string Username;
  std::string Content;
  std::string CreatedAt;  // RFC 3339 with the host's offset
};

struct TicketSummary {
  std::string TicketID;
  std::string UserID;
  std::string TicketType;
  std::string Status;
};

// A row of authorized_users.
struct AuthorizedUser {
  std::string UserID;
  std::string AddedBy;
  std::string AddedAt;  // RFC 3339 with the host's offset
};

// A row of a leaderboard: who (a user ID or a command word), the number it
// is ranked by, and a time (last_active or last_used, RFC 3339).
struct RankedEntry {
  std::string Key;
  int64_t Count = 0;
  std::string At;
};

// The last member count recorded on one day (the host's local date).
struct DailyCount {
  std::string Day;  // "YYYY-MM-DD"
  int64_t Members = 0;
};

// One stored warning.
struct WarnRecord {
  std::string ModeratorID;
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

  util::Result<bool> IsAuthorizedUser(const std::string& userID);
  util::Result<std::vector<std::string>> GetSovusResponses();
  util::Status IncrementUserMessageCount(const std::string& userID);  // AddUserMessages(userID, 1)
  // Adds `count` messages to the user's count. With a `key` (at most 64
  // ASCII characters, unique per write, e.g. WriteKeys), it takes effect at
  // most once: one transaction records the key in applied_writes with the
  // change, and a call whose key is recorded already changes nothing and is
  // OK. So a call whose connection was lost, and which may or may not have
  // taken effect, can be made again with the same key. Keys are kept for a
  // day (DeleteOldRows, kAppliedWrites). Without a key: one statement.
  util::Status AddUserMessages(const std::string& userID, int64_t count, const std::string& key = "");
  // One more use of the command word; `key` as for AddUserMessages.
  util::Status IncrementCommandUsage(const std::string& commandName, const std::string& key = "");
  // The log rows below (growth, role, voice, message) take a `key` as
  // AddUserMessages does: with one, a row is written at most once.
  util::Status RecordServerGrowth(const std::string& guildID, int64_t memberCount, const std::string& key = "");
  util::Status CreateTicket(const std::string& ticketID, const std::string& userID,
                            const std::string& channelID, const std::string& ticketType);
  util::Status CloseTicket(const std::string& ticketID, const std::string& closedBy);
  // No open ticket: "" and OK.
  util::Result<std::string> GetUserOpenTicket(const std::string& userID);
  // The record comes back together with the status in every case (see
  // `details`): fields read before a failure stay filled.
  util::Status GetTicket(const std::string& ticketID, TicketDetails* details);
  util::Status GetTicketByChannel(const std::string& channelID, TicketSummary* summary);
  // (channel ID, ticket ID) of every open ticket, newest ticket first.
  util::Result<std::vector<std::pair<std::string, std::string>>> OpenTicketChannels();
  util::Status SaveTicketMessage(const std::string& ticketID, const std::string& channelID,
                                 const std::string& messageID, const std::string& userID,
                                 const std::string& username, const std::string& avatar,
                                 const std::string& discriminator, const std::string& content,
                                 std::chrono::system_clock::time_point createdAt);
  // Every stored message of a ticket, in no particular order.
  util::Result<std::vector<StoredTicketMessage>> GetTicketMessages(const std::string& ticketID);
  util::Status LogRole(const std::string& guildID, const std::string& userID,
                       const std::string& username, const std::string& roleID,
                       const std::string& roleName, const std::string& actionType,
                       const std::string& moderatorID, const std::string& moderatorUsername,
                       const std::string& key = "");
  // ---- staff lists ----
  // Stores a bad word (already lower-cased) with who added it. When the
  // table already holds it, nothing changes and the stored spelling comes
  // back: the column's collation takes e.g. "got" and "göt" as one word, so
  // it may differ from `word`. "" when the word was added.
  util::Result<std::string> AddBadWord(const std::string& word, const std::string& addedBy);
  util::Status AddSovusResponse(const std::string& response, const std::string& addedBy);
  // False when the user was already listed (the row stays as it was).
  util::Result<bool> AddAuthorizedUser(const std::string& userID, const std::string& addedBy);
  // False when the user was not listed.
  util::Result<bool> RemoveAuthorizedUser(const std::string& userID);
  // Oldest first.
  util::Result<std::vector<AuthorizedUser>> GetAuthorizedUsers();

  // ---- statistics ----
  // Leaderboards of at most `limit` rows, ties broken by the key so that the
  // order is stable: message counts (highest first), last activity (newest
  // first; Count is the message count) and command words (most used first).
  util::Result<std::vector<RankedEntry>> TopMessageCounts(int limit);
  util::Result<std::vector<RankedEntry>> RecentlyActive(int limit);
  util::Result<std::vector<RankedEntry>> TopCommands(int limit);
  // The guild's last recorded member count of each day from `since` on,
  // oldest day first.
  util::Result<std::vector<DailyCount>> DailyMemberCounts(const std::string& guildID,
                                                          std::chrono::system_clock::time_point since);
  // The last member count recorded at or before `at`; -1 when none.
  util::Result<int64_t> MemberCountAt(const std::string& guildID, std::chrono::system_clock::time_point at);

  // ---- the bot's own state ----
  // The channel where the ticket panel was posted last; "" when never.
  util::Result<std::string> GetTicketPanelChannel();
  util::Status SetTicketPanelChannel(const std::string& channelID);

  // ---- warnings: each one transaction, so that the counter in user_warns
  // and the rows of warns always agree ----
  // Adds one to the user's counter and stores the warning with the new
  // total as its warn_count. Returns the new total.
  util::Result<int64_t> AddWarn(const std::string& userID, const std::string& moderatorID,
                                const std::string& reason);
  // Deletes the user's newest warning and lowers the counter. Returns the
  // new total, or NotFound when the user has no warning.
  util::Result<int64_t> RemoveNewestWarn(const std::string& userID);
  // Deletes all the user's warnings and sets the counter to 0. Returns how
  // many were deleted.
  util::Result<int64_t> ResetWarns(const std::string& userID);
  // The user's counter (0 without a row) and the newest `limit` warnings,
  // newest first.
  util::Status ListWarns(const std::string& userID, int limit, int64_t* total, std::vector<WarnRecord>* newest);

  util::Status LogVoice(const std::string& guildID, const std::string& userID,
                        const std::string& username, const std::string& channelID,
                        const std::string& channelName, const std::string& actionType,
                        const std::string& oldChannelID, const std::string& oldChannelName,
                        const std::string& key = "");
  // One message_logs row: `actionType` "edit" or "delete"; an absent old or
  // new content is stored as NULL (a deleted message whose text the bot no
  // longer knew).
  util::Status LogMessage(const std::string& guildID, const std::string& channelID,
                          const std::string& messageID, const std::string& userID,
                          const std::string& username, const std::string& actionType,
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
