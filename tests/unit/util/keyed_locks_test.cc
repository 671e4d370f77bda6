// Locks by key: one holder per key, keys independent, a waiter that gives up
// is passed over, and the table forgets a key nobody uses.
#include "util/keyed_locks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/async.h"

namespace util {
namespace {

using namespace std::chrono_literals;

// Waits (without a fixed sleep) until `locks` holds no key; false after 20 s.
Task<bool> becomesEmpty(const KeyedLocks& locks) {
  for (int i = 0; i < 20'000; ++i) {
    if (locks.size() == 0) co_return true;
    co_await SleepFor(1ms);
  }
  co_return false;
}

struct Counters {
  std::atomic<int> inside{0};
  std::atomic<int> mostInside{0};
  std::atomic<int> done{0};
  std::atomic<int> refused{0};
};

// Holds `key` for a moment, counting how many hold it at once.
Task<void> holdBriefly(KeyedLocks& locks, std::string key, Counters& c) {
  auto guard = co_await locks.LockFor(key, 60s);
  if (!guard) {
    ++c.refused;
    co_return;
  }
  const int now = ++c.inside;
  int most = c.mostInside.load();
  while (now > most && !c.mostInside.compare_exchange_weak(most, now)) {
  }
  co_await SleepFor(200us);
  --c.inside;
  ++c.done;
}

TEST(KeyedLocks, OneHolderPerKeyAndTheTableEmptiesAfterwards) {
  KeyedLocks locks;
  Counters same;
  Runtime rt(2);
  constexpr int kRounds = 200;
  RunBlocking(rt.executor(), [](KeyedLocks& locks, Counters& same, Executor ex) -> Task<void> {
    Activity running;
    for (int i = 0; i < kRounds; ++i) Spawn(ex, holdBriefly(locks, "user", same), "test", &running);
    while (running.progress().pending > 0) co_await SleepFor(1ms);
  }(locks, same, rt.executor()));
  EXPECT_EQ(same.done.load(), kRounds);
  EXPECT_EQ(same.refused.load(), 0);
  EXPECT_EQ(same.mostInside.load(), 1);
  EXPECT_TRUE(RunBlocking(rt.executor(), becomesEmpty(locks)));
}

TEST(KeyedLocks, OtherKeysDoNotWait) {
  KeyedLocks locks;
  Runtime rt(2);
  RunBlocking(rt.executor(), [](KeyedLocks& locks) -> Task<void> {
    auto a = co_await locks.LockFor("a", 60s);
    EXPECT_TRUE(a.has_value());
    // With "a" held, "b" is free at once; a second "a" is not.
    auto b = co_await locks.LockFor("b", 60s);
    EXPECT_TRUE(b.has_value());
    EXPECT_EQ(locks.size(), 2u);
    auto again = co_await locks.LockFor("a", 20ms);
    EXPECT_FALSE(again.has_value());
  }(locks));
  EXPECT_TRUE(RunBlocking(rt.executor(), becomesEmpty(locks)));
}

TEST(KeyedLocks, AWaiterThatGaveUpIsPassedOver) {
  KeyedLocks locks;
  Runtime rt(2);
  RunBlocking(rt.executor(), [](KeyedLocks& locks, Executor ex) -> Task<void> {
    std::optional<KeyedLocks::Guard> first = co_await locks.LockFor("k", 60s);
    EXPECT_TRUE(first.has_value());
    // A waiter that gives up while "k" is held; its place stays queued.
    auto late = co_await locks.LockFor("k", 10ms);
    EXPECT_FALSE(late.has_value());
    EXPECT_EQ(locks.size(), 1u);
    // A patient waiter behind it gets the lock once the first lets go.
    Activity running;
    std::atomic<bool> got{false};
    Spawn(ex, [](KeyedLocks& locks, std::atomic<bool>& got) -> Task<void> {
      auto g = co_await locks.LockFor("k", 60s);
      got = g.has_value();
    }(locks, got), "test", &running);
    co_await SleepFor(5ms);
    EXPECT_FALSE(got.load());
    first->Release();
    while (running.progress().pending > 0) co_await SleepFor(1ms);
    EXPECT_TRUE(got.load());
  }(locks, rt.executor()));
  EXPECT_TRUE(RunBlocking(rt.executor(), becomesEmpty(locks)));
}

TEST(KeyedLocks, GuardsMoveAndReleaseOnce) {
  KeyedLocks locks;
  Runtime rt(2);
  RunBlocking(rt.executor(), [](KeyedLocks& locks) -> Task<void> {
    auto g = co_await locks.LockFor("m", 60s);
    EXPECT_TRUE(g.has_value());
    KeyedLocks::Guard moved = std::move(*g);
    g.reset();  // the moved-from guard releases nothing
    auto m1 = co_await locks.LockFor("m", 10ms);
    EXPECT_FALSE(m1.has_value());
    auto other = co_await locks.LockFor("n", 60s);
    EXPECT_TRUE(other.has_value());
    moved = std::move(*other);  // lets "m" go, now holds "n"
    auto m2 = co_await locks.LockFor("m", 60s);
    EXPECT_TRUE(m2.has_value());
    auto n2 = co_await locks.LockFor("n", 10ms);
    EXPECT_FALSE(n2.has_value());
  }(locks));
  EXPECT_TRUE(RunBlocking(rt.executor(), becomesEmpty(locks)));
}

}  // namespace
}  // namespace util
