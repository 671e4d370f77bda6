/*
 * Stores the bot's state in MySQL or MariaDB: warnings, tickets, statistics, logs and small
 * settings. Database::NewDatabase parses the DSN, builds the connection pool, pings the server and
 * creates the tables before it hands out an object, so the other methods can count on the schema.
 * They turn IDs into decimal text, bind it as parameters and run their statements in a function
 * given to the pool, which may be called a second time; results gathered outside that function are
 * therefore reset at its start. Writes that must hold together go through InTransaction, and a
 * write that carries a key goes through ApplyOnce, so that sending it again does not count it
 * twice. Reads that return stored IDs pass them through StoredIds, which drops or blanks malformed
 * text and logs it once the read is over.
 */
#include "bot/database.h"

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <string_view>

#include "mysql/dsn.h"
#include "mysql/pool.h"
#include "util/log.h"

namespace bot {
namespace {

using mysql::Param;

// The schema, in creation order. Existing tables are left as they are.
constexpr std::array<std::string_view, 15> kSchema = {
    R"(CREATE TABLE IF NOT EXISTS badwords (
  id INT AUTO_INCREMENT PRIMARY KEY,
  word VARCHAR(255) NOT NULL UNIQUE,
  added_by VARCHAR(255) NOT NULL,
  added_at DATETIME DEFAULT CURRENT_TIMESTAMP
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci)",

    R"(CREATE TABLE IF NOT EXISTS warns (
  id INT AUTO_INCREMENT PRIMARY KEY,
  user_id VARCHAR(255) NOT NULL,
  moderator_id VARCHAR(255) NOT NULL,
  reason TEXT NOT NULL,
  warn_count INT NOT NULL,
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  INDEX idx_user_id (user_id),
  INDEX idx_moderator_id (moderator_id),
  INDEX idx_created_at (created_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci)",

    R"(CREATE TABLE IF NOT EXISTS user_warns (
  user_id VARCHAR(255) PRIMARY KEY,
  warn_count INT DEFAULT 0,
  INDEX idx_warn_count (warn_count)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci)",

    R"(CREATE TABLE IF NOT EXISTS authorized_users (
  user_id VARCHAR(255) PRIMARY KEY,
  added_by VARCHAR(255) NOT NULL,
  added_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  INDEX idx_added_at (added_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci)",

    R"(CREATE TABLE IF NOT EXISTS sovus (
  id INT AUTO_INCREMENT PRIMARY KEY,
  response TEXT NOT NULL,
  added_by VARCHAR(255) NOT NULL,
  added_at DATETIME DEFAULT CURRENT_TIMESTAMP
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci)",

    R"(CREATE TABLE IF NOT EXISTS user_stats (
  user_id VARCHAR(255) PRIMARY KEY,
  message_count INT DEFAULT 0,
  last_active DATETIME DEFAULT CURRENT_TIMESTAMP,
  joined_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  INDEX idx_message_count (message_count),
  INDEX idx_last_active (last_active)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci)",

    R"(CREATE TABLE IF NOT EXISTS command_stats (
  command_name VARCHAR(255) PRIMARY KEY,
  usage_count INT DEFAULT 0,
  last_used DATETIME DEFAULT CURRENT_TIMESTAMP,
  INDEX idx_usage_count (usage_count)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci)",

    R"(CREATE TABLE IF NOT EXISTS server_growth (
  id INT AUTO_INCREMENT PRIMARY KEY,
  guild_id VARCHAR(255) NOT NULL,
  member_count INT NOT NULL,
  recorded_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  INDEX idx_guild_id (guild_id),
  INDEX idx_recorded_at (recorded_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci)",

    R"(CREATE TABLE IF NOT EXISTS tickets (
  id INT AUTO_INCREMENT PRIMARY KEY,
  ticket_id VARCHAR(255) NOT NULL UNIQUE,
  user_id VARCHAR(255) NOT NULL,
  channel_id VARCHAR(255) NOT NULL,
  ticket_type VARCHAR(255) NOT NULL,
  status VARCHAR(50) DEFAULT 'open',
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  closed_at DATETIME NULL,
  closed_by VARCHAR(255) NULL,
  INDEX idx_user_id (user_id),
  INDEX idx_ticket_id (ticket_id),
  INDEX idx_status (status),
  INDEX idx_created_at (created_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci)",

    R"(CREATE TABLE IF NOT EXISTS ticket_messages (
  id INT AUTO_INCREMENT PRIMARY KEY,
  ticket_id VARCHAR(255) NOT NULL,
  channel_id VARCHAR(255) NOT NULL,
  message_id VARCHAR(255) NOT NULL,
  user_id VARCHAR(255) NOT NULL,
  username VARCHAR(255) NOT NULL,
  avatar VARCHAR(255),
  discriminator VARCHAR(10) DEFAULT '0',
  content TEXT,
  created_at DATETIME NOT NULL,
  saved_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  INDEX idx_ticket_id (ticket_id),
  INDEX idx_channel_id (channel_id),
  INDEX idx_message_id (message_id),
  INDEX idx_user_id (user_id),
  INDEX idx_created_at (created_at),
  UNIQUE KEY unique_message (ticket_id, message_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci)",

    R"(CREATE TABLE IF NOT EXISTS message_logs (
  id INT AUTO_INCREMENT PRIMARY KEY,
  guild_id VARCHAR(255) NOT NULL,
  channel_id VARCHAR(255) NOT NULL,
  message_id VARCHAR(255) NOT NULL,
  user_id VARCHAR(255) NOT NULL,
  username VARCHAR(255) NOT NULL,
  action_type ENUM('edit', 'delete') NOT NULL,
  old_content TEXT,
  new_content TEXT,
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  INDEX idx_guild_id (guild_id),
  INDEX idx_channel_id (channel_id),
  INDEX idx_user_id (user_id),
  INDEX idx_action_type (action_type),
  INDEX idx_created_at (created_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci)",

    R"(CREATE TABLE IF NOT EXISTS role_logs (
  id INT AUTO_INCREMENT PRIMARY KEY,
  guild_id VARCHAR(255) NOT NULL,
  user_id VARCHAR(255) NOT NULL,
  username VARCHAR(255) NOT NULL,
  role_id VARCHAR(255) NOT NULL,
  role_name VARCHAR(255) NOT NULL,
  action_type ENUM('add', 'remove', 'update') NOT NULL,
  moderator_id VARCHAR(255),
  moderator_username VARCHAR(255),
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  INDEX idx_guild_id (guild_id),
  INDEX idx_user_id (user_id),
  INDEX idx_role_id (role_id),
  INDEX idx_action_type (action_type),
  INDEX idx_created_at (created_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci)",

    R"(CREATE TABLE IF NOT EXISTS voice_logs (
  id INT AUTO_INCREMENT PRIMARY KEY,
  guild_id VARCHAR(255) NOT NULL,
  user_id VARCHAR(255) NOT NULL,
  username VARCHAR(255) NOT NULL,
  channel_id VARCHAR(255) NOT NULL,
  channel_name VARCHAR(255) NOT NULL,
  action_type ENUM('join', 'leave', 'move') NOT NULL,
  old_channel_id VARCHAR(255),
  old_channel_name VARCHAR(255),
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  INDEX idx_guild_id (guild_id),
  INDEX idx_user_id (user_id),
  INDEX idx_channel_id (channel_id),
  INDEX idx_action_type (action_type),
  INDEX idx_created_at (created_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci)",

    R"(CREATE TABLE IF NOT EXISTS bot_state (
  name VARCHAR(64) PRIMARY KEY,
  value TEXT NOT NULL,
  updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci)",

    // The keys of the keyed writes that took effect (see ApplyOnce).
    R"(CREATE TABLE IF NOT EXISTS applied_writes (
  write_key VARCHAR(64) PRIMARY KEY,
  applied_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  INDEX idx_applied_at (applied_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci)",
};

// The key of bot_state that holds the ticket panel's channel.
constexpr std::string_view kTicketPanelKey = "ticket_panel_channel";

// Runs a one-column query and collects the column of every row as text.
// Any error gives an empty list and that error.
util::Result<std::vector<std::string>> ReadList(mysql::Pool& pool, std::string_view sql) {
  std::vector<std::string> out;
  util::Status st = pool.Run([&](mysql::Connection& conn) -> util::Status {
    // The pool may call this function again after a failed attempt. Without the reset, rows
    // collected by the first attempt would appear twice in the result.
    out.clear();
    auto rows = conn.Query(sql);
    if (!rows.ok()) return rows.status();
    while (true) {
      // Next has three outcomes: an error, true with a current row, or false at the end. An error
      // in the middle of the result discards the rows read so far, so a caller never takes a
      // cut-off list for the whole one.
      auto more = rows->Next();
      if (!more.ok()) return more.status();
      if (!*more) break;
      auto text = rows->Text(0);
      if (!text.ok()) return text.status();
      out.push_back(std::move(text.value()));
    }
    return util::Status::OK();
  });
  if (!st.ok()) return st;
  return out;
}

// Runs `sql` with `params` on a pooled connection (see mysql::Pool::Run for
// the one repetition of a statement that never reached the server).
util::Status Exec(mysql::Pool& pool, std::string_view sql, std::initializer_list<Param> params) {
  // One statement without an explicit transaction: it takes effect alone, and the number of rows
  // it touched is not reported. Callers that must tell "inserted" from "already there" use
  // ExecAffected in their own function instead.
  return pool.Run([&](mysql::Connection& conn) { return conn.Exec(sql, params); });
}

// Reads the columns of the current row, in order, into `fields`; stops at
// the first column that cannot be read as text and returns its error.
util::Status ReadTextColumns(const mysql::Rows& rows, std::initializer_list<std::string*> fields) {
  // The fields are matched to columns by position only, so a caller's list must follow the order
  // of its SELECT. Fields before a failing column are already overwritten when the error is
  // returned.
  size_t i = 0;
  for (std::string* field : fields) {
    auto text = rows.Text(i++);
    if (!text.ok()) return text.status();
    *field = std::move(text.value());
  }
  return util::Status::OK();
}

// The IDs of one read as they come out of their text columns. The bot
// stores an ID as its decimal text ("" for none) and nothing else; text
// that is no ID can only come from outside, and it is never passed on:
// it reads as none, or leaves its row out when it is the row's key. Each
// column with such text gets one log line per read, with the number of
// rows and without the value. Not thread-safe: one per read.
class StoredIds {
 public:
  // An ID column's text as the ID: none for "" and for text that is no ID
  // (noted under `column`, "table.column").
  template <class IdT>
  IdT Value(std::string_view text, const char* column) {
    // Empty text is the regular form of "no ID" and is not noted. Only text that is neither empty
    // nor an ID reaches the log, and the row stays in the result with an empty ID.
    if (text.empty()) return IdT();
    if (std::optional<IdT> id = IdT::Parse(text)) return *id;
    Note(column, false);
    return IdT();
  }
  // The row's key: nullopt (noted) when it is not an ID or none.
  template <class IdT>
  std::optional<IdT> Key(std::string_view text, const char* column) {
    // Stricter than Value: a key that is empty identifies nothing, so it is noted and the row
    // dropped as well. Callers skip the row on nullopt and carry on with the next one.
    std::optional<IdT> id = IdT::Parse(text);
    if (id && !id->empty()) return id;
    Note(column, true);
    return std::nullopt;
  }
  // Forgets what was noted: at the start of each attempt of the read.
  void Clear() { notes_.clear(); }
  // Call this after the pool's function has returned, so that just the last attempt is reported.
  // Three rows dropped for a malformed channel give one line that ends in "tickets.channel_id, 3
  // satır atlandı".
  void Log() const {
    for (const Noted& n : notes_) {
      util::LogLine(std::string("Veritabanında geçersiz ID: ") + n.column + ", " + std::to_string(n.rows) +
                    (n.skipped ? " satır atlandı" : " değer yok sayıldı"));
    }
  }

 private:
  // One log line in the making: a column together with what happened to its rows. The same column
  // can have two entries, one for dropped rows and one for blanked values. The column pointer is
  // kept as it is, so it must outlive the read; the callers pass string literals.
  struct Noted {
    const char* column;
    bool skipped;
    int64_t rows;
  };
  void Note(const char* column, bool skipped) {
    for (Noted& n : notes_) {
      // Compares the text and not the pointers, because equal literals need not share an address.
      // A linear search is enough, since a read looks at very few ID columns.
      if (std::string_view(n.column) == column && n.skipped == skipped) {
        ++n.rows;
        return;
      }
    }
    notes_.push_back(Noted{column, skipped, 1});
  }
  std::vector<Noted> notes_;
};

// Runs `fn` inside one transaction on one connection: committed when `fn`
// succeeds, rolled back otherwise.
util::Status InTransaction(mysql::Pool& pool, const std::function<util::Status(mysql::Connection&)>& fn) {
  // The whole transaction is one function for the pool, so if it is called again it starts over at
  // START TRANSACTION on whichever connection it gets. `fn` must therefore put its statements on
  // the connection it is handed; a statement sent through the pool would run outside the
  // transaction.
  return pool.Run([&](mysql::Connection& conn) -> util::Status {
    util::Status begun = conn.ExecPlain("START TRANSACTION");
    if (!begun.ok()) return begun;
    util::Status st = fn(conn);
    // A failed COMMIT becomes the result like any failure of `fn`. If the connection broke at that
    // moment, the caller cannot tell whether the server committed; keyed writes exist for this
    // case.
    if (st.ok()) st = conn.ExecPlain("COMMIT");
    // Without the ROLLBACK, the connection could go back to the pool with its transaction open,
    // and the next user's statements would join it. Its own error is dropped so that the caller
    // sees the one that caused the rollback.
    if (!st.ok()) util::IgnoreError(conn.ExecPlain("ROLLBACK"), "a broken connection rolls back on its own");
    return st;
  });
}

// Runs `fn` in one transaction that first records `key` in applied_writes.
// When the key is recorded already, the write took effect before (its
// connection was lost, e.g. while the commit was under way) and `fn` does not
// run again: OK. The key and the write are committed together or not at all,
// so a write that is sent again with its key takes effect exactly once.
util::Status ApplyOnce(mysql::Pool& pool, const std::string& key,
                       const std::function<util::Status(mysql::Connection&)>& fn) {
  // Keys are compared as the write_key column stores them: up to 64 characters, with a collation
  // that ignores letter case. Two different writes must therefore differ in more than case and
  // within that length, or the second counts as already done. A key is also forgotten once
  // DeleteOldRows clears it from applied_writes, so the cutoff used there must lie further back
  // than any write that may still be sent again.
  return InTransaction(pool, [&](mysql::Connection& conn) -> util::Status {
    // A second attempt while the first one's transaction is still open on
    // the server waits here for its row lock, then finds the key or not.
    auto recorded = conn.ExecAffected("INSERT IGNORE INTO applied_writes (write_key) VALUES (?)", {Param::Text(key)});
    if (!recorded.ok()) return recorded.status();
    // INSERT IGNORE reports 0 affected rows for an existing key instead of an error. Returning OK
    // here commits a transaction that changed nothing, and the caller sees the same success as
    // from the first run. When `fn` fails instead, the rollback also removes the key, so a later
    // attempt can run.
    if (*recorded == 0) return util::Status::OK();
    return fn(conn);
  });
}

// Runs `sql` with `params`: as one statement without a key, through
// ApplyOnce with one.
util::Status ExecOnce(mysql::Pool& pool, const std::string& key, std::string_view sql,
                      std::initializer_list<Param> params) {
  // An empty key means that the caller does not ask for protection against repetition; this saves
  // the extra insert and the transaction around it.
  if (key.empty()) return Exec(pool, sql, params);
  return ApplyOnce(pool, key, [&](mysql::Connection& conn) { return conn.Exec(sql, params); });
}

// The single integer of a one-row query; `absent` when there is no row.
util::Status QueryInt(mysql::Connection& conn, std::string_view sql, std::initializer_list<Param> params,
                      int64_t absent, int64_t* out) {
  // Works on the connection it is given, so inside a transaction it sees that transaction's own
  // uncommitted changes. AddWarn, RemoveNewestWarn and ResetWarns depend on this.
  auto rows = conn.Query(sql, params);
  if (!rows.ok()) return rows.status();
  auto more = rows->Next();
  if (!more.ok()) return more.status();
  // A NULL column counts as absent too, which matters for user_warns.warn_count, a column that
  // allows NULL.
  if (!*more || rows->IsNull(0)) {
    *out = absent;
  } else {
    auto value = rows->Int64(0);
    if (!value.ok()) return value.status();
    *out = *value;
  }
  // Drain, so that the connection is ready for the next statement.
  for (;;) {
    // Reading on to the end can still fail. The error is then returned although `out` is already
    // set, so callers must check the status before they use the value.
    auto next = rows->Next();
    if (!next.ok()) return next.status();
    if (!*next) return util::Status::OK();
  }
}

// The text of a one-row query's first column; nullopt when there is no row.
util::Status QueryText(mysql::Connection& conn, std::string_view sql, std::initializer_list<Param> params,
                       std::optional<std::string>* out) {
  // Clears the result of an earlier attempt, so that "no row" never shows an old value. Callers
  // that use this function need no reset of their own.
  out->reset();
  auto rows = conn.Query(sql, params);
  if (!rows.ok()) return rows.status();
  auto more = rows->Next();
  if (!more.ok()) return more.status();
  if (*more) {
    auto text = rows->Text(0);
    if (!text.ok()) return text.status();
    *out = std::move(text.value());
  }
  // Drain, so that the connection is ready for the next statement.
  for (;;) {
    auto next = rows->Next();
    if (!next.ok()) return next.status();
    if (!*next) return util::Status::OK();
  }
}

}  // namespace

// Only takes over the pool. Checking the connection and creating the tables is left to
// NewDatabase.
Database::Database(std::unique_ptr<mysql::Pool> pool) : db(std::move(pool)) {}

uint64_t Database::failedOperations() const { return db->Stats().failed; }

// Destroying the owned pool needs its complete type, which mysql/pool.h supplies in this file.
Database::~Database() = default;

// Each step must succeed before the next: parse the DSN, ping, create the tables. On any failure
// the pool and the half-built object are destroyed on return, and the caller gets only the status.
// Parse and ping errors carry a prefix that tells them apart; errors of the table creation are
// passed on unchanged.
util::Result<std::unique_ptr<Database>> Database::NewDatabase(const std::string& dsn,
                                                              const DatabaseOptions& options) {
  auto parsed = mysql::ParseDsn(dsn);
  if (!parsed.ok()) return parsed.status().Prefixed("MySQL bağlantı hatası: ");
  mysql::PoolOptions poolOptions;
  poolOptions.connect.connect_timeout_s = static_cast<unsigned>(options.connectTimeout.count());
  poolOptions.connect.read_timeout_s = static_cast<unsigned>(options.readTimeout.count());
  poolOptions.connect.write_timeout_s = static_cast<unsigned>(options.writeTimeout.count());
  // A wait for a free connection gives up as late as a connect would.
  poolOptions.wait_timeout = options.connectTimeout;
  auto pool = std::make_unique<mysql::Pool>(std::move(parsed.value()), poolOptions);
  // Makes a wrong address or password show up at start-up with its own message, before any table
  // statement runs.
  util::Status ping = pool->Ping();
  if (!ping.ok()) return ping.Prefixed("MySQL ping hatası: ");
  std::unique_ptr<Database> database(new Database(std::move(pool)));
  util::Status s = database->initTables();
  if (!s.ok()) return s;
  return database;
}

// Uses one acquired connection for all statements and stops at the first error. MySQL commits each
// CREATE TABLE by itself, so tables made before a failure remain, and the next start passes over
// them through IF NOT EXISTS. For the same reason a column added to kSchema does not reach a table
// that already exists; that needs a separate ALTER.
util::Status Database::initTables() {
  auto conn = db->Acquire();
  if (!conn.ok()) return conn.status();
  for (std::string_view sql : kSchema) {
    util::Status s = (*conn)->ExecPlain(sql);
    if (!s.ok()) return s;
  }
  return util::Status::OK();
}

bool Database::NotSent(const util::Status& status) { return mysql::NotSent(status); }

// True when the connection failed under a statement, as opposed to the server rejecting it. Unlike
// with NotSent, the statement may have taken effect in the other cases, so sending a write again
// after this answer is exact only if it carries a key.
bool Database::ConnectionLost(const util::Status& status) {
  if (mysql::NotSent(status)) return true;
  // Connector/C: CR_SERVER_GONE_ERROR, CR_SERVER_LOST, CR_SERVER_LOST_EXTENDED;
  // the server ending the session under the statement (a stop or restart):
  // ER_SERVER_SHUTDOWN, ER_CONNECTION_KILLED.
  const int code = status.remote_code();
  // The numbers are compared only when the status is marked as remote, so that a code left in some
  // other kind of status cannot match by chance.
  return status.code() == util::Status::Code::kRemote &&
         (code == 2006 || code == 2013 || code == 2055 || code == 1053 || code == 1927);
}

util::Status Database::Close() { return db->Close(); }

util::Result<std::vector<std::string>> Database::GetBadWords() {
  return ReadList(*db, "SELECT word FROM badwords");
}

// A database error is returned as an error and not as false, so the caller can tell "not
// authorized" from "could not find out".
util::Result<bool> Database::IsAuthorizedUser(discord::UserId userID) {
  const std::string user = userID.str();
  int64_t found = 0;
  util::Status st = db->Run([&](mysql::Connection& conn) -> util::Status {
    auto rows = conn.Query("SELECT COUNT(*) FROM authorized_users WHERE user_id = ?", {Param::Text(user)});
    if (!rows.ok()) return rows.status();
    auto more = rows->Next();
    if (!more.ok()) return more.status();
    // COUNT(*) without GROUP BY gives exactly one row, also for an unknown user, whose count is 0.
    // This branch only covers a result that breaks that rule.
    if (!*more) return util::Status::NotFound(mysql::kNoRowsText);
    auto count = rows->Int64(0);
    if (!count.ok()) return count.status();
    found = *count;
    return util::Status::OK();
  });
  if (!st.ok()) return st;
  return found > 0;
}

util::Result<std::vector<std::string>> Database::GetSovusResponses() {
  return ReadList(*db, "SELECT response FROM sovus");
}

util::Status Database::IncrementUserMessageCount(discord::UserId userID) {
  return AddUserMessages(userID, 1);
}

// Adds `count` to the user's total in one upsert and marks the user as active now. The count is
// bound twice, once for a new row and once for the addition: with count 3 a new user starts at 3,
// and a user at 40 goes to 43.
util::Status Database::AddUserMessages(discord::UserId userID, int64_t count, const std::string& key) {
  constexpr std::string_view sql =
      "INSERT INTO user_stats (user_id, message_count, last_active) VALUES (?, ?, CURRENT_TIMESTAMP) "
      "ON DUPLICATE KEY UPDATE message_count = message_count + ?, last_active = CURRENT_TIMESTAMP";
  const std::string user = userID.str();
  auto add = [&](mysql::Connection& conn) {
    return conn.Exec(sql, {Param::Text(user), Param::Int(count), Param::Int(count)});
  };
  // A single statement is atomic by itself, so the form without a key needs no transaction.
  if (key.empty()) return db->Run(add);
  return ApplyOnce(*db, key, add);
}

namespace {

// The multi-row count statement for 2^i rows (i < kCountStatements): a
// batch goes out as statements of power-of-two sizes, so that each
// connection keeps few of them prepared.
constexpr size_t kCountStatements = 9;  // up to 256 rows per statement

// Builds the nine texts on the first call; C++ makes that initialization thread-safe, and the
// returned reference stays valid until the program ends. Index 0 is the text for 1 row, index 3
// for 8 rows, index 8 for 256. `log2Rows` must be below kCountStatements, because the index is not
// checked.
const std::string& CountStatement(size_t log2Rows) {
  static const std::array<std::string, kCountStatements> statements = [] {
    std::array<std::string, kCountStatements> out;
    for (size_t i = 0; i < kCountStatements; ++i) {
      std::string sql = "INSERT INTO user_stats (user_id, message_count, last_active) VALUES ";
      for (size_t row = 0; row < (size_t{1} << i); ++row) sql += row == 0 ? "(?, ?, CURRENT_TIMESTAMP)" : ", (?, ?, CURRENT_TIMESTAMP)";
      // VALUES(message_count) is the count that the conflicting row brought along, so every row of
      // the statement adds its own number, although the clause is written once.
      sql += " ON DUPLICATE KEY UPDATE message_count = message_count + VALUES(message_count), "
             "last_active = CURRENT_TIMESTAMP";
      out[i] = std::move(sql);
    }
    return out;
  }();
  return statements[log2Rows];
}

}  // namespace

// Adds many users' counts in one transaction, so the batch takes effect as a whole or not at all.
// A user listed twice is no problem: the second row finds the first one's key and adds its own
// count to it.
util::Status Database::AddUserMessages(std::span<const std::pair<discord::UserId, int64_t>> counts,
                                       const std::string& key) {
  if (counts.empty()) return util::Status::OK();
  // Rows in the order of the stored keys: two batches under way at once
  // lock their rows in the same order and cannot deadlock on each other.
  // The key is the ID's text, and the primary key's index orders text
  // digit by digit ("9" after "10"), not by number: the locks an insert
  // takes (its row, or the gap before the next key) follow that order, so
  // the rows are sorted by their text, as they are bound.
  std::vector<std::pair<std::string, int64_t>> texts;
  // texts must be complete before the next vector takes pointers to its elements, and must not
  // grow after that, since a reallocation would leave those pointers dangling.
  texts.reserve(counts.size());
  for (const auto& [user, n] : counts) texts.emplace_back(user.str(), n);
  std::vector<const std::pair<std::string, int64_t>*> rows;
  rows.reserve(texts.size());
  for (const auto& c : texts) rows.push_back(&c);
  // Sorts pointers and so moves no strings. The comparison goes by bytes, which for decimal digits
  // gives the same order as the column's collation.
  std::sort(rows.begin(), rows.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  auto add = [&](mysql::Connection& conn) -> util::Status {
    std::vector<Param> params;
    size_t done = 0;
    while (done < rows.size()) {
      // Picks the largest power of two that does not exceed the rows left: 300 rows go out as
      // statements of 256, 32, 8 and 4. At least one row is left here, so the search stops at log2
      // = 0 at the latest.
      size_t log2 = kCountStatements - 1;
      while ((size_t{1} << log2) > rows.size() - done) --log2;
      const size_t n = size_t{1} << log2;
      params.clear();
      // Two parameters per row, user then count, matching the two placeholders of each row in
      // CountStatement. Any change to that text must be repeated here.
      for (size_t i = done; i < done + n; ++i) {
        params.push_back(Param::Text(rows[i]->first));
        params.push_back(Param::Int(rows[i]->second));
      }
      auto st = conn.ExecParams(CountStatement(log2), params);
      if (!st.ok()) return st.status();
      done += n;
    }
    return util::Status::OK();
  };
  // Even without a key the batch needs a transaction, because it may take several statements, and
  // a failure in the third must undo the first two.
  if (key.empty()) return InTransaction(*db, add);
  return ApplyOnce(*db, key, add);
}

// The first use creates the command's row with a count of 1, later ones add 1. Since repeating
// this statement would count a use twice, a caller that may send it again has to pass a key.
util::Status Database::IncrementCommandUsage(const std::string& commandName, const std::string& key) {
  constexpr std::string_view sql =
      "INSERT INTO command_stats (command_name, usage_count, last_used) VALUES (?, 1, CURRENT_TIMESTAMP) "
      "ON DUPLICATE KEY UPDATE usage_count = usage_count + 1, last_used = CURRENT_TIMESTAMP";
  auto add = [&](mysql::Connection& conn) { return conn.Exec(sql, {Param::Text(commandName)}); };
  if (key.empty()) return db->Run(add);
  return ApplyOnce(*db, key, add);
}

// Each call appends a row, and the server's clock sets its time through the column default.
// DailyMemberCounts and MemberCountAt read these rows back.
util::Status Database::RecordServerGrowth(discord::GuildId guildID, int64_t memberCount, const std::string& key) {
  const std::string guild = guildID.str();
  return ExecOnce(*db, key, "INSERT INTO server_growth (guild_id, member_count) VALUES (?, ?)",
                  {Param::Text(guild), Param::Int(memberCount)});
}

// ticket_id is unique in the table, so a repeated ticket ID fails with the server's error. Nothing
// here or in the schema limits a user to one open ticket; GetUserOpenTicket is the means to ask
// first.
util::Status Database::CreateTicket(const std::string& ticketID, discord::UserId userID, discord::ChannelId channelID,
                                    const std::string& ticketType) {
  const std::string user = userID.str();
  const std::string channel = channelID.str();
  return Exec(*db,
              "INSERT INTO tickets (ticket_id, user_id, channel_id, ticket_type, status) VALUES (?, ?, ?, ?, 'open')",
              {Param::Text(ticketID), Param::Text(user), Param::Text(channel), Param::Text(ticketType)});
}

// The WHERE clause looks only at the ticket ID. An unknown ID changes no row and still returns OK,
// and closing a closed ticket overwrites its closer and its time. That time matters beyond
// display: DeleteOldRows counts the retention of a ticket's messages from closed_at.
util::Status Database::CloseTicket(const std::string& ticketID, discord::UserId closedBy) {
  const std::string closer = closedBy.str();
  return Exec(*db,
              "UPDATE tickets SET status = 'closed', closed_at = CURRENT_TIMESTAMP, closed_by = ? WHERE ticket_id = ?",
              {Param::Text(closer), Param::Text(ticketID)});
}

// Gives an empty text, not an error, when the user has no open ticket. With several open ones the
// newest counts.
util::Result<std::string> Database::GetUserOpenTicket(discord::UserId userID) {
  const std::string user = userID.str();
  std::optional<std::string> ticketID;
  util::Status st = db->Run([&](mysql::Connection& conn) {
    return QueryText(
        conn, "SELECT ticket_id FROM tickets WHERE user_id = ? AND status = 'open' ORDER BY created_at DESC LIMIT 1",
        {Param::Text(user)}, &ticketID);
  });
  if (!st.ok()) return st;
  return ticketID.value_or("");
}

// An unknown ticket is a NotFound error, and `details` is then left at its defaults. The three IDs
// are read as text first and converted afterwards, so a malformed one becomes empty without
// failing the ticket.
util::Status Database::GetTicket(const std::string& ticketID, TicketDetails* details) {
  StoredIds ids;
  util::Status st = db->Run([&](mysql::Connection& conn) -> util::Status {
    *details = TicketDetails();
    ids.Clear();
    // COALESCE turns the NULL closer of an open ticket into empty text, which Value reads as no ID
    // without noting it.
    auto rows = conn.Query(
        "SELECT user_id, channel_id, ticket_type, status, COALESCE(closed_by, ''), created_at FROM tickets "
        "WHERE ticket_id = ?",
        {Param::Text(ticketID)});
    if (!rows.ok()) return rows.status();
    auto more = rows->Next();
    if (!more.ok()) return more.status();
    if (!*more) return util::Status::NotFound(mysql::kNoRowsText);
    std::string user, channel, closer;
    util::Status read = ReadTextColumns(
        *rows, {&user, &channel, &details->TicketType, &details->Status, &closer, &details->CreatedAt});
    // The conversion runs even when a column could not be read, and the error is returned after
    // it. `details` may then be filled in part, so it counts only when the status is OK.
    details->UserID = ids.Value<discord::UserId>(user, "tickets.user_id");
    details->ChannelID = ids.Value<discord::ChannelId>(channel, "tickets.channel_id");
    details->ClosedBy = ids.Value<discord::UserId>(closer, "tickets.closed_by");
    return read;
  });
  ids.Log();
  return st;
}

// A channel can appear in more than one ticket row, so the newest is taken, whether open or
// closed; the caller has to look at Status. NotFound means that no ticket was ever stored for the
// channel.
util::Status Database::GetTicketByChannel(discord::ChannelId channelID, TicketSummary* summary) {
  const std::string channel = channelID.str();
  StoredIds ids;
  util::Status st = db->Run([&](mysql::Connection& conn) -> util::Status {
    *summary = TicketSummary();
    ids.Clear();
    auto rows = conn.Query(
        "SELECT ticket_id, user_id, ticket_type, status FROM tickets WHERE channel_id = ? ORDER BY created_at DESC "
        "LIMIT 1",
        {Param::Text(channel)});
    if (!rows.ok()) return rows.status();
    auto more = rows->Next();
    if (!more.ok()) return more.status();
    if (!*more) return util::Status::NotFound(mysql::kNoRowsText);
    std::string user;
    util::Status read = ReadTextColumns(*rows, {&summary->TicketID, &user, &summary->TicketType, &summary->Status});
    summary->UserID = ids.Value<discord::UserId>(user, "tickets.user_id");
    return read;
  });
  ids.Log();
  return st;
}

// Newest first, with the row id deciding between tickets created in the same second, as DATETIME
// here has no fractions. A caller that keeps the first entry per channel therefore gets the newest
// ticket.
util::Result<std::vector<std::pair<discord::ChannelId, std::string>>> Database::OpenTicketChannels() {
  std::vector<std::pair<discord::ChannelId, std::string>> out;
  StoredIds ids;
  util::Status st = db->Run([&](mysql::Connection& conn) -> util::Status {
    out.clear();
    ids.Clear();
    auto rows = conn.Query(
        "SELECT channel_id, ticket_id FROM tickets WHERE status = 'open' ORDER BY created_at DESC, id DESC", {});
    if (!rows.ok()) return rows.status();
    for (;;) {
      auto more = rows->Next();
      if (!more.ok()) return more.status();
      if (!*more) return util::Status::OK();
      std::string channel, ticket;
      util::Status read = ReadTextColumns(*rows, {&channel, &ticket});
      if (!read.ok()) return read;
      // Without a usable channel ID the entry could not be looked up, so the row is left out and
      // noted; the other tickets are still returned.
      std::optional<discord::ChannelId> channelID = ids.Key<discord::ChannelId>(channel, "tickets.channel_id");
      if (channelID) out.emplace_back(*channelID, std::move(ticket));
    }
  });
  ids.Log();
  if (!st.ok()) return st;
  return out;
}

// A message is stored once per ticket: the unique key on ticket_id and message_id together with
// INSERT IGNORE makes saving it again a silent no-op that keeps the first content. IGNORE also
// turns some other data errors into warnings, such as a text too long for its column, which is cut
// instead of refused.
util::Status Database::SaveTicketMessage(const std::string& ticketID, discord::ChannelId channelID,
                                         discord::MessageId messageID, discord::UserId userID,
                                         const std::string& username, const std::string& avatar,
                                         const std::string& discriminator, const std::string& content,
                                         std::chrono::system_clock::time_point createdAt) {
  const std::string channel = channelID.str();
  const std::string message = messageID.str();
  const std::string user = userID.str();
  return Exec(*db,
              "INSERT IGNORE INTO ticket_messages (ticket_id, channel_id, message_id, user_id, username, avatar, "
              "discriminator, content, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
              {Param::Text(ticketID), Param::Text(channel), Param::Text(message), Param::Text(user),
               Param::Text(username), Param::Text(avatar), Param::Text(discriminator), Param::Text(content),
               Param::Time(createdAt)});
}

// The query names no order, so the rows must not be taken as chronological; a caller that needs an
// order has to sort by CreatedAt or the message ID. Messages of an unknown ticket give an empty
// list, not an error.
util::Result<std::vector<StoredTicketMessage>> Database::GetTicketMessages(const std::string& ticketID) {
  std::vector<StoredTicketMessage> out;
  StoredIds ids;
  util::Status st = db->Run([&](mysql::Connection& conn) -> util::Status {
    out.clear();
    ids.Clear();
    auto rows = conn.Query(
        "SELECT message_id, user_id, username, COALESCE(content, ''), created_at FROM ticket_messages "
        "WHERE ticket_id = ?",
        {Param::Text(ticketID)});
    if (!rows.ok()) return rows.status();
    for (;;) {
      auto more = rows->Next();
      if (!more.ok()) return more.status();
      if (!*more) return util::Status::OK();
      StoredTicketMessage m;
      std::string message, user;
      util::Status read = ReadTextColumns(*rows, {&message, &user, &m.Username, &m.Content, &m.CreatedAt});
      if (!read.ok()) return read;
      std::optional<discord::MessageId> messageID =
          ids.Key<discord::MessageId>(message, "ticket_messages.message_id");
      // A message without a valid ID is dropped, whereas a malformed author merely becomes empty,
      // so that the text is still returned.
      if (!messageID) continue;
      m.MessageID = *messageID;
      m.UserID = ids.Value<discord::UserId>(user, "ticket_messages.user_id");
      out.push_back(std::move(m));
    }
  });
  ids.Log();
  if (!st.ok()) return st;
  return out;
}

// actionType must be one of the column's ENUM values: 'add', 'remove' or 'update'. When no
// moderator is known, the empty ID is stored as empty text and not as NULL.
util::Status Database::LogRole(discord::GuildId guildID, discord::UserId userID, const std::string& username,
                               discord::RoleId roleID, const std::string& roleName, const std::string& actionType,
                               discord::UserId moderatorID, const std::string& moderatorUsername,
                               const std::string& key) {
  const std::string guild = guildID.str();
  const std::string user = userID.str();
  const std::string role = roleID.str();
  const std::string moderator = moderatorID.str();
  return ExecOnce(*db, key,
                  "INSERT INTO role_logs (guild_id, user_id, username, role_id, role_name, action_type, moderator_id, "
                  "moderator_username) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                  {Param::Text(guild), Param::Text(user), Param::Text(username), Param::Text(role),
                   Param::Text(roleName), Param::Text(actionType), Param::Text(moderator),
                   Param::Text(moderatorUsername)});
}

// Returns empty text when the word was added, or the stored spelling when an equal word was there
// already. Equality is that of the column's collation, which ignores case and accents: with "Foo"
// stored, adding "foo" inserts nothing and returns "Foo".
util::Result<std::string> Database::AddBadWord(const std::string& word, discord::UserId addedBy) {
  const std::string adder = addedBy.str();
  std::string stored;
  util::Status st = db->Run([&](mysql::Connection& conn) -> util::Status {
    stored.clear();
    // `word = word` turns a duplicate into an update that changes nothing, so the affected-row
    // count tells the cases apart: 1 for an insert, 0 for an existing word. The original entry
    // keeps its added_by.
    auto n = conn.ExecAffected(
        "INSERT INTO badwords (word, added_by) VALUES (?, ?) ON DUPLICATE KEY UPDATE word = word",
        {Param::Text(word), Param::Text(adder)});
    if (!n.ok()) return n.status();
    if (*n == 1) return util::Status::OK();
    std::optional<std::string> found;
    util::Status read = QueryText(conn, "SELECT word FROM badwords WHERE word = ?", {Param::Text(word)}, &found);
    if (!read.ok()) return read;
    // The two statements are not in one transaction, so the existing word can be deleted between
    // them. The caller then gets NotFound, not an empty text that would claim the word was added.
    if (!found) return util::Status::NotFound(mysql::kNoRowsText);
    stored = std::move(*found);
    return util::Status::OK();
  });
  if (!st.ok()) return st;
  return stored;
}

// The table has no unique key on the text, so adding the same response twice stores two rows, and
// GetSovusResponses returns both.
util::Status Database::AddSovusResponse(const std::string& response, discord::UserId addedBy) {
  const std::string adder = addedBy.str();
  return Exec(*db, "INSERT INTO sovus (response, added_by) VALUES (?, ?)", {Param::Text(response), Param::Text(adder)});
}

// True when the user is new, false when already authorized; in that case the earlier added_by and
// added_at stay as they were. The answer comes from the affected-row count, 1 for an insert and 0
// for the no-change update, so no separate lookup can race with the insert.
util::Result<bool> Database::AddAuthorizedUser(discord::UserId userID, discord::UserId addedBy) {
  const std::string user = userID.str();
  const std::string adder = addedBy.str();
  uint64_t changed = 0;
  util::Status st = db->Run([&](mysql::Connection& conn) -> util::Status {
    auto n = conn.ExecAffected(
        "INSERT INTO authorized_users (user_id, added_by) VALUES (?, ?) ON DUPLICATE KEY UPDATE user_id = user_id",
        {Param::Text(user), Param::Text(adder)});
    if (!n.ok()) return n.status();
    changed = *n;
    return util::Status::OK();
  });
  if (!st.ok()) return st;
  return changed == 1;
}

// user_id is the primary key, so at most one row goes. False means that the user was not on the
// list, which is no error.
util::Result<bool> Database::RemoveAuthorizedUser(discord::UserId userID) {
  const std::string user = userID.str();
  uint64_t changed = 0;
  util::Status st = db->Run([&](mysql::Connection& conn) -> util::Status {
    auto n = conn.ExecAffected("DELETE FROM authorized_users WHERE user_id = ?", {Param::Text(user)});
    if (!n.ok()) return n.status();
    changed = *n;
    return util::Status::OK();
  });
  if (!st.ok()) return st;
  return changed > 0;
}

// Oldest entry first, with the ID's text deciding between equal times. A malformed user_id drops
// the row, since there is nobody it could stand for; a malformed added_by only leaves that field
// empty.
util::Result<std::vector<AuthorizedUser>> Database::GetAuthorizedUsers() {
  std::vector<AuthorizedUser> out;
  StoredIds ids;
  util::Status st = db->Run([&](mysql::Connection& conn) -> util::Status {
    out.clear();
    ids.Clear();
    auto rows = conn.Query(
        "SELECT user_id, added_by, COALESCE(added_at, CURRENT_TIMESTAMP) FROM authorized_users "
        "ORDER BY added_at, user_id");
    if (!rows.ok()) return rows.status();
    for (;;) {
      auto more = rows->Next();
      if (!more.ok()) return more.status();
      if (!*more) return util::Status::OK();
      AuthorizedUser u;
      std::string user, adder;
      util::Status read = ReadTextColumns(*rows, {&user, &adder, &u.AddedAt});
      if (!read.ok()) return read;
      std::optional<discord::UserId> userID = ids.Key<discord::UserId>(user, "authorized_users.user_id");
      if (!userID) continue;
      u.UserID = *userID;
      u.AddedBy = ids.Value<discord::UserId>(adder, "authorized_users.added_by");
      out.push_back(std::move(u));
    }
  });
  ids.Log();
  if (!st.ok()) return st;
  return out;
}

namespace {

// Runs a query whose rows are (key, count, time) into ranked entries. `key`
// makes the entry's key of the column's text; nullopt leaves the row out.
template <class KeyT, class KeyFn>
util::Result<std::vector<Ranked<KeyT>>> ReadRanked(mysql::Pool& pool, std::string_view sql, int limit,
                                                   const KeyFn& key) {
  // The query must yield its columns in the order key, count, time and take the limit as its only
  // parameter.
  std::vector<Ranked<KeyT>> out;
  util::Status st = pool.Run([&](mysql::Connection& conn) -> util::Status {
    out.clear();
    auto rows = conn.Query(sql, {Param::Int(limit)});
    if (!rows.ok()) return rows.status();
    for (;;) {
      auto more = rows->Next();
      if (!more.ok()) return more.status();
      if (!*more) return util::Status::OK();
      auto text = rows->Text(0);
      if (!text.ok()) return text.status();
      auto count = rows->Int64(1);
      if (!count.ok()) return count.status();
      auto at = rows->Text(2);
      if (!at.ok()) return at.status();
      std::optional<KeyT> k = key(std::move(text.value()));
      // Rows are dropped after the server has applied LIMIT, so the list can be shorter than
      // `limit` even though more rows exist.
      if (!k) continue;
      Ranked<KeyT> e;
      e.Key = std::move(*k);
      e.Count = *count;
      e.At = std::move(at.value());
      out.push_back(std::move(e));
    }
  });
  if (!st.ok()) return st;
  return out;
}

// ReadRanked over user_stats: the users' IDs.
util::Result<std::vector<RankedUser>> ReadRankedUsers(mysql::Pool& pool, std::string_view sql, int limit) {
  StoredIds ids;
  auto out = ReadRanked<discord::UserId>(pool, sql, limit, [&ids](const std::string& text) {
    return ids.Key<discord::UserId>(text, "user_stats.user_id");
  });
  ids.Log();
  return out;
}

}  // namespace

// Users with equal counts are ordered by the text of their ID, which keeps the ranking stable from
// call to call. Users without counted messages are left out.
util::Result<std::vector<RankedUser>> Database::TopMessageCounts(int limit) {
  return ReadRankedUsers(*db,
                         "SELECT user_id, COALESCE(message_count, 0), COALESCE(last_active, CURRENT_TIMESTAMP) "
                         "FROM user_stats WHERE message_count > 0 ORDER BY message_count DESC, user_id LIMIT ?",
                         limit);
}

// Unlike TopMessageCounts, this also lists users whose message count is 0, because only the time
// of their last activity counts here.
util::Result<std::vector<RankedUser>> Database::RecentlyActive(int limit) {
  return ReadRankedUsers(*db,
                         "SELECT user_id, COALESCE(message_count, 0), last_active FROM user_stats "
                         "WHERE last_active IS NOT NULL ORDER BY last_active DESC, user_id LIMIT ?",
                         limit);
}

// The key function accepts any name, so no row is left out as it can be with user IDs.
util::Result<std::vector<RankedCommand>> Database::TopCommands(int limit) {
  return ReadRanked<std::string>(
      *db,
      "SELECT command_name, COALESCE(usage_count, 0), COALESCE(last_used, CURRENT_TIMESTAMP) "
      "FROM command_stats WHERE usage_count > 0 ORDER BY usage_count DESC, command_name LIMIT ?",
      limit, [](std::string text) { return std::optional<std::string>(std::move(text)); });
}

// Gives one entry per day that has records, oldest first; days without a record are missing and
// not filled in. If rows 6 and 9 fall on the same day, only 9 counts, as the last value of that
// day. A `since` in the middle of a day still keeps that day if a record follows it.
util::Result<std::vector<DailyCount>> Database::DailyMemberCounts(discord::GuildId guildID,
                                                                  std::chrono::system_clock::time_point since) {
  const std::string guild = guildID.str();
  std::vector<DailyCount> out;
  util::Status st = db->Run([&](mysql::Connection& conn) -> util::Status {
    out.clear();
    // The newest row of each day (ids grow with time).
    auto rows = conn.Query(
        "SELECT DATE_FORMAT(g.recorded_at, '%Y-%m-%d'), g.member_count FROM server_growth g "
        "JOIN (SELECT MAX(id) AS id FROM server_growth WHERE guild_id = ? AND recorded_at >= ? "
        "GROUP BY DATE(recorded_at)) newest ON g.id = newest.id ORDER BY g.recorded_at",
        {Param::Text(guild), Param::Time(since)});
    if (!rows.ok()) return rows.status();
    for (;;) {
      auto more = rows->Next();
      if (!more.ok()) return more.status();
      if (!*more) return util::Status::OK();
      auto day = rows->Text(0);
      if (!day.ok()) return day.status();
      auto members = rows->Int64(1);
      if (!members.ok()) return members.status();
      out.push_back(DailyCount{std::move(day.value()), *members});
    }
  });
  if (!st.ok()) return st;
  return out;
}

// The last recorded count at or before `at`, however old that record is. -1 means that none
// exists, which keeps it apart from a recorded count of 0.
util::Result<int64_t> Database::MemberCountAt(discord::GuildId guildID, std::chrono::system_clock::time_point at) {
  const std::string guild = guildID.str();
  int64_t count = -1;
  util::Status st = db->Run([&](mysql::Connection& conn) -> util::Status {
    count = -1;
    auto rows = conn.Query(
        "SELECT member_count FROM server_growth WHERE guild_id = ? AND recorded_at <= ? "
        "ORDER BY recorded_at DESC, id DESC LIMIT 1",
        {Param::Text(guild), Param::Time(at)});
    if (!rows.ok()) return rows.status();
    auto more = rows->Next();
    if (!more.ok()) return more.status();
    if (!*more) return util::Status::OK();
    auto n = rows->Int64(0);
    if (!n.ok()) return n.status();
    count = *n;
    return util::Status::OK();
  });
  if (!st.ok()) return st;
  return count;
}

// The channel is empty both when no panel was ever stored and when the stored text is not an ID;
// only the second case is logged.
util::Result<discord::ChannelId> Database::GetTicketPanelChannel() {
  std::optional<std::string> channel;
  util::Status st = db->Run([&](mysql::Connection& conn) {
    return QueryText(conn, "SELECT value FROM bot_state WHERE name = ?", {Param::Text(kTicketPanelKey)}, &channel);
  });
  if (!st.ok()) return st;
  StoredIds ids;
  const discord::ChannelId panel = ids.Value<discord::ChannelId>(channel.value_or(""), "bot_state.value");
  ids.Log();
  return panel;
}

// name is the primary key, so there is one row for the panel, and a new channel replaces the old
// one. An empty channel ID is stored as empty text and reads back as no panel.
util::Status Database::SetTicketPanelChannel(discord::ChannelId channelID) {
  const std::string channel = channelID.str();
  return Exec(*db,
              "INSERT INTO bot_state (name, value) VALUES (?, ?) "
              "ON DUPLICATE KEY UPDATE value = VALUES(value), updated_at = CURRENT_TIMESTAMP",
              {Param::Text(kTicketPanelKey), Param::Text(channel)});
}

// actionType must be 'join', 'leave' or 'move', the column's ENUM values. An empty channel ID is
// stored as empty text, which for channel_id is necessary because the column does not accept NULL.
util::Status Database::LogVoice(discord::GuildId guildID, discord::UserId userID, const std::string& username,
                                discord::ChannelId channelID, const std::string& channelName,
                                const std::string& actionType, discord::ChannelId oldChannelID,
                                const std::string& oldChannelName, const std::string& key) {
  const std::string guild = guildID.str();
  const std::string user = userID.str();
  const std::string channel = channelID.str();
  const std::string oldChannel = oldChannelID.str();
  return ExecOnce(*db, key,
                  "INSERT INTO voice_logs (guild_id, user_id, username, channel_id, channel_name, action_type, "
                  "old_channel_id, old_channel_name) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                  {Param::Text(guild), Param::Text(user), Param::Text(username), Param::Text(channel),
                   Param::Text(channelName), Param::Text(actionType), Param::Text(oldChannel),
                   Param::Text(oldChannelName)});
}

// actionType must be 'edit' or 'delete'. A missing old or new content is stored as NULL, so a text
// that is not known stays distinct from one that was empty.
util::Status Database::LogMessage(discord::GuildId guildID, discord::ChannelId channelID,
                                  discord::MessageId messageID, discord::UserId userID, const std::string& username,
                                  const std::string& actionType, const std::optional<std::string>& oldContent,
                                  const std::optional<std::string>& newContent, const std::string& key) {
  const std::string guild = guildID.str();
  const std::string channel = channelID.str();
  const std::string message = messageID.str();
  const std::string user = userID.str();
  return ExecOnce(*db, key,
                  "INSERT INTO message_logs (guild_id, channel_id, message_id, user_id, username, action_type, "
                  "old_content, new_content) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                  {Param::Text(guild), Param::Text(channel), Param::Text(message), Param::Text(user),
                   Param::Text(username), Param::Text(actionType),
                   oldContent ? Param::Text(*oldContent) : Param::Null(),
                   newContent ? Param::Text(*newContent) : Param::Null()});
}

// Deletes at most `batch` rows older than `cutoff` and returns how many went. A result below
// `batch` means that no further row matched at that moment, so a caller can repeat the call until
// then.
util::Result<int64_t> Database::DeleteOldRows(Retained table, std::chrono::system_clock::time_point cutoff,
                                              int64_t batch) {
  // Oldest first by the primary key, a bounded number per statement: each
  // statement locks few rows for a short time, and the writers of these
  // tables go on between batches.
  std::string_view sql;
  // There is no default branch, and `sql` starts out empty, so a new Retained value needs its own
  // case here.
  switch (table) {
    case Retained::kMessageLogs:
      sql = "DELETE FROM message_logs WHERE created_at < ? ORDER BY id LIMIT ?";
      break;
    case Retained::kVoiceLogs:
      sql = "DELETE FROM voice_logs WHERE created_at < ? ORDER BY id LIMIT ?";
      break;
    case Retained::kRoleLogs:
      sql = "DELETE FROM role_logs WHERE created_at < ? ORDER BY id LIMIT ?";
      break;
    case Retained::kTicketMessages:
      // Goes by the time the ticket was closed, not by the age of a message: old messages of an
      // open ticket stay. The ticket's own row is kept too.
      sql = "DELETE FROM ticket_messages WHERE ticket_id IN (SELECT ticket_id FROM tickets WHERE "
            "status = 'closed' AND closed_at < ?) ORDER BY id LIMIT ?";
      break;
    case Retained::kAppliedWrites:
      // The primary key of this table is a text without any order in time, so the oldest rows are
      // found through applied_at, which has an index.
      sql = "DELETE FROM applied_writes WHERE applied_at < ? ORDER BY applied_at LIMIT ?";
      break;
  }
  int64_t deleted = 0;
  util::Status st = db->Run([&](mysql::Connection& conn) -> util::Status {
    util::Status exec = conn.Exec(sql, {Param::Time(cutoff), Param::Int(batch)});
    if (!exec.ok()) return exec;
    // ROW_COUNT() reports on the statement before it in the same session. It must therefore
    // directly follow the DELETE on this connection; any statement in between would change the
    // answer.
    auto rows = conn.Query("SELECT ROW_COUNT()");
    if (!rows.ok()) return rows.status();
    auto more = rows->Next();
    if (!more.ok()) return more.status();
    if (!*more) return util::Status::Internal("ROW_COUNT() gave no row");
    auto n = rows->Int64(0);
    if (!n.ok()) return n.status();
    deleted = *n;
    return util::Status::OK();
  });
  if (!st.ok()) return st;
  return deleted;
}

}  // namespace bot

namespace bot {

// Raises the counter in user_warns and adds the matching row to warns in one transaction, so that
// neither can change without the other. Returns the new total: a user at 2 goes to 3, the new row
// in warns carries 3, and 3 is returned.
util::Result<int64_t> Database::AddWarn(discord::UserId userID, discord::UserId moderatorID,
                                        const std::string& reason) {
  const std::string user = userID.str();
  const std::string moderator = moderatorID.str();
  int64_t total = 0;
  util::Status st = InTransaction(*db, [&](mysql::Connection& conn) -> util::Status {
    // Done first on purpose: the upsert locks the user's counter row until the commit, so two
    // warnings given at once wait for each other and get different totals. COALESCE is needed
    // because the column allows NULL, and NULL + 1 would stay NULL.
    util::Status up = conn.Exec(
        "INSERT INTO user_warns (user_id, warn_count) VALUES (?, 1) "
        "ON DUPLICATE KEY UPDATE warn_count = COALESCE(warn_count, 0) + 1",
        {Param::Text(user)});
    if (!up.ok()) return up;
    util::Status read = QueryInt(conn, "SELECT warn_count FROM user_warns WHERE user_id = ?", {Param::Text(user)},
                                 1, &total);
    if (!read.ok()) return read;
    return conn.Exec("INSERT INTO warns (user_id, moderator_id, reason, warn_count) VALUES (?, ?, ?, ?)",
                     {Param::Text(user), Param::Text(moderator), Param::Text(reason), Param::Int(total)});
  });
  if (!st.ok()) return st;
  return total;
}

// Takes back the latest warning and returns the total that remains. The row and the counter change
// in one transaction, and a user without warnings gives NotFound.
util::Result<int64_t> Database::RemoveNewestWarn(discord::UserId userID) {
  const std::string user = userID.str();
  int64_t total = 0;
  bool found = true;
  util::Status st = InTransaction(*db, [&](mysql::Connection& conn) -> util::Status {
    int64_t id = 0;
    // FOR UPDATE locks the chosen row until the commit, so two removals at once cannot both pick
    // the same warning and lower the counter twice for it. The highest id is the newest, as ids
    // are handed out in rising order.
    util::Status read = QueryInt(conn, "SELECT id FROM warns WHERE user_id = ? ORDER BY id DESC LIMIT 1 FOR UPDATE",
                                 {Param::Text(user)}, 0, &id);
    if (!read.ok()) return read;
    // AUTO_INCREMENT ids start at 1, so 0 can only be the value for "no row". The function still
    // returns OK, which ends the transaction normally; the NotFound is made afterwards from
    // `found`.
    if (id == 0) {
      found = false;
      return util::Status::OK();
    }
    util::Status del = conn.Exec("DELETE FROM warns WHERE id = ?", {Param::Int(id)});
    if (!del.ok()) return del;
    // Lowers the counter by 1 but not below 0, should it disagree with the rows in warns: 3
    // becomes 2, and 0 or NULL becomes 0. A user who has no counter row yet gets one at 0.
    util::Status up = conn.Exec(
        "INSERT INTO user_warns (user_id, warn_count) VALUES (?, 0) "
        "ON DUPLICATE KEY UPDATE warn_count = GREATEST(COALESCE(warn_count, 0) - 1, 0)",
        {Param::Text(user)});
    if (!up.ok()) return up;
    return QueryInt(conn, "SELECT warn_count FROM user_warns WHERE user_id = ?", {Param::Text(user)}, 0, &total);
  });
  if (!st.ok()) return st;
  if (!found) return util::Status::NotFound("no warning");
  return total;
}

// Returns how many warning rows were removed, counted from warns and not taken from the counter. A
// user without warnings gives 0 and no error.
util::Result<int64_t> Database::ResetWarns(discord::UserId userID) {
  const std::string user = userID.str();
  int64_t deleted = 0;
  util::Status st = InTransaction(*db, [&](mysql::Connection& conn) -> util::Status {
    // The count has to come before the DELETE, since afterwards there is nothing left to count.
    util::Status read = QueryInt(conn, "SELECT COUNT(*) FROM warns WHERE user_id = ?", {Param::Text(user)}, 0,
                                 &deleted);
    if (!read.ok()) return read;
    util::Status del = conn.Exec("DELETE FROM warns WHERE user_id = ?", {Param::Text(user)});
    if (!del.ok()) return del;
    return conn.Exec(
        "INSERT INTO user_warns (user_id, warn_count) VALUES (?, 0) ON DUPLICATE KEY UPDATE warn_count = 0",
        {Param::Text(user)});
  });
  if (!st.ok()) return st;
  return deleted;
}

// `total` is the counter from user_warns and `newest` holds at most `limit` rows, so the two
// differ for a user with many warnings: with 12 warnings and a limit of 10, total is 12 and the
// list has 10 entries.
util::Status Database::ListWarns(discord::UserId userID, int limit, int64_t* total,
                                 std::vector<WarnRecord>* newest) {
  const std::string user = userID.str();
  StoredIds ids;
  util::Status st = db->Run([&](mysql::Connection& conn) -> util::Status {
    newest->clear();
    ids.Clear();
    // QueryInt reads its result to the end, which the next query on this same connection depends
    // on. The two reads share no transaction, so a warning added in between can show up in the
    // list but not yet in the total.
    util::Status read = QueryInt(conn, "SELECT warn_count FROM user_warns WHERE user_id = ?", {Param::Text(user)},
                                 0, total);
    if (!read.ok()) return read;
    auto rows = conn.Query(
        "SELECT moderator_id, reason, created_at FROM warns WHERE user_id = ? ORDER BY id DESC LIMIT ?",
        {Param::Text(user), Param::Int(limit)});
    if (!rows.ok()) return rows.status();
    for (;;) {
      auto more = rows->Next();
      if (!more.ok()) return more.status();
      if (!*more) return util::Status::OK();
      WarnRecord w;
      std::string moderator;
      util::Status fields = ReadTextColumns(*rows, {&moderator, &w.Reason, &w.CreatedAt});
      if (!fields.ok()) return fields;
      // A malformed moderator ID is blanked and not a reason to drop the row, because the warning
      // itself still stands.
      w.ModeratorID = ids.Value<discord::UserId>(moderator, "warns.moderator_id");
      newest->push_back(std::move(w));
    }
  });
  // Runs on failure too, so bad IDs met before an error are still reported. `newest` may then hold
  // part of the rows and is valid only when the status is OK.
  ids.Log();
  return st;
}

}  // namespace bot
