#include "discord/ratelimit.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace discord::ratelimit {

// One bucket for one major parameter.
struct BucketState {
  bool known = false;      // an answer has told us about this bucket
  bool unlimited = false;  // ...and it carried no rate-limit headers at all
  bool probing = false;    // a request is out to learn the bucket
  int pending = 0;         // requests let go whose answer has not come back
  int limit = 0;
  int remaining = 0;
  std::optional<TimePoint> reset_at;
  TimePoint blocked_until{};  // a 429's retry window
};

namespace {

// A sleep on a steady_timer. The timer lives in the waiting coroutine's
// frame, so it goes with the loop that runs it, while the TimerSleep may
// stay listed (and be woken) longer. Every use of the timer happens under
// `mu_` (Asio's timers are not safe for concurrent calls).
class TimerSleep final : public Sleep {
 public:
  explicit TimerSleep(TimePoint deadline) : deadline_(deadline) {}

  util::Task<void> Wait() override {
    util::Executor ex = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(ex, deadline_);
    struct Unlist {
      TimerSleep* s;
      ~Unlist() {
        std::lock_guard<std::mutex> lock(s->mu_);
        s->timer_ = nullptr;
      }
    } unlist{this};
    boost::system::error_code ec;  // operation_aborted when woken early
    auto token = boost::asio::redirect_error(boost::asio::use_awaitable, ec);
    auto start = [this, &timer](auto handler) {
      std::lock_guard<std::mutex> lock(mu_);
      timer.async_wait(std::move(handler));
      if (woken_) {
        timer.cancel();
      } else {
        timer_ = &timer;
      }
    };
    co_await boost::asio::async_initiate<decltype(token), void(boost::system::error_code)>(std::move(start), token);
  }

  void Wake() override {
    std::lock_guard<std::mutex> lock(mu_);
    woken_ = true;
    if (timer_ != nullptr) timer_->cancel();
  }

 private:
  const TimePoint deadline_;
  std::mutex mu_;
  bool woken_ = false;                          // guarded by mu_
  boost::asio::steady_timer* timer_ = nullptr;  // the running wait's; guarded by mu_
};

class RealTimeSource final : public TimeSource {
 public:
  TimePoint Now() override { return Clock::now(); }
  std::shared_ptr<Sleep> SleepUntil(TimePoint deadline) override { return std::make_shared<TimerSleep>(deadline); }
};

Duration Seconds(double s) {
  if (!(s > 0)) return Duration::zero();
  s = std::min(s, 86400.0);
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s));
}

std::string FormatSeconds(Duration d) {
  double s = std::chrono::duration<double>(d).count();
  char buf[32];
  snprintf(buf, sizeof buf, "%.1f", s);
  return buf;
}

// How long a probe's waiters sleep before looking again; answers wake them
// earlier.
constexpr auto kProbePoll = std::chrono::milliseconds(100);

}  // namespace

TimeSource& RealTime() {
  static RealTimeSource source;
  return source;
}

// ---- Permit ----------------------------------------------------------------

Permit::Permit(Permit&& o) noexcept
    : limiter_(std::exchange(o.limiter_, nullptr)),
      state_(std::move(o.state_)),
      route_(std::move(o.route_)),
      probe_(o.probe_) {}

Permit& Permit::operator=(Permit&& o) noexcept {
  if (this != &o) {
    Release();
    limiter_ = std::exchange(o.limiter_, nullptr);
    state_ = std::move(o.state_);
    route_ = std::move(o.route_);
    probe_ = o.probe_;
  }
  return *this;
}

Permit::~Permit() { Release(); }

void Permit::Release() {
  if (limiter_ != nullptr) {
    Limiter* l = std::exchange(limiter_, nullptr);
    l->Finish(*this, nullptr);
  }
}

void Permit::Complete(const Answer& answer) {
  if (limiter_ != nullptr) {
    Limiter* l = std::exchange(limiter_, nullptr);
    l->Finish(*this, &answer);
  }
}

// ---- Limiter ---------------------------------------------------------------

struct Limiter::Decision {
  enum Kind { kGo, kWait, kRefuse } kind = kGo;
  TimePoint until{};
  util::Status status;
  std::shared_ptr<BucketState> state;
  bool probe = false;
};

Limiter::Limiter(Options options, TimeSource* time)
    : options_(options), time_(time), unauthorized_backoff_(options.unauthorized_backoff) {}

Limiter::~Limiter() = default;

std::string Limiter::KeyFor(const Route& route) const {
  auto it = route_bucket_.find(route.key);
  if (it != route_bucket_.end()) return it->second + "|" + route.major;
  return "?" + route.key + "|" + route.major;
}

Limiter::Decision Limiter::Decide(const Route& route, TimePoint now, bool take) {
  Decision d;
  if (options_.disabled) return d;

  if (now < unauthorized_until_) {
    d.kind = Decision::kRefuse;
    d.status = util::Status::Remote(
        "HTTP 401 Unauthorized: request not sent, Discord refused the token; no requests for another " +
            FormatSeconds(unauthorized_until_ - now) + " s",
        401, 0);
    return d;
  }
  while (!invalid_.empty() && invalid_.front() <= now - options_.invalid_window) invalid_.pop_front();
  if (static_cast<int>(invalid_.size()) >= options_.invalid_budget) {
    d.kind = Decision::kRefuse;
    d.status = util::Status::Remote(
        "HTTP 429 Too Many Requests: request not sent, " + std::to_string(invalid_.size()) +
            " answers of 401/403/429 came within the invalid-request window",
        429, 0);
    return d;
  }
  if (now < global_until_) {
    d.kind = Decision::kWait;
    d.until = global_until_;
    return d;
  }
  if (route.global) {
    // A request reaches Discord somewhere between its send and its answer,
    // so it holds its place in the window from the send until one second
    // after the answer: then no one-second window of Discord's clock can
    // see more than the limit, however late each request arrived.
    while (!answered_.empty() && answered_.front() <= now - std::chrono::seconds(1)) answered_.pop_front();
    if (static_cast<int>(answered_.size()) + global_in_flight_ >= options_.global_per_second) {
      d.kind = Decision::kWait;
      d.until = answered_.empty() ? TimePoint::max() : answered_.front() + std::chrono::seconds(1);
      return d;
    }
  }

  auto& slot = buckets_[KeyFor(route)];
  if (!slot) slot = std::make_shared<BucketState>();
  BucketState& b = *slot;
  if (now < b.blocked_until) {
    d.kind = Decision::kWait;
    d.until = b.blocked_until;
    return d;
  }
  if (b.reset_at && now >= *b.reset_at) {
    b.reset_at.reset();
    if (b.limit > 0) {
      b.remaining = b.limit;
    } else {
      b.known = false;  // nothing to refill from: learn again
    }
  }
  if (!b.known) {
    if (b.probing) {
      d.kind = Decision::kWait;
      d.until = TimePoint::max();
      return d;
    }
    if (take) {
      b.probing = true;
      d.probe = true;
    }
  } else if (!b.unlimited) {
    if (b.remaining > 0) {
      if (take) b.remaining--;
    } else if (b.reset_at) {
      d.kind = Decision::kWait;
      d.until = *b.reset_at;
      return d;
    } else if (b.pending > 0) {
      // Refilled and used up again before any answer told the new reset.
      d.kind = Decision::kWait;
      d.until = TimePoint::max();
      return d;
    }
    // Exhausted with no reset time given and nothing out: nothing to wait for.
  }
  if (take) {
    b.pending++;
    d.state = slot;
    if (route.global) global_in_flight_++;
  }
  return d;
}

Permit Limiter::MakePermit(const Route& route, Decision& d) {
  Permit p;
  if (!options_.disabled) {
    p.limiter_ = this;
    p.state_ = std::move(d.state);
    p.route_ = route;
    p.probe_ = d.probe;
  }
  return p;
}

util::Result<std::optional<Permit>> Limiter::TryAcquire(const Route& route, TimePoint* retry_at) {
  std::lock_guard<std::mutex> lock(mu_);
  Decision d = Decide(route, time_->Now(), /*take=*/true);
  if (d.kind == Decision::kRefuse) return d.status;
  if (d.kind == Decision::kWait) {
    if (retry_at) *retry_at = d.until;
    return std::optional<Permit>();
  }
  return std::optional<Permit>(MakePermit(route, d));
}

struct Limiter::Step {
  enum Kind { kDone, kSleep } kind = kDone;
  util::Status status;  // kDone: OK to go (`out` set) or the refusal
  TimePoint wake{};     // kSleep: when to decide again (an answer may come first)
};

Limiter::Step Limiter::Next(const Route& route, bool take, TimePoint start, Decision* out) {
  Step step;
  const TimePoint now = time_->Now();
  Decision d = Decide(route, now, take);
  if (d.kind == Decision::kRefuse) {
    step.status = std::move(d.status);
    return step;
  }
  if (d.kind == Decision::kGo) {
    *out = std::move(d);
    return step;
  }
  TimePoint wake = d.until;
  if (wake == TimePoint::max()) {
    if (now - start > options_.max_wait) {
      step.status = util::Status::Timeout("rate limit: waited " + FormatSeconds(now - start) + " s for " +
                                          route.key + "; request not sent");
      return step;
    }
    wake = now + kProbePoll;
  } else if (wake - start > options_.max_wait) {
    step.status = util::Status::Timeout("rate limit: " + route.key + " is limited for another " +
                                        FormatSeconds(wake - now) + " s; request not sent");
    return step;
  }
  step.kind = Step::kSleep;
  step.wake = wake;
  return step;
}

util::Task<void> Limiter::Pause(TimePoint wake, uint64_t seen) {
  std::shared_ptr<Sleep> sleep = time_->SleepUntil(wake);
  bool answered;
  {
    std::lock_guard<std::mutex> lock(mu_);
    answered = wakeups_ != seen;  // an answer came since the caller decided
    if (!answered) {
      // Sleeps whose wait ended stay listed until the next answer; drop
      // them once they are as many as the rest (the list then holds their
      // only reference).
      if (waiters_.size() >= 2 * waiters_kept_ + 64) {
        std::erase_if(waiters_, [](const std::shared_ptr<Sleep>& x) { return x.use_count() == 1; });
        waiters_kept_ = waiters_.size();
      }
      waiters_.push_back(sleep);
    }
  }
  if (!answered) co_await sleep->Wait();
}

util::Task<util::Status> Limiter::WaitAsync(const Route& route, bool take, Decision* out) {
  TimePoint start;
  {
    std::lock_guard<std::mutex> lock(mu_);
    start = time_->Now();
    if (++acquisitions_ % 256 == 0) Prune(start);
  }
  for (;;) {
    Step step;
    uint64_t seen;
    {
      std::lock_guard<std::mutex> lock(mu_);
      step = Next(route, take, start, out);
      seen = wakeups_;
    }
    if (step.kind == Step::kDone) co_return step.status;
    co_await Pause(step.wake, seen);
  }
}

util::Task<util::Result<Permit>> Limiter::AcquireAsync(const Route& route) {
  Decision d;
  util::Status s = co_await WaitAsync(route, /*take=*/true, &d);
  if (!s.ok()) co_return s;
  co_return MakePermit(route, d);
}

util::Task<util::Status> Limiter::WaitReadyAsync(const Route& route) {
  Decision d;
  co_return co_await WaitAsync(route, /*take=*/false, &d);
}

void Limiter::Finish(Permit& permit, const Answer* answer) {
  std::vector<std::shared_ptr<Sleep>> waiters;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (permit.state_) {
      permit.state_->pending--;
      if (permit.probe_) permit.state_->probing = false;
    }
    const TimePoint now = time_->Now();
    if (permit.route_.global) {
      global_in_flight_--;
      answered_.push_back(now);
    }
    if (answer != nullptr) Learn(permit, *answer, now);
    permit.state_.reset();
    ++wakeups_;
    waiters.swap(waiters_);
    waiters_kept_ = 0;
  }
  for (const auto& w : waiters) w->Wake();
}

void Limiter::Learn(Permit& permit, const Answer& a, TimePoint now) {
  const Route& route = permit.route_;
  std::shared_ptr<BucketState> s = permit.state_;

  if (!a.bucket.empty()) {
    const std::string old_key = KeyFor(route);
    route_bucket_[route.key] = a.bucket;
    const std::string new_key = KeyFor(route);
    if (old_key != new_key) {
      // Move what was learned while probing under the route's name to the
      // bucket's name, for this and every other major parameter.
      const std::string prefix = "?" + route.key + "|";
      for (auto it = buckets_.lower_bound(prefix);
           it != buckets_.end() && it->first.compare(0, prefix.size(), prefix) == 0;) {
        std::string key = a.bucket + "|" + it->first.substr(prefix.size());
        buckets_.try_emplace(key, it->second);
        it = buckets_.erase(it);
      }
      auto& slot = buckets_[new_key];
      if (!slot) slot = std::make_shared<BucketState>();
      s = slot;
    }
  }
  if (!s) return;

  if (a.status == 429) {
    double retry = a.retry_after_s.value_or(a.reset_after_s.value_or(1.0));
    TimePoint until = now + Seconds(retry);
    if (a.global || a.scope == "global") {
      global_until_ = std::max(global_until_, until);
    } else {
      s->blocked_until = std::max(s->blocked_until, until);
      if (a.limit) s->limit = *a.limit;
      s->remaining = 0;
      if (a.reset_after_s) s->reset_at = now + Seconds(*a.reset_after_s);
      if (s->limit > 0) {
        s->known = true;
        s->unlimited = false;
      }
    }
    if (a.scope != "shared") invalid_.push_back(now);
    return;
  }

  const bool has_headers = !a.bucket.empty() || a.limit || a.remaining || a.reset_after_s;
  if (has_headers) {
    if (a.limit) s->limit = *a.limit;
    if (a.remaining) {
      s->remaining = (s->known && !s->unlimited) ? std::min(s->remaining, *a.remaining) : *a.remaining;
    }
    if (a.reset_after_s) s->reset_at = now + Seconds(*a.reset_after_s);
    s->known = true;
    s->unlimited = false;
  } else if (a.status < 500 && !s->known) {
    s->known = true;  // the route answers without limits
    s->unlimited = true;
  }

  if (a.status == 401) {
    invalid_.push_back(now);
    unauthorized_until_ = now + unauthorized_backoff_;
    unauthorized_backoff_ = std::min(unauthorized_backoff_ * 2, options_.unauthorized_backoff_max);
  } else if (a.status == 403) {
    invalid_.push_back(now);
  } else if (a.status >= 200 && a.status < 300) {
    unauthorized_backoff_ = options_.unauthorized_backoff;
  }
}

void Limiter::Prune(TimePoint now) {
  if (buckets_.size() <= 1024) return;
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    const BucketState& b = *it->second;
    bool idle = it->second.use_count() == 1 && !b.probing && b.blocked_until <= now &&
                (!b.reset_at || *b.reset_at <= now);
    it = idle ? buckets_.erase(it) : std::next(it);
  }
}

}  // namespace discord::ratelimit
