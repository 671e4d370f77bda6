// One client connection to a MySQL/MariaDB server over MariaDB Connector/C,
// with prepared statements behind small RAII types.
//
// Fixed options, whatever the DSN says: the connection character set is
// utf8mb4; DATETIME/TIMESTAMP/DATE values are read as wall-clock times of
// the host's local zone; time parameters are converted to the host's local
// zone (whole seconds) before they are sent. The session time zone is left
// as the server sets it.
//
// Every statement with values goes through a server-side prepared statement
// with bound parameters; the prepared handles are cached per connection by
// SQL text. Statements without values can also run as plain text (ExecPlain).
//
// Errors are the client's own (Connector/C or server text), kRemote with
// the MySQL error number as remote_code, returned unchanged. A client-side
// failure that leaves the connection unusable (server gone, lost, out of
// sync, killed, timed out) marks it broken(); the pool then discards it.
//
// Time-outs (ConnectOptions): connecting, and every read and write on the
// socket, give up after their time; the statement then fails with the
// client's error (2013 "Lost connection ...") and the connection is broken.
// A statement that timed out may still run on the server; nothing here
// sends it again.
//
// Not thread-safe: a Connection is used by one thread at a time (the pool
// hands each borrower its own). Any thread may use it; threads are set up
// for Connector/C on first use.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mysql/dsn.h"
#include "util/status.h"

struct st_mysql;
struct st_mysql_stmt;

namespace mysql {

// The text of a NULL read where a value is required, and of a query that
// found no row where one is required.
inline constexpr const char* kNoRowsText = "sql: no rows in result set";

// Makes the calling thread ready for Connector/C (library set-up once per
// process, mysql_thread_init once per thread, mysql_thread_end when the
// thread ends). Called by this module itself; exposed for threads that
// want to do it early.
void EnsureThreadReady();

// A bound parameter. Text parameters refer to the caller's bytes (no copy):
// the referenced data must outlive the Exec/Query call that uses it.
class Param {
 public:
  static Param Text(std::string_view v) { return Param(Kind::kText, v, 0, {}); }
  static Param Int(int64_t v) { return Param(Kind::kInt, {}, v, {}); }
  // Sent as a DATETIME in the host's local zone, whole seconds.
  static Param Time(std::chrono::system_clock::time_point t) { return Param(Kind::kTime, {}, 0, t); }
  static Param Null() { return Param(Kind::kNull, {}, 0, {}); }

  enum class Kind { kText, kInt, kTime, kNull };
  Kind kind() const { return kind_; }
  std::string_view text() const { return text_; }
  int64_t integer() const { return int_; }
  std::chrono::system_clock::time_point time() const { return time_; }

 private:
  Param(Kind k, std::string_view s, int64_t i, std::chrono::system_clock::time_point t)
      : kind_(k), text_(s), int_(i), time_(t) {}
  Kind kind_;
  std::string_view text_;
  int64_t int_;
  std::chrono::system_clock::time_point time_;
};

// Socket time-outs of a connection, whole seconds; 0 leaves Connector/C's
// own (none for reads and writes).
struct ConnectOptions {
  unsigned connect_timeout_s = 5;
  unsigned read_timeout_s = 10;
  unsigned write_timeout_s = 10;
};

class Connection;

// The rows of one query, fetched into client memory by Query. Columns are
// read by position. Must not outlive its Connection, and the connection
// runs nothing else while a Rows of it is alive (the destructor releases the
// result).
class Rows {
 public:
  Rows(Rows&& o) noexcept;
  Rows& operator=(Rows&&) = delete;
  Rows(const Rows&) = delete;
  ~Rows();

  // Moves to the next row: true when there is one, false after the last.
  util::Result<bool> Next();
  size_t ColumnCount() const { return columns_.size(); }
  const std::string& ColumnName(size_t i) const { return columns_[i].name; }
  bool IsNull(size_t i) const { return columns_[i].is_null != 0; }
  // The column of the current row as text. Date-time columns come as
  // RFC 3339 text in the host's local zone, with a fraction only when it is
  // not zero. NULL is an error.
  util::Result<std::string> Text(size_t i) const;
  // The column as a signed 64-bit integer; NULL or non-numeric is an error.
  util::Result<int64_t> Int64(size_t i) const;

 private:
  friend class Connection;
  struct Column {
    std::string name;
    int type = 0;  // enum_field_types
    bool is_time = false;
    std::vector<char> buffer;  // text data, or a MYSQL_TIME
    unsigned long length = 0;
    char is_null = 0;
    char error = 0;
  };
  Rows(Connection* conn, st_mysql_stmt* stmt) : conn_(conn), stmt_(stmt) {}
  util::Status NullError(size_t i, const char* type) const;

  Connection* conn_;
  st_mysql_stmt* stmt_;  // cached in conn_; nullptr once moved from
  std::vector<Column> columns_;
  bool on_row_ = false;
};

class Connection {
 public:
  // Connects (blocking, at most about the connect time-out, the greeting
  // read bounded by the read time-out) and sets the fixed options. Errors:
  // the client's connect error text, which names user and host but never
  // the password.
  static util::Result<std::unique_ptr<Connection>> Open(const Dsn& dsn,
                                                        const ConnectOptions& options = ConnectOptions());
  ~Connection();  // closes prepared statements and the connection
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  util::Status Ping();
  // Runs a statement without parameters as plain text; any result is
  // discarded.
  util::Status ExecPlain(std::string_view sql);
  // Runs a prepared statement that returns no rows.
  util::Status Exec(std::string_view sql, std::initializer_list<Param> params = {});
  // Same, and returns the number of rows the statement changed (for
  // INSERT ... ON DUPLICATE KEY UPDATE: 1 inserted, 2 updated, 0 unchanged).
  util::Result<uint64_t> ExecAffected(std::string_view sql, std::initializer_list<Param> params = {});
  // Same, with parameters built at run time (e.g. the rows of a multi-row
  // INSERT). Each distinct `sql` stays prepared on the connection: keep the
  // number of distinct texts small.
  util::Result<uint64_t> ExecParams(std::string_view sql, std::span<const Param> params);
  // Runs a prepared query and fetches all its rows into client memory.
  util::Result<Rows> Query(std::string_view sql, std::initializer_list<Param> params = {});

  // True once an error showed that the connection cannot be used again.
  bool broken() const { return broken_; }
  // True when the last failed call broke the connection before its
  // statement was executed (it failed while being prepared): the statement
  // cannot have changed anything and may run on another connection.
  bool failed_before_execute() const { return failed_before_execute_; }

  // A check without a round trip: false when the server has closed the
  // connection or sent something unasked (an error before closing). A
  // connection that fails it is marked broken.
  bool LooksAlive();

 private:
  friend class Rows;
  explicit Connection(st_mysql* handle) : mysql_(handle) {}
  util::Result<st_mysql_stmt*> Prepare(std::string_view sql);
  util::Status Execute(st_mysql_stmt* stmt, std::span<const Param> params);
  util::Status ConnError();                    // from mysql_errno/mysql_error
  util::Status StmtError(st_mysql_stmt* stmt);  // from mysql_stmt_errno/error
  void NoteError(unsigned err);

  st_mysql* mysql_;
  std::unordered_map<std::string, st_mysql_stmt*> statements_;
  bool broken_ = false;
  bool failed_before_execute_ = false;
};

// True for error numbers after which a connection is not used again.
bool IsConnectionError(unsigned mysql_errno);

}  // namespace mysql
