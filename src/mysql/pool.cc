#include "mysql/pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace mysql {
namespace internal {

using Clock = std::chrono::steady_clock;

struct IdleConn {
  std::unique_ptr<Connection> conn;
  Clock::time_point created;
  Clock::time_point idle_since;
};

struct PoolState {
  PoolState(Dsn d, PoolOptions o) : dsn(std::move(d)), options(o) {}

  const Dsn dsn;
  const PoolOptions options;

  mutable std::mutex mu;
  std::condition_variable slot_freed;  // a connection came back or a slot opened
  std::condition_variable cleaner_cv;  // wakes the cleaner (new idle conn, close)
  // All guarded by mu:
  std::deque<IdleConn> idle;  // most recently returned at the back
  size_t open = 0;            // borrowed + idle + being opened
  size_t waiting = 0;         // callers blocked in Acquire
  bool closed = false;
  PoolStats stats;

  bool Expired(const IdleConn& c, Clock::time_point now) const {
    return now - c.created >= options.max_lifetime || now - c.idle_since >= options.max_idle_time;
  }

  // Takes expired idle connections out (caller holds mu); they are closed
  // by the caller after unlocking.
  void TakeExpired(Clock::time_point now, std::vector<std::unique_ptr<Connection>>* out) {
    for (auto it = idle.begin(); it != idle.end();) {
      if (Expired(*it, now)) {
        out->push_back(std::move(it->conn));
        it = idle.erase(it);
        --open;
        ++stats.closed_expired;
      } else {
        ++it;
      }
    }
  }

  void Release(std::unique_ptr<Connection> conn, Clock::time_point created) {
    std::unique_ptr<Connection> to_close;
    {
      std::lock_guard<std::mutex> lock(mu);
      auto now = Clock::now();
      bool keep = !closed && !conn->broken() && now - created < options.max_lifetime &&
                  (waiting > 0 || idle.size() < options.max_idle);
      if (keep) {
        idle.push_back(IdleConn{std::move(conn), created, now});
        cleaner_cv.notify_one();
      } else {
        if (conn->broken()) ++stats.closed_broken;
        else if (now - created >= options.max_lifetime) ++stats.closed_expired;
        to_close = std::move(conn);
        --open;
      }
      slot_freed.notify_one();
    }
    // to_close is destroyed here, outside the lock.
  }

  void CleanerLoop() {
    EnsureThreadReady();
    std::unique_lock<std::mutex> lock(mu);
    while (!closed) {
      std::vector<std::unique_ptr<Connection>> expired;
      TakeExpired(Clock::now(), &expired);
      if (!expired.empty()) {
        slot_freed.notify_all();
        lock.unlock();
        expired.clear();  // closes them
        lock.lock();
        continue;
      }
      if (idle.empty()) {
        cleaner_cv.wait(lock);
      } else {
        Clock::time_point next = Clock::time_point::max();
        for (const IdleConn& c : idle) {
          next = std::min({next, c.created + options.max_lifetime, c.idle_since + options.max_idle_time});
        }
        cleaner_cv.wait_until(lock, next);
      }
    }
  }

  std::mutex cleaner_mu;  // serialises joining the cleaner
  std::thread cleaner;    // started by Pool, joined by Close (under cleaner_mu)
};

}  // namespace internal

using internal::Clock;
using internal::IdleConn;

Lease::Lease(Lease&& o) noexcept
    : pool_(std::move(o.pool_)), conn_(std::move(o.conn_)), created_(o.created_) {}

Lease::~Lease() {
  if (pool_ && conn_) pool_->Release(std::move(conn_), created_);
}

Pool::Pool(Dsn dsn, PoolOptions options)
    : state_(std::make_shared<internal::PoolState>(std::move(dsn), options)) {
  // The cleaner holds a raw pointer: Close() joins it before state_ can go.
  internal::PoolState* state = state_.get();
  state_->cleaner = std::thread([state] { state->CleanerLoop(); });
}

Pool::~Pool() { util::IgnoreError(Close(), "a destructor has no caller to tell"); }

bool NotSent(const util::Status& status) {
  return status.code() == util::Status::Code::kUnavailable || status.code() == util::Status::Code::kTimeout;
}

util::Result<Lease> Pool::Acquire() {
  internal::PoolState& s = *state_;
  const Clock::time_point deadline = Clock::now() + s.options.wait_timeout;
  std::vector<std::unique_ptr<Connection>> expired;
  std::unique_lock<std::mutex> lock(s.mu);
  bool counted_wait = false;
  while (true) {
    if (s.closed) {
      lock.unlock();
      return util::Status::Closed("sql: database is closed");
    }
    const Clock::time_point now = Clock::now();
    s.TakeExpired(now, &expired);
    if (!s.idle.empty()) {
      IdleConn c = std::move(s.idle.back());
      s.idle.pop_back();
      lock.unlock();
      expired.clear();
      // Checked outside the lock: the ping is a round trip.
      bool alive = c.conn->LooksAlive() && (now - c.idle_since < s.options.ping_after || c.conn->Ping().ok());
      if (alive) return Lease(state_, std::move(c.conn), c.created);
      c.conn.reset();  // closes it
      lock.lock();
      --s.open;
      ++s.stats.closed_broken;
      s.slot_freed.notify_one();
      continue;
    }
    if (s.open < s.options.max_open) break;
    if (!counted_wait) {
      ++s.stats.waits;
      counted_wait = true;
    }
    if (!expired.empty()) {
      // Close these outside the lock before sleeping.
      lock.unlock();
      expired.clear();
      lock.lock();
      continue;
    }
    if (now >= deadline) {
      ++s.stats.wait_timeouts;
      lock.unlock();
      return util::Status::Timeout(
          "sql: no free database connection within " +
          std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(s.options.wait_timeout).count()) +
          " ms");
    }
    ++s.waiting;
    s.slot_freed.wait_until(lock, deadline);
    --s.waiting;
  }
  ++s.open;
  s.stats.max_open_seen = std::max(s.stats.max_open_seen, s.open);
  lock.unlock();
  expired.clear();

  auto conn = Connection::Open(s.dsn, s.options.connect);
  if (!conn.ok()) {
    std::lock_guard<std::mutex> relock(s.mu);
    --s.open;
    s.slot_freed.notify_one();
    return util::Status::Unavailable(conn.status().message(), conn.status().remote_code());
  }
  return Lease(state_, std::move(conn.value()), Clock::now());
}

util::Status Pool::Run(const std::function<util::Status(Connection&)>& fn) {
  util::Status st = RunOnce(fn);
  if (!st.ok() && !st.IsNotFound()) {  // "no rows" is an answer, not a failure
    std::lock_guard<std::mutex> lock(state_->mu);
    ++state_->stats.failed;
  }
  return st;
}

util::Status Pool::RunOnce(const std::function<util::Status(Connection&)>& fn) {
  util::Status st;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto lease = Acquire();
    if (!lease.ok()) return lease.status();
    st = fn(**lease);
    if (st.ok() || !(*lease)->failed_before_execute()) return st;
    if (attempt == 0) {
      std::lock_guard<std::mutex> lock(state_->mu);
      ++state_->stats.retries;
    }
  }
  return util::Status::Unavailable(st.message(), st.remote_code());
}

util::Status Pool::Ping() {
  auto lease = Acquire();
  util::Status st = lease.ok() ? (*lease)->Ping() : lease.status();
  if (!st.ok()) {
    std::lock_guard<std::mutex> lock(state_->mu);
    ++state_->stats.failed;
  }
  return st;
}

util::Status Pool::Close() {
  internal::PoolState& s = *state_;
  std::deque<IdleConn> idle;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.closed) {
      s.closed = true;
      idle.swap(s.idle);
      s.open -= idle.size();
      s.slot_freed.notify_all();
      s.cleaner_cv.notify_all();
    }
  }
  {
    std::lock_guard<std::mutex> lock(s.cleaner_mu);
    if (s.cleaner.joinable()) s.cleaner.join();
  }
  idle.clear();  // closes the idle connections, outside the lock
  return util::Status::OK();
}

PoolStats Pool::Stats() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  PoolStats st = state_->stats;
  st.open = state_->open;
  st.idle = state_->idle.size();
  st.in_use = state_->open - state_->idle.size();
  return st;
}

}  // namespace mysql
