// Discord's HTTP rate limits, kept for all callers of one bot together.
// Knows nothing of HTTP: callers describe a request by its Route, ask for a
// Permit before sending, and hand the Permit what the answer said.
//
// What is kept:
// - Per-route buckets learned from the X-RateLimit-* answers. A route
//   (method + path template) maps to Discord's bucket hash once an answer
//   names it; state is kept per (bucket, major parameter), so /channels/1/...
//   and /channels/2/... never share a counter. Until a route's bucket is
//   known, one request at a time probes it. A bucket known to be exhausted
//   gets no request until its reset; then it refills to its limit, and once
//   that is used up too, further requests wait for an answer that tells the
//   new reset. A route that answers without any rate-limit headers is not
//   limited.
// - The global limit: at most `global_per_second` requests in any one-second
//   window as Discord sees them (routes marked `global = false`, the
//   interaction callbacks, are not counted): a request counts from its send
//   until one second after its answer, since it may arrive at any moment
//   between. A global 429 pauses every request until its retry_after has
//   passed.
// - 429s: the bucket (or everything, when global) is paused for retry_after;
//   the caller sends again through AcquireAsync(), which waits.
// - The invalid-request limit (Discord blocks an IP after 10,000 answers of
//   401, 403 or 429 in 10 minutes): after a 401 (the token was refused) every
//   request is refused without being sent for a back-off that doubles while
//   401s keep coming; and once `invalid_budget` such answers (shared-scope
//   429s excepted) fell within `invalid_window`, requests are refused until
//   the window has slid past enough of them.
//
// Thread-safe. AcquireAsync() and WaitReadyAsync() wait as coroutines
// (util/async.h), holding no thread; waiting callers do not hold up
// requests on other buckets. Time, both the clock and the sleeps, comes
// from a TimeSource: real by default, virtual in tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/async.h"
#include "util/status.h"

namespace discord::ratelimit {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;

// One coroutine's sleep until a deadline, which another thread may end
// early. Made by a TimeSource; shared by the sleeping coroutine and those
// that may wake it.
class Sleep {
 public:
  virtual ~Sleep() = default;
  // Waits on the calling coroutine's executor until the deadline has passed
  // or Wake() was called (before or during the wait). Called at most once;
  // the Sleep must outlive the wait. Whatever the wait holds on the loop
  // goes with the awaiting coroutine's frame.
  virtual util::Task<void> Wait() = 0;
  // Ends the wait now, or makes it end at once if it has not begun.
  // Thread-safe; any number of times, also after the wait has ended and
  // after its loop has gone.
  virtual void Wake() = 0;
};

class TimeSource {
 public:
  virtual ~TimeSource() = default;
  // Thread-safe.
  virtual TimePoint Now() = 0;
  // A sleep until `deadline` on this source's clock. Thread-safe.
  virtual std::shared_ptr<Sleep> SleepUntil(TimePoint deadline) = 0;
};

// steady_clock, and sleeps on Asio steady_timers of the waiting coroutine's
// executor.
TimeSource& RealTime();

// What the limiter needs to know about a request.
struct Route {
  std::string key;    // method and path template, e.g. "POST /channels/{channel_id}/messages"
  std::string major;  // the top-level resource's ID (channel, guild, webhook or interaction); "" for none
  bool global = true; // counts against the global per-second limit
};

// What one answer said, taken from its status, X-RateLimit-* headers and,
// for 429s, its body. Absent headers stay empty.
struct Answer {
  int status = 0;
  std::string bucket;                    // X-RateLimit-Bucket
  std::optional<int> limit;              // X-RateLimit-Limit
  std::optional<int> remaining;          // X-RateLimit-Remaining
  std::optional<double> reset_after_s;   // X-RateLimit-Reset-After
  bool global = false;                   // X-RateLimit-Global, or "global": true in a 429 body
  std::string scope;                     // X-RateLimit-Scope: "user", "global" or "shared"
  std::optional<double> retry_after_s;   // the 429 body's retry_after, else Retry-After
};

struct Options {
  int global_per_second = 50;
  int invalid_budget = 5000;                          // half of Discord's 10,000
  Duration invalid_window = std::chrono::minutes(10);
  // A request that would have to wait longer than this in total is refused
  // (Timeout) instead, so that no caller hangs for minutes.
  Duration max_wait = std::chrono::seconds(60);
  Duration unauthorized_backoff = std::chrono::seconds(10);   // first pause after a 401
  Duration unauthorized_backoff_max = std::chrono::minutes(10);
  // Lifts all limits (benchmarks against a fake server only).
  bool disabled = false;
};

struct BucketState;  // internal
class Limiter;

// Leave to send one request. Move-only. Hand it the answer with Complete();
// destroying it without an answer means none came (a network failure),
// which frees the bucket for the next request.
class Permit {
 public:
  Permit() = default;
  Permit(Permit&& o) noexcept;
  Permit& operator=(Permit&& o) noexcept;
  ~Permit();

  void Complete(const Answer& answer);

 private:
  friend class Limiter;
  void Release();

  Limiter* limiter_ = nullptr;
  std::shared_ptr<BucketState> state_;
  Route route_;
  bool probe_ = false;
};

class Limiter {
 public:
  explicit Limiter(Options options = {}, TimeSource* time = &RealTime());
  ~Limiter();
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  // Waits until a request on `route` may be sent and returns its permit.
  // Refuses without waiting: Remote (http_status 401) during the back-off
  // after a 401; Remote (http_status 429) while the invalid-request budget is
  // spent; Timeout when the wait would exceed `max_wait`. Waits in sleeps of
  // the TimeSource on the calling coroutine's executor; an answer to any
  // request wakes the waiters early to decide again. `route` must live until
  // the call has ended (awaited where it is made). The Limiter must outlive
  // the waits.
  util::Task<util::Result<Permit>> AcquireAsync(const Route& route);

  // Waits like AcquireAsync() until a request on `route` could be let go,
  // without taking leave (another caller may take it first: then
  // TryAcquire() says to wait). Refuses like AcquireAsync(). Lets callers
  // prepare (connect) after the wait and take the permit only just before
  // sending.
  util::Task<util::Status> WaitReadyAsync(const Route& route);

  // The form that never waits: a permit now, or the refusal, or (neither)
  // the time from which trying again may succeed in `*retry_at`
  // (TimePoint::max() when it depends on another request's answer).
  util::Result<std::optional<Permit>> TryAcquire(const Route& route, TimePoint* retry_at);

 private:
  friend class Permit;
  struct Decision;

  // What to do with a request on `route` now; `take`: and count it as sent.
  Decision Decide(const Route& route, TimePoint now, bool take);  // mu_ held
  Permit MakePermit(const Route& route, Decision& d);            // a permit for a kGo decision
  util::Task<util::Status> WaitAsync(const Route& route, bool take, Decision* out);
  // One step of a wait: how long to sleep, or the end of the wait (a
  // decision to go, a refusal, or the cap exceeded). mu_ held.
  struct Step;
  Step Next(const Route& route, bool take, TimePoint start, Decision* out);
  // Sleeps until `wake`, or until an answer arrives after `seen` (the value
  // of wakeups_ the caller decided on).
  util::Task<void> Pause(TimePoint wake, uint64_t seen);
  std::string KeyFor(const Route& route) const;        // mu_ held
  void Finish(Permit& permit, const Answer* answer);   // takes mu_
  void Learn(Permit& permit, const Answer& answer, TimePoint now);  // mu_ held
  void Prune(TimePoint now);                            // mu_ held

  const Options options_;
  TimeSource* const time_;

  std::mutex mu_;
  // The sleeps of coroutines in Pause(), all woken whenever an answer (or
  // its absence) arrives; and how many times that happened. A sleep whose
  // wait has ended may stay listed until the next answer. Guarded by mu_.
  std::vector<std::shared_ptr<Sleep>> waiters_;
  uint64_t wakeups_ = 0;
  size_t waiters_kept_ = 0;  // size of waiters_ after its last clean-up
  // Route key -> Discord's bucket hash. Guarded by mu_.
  std::map<std::string, std::string> route_bucket_;
  // "<hash>|<major>" once known, "?<route key>|<major>" while probing. Guarded by mu_.
  std::map<std::string, std::shared_ptr<BucketState>> buckets_;
  // Global requests answered within the last second, and those still
  // waiting for their answer. Guarded by mu_.
  std::deque<TimePoint> answered_;
  int global_in_flight_ = 0;
  TimePoint global_until_{};       // a global 429's pause; guarded by mu_
  std::deque<TimePoint> invalid_;  // 401/403/429 answers within invalid_window; guarded by mu_
  TimePoint unauthorized_until_{}; // guarded by mu_
  Duration unauthorized_backoff_;  // next back-off after a 401; guarded by mu_
  uint64_t acquisitions_ = 0;      // guarded by mu_
};

}  // namespace discord::ratelimit
