#include "util/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace util {
namespace {

using namespace std::chrono_literals;

// Generous: only catches a task that never runs.
constexpr auto kPatience = 30s;

// Shape of these tests: the pool is declared after everything its tasks
// touch, so that it is destroyed first and waits for its tasks while their
// locals still exist; a lock the test holds is declared after the pool and
// so released before the pool waits (also when an assertion returns early).
// A task signals only after it is done with the test's locals.

class Latch {
 public:
  void CountUp() {
    std::lock_guard lock(mu_);
    ++n_;
    cv_.notify_all();
  }
  bool WaitFor(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return n_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// A burst of short tasks is worked off by a few threads, not one per task.
TEST(TaskPool, BurstOfShortTasksNeedsFewThreads) {
  constexpr int kTasks = 20000;
  std::atomic<int> ran{0};
  Latch done;
  TaskPool pool(TaskPool::Options{.eager_threads = 2});
  for (int i = 0; i < kTasks; ++i) {
    pool.Post([&] {
      if (ran.fetch_add(1) + 1 == kTasks) done.CountUp();
    });
  }
  ASSERT_TRUE(done.WaitFor(1));
  // Two eager workers, plus the odd one the stall watcher adds when a
  // worker is descheduled for a moment; far from one per task.
  EXPECT_LE(pool.ThreadCount(), 64u);
}

// Tasks that block do not hold up tasks posted after them: the pool grows
// past its eager workers once the queue stands still.
TEST(TaskPool, BlockedTasksNeverStarveLaterOnes) {
  std::mutex gate;
  constexpr int kBlocked = 10;
  Latch entered, released, later;
  TaskPool pool(TaskPool::Options{.eager_threads = 2, .stall_after = std::chrono::microseconds(500)});
  std::unique_lock<std::mutex> closed(gate);
  for (int i = 0; i < kBlocked; ++i) {
    pool.Post([&] {
      entered.CountUp();
      { std::lock_guard wait(gate); }
      released.CountUp();
    });
  }
  ASSERT_TRUE(entered.WaitFor(kBlocked)) << "every blocked task got a thread";
  pool.Post([&] { later.CountUp(); });
  EXPECT_TRUE(later.WaitFor(1));
  closed.unlock();
  EXPECT_TRUE(released.WaitFor(kBlocked));
  EXPECT_GE(pool.ThreadCount(), static_cast<size_t>(kBlocked + 1));
}

// A wave of blocked tasks (a raid's join handlers waiting on one lock) gets
// its workers together once the queue stands still, not one per stall
// period: with 100 blocked tasks and a 50 ms period, one-by-one growth would
// keep the later task waiting about 5 s.
TEST(TaskPool, AWaveOfBlockedTasksGetsWorkersTogether) {
  std::mutex gate;
  constexpr int kBlocked = 100;
  Latch released;
  std::atomic<bool> later_ran{false};
  TaskPool pool(TaskPool::Options{.eager_threads = 2, .stall_after = 50ms});
  std::unique_lock<std::mutex> closed(gate);
  for (int i = 0; i < kBlocked; ++i) {
    pool.Post([&] {
      { std::lock_guard wait(gate); }
      released.CountUp();
    });
  }
  const auto posted = std::chrono::steady_clock::now();
  pool.Post([&] { later_ran = true; });
  while (!later_ran && std::chrono::steady_clock::now() - posted < 2s) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(later_ran.load()) << "the task behind the blocked ones waited for one new thread per period";
  closed.unlock();
  EXPECT_TRUE(released.WaitFor(kBlocked));
}

TEST(TaskPool, MaxThreadsCapsTheGrowth) {
  std::mutex gate;
  Latch entered, done;
  TaskPool pool(TaskPool::Options{.max_threads = 3, .eager_threads = 1, .stall_after = std::chrono::microseconds(200)});
  std::unique_lock<std::mutex> closed(gate);
  for (int i = 0; i < 6; ++i) {
    pool.Post([&] {
      entered.CountUp();
      { std::lock_guard wait(gate); }
      done.CountUp();
    });
  }
  ASSERT_TRUE(entered.WaitFor(3));
  std::this_thread::sleep_for(20ms);  // many stall periods: still no fourth thread
  EXPECT_EQ(pool.ThreadCount(), 3u);
  closed.unlock();
  EXPECT_TRUE(done.WaitFor(6)) << "the queued tasks run on the capped workers";
}

TEST(TaskPool, PostAfterRunsLaterAndThrowingTasksDoNotKillWorkers) {
  Latch done;
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point ranAt;
  TaskPool pool;
  pool.PostAfter(50ms, [&] {
    ranAt = std::chrono::steady_clock::now();
    done.CountUp();
  });
  pool.Post([] { throw std::runtime_error("görev patladı"); });
  pool.Post([&] { done.CountUp(); });
  ASSERT_TRUE(done.WaitFor(2));
  EXPECT_GE(ranAt - start, 50ms);
}

// progress(): a task counts as posted once queued and as pending until it
// has returned and its captures are destroyed; a delayed task counts only
// once it is due.
TEST(TaskPool, ProgressCountsQueuedAndRunningTasksButNotDelayedOnesBeforeTheyAreDue) {
  std::mutex gate;
  Latch entered, delayedRan;
  std::atomic<size_t> pendingWhileDestroyed{0};
  TaskPool pool(TaskPool::Options{.max_threads = 1, .eager_threads = 1});
  const auto settled = [&](uint64_t posted) {
    const auto end = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < end) {
      const TaskPool::Progress p = pool.progress();
      if (p.pending == 0 && p.posted == posted) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  };
  EXPECT_EQ(pool.progress().posted, 0u);
  EXPECT_EQ(pool.progress().pending, 0u);

  // Reports, from its destructor, what the pool says while it goes.
  struct Probe {
    TaskPool* pool = nullptr;
    std::atomic<size_t>* out = nullptr;
    ~Probe() {
      if (pool) out->store(pool->progress().pending);
    }
  };
  std::unique_lock<std::mutex> closed(gate);
  auto probe = std::make_shared<Probe>();
  probe->pool = &pool;
  probe->out = &pendingWhileDestroyed;
  pool.Post([&, probe = std::move(probe)] {
    entered.CountUp();
    std::lock_guard wait(gate);
  });
  pool.Post([] {});  // queued behind the blocked one: the only worker is busy
  pool.PostAfter(1h, [] {});
  ASSERT_TRUE(entered.WaitFor(1));
  TaskPool::Progress p = pool.progress();
  EXPECT_EQ(p.posted, 2u);
  EXPECT_EQ(p.pending, 2u) << "one running, one queued; the delayed one not yet";
  closed.unlock();
  EXPECT_TRUE(settled(2));
  EXPECT_EQ(pendingWhileDestroyed.load(), 2u) << "a task counts until its captures are gone (and the one queued behind it)";

  pool.PostAfter(1ms, [&] { delayedRan.CountUp(); });
  ASSERT_TRUE(delayedRan.WaitFor(1));
  EXPECT_TRUE(settled(3)) << "a delayed task counts once it is due";
}

// Destruction is orderly: queued tasks still run (also those a running
// task posts meanwhile), running ones are waited for, delayed ones that are
// not due are dropped unrun, and once the destructor returns no task of the
// pool touches anything again.
TEST(TaskPool, DestructorRunsQueuedTasksWaitsForRunningOnesAndDropsDelayedOnes) {
  constexpr int kTasks = 6;
  std::atomic<int> ran{0};
  std::atomic<bool> follow_up_ran{false}, delayed_ran{false};
  auto token = std::make_shared<int>(0);  // held by the delayed tasks' captures
  {
    TaskPool pool(TaskPool::Options{.eager_threads = 1});
    pool.Post([&] {
      std::this_thread::sleep_for(30ms);  // the destructor starts meanwhile
      pool.Post([&] { follow_up_ran = true; });
      ran.fetch_add(1);
    });
    for (int i = 1; i < kTasks; ++i) {
      pool.Post([&] {
        std::this_thread::sleep_for(2ms);
        ran.fetch_add(1);
      });
    }
    pool.PostAfter(1h, [&, token] { delayed_ran = true; });
    pool.PostAfter(1h, [&, token] { delayed_ran = true; });
  }
  EXPECT_EQ(ran.load(), kTasks) << "every queued task ran before the destructor returned";
  EXPECT_TRUE(follow_up_ran.load()) << "a task posted by a running task during destruction ran too";
  EXPECT_FALSE(delayed_ran.load());
  EXPECT_EQ(token.use_count(), 1) << "the dropped delayed tasks were destroyed, not kept";
}

// A pool destroyed from one of its own tasks does not wait for itself; the
// tasks queued behind still run.
TEST(TaskPool, DestroyedFromItsOwnTaskDoesNotDeadlock) {
  Latch posted, deleted, later;
  auto* pool = new TaskPool(TaskPool::Options{.eager_threads = 1});
  pool->Post([&] {
    ASSERT_TRUE(posted.WaitFor(1));
    delete pool;
    deleted.CountUp();
  });
  pool->Post([&] { later.CountUp(); });
  posted.CountUp();
  EXPECT_TRUE(deleted.WaitFor(1));
  EXPECT_TRUE(later.WaitFor(1));
}

// Many short-lived pools, each destroyed while its tasks are blocked,
// queued, posting more tasks and waiting as delayed tasks: every task that
// runs finds the test's state alive, every due task runs exactly once, and
// every delayed task either ran or was destroyed. Under the sanitizers this
// shows any task touching its owner's state after the pool is gone.
TEST(TaskPoolStress, PoolsDestroyedWhileTasksBlockQueueAndPost) {
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    std::mutex gate;
    std::mutex mu;
    int ran = 0;  // guarded by mu
    constexpr int kPosted = 24;
    std::atomic<int> delayed_ran{0};
    auto token = std::make_shared<int>(0);  // held by every delayed task
    {
      TaskPool pool(TaskPool::Options{.keep_idle = 2,
                                      .idle_timeout = std::chrono::milliseconds(1 + round % 3),
                                      .eager_threads = 1 + static_cast<size_t>(round % 3),
                                      .stall_after = std::chrono::microseconds(300)});
      std::unique_lock<std::mutex> closed(gate);
      auto count = [&] {
        std::lock_guard lock(mu);
        ++ran;
      };
      for (int i = 0; i < kPosted; ++i) {
        switch (i % 4) {
          case 0:  // blocks until the gate opens
            pool.Post([&, count] {
              { std::lock_guard wait(gate); }
              count();
            });
            break;
          case 1:  // posts a follow-up, which counts
            pool.Post([&, count] { pool.Post(count); });
            break;
          case 2:
            pool.PostBounded(count, 4, std::chrono::milliseconds(1));
            break;
          case 3:  // due soon or never before the end
            pool.PostAfter(std::chrono::microseconds(i % 8 == 3 ? 100 : 3600000000LL),
                           [&delayed_ran, token] { delayed_ran.fetch_add(1); });
            break;
        }
      }
      if (round % 2 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
      closed.unlock();
    }
    std::lock_guard lock(mu);
    EXPECT_EQ(ran, kPosted / 4 * 3);
    EXPECT_LE(delayed_ran.load(), kPosted / 4);
    EXPECT_EQ(token.use_count(), 1) << "every delayed task ran or was destroyed with the pool";
  }
}

}  // namespace
}  // namespace util
