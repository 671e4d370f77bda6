// The rate limiter on a virtual clock: waiting advances the clock to the
// deadline at once, so every test states exactly when a request was let go.
#include "discord/ratelimit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/async.h"

namespace discord::ratelimit {
namespace {

using namespace std::chrono_literals;

class VirtualTime final : public TimeSource {
 public:
  TimePoint Now() override { return now_.load(); }
  void WaitUntil(std::unique_lock<std::mutex>&, std::condition_variable&, TimePoint deadline) override {
    if (deadline > now_.load()) now_ = deadline;
    ++waits;
  }
  void Advance(Duration d) { now_ = now_.load() + d; }
  // Time since the test began.
  Duration Elapsed() const { return now_.load() - kStart; }

  int waits = 0;

 private:
  static constexpr TimePoint kStart = TimePoint(std::chrono::hours(1000));
  std::atomic<TimePoint> now_{kStart};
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

class LimiterTest : public ::testing::Test {
 protected:
  explicit LimiterTest(Options o = {}) : limiter(o, &clock) {}

  // Acquires (waiting as needed), answers with `a`, and returns how long the
  // request had to wait.
  Duration SendAnswered(const Route& r, const Answer& a) {
    auto before = clock.Now();
    auto p = limiter.Acquire(r);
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

  VirtualTime clock;
  Limiter limiter;
};

TEST_F(LimiterTest, UnknownBucketIsProbedOneRequestAtATime) {
  auto probe = limiter.Acquire(Messages("1"));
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
  auto a = limiter.Acquire(Messages("1"));
  auto b = limiter.Acquire(Messages("1"));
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
  EXPECT_TRUE(limiter.WaitReady(Messages("1")).ok());
  EXPECT_TRUE(limiter.WaitReady(Messages("1")).ok());
  EXPECT_EQ(clock.Elapsed(), 0s);
  auto p = limiter.Acquire(Messages("1"));  // the one request left
  ASSERT_TRUE(p.ok());
  p->Complete(Ok("h1", 2, 0, 1.0));
  EXPECT_TRUE(limiter.WaitReady(Messages("1")).ok());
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
    auto p = limiter.Acquire(user);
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
  auto a = limiter.Acquire(user);
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE(CanGoNow(user)) << "a route that answers without limits must not wait for in-flight requests";
}

TEST_F(LimiterTest, PermitWithoutAnswerFreesTheProbe) {
  {
    auto p = limiter.Acquire(Messages("1"));
    ASSERT_TRUE(p.ok());
    EXPECT_FALSE(CanGoNow(Messages("1")));
  }  // network failure: no answer
  EXPECT_TRUE(CanGoNow(Messages("1")));
}

TEST_F(LimiterTest, WaitLongerThanTheCapIsRefusedAtOnce) {
  SendAnswered(Messages("1"), TooMany(600.0, false));
  auto p = limiter.Acquire(Messages("1"));
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.status().code(), util::Status::Code::kTimeout);
  EXPECT_EQ(clock.Elapsed(), 0s) << "must not wait before refusing";
}

TEST_F(LimiterTest, UnauthorizedStopsAllRequestsForAGrowingPause) {
  SendAnswered(Messages("1"), Status(401));
  for (const Route& r : {Messages("1"), Messages("2"), Callback("3")}) {
    auto p = limiter.Acquire(r);
    ASSERT_FALSE(p.ok()) << r.key;
    EXPECT_EQ(p.status().http_status(), 401);
  }
  EXPECT_EQ(clock.Elapsed(), 0s);
  clock.Advance(10s);
  SendAnswered(Messages("1"), Status(401));  // still refused: the pause doubles
  clock.Advance(19s);
  EXPECT_FALSE(limiter.Acquire(Messages("1")).ok());
  clock.Advance(1s);
  SendAnswered(Messages("1"), Status(200));  // token works again: pause back to 10 s
  SendAnswered(Messages("1"), Status(401));
  clock.Advance(10s);
  EXPECT_TRUE(limiter.Acquire(Messages("1")).ok());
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
  auto p = limiter.Acquire(Messages("5"));
  ASSERT_FALSE(p.ok()) << "a fourth invalid answer was risked";
  EXPECT_EQ(p.status().code(), util::Status::Code::kRemote);
  // The first 403 leaves the window ten minutes after it came.
  clock.Advance(9min);
  EXPECT_TRUE(limiter.Acquire(Messages("5")).ok());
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

// ---- The asynchronous waits, in real time --------------------------------------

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
