/*
 * Runs SQL over a Connector/C session and returns outcomes as Status values or Rows. ExecParams
 * and Query both take a handle from Prepare's cache and bind and run it through Execute; Query
 * then stores the result on the client and binds every column to memory owned by the Rows, which
 * Next refills and Text and Int64 decode. Library failures after connecting go through ConnError
 * or StmtError, which also decide whether the session is marked broken. The Connection owns the
 * statement handles, while a Rows only borrows one and frees its result, so it must be gone before
 * the connection runs anything else.
 */
#include "mysql/connection.h"

#include <mysql.h>
#include <errmsg.h>
#include <mysqld_error.h>

#include <poll.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>
#include <ctime>
#include <mutex>

#include "util/time.h"

namespace mysql {
namespace {

std::once_flag g_library_once;

// Per-thread Connector/C state: set up on the thread's first use and
// released when the thread ends.
struct ThreadGuard {
  ThreadGuard() { mysql_thread_init(); }
  ~ThreadGuard() { mysql_thread_end(); }
};

util::Status ClientError(unsigned err, const char* text) {
  return util::Status::Remote(text, 0, static_cast<int>(err));
}

MYSQL_TIME ToLocalMysqlTime(std::chrono::system_clock::time_point t) {
  // Whole seconds, rounded down (also before 1970).
  auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  // Flooring turns -0.5 s into -1, where a plain cast would give 0 and move the time forward.
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  MYSQL_TIME mt;
  // Zeroing also clears second_part and the sign, which are not set below, so no fraction is sent.
  std::memset(&mt, 0, sizeof mt);
  // struct tm counts years from 1900 and months from 0: 124 and 0 mean January 2024.
  mt.year = static_cast<unsigned>(tm.tm_year + 1900);
  mt.month = static_cast<unsigned>(tm.tm_mon + 1);
  mt.day = static_cast<unsigned>(tm.tm_mday);
  mt.hour = static_cast<unsigned>(tm.tm_hour);
  mt.minute = static_cast<unsigned>(tm.tm_min);
  mt.second = static_cast<unsigned>(tm.tm_sec);
  mt.time_type = MYSQL_TIMESTAMP_DATETIME;
  return mt;
}

// A stored date-time taken as wall-clock time of the host's local zone.
std::string LocalRfc3339(const MYSQL_TIME& mt) {
  if (mt.year == 0 && mt.month == 0 && mt.day == 0) {
    // The zero date has no place in time; like other clients, take it as
    // the zero instant of year 1.
    return "0001-01-01T00:00:00Z";
  }
  std::tm tm{};
  tm.tm_year = static_cast<int>(mt.year) - 1900;
  tm.tm_mon = static_cast<int>(mt.month) - 1;
  tm.tm_mday = static_cast<int>(mt.day);
  tm.tm_hour = static_cast<int>(mt.hour);
  tm.tm_min = static_cast<int>(mt.minute);
  tm.tm_sec = static_cast<int>(mt.second);
  // -1 lets mktime work out whether daylight saving applies on that date; 0 would put summer times
  // off by the daylight saving shift.
  tm.tm_isdst = -1;
  std::time_t secs = std::mktime(&tm);
  // struct tm holds no fraction, so the microseconds are added after the conversion: 250000 adds a
  // quarter of a second.
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(secs)) +
           std::chrono::microseconds(mt.second_part);
  return util::Rfc3339Local(t, util::TimePrecision::kNanoseconds);
}

// MYSQL_TYPE_TIME is not in the list, so a TIME column is fetched as text.
bool IsTimeType(int type) {
  return type == MYSQL_TYPE_DATETIME || type == MYSQL_TYPE_TIMESTAMP || type == MYSQL_TYPE_DATE ||
         type == MYSQL_TYPE_DATETIME2 || type == MYSQL_TYPE_TIMESTAMP2 || type == MYSQL_TYPE_NEWDATE;
}

}  // namespace

void EnsureThreadReady() {
  // Library set-up is not thread-safe, so call_once makes other threads wait until the first has
  // finished it.
  std::call_once(g_library_once, [] { mysql_library_init(0, nullptr, nullptr); });
  thread_local ThreadGuard guard;
  (void)guard;
}

// Tells a refused statement from a lost session: 1062 (duplicate key) gives false and the
// connection stays usable, while 2013 (lost connection) gives true.
bool IsConnectionError(unsigned err) {
  switch (err) {
    case ER_CONNECTION_KILLED:  // the server killed this session
    case ER_SERVER_SHUTDOWN:
    case ER_NEW_ABORTING_CONNECTION:
      return true;
    default:
      break;
  }
  // Client-side errors (Connector/C's own range and its MariaDB extension):
  // the state of the connection is no longer known, so it is not reused.
  return (err >= CR_MIN_ERROR && err <= CR_MAX_ERROR) || (err >= 5000 && err < 6000);
}

// ---------------------------------------------------------------- Rows ---

Rows::Rows(Rows&& o) noexcept
    : conn_(o.conn_), stmt_(o.stmt_), columns_(std::move(o.columns_)), on_row_(o.on_row_) {
  // Clearing the handle keeps the moved-from object from freeing the result. The result bindings
  // hold raw addresses inside the columns; moving the vector leaves its elements in place, so
  // those addresses stay valid.
  o.stmt_ = nullptr;
}

Rows::~Rows() {
  // Frees the result only; the statement itself stays prepared in the connection's cache.
  if (stmt_ != nullptr) mysql_stmt_free_result(stmt_);
}

util::Result<bool> Rows::Next() {
  // Cleared first, so that after the last row or an error Text and Int64 refuse to read what the
  // previous row left in the buffers.
  on_row_ = false;
  int rc = mysql_stmt_fetch(stmt_);
  if (rc == MYSQL_NO_DATA) return false;
  if (rc == 1) return conn_->StmtError(stmt_);
  // MYSQL_DATA_TRUNCATED cannot happen: the buffers are sized from the
  // longest value of the result.
  on_row_ = true;
  return true;
}

util::Status Rows::NullError(size_t i, const char* type) const {
  return util::Status::InvalidArgument("sql: Scan error on column index " + std::to_string(i) +
                                       ", name \"" + columns_[i].name + "\": converting NULL to " +
                                       type + " is unsupported");
}

// `i` must be below ColumnCount(); it is not checked.
util::Result<std::string> Rows::Text(size_t i) const {
  const Column& c = columns_[i];
  if (!on_row_) return util::Status::Internal("sql: Text called without a current row");
  if (c.is_null) return NullError(i, "string");
  if (c.is_time) return LocalRfc3339(*reinterpret_cast<const MYSQL_TIME*>(c.buffer.data()));
  // The buffer is larger than the value, so the length set by the fetch marks its end; zero bytes
  // inside the value are kept.
  return std::string(c.buffer.data(), c.length);
}

util::Result<int64_t> Rows::Int64(size_t i) const {
  const Column& c = columns_[i];
  if (!on_row_) return util::Status::Internal("sql: Int64 called without a current row");
  if (c.is_null) return NullError(i, "int64");
  int64_t v = 0;
  const char* begin = c.buffer.data();
  const char* end = begin + c.length;
  // A date-time buffer holds a MYSQL_TIME, not digits, so such a column is given a parse error and
  // takes the same exit as bad text.
  auto [p, ec] = c.is_time ? std::from_chars_result{begin, std::errc::invalid_argument}
                           : std::from_chars(begin, end, v);
  // The whole value must be consumed: "42" passes, "12.5" stops at the point, and an empty text or
  // a number beyond int64 sets ec.
  if (ec != std::errc() || p != end) {
    return util::Status::InvalidArgument("sql: Scan error on column index " + std::to_string(i) +
                                         ", name \"" + c.name + "\": not an integer");
  }
  return v;
}

// ---------------------------------------------------------- Connection ---

util::Result<std::unique_ptr<Connection>> Connection::Open(const Dsn& dsn, const ConnectOptions& options) {
  EnsureThreadReady();
  MYSQL* m = mysql_init(nullptr);
  if (m == nullptr) return util::Status::Internal("mysql_init failed (out of memory)");
  mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (options.connect_timeout_s > 0) mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &options.connect_timeout_s);
  if (options.read_timeout_s > 0) mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &options.read_timeout_s);
  if (options.write_timeout_s > 0) mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &options.write_timeout_s);
  my_bool reconnect = 0;  // a silent reconnect could send a statement twice
  mysql_options(m, MYSQL_OPT_RECONNECT, &reconnect);
  // A socket path in the DSN wins over host and port. The protocol is set explicitly because on
  // Unix the client would otherwise take the host name "localhost" to mean the socket.
  unsigned protocol = dsn.socket.empty() ? MYSQL_PROTOCOL_TCP : MYSQL_PROTOCOL_SOCKET;
  mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
  const char* host = dsn.socket.empty() ? dsn.host.c_str() : "localhost";
  const char* socket = dsn.socket.empty() ? nullptr : dsn.socket.c_str();
  const char* db = dsn.database.empty() ? nullptr : dsn.database.c_str();
  if (mysql_real_connect(m, host, dsn.user.c_str(), dsn.password.c_str(), db, dsn.port, socket, 0) ==
      nullptr) {
    // Number and text are read before mysql_close, which frees the handle that holds them.
    util::Status s = ClientError(mysql_errno(m), mysql_error(m));
    mysql_close(m);
    return s;
  }
  // The Connection now owns the handle and closes it in its destructor.
  return std::unique_ptr<Connection>(new Connection(m));
}

Connection::~Connection() {
  // The destructor may run on a thread that has not used the library yet.
  EnsureThreadReady();
  // Statements are closed while the connection they belong to still exists.
  for (auto& [sql, stmt] : statements_) mysql_stmt_close(stmt);
  mysql_close(mysql_);
}

void Connection::NoteError(unsigned err) {
  // The flag is only ever set, so a broken connection stays broken.
  if (IsConnectionError(err)) broken_ = true;
}

// Call it right after the failing call, because the next library call on this handle may replace
// the error.
util::Status Connection::ConnError() {
  unsigned err = mysql_errno(mysql_);
  NoteError(err);
  return ClientError(err, mysql_error(mysql_));
}

// A statement keeps its own error, apart from the connection's, so failures of mysql_stmt_ calls
// are read from here.
util::Status Connection::StmtError(st_mysql_stmt* stmt) {
  unsigned err = mysql_stmt_errno(stmt);
  NoteError(err);
  return ClientError(err, mysql_stmt_error(stmt));
}

util::Status Connection::Ping() {
  EnsureThreadReady();
  // Clears the answer left by an earlier call, so that failed_before_execute() speaks of this one.
  failed_before_execute_ = false;
  if (mysql_ping(mysql_) != 0) return ConnError();
  return util::Status::OK();
}

bool Connection::LooksAlive() {
  if (broken_) return false;
  int fd = static_cast<int>(mysql_get_socket(mysql_));
  if (fd < 0) {
    broken_ = true;
    return false;
  }
  // Between statements the server sends nothing; anything readable (the end
  // of the stream, an error packet before a close) means the session is over.
  pollfd p{fd, POLLIN, 0};
  // A zero time-out makes poll return at once. 0 means nothing is waiting; data, a hang-up or a
  // failure of poll itself all count as a dead session.
  int rc = ::poll(&p, 1, 0);
  if (rc == 0) return true;
  broken_ = true;
  return false;
}

util::Status Connection::ExecPlain(std::string_view sql) {
  EnsureThreadReady();
  failed_before_execute_ = false;
  if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0) return ConnError();
  // Drain whatever the statement returned so the connection stays in sync.
  do {
    MYSQL_RES* res = mysql_store_result(mysql_);
    if (res != nullptr) mysql_free_result(res);
    else if (mysql_field_count(mysql_) != 0) return ConnError();
    // 0 means another result follows, as after a CALL, -1 that there are no more, and a positive
    // value an error.
    int next = mysql_next_result(mysql_);
    if (next > 0) return ConnError();
    if (next < 0) break;
  } while (true);
  return util::Status::OK();
}

util::Result<st_mysql_stmt*> Connection::Prepare(std::string_view sql) {
  // Reset here for every prepared call. If Execute fails later the flag stays false, since the
  // statement may already have run on the server.
  failed_before_execute_ = false;
  auto it = statements_.find(std::string(sql));
  if (it != statements_.end()) return it->second;
  MYSQL_STMT* stmt = mysql_stmt_init(mysql_);
  if (stmt == nullptr) return ConnError();
  if (mysql_stmt_prepare(stmt, sql.data(), sql.size()) != 0) {
    util::Status s = StmtError(stmt);
    mysql_stmt_close(stmt);
    // A prepare never changes data, whatever reached the server.
    failed_before_execute_ = broken_;
    return s;
  }
  // Must be on before the result is stored, because Query sizes its text buffers from max_length.
  my_bool update_max_length = 1;
  mysql_stmt_attr_set(stmt, STMT_ATTR_UPDATE_MAX_LENGTH, &update_max_length);
  // Only successfully prepared handles enter the cache, and they stay until the connection is
  // destroyed.
  statements_.emplace(std::string(sql), stmt);
  return stmt;
}

util::Status Connection::Execute(st_mysql_stmt* stmt, std::span<const Param> params) {
  // The library reads as many binds as the statement has placeholders, so a shorter array would be
  // read past its end.
  if (params.size() != mysql_stmt_param_count(stmt)) {
    return util::Status::InvalidArgument("sql: expected " + std::to_string(mysql_stmt_param_count(stmt)) +
                                         " arguments, got " + std::to_string(params.size()));
  }
  // The binds point into these vectors, so they get their full size up front and must live until
  // mysql_stmt_execute returns.
  std::vector<MYSQL_BIND> binds(params.size());
  std::vector<unsigned long> lengths(params.size());
  std::vector<MYSQL_TIME> times(params.size());
  std::vector<long long> ints(params.size());
  static char empty[1] = {0};
  size_t i = 0;
  for (const Param& p : params) {
    MYSQL_BIND& b = binds[i];
    std::memset(&b, 0, sizeof b);
    switch (p.kind()) {
      case Param::Kind::kText:
        b.buffer_type = MYSQL_TYPE_STRING;
        // An empty view may have a null data(), so the library gets a real address with length 0
        // instead. The const_cast is needed because MYSQL_BIND serves for input and output alike;
        // parameters are only read.
        b.buffer = p.text().empty() ? empty : const_cast<char*>(p.text().data());
        lengths[i] = p.text().size();
        b.buffer_length = lengths[i];
        b.length = &lengths[i];
        break;
      case Param::Kind::kInt:
        ints[i] = p.integer();
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints[i];
        break;
      case Param::Kind::kTime:
        times[i] = ToLocalMysqlTime(p.time());
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &times[i];
        break;
      case Param::Kind::kNull:
        b.buffer_type = MYSQL_TYPE_NULL;
        break;
    }
    ++i;
  }
  if (!binds.empty() && mysql_stmt_bind_param(stmt, binds.data()) != 0) return StmtError(stmt);
  if (mysql_stmt_execute(stmt) != 0) return StmtError(stmt);
  return util::Status::OK();
}

util::Status Connection::Exec(std::string_view sql, std::initializer_list<Param> params) {
  return ExecAffected(sql, params).status();
}

util::Result<uint64_t> Connection::ExecAffected(std::string_view sql, std::initializer_list<Param> params) {
  return ExecParams(sql, std::span<const Param>(params.begin(), params.size()));
}

util::Result<uint64_t> Connection::ExecParams(std::string_view sql, std::span<const Param> params) {
  EnsureThreadReady();
  auto stmt = Prepare(sql);
  if (!stmt.ok()) return stmt.status();
  util::Status s = Execute(*stmt, params);
  if (!s.ok()) return s;
  // A statement that unexpectedly returns rows: release them.
  if (mysql_stmt_field_count(*stmt) != 0) {
    // The rows have to be taken off the connection, or the next command would fail as out of sync.
    if (mysql_stmt_store_result(*stmt) != 0) return StmtError(*stmt);
    mysql_stmt_free_result(*stmt);
    return uint64_t{0};
  }
  const my_ulonglong affected = mysql_stmt_affected_rows(*stmt);
  // The library returns -1 as an unsigned value when it has no count; it becomes 0 rather than
  // 18446744073709551615.
  return affected == static_cast<my_ulonglong>(-1) ? uint64_t{0} : static_cast<uint64_t>(affected);
}

util::Result<Rows> Connection::Query(std::string_view sql, std::initializer_list<Param> params) {
  EnsureThreadReady();
  auto prepared = Prepare(sql);
  if (!prepared.ok()) return prepared.status();
  MYSQL_STMT* stmt = *prepared;
  util::Status s = Execute(stmt, params);
  if (!s.ok()) return s;
  Rows rows(this, stmt);  // from here on the destructor releases the result
  if (mysql_stmt_store_result(stmt) != 0) return StmtError(stmt);
  MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
  if (meta == nullptr) return rows;  // no result set: no rows
  unsigned n = mysql_num_fields(meta);
  MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  // Sized once before the loop, because the binds keep addresses inside the elements and a later
  // resize could move them.
  rows.columns_.resize(n);
  std::vector<MYSQL_BIND> binds(n);
  for (unsigned i = 0; i < n; ++i) {
    Rows::Column& c = rows.columns_[i];
    // The name is copied because `fields` belongs to `meta`, which is freed below.
    c.name.assign(fields[i].name, fields[i].name_length);
    c.type = fields[i].type;
    c.is_time = IsTimeType(c.type);
    MYSQL_BIND& b = binds[i];
    std::memset(&b, 0, sizeof b);
    if (c.is_time) {
      c.buffer.assign(sizeof(MYSQL_TIME), 0);
      b.buffer_type = MYSQL_TYPE_DATETIME;
    } else {
      // Everything else is fetched as text; the client converts numbers.
      // max_length is known because the result is stored and
      // STMT_ATTR_UPDATE_MAX_LENGTH is on; numbers need at most 64 bytes.
      size_t size = std::max<size_t>(fields[i].max_length, 64) + 1;
      c.buffer.assign(size, 0);
      b.buffer_type = MYSQL_TYPE_STRING;
    }
    b.buffer = c.buffer.data();
    b.buffer_length = c.buffer.size();
    b.length = &c.length;
    b.is_null = &c.is_null;
    b.error = &c.error;
  }
  mysql_free_result(meta);
  // The library copies the bind entries, so the local array may go, but it keeps writing through
  // their pointers into the columns. Binding is repeated for each query because a cached statement
  // still points at the buffers of its previous Rows.
  if (n > 0 && mysql_stmt_bind_result(stmt, binds.data()) != 0) return StmtError(stmt);
  return rows;
}

}  // namespace mysql
