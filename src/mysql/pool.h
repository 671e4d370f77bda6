// A pool of MySQL connections (see connection.h) with these limits:
//
//   max_open       connections open at once, borrowed plus idle (25)
//   max_idle       idle connections kept for reuse (5)
//   max_lifetime   age after which a connection is closed instead of reused (5 min)
//   max_idle_time  idle time after which a connection is closed (2 min)
//   wait_timeout   longest wait for a free connection (5 s)
//   connect        socket time-outs of every connection (connection.h)
//
// Acquire() hands out an idle connection or opens a new one; when max_open
// connections are borrowed it waits until one comes back, at most
// wait_timeout. An idle connection is checked before it is handed out: the
// server must not have closed it (no round trip), and one idle for longer
// than ping_after must answer a ping; one that fails is closed and the next
// one tried, so a statement is not sent on a connection known to be dead
// (after a server restart, every idle connection is). A connection that
// came back broken, or past its lifetime, is closed and its slot freed. A background thread closes idle connections as soon
// as they pass their idle time or lifetime, so an unused pool holds no
// connection open for longer than the limits allow. Connections are opened
// and closed outside the pool's lock.
//
// Thread-safe. A Lease may outlive the Pool object: the shared state stays
// alive until the last lease is returned (its connection is then closed).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "mysql/connection.h"
#include "mysql/dsn.h"
#include "util/status.h"

namespace mysql {

struct PoolOptions {
  size_t max_open = 25;
  size_t max_idle = 5;
  std::chrono::steady_clock::duration max_lifetime = std::chrono::minutes(5);
  std::chrono::steady_clock::duration max_idle_time = std::chrono::minutes(2);
  std::chrono::steady_clock::duration wait_timeout = std::chrono::seconds(5);
  std::chrono::steady_clock::duration ping_after = std::chrono::seconds(10);
  ConnectOptions connect;
};

struct PoolStats {
  size_t open = 0;       // borrowed plus idle
  size_t idle = 0;
  size_t in_use = 0;
  size_t max_open_seen = 0;  // highest `open` so far
  size_t waits = 0;          // Acquire calls that had to wait
  size_t closed_broken = 0;  // connections discarded because they broke
  size_t closed_expired = 0; // closed for lifetime or idle time
  size_t wait_timeouts = 0;  // Acquire calls that gave up waiting
  size_t retries = 0;        // statements run again by Run (see there)
  size_t failed = 0;         // Run and Ping calls that failed (connect, wait or statement; "no rows" is no failure)
};

// True for failures after which nothing was sent to the server, so that
// the same operation may safely be tried again later: kUnavailable (a
// connect failed, or a statement broke its connection while being
// prepared) and kTimeout (no free connection in time).
bool NotSent(const util::Status& status);

namespace internal {
struct PoolState;
struct IdleConn;
}

// A borrowed connection. Returned to the pool when the lease is destroyed.
class Lease {
 public:
  Lease(Lease&& o) noexcept;
  Lease& operator=(Lease&&) = delete;
  Lease(const Lease&) = delete;
  ~Lease();

  Connection* operator->() { return conn_.get(); }
  Connection& operator*() { return *conn_; }

 private:
  friend class Pool;
  Lease(std::shared_ptr<internal::PoolState> pool, std::unique_ptr<Connection> conn,
        std::chrono::steady_clock::time_point created)
      : pool_(std::move(pool)), conn_(std::move(conn)), created_(created) {}

  std::shared_ptr<internal::PoolState> pool_;
  std::unique_ptr<Connection> conn_;
  std::chrono::steady_clock::time_point created_;
};

class Pool {
 public:
  // Creates the pool; contacts nothing (the first Acquire connects).
  explicit Pool(Dsn dsn, PoolOptions options = PoolOptions());
  ~Pool();  // Close()
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Borrows a connection. Errors: kUnavailable with the connect error of a
  // new connection (its text and MySQL error number); kTimeout "sql: no
  // free database connection within N ms"; kClosed "sql: database is
  // closed" once Close() ran (also for callers that were waiting).
  util::Result<Lease> Acquire();

  // Borrows a connection and runs `fn` on it. When `fn` fails because its
  // connection broke before the statement was executed
  // (Connection::failed_before_execute), it runs once more on another
  // connection; a statement that may have reached the server is never run
  // again. A failure before anything was executed comes back as
  // kUnavailable (message and error number kept), so NotSent() holds for it.
  util::Status Run(const std::function<util::Status(Connection&)>& fn);

  // Borrows a connection and checks that the server answers.
  util::Status Ping();

  // Closes idle connections and refuses further Acquire calls; borrowed
  // connections are closed as they come back. Stops the background thread.
  // Idempotent; always OK.
  util::Status Close();

  PoolStats Stats() const;

 private:
  util::Status RunOnce(const std::function<util::Status(Connection&)>& fn);

  std::shared_ptr<internal::PoolState> state_;
};

}  // namespace mysql
