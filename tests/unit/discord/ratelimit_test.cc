// The rate limiter on a virtual clock: the waits run as coroutines on a loop
// driven by the test, and whenever every coroutine is asleep the clock moves
// at once to the earliest deadline, so every test states exactly when a
// request was let go, without sleeping.
#include "discord/ratelimit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/async.h"

namespace discord::ratelimit {
namespace {

using namespace std::chrono_literals;

// A clock that moves only when told, and sleeps that end when it has moved
// past their deadline (or when woken). A waiting sleep holds an Asio timer
// that never expires by itself, cancelled to end the wait, so the loop owns
// the suspended coroutine as with the real timers.
class VirtualTime final : public TimeSource {
 public:
  TimePoint Now() override {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }

  std::shared_ptr<Sleep> SleepUntil(TimePoint deadline) override {
    return std::make_shared<VirtualSleep>(this, deadline);
  }

  void Advance(Duration d) { AdvanceTo(Now() + d); }

  // Moves the clock to `t` (never back) and ends the sleeps due by then.
  void AdvanceTo(TimePoint t) {
    std::lock_guard<std::mutex> lock(mu_);
    now_ = std::max(now_, t);
    for (VirtualSleep* s : asleep_) {
      if (!s->woken_ && s->deadline_ <= now_) s->EndLocked();
    }
  }

  // The earliest deadline of the sleeps still waiting.
  std::optional<TimePoint> NextDeadline() {
    std::lock_guard<std::mutex> lock(mu_);
    std::optional<TimePoint> next;
    for (VirtualSleep* s : asleep_) {
      if (!s->woken_ && (!next || s->deadline_ < *next)) next = s->deadline_;
    }
    return next;
  }

  // Time since the test began.
  Duration Elapsed() { return Now() - kStart; }

 private:
  class VirtualSleep final : public Sleep {
   public:
    VirtualSleep(VirtualTime* clock, TimePoint deadline) : clock_(clock), deadline_(deadline) {}

    util::Task<void> Wait() override {
      util::Executor ex = co_await boost::asio::this_coro::executor;
      boost::asio::steady_timer timer(ex, TimePoint::max());
      struct Unlist {
        VirtualSleep* s;
        ~Unlist() {
          std::lock_guard<std::mutex> lock(s->clock_->mu_);
          s->timer_ = nullptr;
          s->clock_->asleep_.erase(s);
        }
      } unlist{this};
      boost::system::error_code ec;  // operation_aborted: ended
      auto token = boost::asio::redirect_error(boost::asio::use_awaitable, ec);
      auto start = [this, &timer](auto handler) {
        std::lock_guard<std::mutex> lock(clock_->mu_);
        timer.async_wait(std::move(handler));
        if (woken_ || deadline_ <= clock_->now_) {
          timer.cancel();
        } else {
          timer_ = &timer;
          clock_->asleep_.insert(this);
        }
      };
      co_await boost::asio::async_initiate<decltype(token), void(boost::system::error_code)>(std::move(start),
                                                                                            token);
    }

    void Wake() override {
      std::lock_guard<std::mutex> lock(clock_->mu_);
      EndLocked();
    }

   private:
    friend class VirtualTime;
    void EndLocked() {
      woken_ = true;
      if (timer_ != nullptr) timer_->cancel();
    }

    VirtualTime* const clock_;
    const TimePoint deadline_;
    bool woken_ = false;                          // guarded by clock_->mu_
    boost::asio::steady_timer* timer_ = nullptr;  // guarded by clock_->mu_
  };

  static constexpr TimePoint kStart = TimePoint(std::chrono::hours(1000));
  std::mutex mu_;
  TimePoint now_ = kStart;            // guarded by mu_
  std::set<VirtualSleep*> asleep_;    // waits in progress; guarded by mu_
};

Route Messages(const std::string& channel) { return {"POST /channels/{channel_id}/messages", channel, true}; }
Route Callback(const std::string& id) { return {"POST /interactions/{id}/{token}/callback", id, false}; }

Answer Ok(const std::string& bucket, int limit, int remaining, double reset_after) {
  Answer a;
  a.status = 200;
  a.bucket = bucket;
  a.limit = limit;
  a.remaining = remaining;
  a.reset_after_s = reset_after;
  return a;
}

Answer TooMany(double retry_after, bool global, const std::string& scope = "user") {
  Answer a;
  a.status = 429;
  a.retry_after_s = retry_after;
  a.global = global;
  a.scope = scope;
  return a;
}

Answer Status(int status) {
  Answer a;
  a.status = status;
  return a;
}

template <typename T>
util::Task<void> Store(util::Task<T> task, std::optional<T>* out) {
  out->emplace(co_await std::move(task));
}

// Acquires on `route`, notes when (as time since the test began) the request
// went, and answers with `answer`.
util::Task<void> SendAndNote(Limiter* limiter, VirtualTime* clock, Route route, Answer answer,
                             std::vector<Duration>* went) {
  auto p = co_await limiter->AcquireAsync(route);
  if (!p.ok()) co_return;
  went->push_back(clock->Elapsed());
  p->Complete(answer);
}

class LimiterTest : public ::testing::Test {
 protected:
  explicit LimiterTest(Options o = {}) : limiter(o, &clock) {}

  // Starts `task` on the loop; it runs from the next RunReady() on.
  void Start(util::Task<void> task) { boost::asio::co_spawn(io, std::move(task), boost::asio::detached); }

  // Runs every coroutine that can go on, without moving the clock.
  void RunReady() {
    io.restart();
    while (io.poll() > 0) {
    }
  }

  // Runs until no coroutine can go on, moving the clock to the earliest
  // deadline whenever all are asleep, but not past `until`.
  void RunUntil(TimePoint until) {
    for (;;) {
      RunReady();
      std::optional<TimePoint> next = clock.NextDeadline();
      if (!next || *next > until) break;
      clock.AdvanceTo(*next);
    }
    if (until != TimePoint::max()) {
      clock.AdvanceTo(until);
      RunReady();
    }
  }
  void RunFor(Duration d) { RunUntil(clock.Now() + d); }
  // Runs until every coroutine has ended.
  void Settle() { RunUntil(TimePoint::max()); }

  // Runs `task` to its end, the clock moving as its waits need.
  template <typename T>
  T Run(util::Task<T> task) {
    std::optional<T> out;
    Start(Store(std::move(task), &out));
    Settle();
    EXPECT_TRUE(out.has_value()) << "the wait did not end";
    return std::move(out.value());
  }
  util::Result<Permit> Acquire(const Route& r) { return Run(limiter.AcquireAsync(r)); }
  util::Status WaitReady(const Route& r) { return Run(limiter.WaitReadyAsync(r)); }

  // Acquires (waiting as needed), answers with `a`, and returns how long the
  // request had to wait.
  Duration SendAnswered(const Route& r, const Answer& a) {
    auto before = clock.Now();
    auto p = Acquire(r);
    EXPECT_TRUE(p.ok()) << p.status().ToString();
    auto waited = clock.Now() - before;
    if (p.ok()) p->Complete(a);
    return waited;
  }

  // Whether TryAcquire would let a request go now (the permit is dropped
  // without an answer).
  bool CanGoNow(const Route& r, TimePoint* retry_at = nullptr) {
    TimePoint at{};
    auto t = limiter.TryAcquire(r, &at);
    EXPECT_TRUE(t.ok());
    if (retry_at) *retry_at = at;
    return t.ok() && t->has_value();
  }

  // Destroyed in this order: the loop (and any coroutine still on it), the
  // limiter, the clock.
  VirtualTime clock;
  Limiter limiter;
  boost::asio::io_context io{1};
};

TEST_F(LimiterTest, UnknownBucketIsProbedOneRequestAtATime) {
  auto probe = Acquire(Messages("1"));
  ASSERT_TRUE(probe.ok());
  TimePoint retry_at{};
  EXPECT_FALSE(CanGoNow(Messages("1"), &retry_at)) << "a second request went out before the bucket was known";
  EXPECT_EQ(retry_at, TimePoint::max());
  probe->Complete(Ok("h1", 3, 2, 1.0));

  // Learned: two more now, the fourth waits for the reset one second later.
  EXPECT_EQ(SendAnswered(Messages("1"), Ok("h1", 3, 1, 0.9)), 0s);
  EXPECT_EQ(SendAnswered(Messages("1"), Ok("h1", 3, 0, 0.9)), 0s);
  EXPECT_FALSE(CanGoNow(Messages("1"), &retry_at));
  EXPECT_EQ(retry_at - clock.Now(), std::chrono::duration_cast<Duration>(0.9s));
  EXPECT_EQ(SendAnswered(Messages("1"), Ok("h1", 3, 2, 1.0)), std::chrono::duration_cast<Duration>(0.9s));
}

TEST_F(LimiterTest, ExhaustedBucketWaitsForItsReset) {
  SendAnswered(Messages("1"), Ok("h1", 1, 0, 2.5));
  // Known exhausted: the next request leaves exactly at the reset, not before.
  EXPECT_EQ(SendAnswered(Messages("1"), Ok("h1", 1, 0, 2.5)), std::chrono::duration_cast<Duration>(2.5s));
  EXPECT_EQ(clock.Elapsed(), std::chrono::duration_cast<Duration>(2.5s));
}

TEST_F(LimiterTest, RefilledBucketIsNotOverrunBeforeItsAnswersReturn) {
  SendAnswered(Messages("1"), Ok("h1", 2, 0, 1.0));
  clock.Advance(1s);
  // The window has passed: the two requests of the new one go at once...
  auto a = Acquire(Messages("1"));
  auto b = Acquire(Messages("1"));
  ASSERT_TRUE(a.ok() && b.ok());
  // ...and a third waits for their answers, which tell the new reset.
  TimePoint retry_at{};
  EXPECT_FALSE(CanGoNow(Messages("1"), &retry_at));
  EXPECT_EQ(retry_at, TimePoint::max());
  a->Complete(Ok("h1", 2, 1, 1.0));
  b->Complete(Ok("h1", 2, 0, 1.0));
  EXPECT_EQ(SendAnswered(Messages("1"), Ok("h1", 2, 1, 1.0)), 1s);
}

TEST_F(LimiterTest, WaitReadyWaitsWithoutTakingLeave) {
  SendAnswered(Messages("1"), Ok("h1", 2, 1, 1.0));
  EXPECT_TRUE(WaitReady(Messages("1")).ok());
  EXPECT_TRUE(WaitReady(Messages("1")).ok());
  EXPECT_EQ(clock.Elapsed(), 0s);
  auto p = Acquire(Messages("1"));  // the one request left
  ASSERT_TRUE(p.ok());
  p->Complete(Ok("h1", 2, 0, 1.0));
  EXPECT_TRUE(WaitReady(Messages("1")).ok());
  EXPECT_EQ(clock.Elapsed(), 1s);
}

TEST_F(LimiterTest, MajorParametersKeepSeparateCounters) {
  SendAnswered(Messages("1"), Ok("h1", 1, 0, 5.0));
  // Channel 2 shares the route and the bucket hash, but not the counter.
  EXPECT_TRUE(CanGoNow(Messages("2")));
  SendAnswered(Messages("2"), Ok("h1", 1, 0, 5.0));
  EXPECT_EQ(clock.Elapsed(), 0s);
  EXPECT_FALSE(CanGoNow(Messages("1")));
  EXPECT_FALSE(CanGoNow(Messages("2")));
}

TEST_F(LimiterTest, RoutesNamingTheSameBucketShareItsCounter) {
  Route get{"GET /channels/{channel_id}/messages", "1", true};
  SendAnswered(Messages("1"), Ok("shared", 2, 1, 3.0));
  // Learn that the GET route uses the same bucket.
  SendAnswered(get, Ok("shared", 2, 0, 3.0));
  EXPECT_FALSE(CanGoNow(Messages("1")));
  EXPECT_FALSE(CanGoNow(get));
}

TEST_F(LimiterTest, BucketRetryAfterIsHonouredForThatBucketOnly) {
  SendAnswered(Messages("1"), Ok("h1", 5, 4, 1.0));
  SendAnswered(Messages("1"), TooMany(1.5, false));
  EXPECT_TRUE(CanGoNow(Messages("2")));
  EXPECT_TRUE(CanGoNow({"GET /users/{user_id}", "", true}));
  EXPECT_EQ(SendAnswered(Messages("1"), Ok("h1", 5, 4, 1.0)), std::chrono::duration_cast<Duration>(1.5s));
}

TEST_F(LimiterTest, RetryAfterOfAnUnknownBucketStillBlocksIt) {
  // A 429 without bucket headers (e.g. a proxy's): the route still waits.
  SendAnswered(Messages("1"), TooMany(0.75, false));
  EXPECT_EQ(SendAnswered(Messages("1"), Ok("h1", 5, 4, 1.0)), std::chrono::duration_cast<Duration>(0.75s));
}

TEST_F(LimiterTest, GlobalRateLimitStopsEveryRequest) {
  SendAnswered(Messages("1"), TooMany(2.0, true, "global"));
  for (const Route& other : {Messages("2"), Route{"GET /guilds/{guild_id}", "9", true}, Callback("77")}) {
    TimePoint retry_at{};
    EXPECT_FALSE(CanGoNow(other, &retry_at)) << other.key;
    EXPECT_EQ(retry_at - clock.Now(), 2s) << other.key;
  }
  EXPECT_EQ(SendAnswered(Route{"GET /guilds/{guild_id}", "9", true}, Ok("g", 5, 4, 1.0)), 2s);
}

TEST_F(LimiterTest, GlobalFlagInTheBodyAloneCounts) {
  Answer a = TooMany(1.0, true, "");
  SendAnswered(Messages("1"), a);
  EXPECT_FALSE(CanGoNow(Messages("2")));
}

TEST_F(LimiterTest, AtMostFiftyRequestsPerSecondOutsideInteractions) {
  Route user{"GET /users/{user_id}", "", true};
  SendAnswered(user, Status(200));  // no headers: the route is not limited
  clock.Advance(10s);
  auto start = clock.Now();
  for (int i = 0; i < 50; ++i) EXPECT_EQ(SendAnswered(user, Status(200)), 0s) << i;
  // Interaction callbacks are outside the global limit.
  EXPECT_TRUE(CanGoNow(Callback("5")));
  EXPECT_EQ(SendAnswered(user, Status(200)), 1s);
  EXPECT_EQ(clock.Now() - start, 1s);
}

TEST_F(LimiterTest, GlobalWindowCountsEachRequestUntilASecondAfterItsAnswer) {
  // Discord may see a request at any moment up to its answer; counting from
  // the send alone lets a slow answer's request share Discord's second with
  // fifty later ones.
  Route user{"GET /users/{user_id}", "", true};
  SendAnswered(user, Status(200));
  clock.Advance(10s);
  std::vector<Permit> in_flight;
  for (int i = 0; i < 50; ++i) {
    auto p = Acquire(user);
    ASSERT_TRUE(p.ok());
    in_flight.push_back(std::move(*p));
  }
  clock.Advance(3s);
  TimePoint retry_at{};
  EXPECT_FALSE(CanGoNow(user, &retry_at)) << "fifty unanswered requests must fill the window";
  EXPECT_EQ(retry_at, TimePoint::max());

  clock.Advance(500ms);
  in_flight[0].Complete(Status(200));  // answered 3.5 s after its send
  EXPECT_FALSE(CanGoNow(user, &retry_at));
  EXPECT_EQ(retry_at - clock.Now(), 1s);
  EXPECT_EQ(SendAnswered(user, Status(200)), 1s);
  EXPECT_TRUE(CanGoNow(Callback("5"))) << "interaction callbacks stay outside the window";
}

TEST_F(LimiterTest, RouteWithoutHeadersIsNotSerialised) {
  Route user{"GET /users/{user_id}", "", true};
  SendAnswered(user, Status(200));
  auto a = Acquire(user);
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE(CanGoNow(user)) << "a route that answers without limits must not wait for in-flight requests";
}

TEST_F(LimiterTest, PermitWithoutAnswerFreesTheProbe) {
  {
    auto p = Acquire(Messages("1"));
    ASSERT_TRUE(p.ok());
    EXPECT_FALSE(CanGoNow(Messages("1")));
  }  // network failure: no answer
  EXPECT_TRUE(CanGoNow(Messages("1")));
}

TEST_F(LimiterTest, WaitLongerThanTheCapIsRefusedAtOnce) {
  SendAnswered(Messages("1"), TooMany(600.0, false));
  auto p = Acquire(Messages("1"));
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.status().code(), util::Status::Code::kTimeout);
  EXPECT_EQ(clock.Elapsed(), 0s) << "must not wait before refusing";
}

TEST_F(LimiterTest, UnauthorizedStopsAllRequestsForAGrowingPause) {
  SendAnswered(Messages("1"), Status(401));
  for (const Route& r : {Messages("1"), Messages("2"), Callback("3")}) {
    auto p = Acquire(r);
    ASSERT_FALSE(p.ok()) << r.key;
    EXPECT_EQ(p.status().http_status(), 401);
  }
  EXPECT_EQ(clock.Elapsed(), 0s);
  clock.Advance(10s);
  SendAnswered(Messages("1"), Status(401));  // still refused: the pause doubles
  clock.Advance(19s);
  EXPECT_FALSE(Acquire(Messages("1")).ok());
  clock.Advance(1s);
  SendAnswered(Messages("1"), Status(200));  // token works again: pause back to 10 s
  SendAnswered(Messages("1"), Status(401));
  clock.Advance(10s);
  EXPECT_TRUE(Acquire(Messages("1")).ok());
}

class InvalidBudgetTest : public LimiterTest {
 protected:
  InvalidBudgetTest() : LimiterTest(Options{.invalid_budget = 3, .invalid_window = std::chrono::minutes(10)}) {}
};

TEST_F(InvalidBudgetTest, ForbiddenAndRateLimitedAnswersSpendTheBudget) {
  SendAnswered(Messages("1"), Status(403));
  SendAnswered(Messages("2"), TooMany(0.1, false, "shared"));  // shared-scope 429s don't count
  SendAnswered(Messages("3"), Status(403));
  clock.Advance(1min);
  SendAnswered(Messages("4"), TooMany(0.1, false));
  auto p = Acquire(Messages("5"));
  ASSERT_FALSE(p.ok()) << "a fourth invalid answer was risked";
  EXPECT_EQ(p.status().code(), util::Status::Code::kRemote);
  // The first 403 leaves the window ten minutes after it came.
  clock.Advance(9min);
  EXPECT_TRUE(Acquire(Messages("5")).ok());
}

class DisabledTest : public LimiterTest {
 protected:
  DisabledTest() : LimiterTest(Options{.disabled = true}) {}
};

TEST_F(DisabledTest, EverythingGoes) {
  for (int i = 0; i < 100; ++i) SendAnswered(Messages("1"), Ok("h1", 1, 0, 60.0));
  SendAnswered(Messages("1"), TooMany(60.0, true));
  EXPECT_EQ(clock.Elapsed(), 0s);
}

// ---- Waiters side by side --------------------------------------------------

// Many coroutines wait for one exhausted bucket: each goes when the bucket
// lets it, one per reset window, while a request on another bucket is not
// held up.
TEST_F(LimiterTest, WaitersOnOneBucketGoOnePerWindow) {
  SendAnswered(Messages("1"), Ok("h1", 1, 0, 1.0));
  std::vector<Duration> went, ready;
  for (int i = 0; i < 5; ++i) Start(SendAndNote(&limiter, &clock, Messages("1"), Ok("h1", 1, 0, 1.0), &went));
  Start([](Limiter* l, VirtualTime* clock, std::vector<Duration>* ready) -> util::Task<void> {
    const Route r = Messages("2");
    if ((co_await l->WaitReadyAsync(r)).ok()) ready->push_back(clock->Elapsed());
  }(&limiter, &clock, &ready));
  Settle();
  EXPECT_EQ(went, (std::vector<Duration>{1s, 2s, 3s, 4s, 5s}));
  EXPECT_EQ(ready, std::vector<Duration>{0s});
}

// The probe's waiters look again now and then, but its answer wakes them at
// once: all go the moment it arrives.
TEST_F(LimiterTest, ProbeAnswerWakesItsWaitersAtOnce) {
  auto probe = Acquire(Messages("1"));
  ASSERT_TRUE(probe.ok());
  std::vector<Duration> went;
  for (int i = 0; i < 3; ++i) Start(SendAndNote(&limiter, &clock, Messages("1"), Ok("h1", 5, 4, 1.0), &went));
  RunFor(250ms);
  EXPECT_TRUE(went.empty()) << "a request went before the probe's answer";
  probe->Complete(Ok("h1", 5, 4, 1.0));
  RunReady();
  EXPECT_EQ(went, (std::vector<Duration>{250ms, 250ms, 250ms}));
}

// A probe that never comes back does not hold its waiters for ever.
TEST_F(LimiterTest, WaitForAProbeThatNeverAnswersEndsAtTheCap) {
  auto probe = Acquire(Messages("1"));
  ASSERT_TRUE(probe.ok());
  auto p = Acquire(Messages("1"));
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.status().code(), util::Status::Code::kTimeout);
  EXPECT_GT(clock.Elapsed(), 60s);
  EXPECT_LT(clock.Elapsed(), 61s);
}

// A waiter sleeps until the reset it was told, but an answer that arrives
// meanwhile wakes it to decide again: here the answer moves the reset from
// 30 s to a moment from now.
TEST_F(LimiterTest, AnAnswerWakesWaitersToDecideAgain) {
  SendAnswered(Messages("1"), Ok("h1", 2, 2, 30.0));
  auto a = Acquire(Messages("1"));
  auto b = Acquire(Messages("1"));
  ASSERT_TRUE(a.ok() && b.ok());
  std::vector<Duration> went;
  Start(SendAndNote(&limiter, &clock, Messages("1"), Ok("h1", 2, 1, 1.0), &went));
  RunFor(1s);
  EXPECT_TRUE(went.empty()) << "the bucket is exhausted until its reset";
  a->Complete(Ok("h1", 2, 0, 0.01));
  Settle();
  EXPECT_EQ(went, std::vector<Duration>{1010ms}) << "slept on until the old reset, 30 s away";
  b->Complete(Ok("h1", 2, 0, 1.0));
}

// ---- The real clock's sleeps ---------------------------------------------------

// Many coroutines wait for one exhausted bucket on a runtime of one thread:
// none of them holds it, the refusals come at once, and each goes when the
// bucket lets it (one per reset window).
TEST(AsyncLimiter, WaitersHoldNoThreadAndGoAsTheBucketRefills) {
  Limiter limiter;  // real time
  {
    auto p = limiter.TryAcquire(Messages("1"), nullptr);
    ASSERT_TRUE(p.ok() && p->has_value());
    (*p)->Complete(Ok("h1", 1, 0, 0.05));
  }
  util::Runtime rt(1);
  constexpr int kWaiters = 20;
  std::atomic<int> went{0}, ready{0};
  util::Activity running;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kWaiters; ++i) {
    util::Spawn(rt.executor(), [](Limiter* l, std::atomic<int>* went) -> util::Task<void> {
      const Route r = Messages("1");
      auto p = co_await l->AcquireAsync(r);
      if (!p.ok()) co_return;
      ++*went;
      p->Complete(Ok("h1", 1, 0, 0.05));
    }(&limiter, &went), "waiter", &running);
  }
  // Other buckets, and the readiness check, are not held up meanwhile.
  util::Spawn(rt.executor(), [](Limiter* l, std::atomic<int>* ready) -> util::Task<void> {
    const Route r = Messages("2");
    util::Status s = co_await l->WaitReadyAsync(r);
    if (s.ok()) ++*ready;
  }(&limiter, &ready), "ready", &running);
  const auto deadline = start + 60s;
  while (running.progress().pending > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(running.progress().pending, 0u);
  EXPECT_EQ(went.load(), kWaiters);
  EXPECT_EQ(ready.load(), 1);
  // One request per window of 50 ms: the last cannot have gone sooner.
  EXPECT_GE(std::chrono::steady_clock::now() - start, kWaiters * 50ms);

  // A refusal (after a 401) reaches the coroutine at once, as a value.
  {
    auto p = limiter.TryAcquire(Messages("3"), nullptr);
    ASSERT_TRUE(p.ok() && p->has_value());
    (*p)->Complete(Status(401));
  }
  const Route r = Messages("3");
  auto denied = util::RunBlocking(rt.executor(), limiter.AcquireAsync(r));
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.status().http_status(), 401);
}

// A waiter sleeps until the reset it was told, but an answer that arrives
// meanwhile wakes it to decide again: here the answer moves the reset from
// 30 s to a moment from now.
TEST(AsyncLimiter, AnAnswerWakesWaitersToDecideAgain) {
  Limiter limiter;
  {
    auto p = limiter.TryAcquire(Messages("1"), nullptr);
    ASSERT_TRUE(p.ok() && p->has_value());
    (*p)->Complete(Ok("h1", 2, 2, 30.0));
  }
  auto a = limiter.TryAcquire(Messages("1"), nullptr);
  auto b = limiter.TryAcquire(Messages("1"), nullptr);
  ASSERT_TRUE(a.ok() && a->has_value() && b.ok() && b->has_value());
  util::Runtime rt(2);
  std::atomic<bool> went{false};
  util::Activity running;
  util::Spawn(rt.executor(), [](Limiter* l, std::atomic<bool>* went) -> util::Task<void> {
    const Route r = Messages("1");
    auto p = co_await l->AcquireAsync(r);
    if (p.ok()) *went = true;
  }(&limiter, &went), "waiter", &running);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(went.load()) << "the bucket is exhausted until its reset";
  (*a)->Complete(Ok("h1", 2, 0, 0.01));
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!went.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(went.load()) << "still asleep until the old reset, 30 s away";
  (*b)->Complete(Ok("h1", 2, 0, 0.01));
  while (running.progress().pending > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
}

}  // namespace
}  // namespace discord::ratelimit
