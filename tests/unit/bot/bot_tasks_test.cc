// The bot's own coroutines (spawn, spawnAfter, the join queue) against the
// test server: what the idle state counts, and the stop: it waits for them
// within its deadline, then nothing of the bot runs any more, and the
// destructor ends what still waits while everything it uses lives.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "bot/bot.h"
#include "unit/mysql/test_server.h"
#include "util/async.h"

namespace bot {
namespace {

using namespace std::chrono_literals;
using testing_db::TestDatabase;

std::unique_ptr<Bot> newBot(const TestDatabase& tdb, int64_t stopTimeout = 10) {
  Config config;
  config.Token = "test-token";
  config.DatabaseDSN = tdb.dsn();
  config.StopTimeout = stopTimeout;
  util::Result<std::unique_ptr<Bot>> created = Bot::NewBot(config);
  EXPECT_TRUE(created.ok()) << created.status().message();
  if (!created.ok()) return nullptr;
  return std::move(created).value();
}

// Whether the bot becomes idle within a generous bound.
bool becomesIdle(Bot& b) {
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end) {
    if (b.idleState().idle) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// Counts its destruction: shows whether a coroutine's frame was destroyed.
struct Witness {
  std::atomic<int>* destroyed;
  ~Witness() { destroyed->fetch_add(1); }
};

TEST(BotTasks, IdleCountsWaitingAndQueuedTasksAndDelayedOnesOnlyOnceDue) {
  REQUIRE_TEST_SERVER();
  TestDatabase tdb;
  util::AsyncMutex gate;
  std::atomic<int> ended{0};
  std::unique_ptr<Bot> b = newBot(tdb);
  ASSERT_TRUE(b);
  const util::Executor ex = b->runtime->executor();
  ASSERT_TRUE(becomesIdle(*b)) << "the start-up tasks (retention) end";

  // Due in an hour: not work yet.
  b->spawnAfter(1h, "test", []() -> util::Task<void> { co_return; });
  EXPECT_TRUE(b->idleState().idle);

  // Tasks waiting for the gate: a spawned one, and more joins than the join
  // queue runs at once (the rest wait in the queue). All count until they
  // have ended.
  std::optional<util::AsyncMutex::Guard> closed = util::RunBlocking(ex, gate.Lock());
  auto waiter = [&gate, &ended]() -> util::Task<void> {
    util::AsyncMutex::Guard passed = co_await gate.Lock();
    ended.fetch_add(1);
  };
  b->spawn("test", waiter);
  for (int i = 0; i < 20; ++i) b->spawnJoinTask("test join", waiter);
  // A delayed one that comes due while the others wait.
  b->spawnAfter(1ms, "test", waiter);
  std::this_thread::sleep_for(20ms);  // lets the delayed one come due; the checks below hold either way
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(b->idleState().idle);
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(ended.load(), 0);

  closed.reset();  // opens the gate: one after the other, every waiter passes
  ASSERT_TRUE(becomesIdle(*b));
  EXPECT_EQ(ended.load(), 22);
}

TEST(BotTasks, StopWaitsWithinItsDeadlineAndTheDestructorEndsWhatStillWaits) {
  REQUIRE_TEST_SERVER();
  TestDatabase tdb;
  std::atomic<int> destroyed{0};
  std::atomic<bool> shortOneEnded{false};
  std::atomic<bool> longOneWoke{false};
  std::atomic<bool> ranAfterStop{false};
  std::unique_ptr<Bot> b = newBot(tdb, /*stopTimeout=*/1);
  ASSERT_TRUE(b);

  // One task ends well within the stop's deadline, one never would.
  b->spawn("test", [&shortOneEnded]() -> util::Task<void> {
    co_await util::SleepFor(50ms);
    shortOneEnded = true;
  });
  b->spawn("test", [&destroyed, &longOneWoke]() -> util::Task<void> {
    Witness w{&destroyed};
    co_await util::SleepFor(1h);
    longOneWoke = true;
  });
  // And a database call queued behind nothing: it ends before the stop.
  const util::Executor ex = b->runtime->executor();
  const bool answered = util::RunBlocking(ex, b->dbCall([&b] { return b->db->IsAuthorizedUser(discord::UserId(42)).ok(); }));
  EXPECT_TRUE(answered);

  EXPECT_TRUE(b->Stop().ok());
  EXPECT_TRUE(shortOneEnded.load()) << "the stop waits for work under way";
  EXPECT_EQ(destroyed.load(), 0) << "the long one still waits, suspended";

  // Nothing of the bot runs after the stop.
  b->spawn("test", [&ranAfterStop]() -> util::Task<void> {
    ranAfterStop = true;
    co_return;
  });
  EXPECT_TRUE(b->Stop().ok()) << "a second stop does nothing";

  b.reset();
  EXPECT_EQ(destroyed.load(), 1) << "the destructor destroys the suspended coroutine";
  EXPECT_FALSE(longOneWoke.load());
  EXPECT_FALSE(ranAfterStop.load());
}

}  // namespace
}  // namespace bot
