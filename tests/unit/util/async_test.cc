// The coroutine runtime's building blocks: the lock that may be held across
// waits, the fixed pool for blocking calls, the ordered task queue, the
// activity counters and Spawn's last line of defence. Each test declares its
// Runtime after what its coroutines use, so the runtime goes first.
#include "util/async.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace util {
namespace {

using namespace std::chrono_literals;

// Generous: only catches what never happens; nothing here measures speed.
constexpr auto kPatience = 30s;

// Waits (on the test's thread) until `done` holds or kPatience passes.
template <typename F>
bool Eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Records entries in order, from any thread.
class Log {
 public:
  void Add(int v) {
    std::lock_guard lock(mu_);
    values_.push_back(v);
  }
  std::vector<int> values() const {
    std::lock_guard lock(mu_);
    return values_;
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return values_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<int> values_;
};

// ---- AsyncMutex -------------------------------------------------------------

Task<void> TakeTurn(AsyncMutex* m, Log* log, int id) {
  AsyncMutex::Guard g = co_await m->Lock();
  log->Add(id);
}

// Waiters get the lock in the order they asked for it, and a release hands
// it straight to the first of them: one that asks later does not overtake.
TEST(AsyncMutex, WaitersGetTheLockInArrivalOrderAndReleaseHandsItOver) {
  AsyncMutex m;
  Log log;
  Activity running;
  Runtime rt(1);  // one thread: the spawned coroutines ask in spawn order
  AsyncMutex::Guard held = RunBlocking(rt.executor(), m.Lock());
  constexpr int kWaiters = 5;
  for (int i = 0; i < kWaiters; ++i) Spawn(rt.executor(), TakeTurn(&m, &log, i), "waiter", &running);
  // Every waiter has asked once the loop has run a task posted after them.
  RunBlocking(rt.executor(), []() -> Task<void> { co_return; }());
  EXPECT_TRUE(m.Busy());
  EXPECT_EQ(log.size(), 0u) << "nobody gets a held lock";

  held.Release();
  Spawn(rt.executor(), TakeTurn(&m, &log, 99), "latecomer", &running);
  ASSERT_TRUE(Eventually([&] { return running.progress().pending == 0; }));
  EXPECT_EQ(log.values(), (std::vector<int>{0, 1, 2, 3, 4, 99}));
  EXPECT_FALSE(m.Busy());
}

// Held across waits on two threads, it still lets one holder in at a time.
TEST(AsyncMutex, ExcludesAcrossWaitsOnSeveralThreads) {
  AsyncMutex m;
  std::atomic<int> inside{0}, most{0}, done{0};
  Activity running;
  Runtime rt(2);
  constexpr int kHolders = 20;
  for (int i = 0; i < kHolders; ++i) {
    Spawn(
        rt.executor(),
        [](AsyncMutex* m, std::atomic<int>* inside, std::atomic<int>* most, std::atomic<int>* done) -> Task<void> {
          AsyncMutex::Guard g = co_await m->Lock();
          const int now = ++*inside;
          int seen = most->load();
          while (now > seen && !most->compare_exchange_weak(seen, now)) {
          }
          co_await SleepFor(1ms);
          --*inside;
          ++*done;
        }(&m, &inside, &most, &done),
        "holder", &running);
  }
  ASSERT_TRUE(Eventually([&] { return running.progress().pending == 0; }));
  EXPECT_EQ(done.load(), kHolders);
  EXPECT_EQ(most.load(), 1);
}

// A lock that outlives its runtime (a field of the object that owns the
// runtime) is closed after the runtime stopped and before it goes: the
// waiter it held is let go then, while the loop still exists, and the
// holders' frames, destroyed with the runtime, hand it to nobody. Under AddressSanitizer a release that
// posted to the destroyed loop, or a waiter destroyed after it, shows.
TEST(AsyncMutex, ClosedBetweenTheRuntimesStopAndItsEndNothingTouchesTheLoop) {
  auto m = std::make_unique<AsyncMutex>();
  AsyncMutex::Guard heldOutside;
  Activity running;
  AsyncMutex other;
  {
    Runtime rt(1);
    heldOutside = RunBlocking(rt.executor(), m->Lock());
    // A waiter, and one that holds a second lock across a wait that never ends.
    Spawn(rt.executor(), TakeTurn(m.get(), nullptr, 0), "waiter", &running);
    Spawn(
        rt.executor(),
        [](AsyncMutex* other) -> Task<void> {
          AsyncMutex::Guard g = co_await other->Lock();
          co_await SleepFor(std::chrono::hours(1));
        }(&other),
        "holder", &running);
    RunBlocking(rt.executor(), []() -> Task<void> { co_return; }());
    EXPECT_TRUE(m->Busy());
    EXPECT_TRUE(other.Busy());
    rt.Stop();
    m->Close();
    other.Close();
    // Close handed the waiter back to the loop to be unwound there (Asio
    // unwinds a coroutine through its executor): both go with the runtime.
    EXPECT_EQ(running.progress().pending, 2u);
  }
  EXPECT_EQ(running.progress().pending, 0u);
  heldOutside.Release();  // hands the lock to nobody
  m.reset();
}

// ---- BlockingPool -------------------------------------------------------------

// The call runs on a pool thread; the coroutine goes on on its own runtime
// with the result; an exception comes back to the caller; calls beyond the
// pool's size wait their turn instead of adding threads.
TEST(BlockingPool, RunsOnItsThreadsAndResumesOnTheCallersExecutor) {
  Runtime rt(2);
  // Joined before the runtime goes: a pool thread may still be inside its
  // post to the runtime when the coroutine it resumed has already ended.
  BlockingPool pool(2);
  struct Seen {
    bool call_on_runtime = true;
    bool resumed_on_runtime = false;
    int value = 0;
    std::string error;
  };
  Seen seen = RunBlocking(rt.executor(), [](BlockingPool* pool, Runtime* rt) -> Task<Seen> {
    Seen s;
    s.value = co_await pool->Run([&rt, &s] {
      s.call_on_runtime = rt->InThisThread();
      return 42;
    });
    s.resumed_on_runtime = rt->InThisThread();
    try {
      co_await pool->Run([]() -> int { throw std::runtime_error("database gone"); });
    } catch (const std::exception& e) {
      s.error = e.what();
    }
    co_return s;
  }(&pool, &rt));
  EXPECT_EQ(seen.value, 42);
  EXPECT_FALSE(seen.call_on_runtime) << "a blocking call ran on a runtime thread";
  EXPECT_TRUE(seen.resumed_on_runtime);
  EXPECT_EQ(seen.error, "database gone");

  // Six blocking calls at once on two threads: never more than two run.
  std::atomic<int> running{0}, most{0};
  Activity callers;
  for (int i = 0; i < 6; ++i) {
    Spawn(
        rt.executor(),
        [](BlockingPool* pool, std::atomic<int>* running, std::atomic<int>* most) -> Task<void> {
          co_await pool->Run([&running, &most] {
            const int now = ++*running;
            int seen = most->load();
            while (now > seen && !most->compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(20ms);
            --*running;
          });
        }(&pool, &running, &most),
        "caller", &callers);
  }
  ASSERT_TRUE(Eventually([&] { return callers.progress().pending == 0; }));
  EXPECT_EQ(most.load(), 2);
  EXPECT_EQ(pool.threads(), 2u);
}

// ---- TaskQueue --------------------------------------------------------------------

// Queued tasks one at a time.
Task<void> Queued(int i, Log* started, std::atomic<int>* running, std::atomic<int>* most, AsyncMutex* gate) {
  started->Add(i);
  const int now = ++*running;
  int seen = most->load();
  while (now > seen && !most->compare_exchange_weak(seen, now)) {
  }
  { AsyncMutex::Guard g = co_await gate->Lock(); }  // closed until the test opens it
  co_await SleepFor(1ms);
  --*running;
}

// At most `concurrency` tasks run at once, the others wait their turn, and
// each counts in the activity from Post until it has ended. With one at a
// time they run in the order they were queued (with more, those started
// together may interleave).
TEST(TaskQueue, RunsAtMostConcurrencyAtOnceInQueueOrderCountedUntilTheyEnd) {
  for (size_t concurrency : {1, 2}) {
    SCOPED_TRACE(concurrency);
    Log started;
    std::atomic<int> running{0}, most{0};
    AsyncMutex gate;
    Activity activity;
    Runtime rt(2);
    AsyncMutex::Guard closed = RunBlocking(rt.executor(), gate.Lock());
    TaskQueue queue(rt.executor(), concurrency, &activity);
    constexpr int kTasks = 8;
    for (int i = 0; i < kTasks; ++i) {
      queue.Post([&, i] { return Queued(i, &started, &running, &most, &gate); }, "queued");
    }
    EXPECT_EQ(activity.progress().begun, static_cast<uint64_t>(kTasks));
    EXPECT_EQ(activity.progress().pending, static_cast<size_t>(kTasks)) << "queued tasks count too";
    ASSERT_TRUE(Eventually([&] { return started.size() == concurrency; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(started.size(), concurrency) << "one more started while the queue was full";

    closed.Release();
    ASSERT_TRUE(Eventually([&] { return activity.progress().pending == 0; }));
    std::vector<int> order = started.values();
    ASSERT_EQ(order.size(), static_cast<size_t>(kTasks));
    EXPECT_EQ(most.load(), static_cast<int>(concurrency));
    if (concurrency == 1) {
      for (int i = 0; i < kTasks; ++i) EXPECT_EQ(order[i], i);
    }
  }
}

// ---- Activity ----------------------------------------------------------------------

TEST(Activity, CountsUnitsFromBeginUntilTheirTokenGoes) {
  Activity a;
  EXPECT_EQ(a.progress().begun, 0u);
  EXPECT_EQ(a.progress().pending, 0u);
  {
    Activity::Token t1 = a.Begin();
    Activity::Token t2 = a.Begin();
    EXPECT_EQ(a.progress().begun, 2u);
    EXPECT_EQ(a.progress().pending, 2u);
    Activity::Token moved = std::move(t1);  // still one unit
    EXPECT_EQ(a.progress().pending, 2u);
    moved = std::move(t2);  // the unit `moved` held ends
    EXPECT_EQ(a.progress().pending, 1u);
  }
  EXPECT_EQ(a.progress().pending, 0u);
  EXPECT_EQ(a.progress().begun, 2u) << "begun only grows";

  // A token may outlive its Activity.
  auto gone = std::make_unique<Activity>();
  Activity::Token late = gone->Begin();
  gone.reset();
}

// ---- Spawn --------------------------------------------------------------------------

// An exception that escapes a spawned task is a programming fault: it is
// logged with the task's name, the task counts as ended, and the runtime
// goes on.
TEST(Spawn, AnEscapingExceptionIsLoggedAndTheRuntimeGoesOn) {
  Activity running;
  Runtime rt(1);
  ::testing::internal::CaptureStderr();
  Spawn(rt.executor(), []() -> Task<void> {
    co_await SleepFor(1ms);
    throw std::runtime_error("unexpected");
  }(), "faulty task", &running);
  const bool ended = Eventually([&] { return running.progress().pending == 0; });
  // After the runtime's next task, the log line has been written.
  const int after = RunBlocking(rt.executor(), []() -> Task<int> { co_return 7; }());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ended);
  EXPECT_EQ(after, 7);
  EXPECT_NE(err.find("faulty task: uncaught exception: unexpected"), std::string::npos) << err;
}

}  // namespace
}  // namespace util
