// The background write queue: its bookkeeping on a virtual clock, and its
// writer threads with writes that stand in for the database.
#include <algorithm>
#include "bot/write_queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace bot {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Write NoOp(size_t bytes) {
  return Write{"test: ", bytes, [] { return util::Status::OK(); }};
}

TEST(WriteBacklog, MessageCountsMergePerUserAndAreNeverRefused) {
  WriteBacklog b(/*budgetBytes=*/1);  // far too small for anything
  for (int i = 0; i < 1000; ++i) b.AddMessage("u1");
  for (int i = 0; i < 3; ++i) b.AddMessage("u2");
  EXPECT_EQ(b.pendingCounts(), 2u);
  EXPECT_EQ(b.pendingCount("u1"), 1000);
  EXPECT_EQ(b.pendingCount("u2"), 3);
  // Memory per user, not per message.
  EXPECT_EQ(b.bytes(), 2 * (2 + WriteBacklog::kCountOverhead));

  // Taken for writing, the user's count starts afresh; a failed write that
  // never reached the server merges back.
  WriteBacklog::Work w = b.Take();
  ASSERT_EQ(w.kind, WriteBacklog::Work::Kind::kCount);
  EXPECT_EQ(w.userID, "u1");
  EXPECT_EQ(w.count, 1000);
  b.AddMessage("u1");
  b.AddMessage("u1");
  EXPECT_EQ(b.pendingCount("u1"), 2);
  b.Requeue(std::move(w));
  EXPECT_EQ(b.pendingCount("u1"), 1002);
  EXPECT_EQ(b.bytes(), 2 * (2 + WriteBacklog::kCountOverhead));
  EXPECT_EQ(b.droppedTotal(), 0u);
}

// A count sent with its key whose outcome is unknown is tried again as it
// was (same key, same number), before anything else, and the user's newer
// messages wait for it instead of merging into it.
TEST(WriteBacklog, ACountInDoubtIsTriedAgainAsItWasAndNewerMessagesWaitForIt) {
  WriteBacklog b(1 << 20);
  for (int i = 0; i < 100; ++i) b.AddMessage("u");
  b.AddMessage("v");
  WriteBacklog::Work w = b.Take();
  ASSERT_EQ(w.userID, "u");
  w.key = "k-1";
  for (int i = 0; i < 5; ++i) b.AddMessage("u");
  const size_t bytes = b.bytes();
  b.RequeueInDoubt(std::move(w));
  EXPECT_EQ(b.bytes(), bytes);
  EXPECT_EQ(b.pendingCount("u"), 105);
  EXPECT_EQ(b.pendingCounts(), 3u);  // u in doubt, u's newer messages, v

  WriteBacklog::Work again = b.Take();
  EXPECT_EQ(again.userID, "u");
  EXPECT_EQ(again.key, "k-1");
  EXPECT_EQ(again.count, 100);
  EXPECT_TRUE(again.inDoubt);
  // Nothing reached the server this time: still in doubt, still as it was.
  b.Requeue(std::move(again));
  again = b.Take();
  EXPECT_EQ(again.key, "k-1");
  EXPECT_EQ(again.count, 100);
  // While it is under way, u's newer count waits; v's does not.
  WriteBacklog::Work next = b.Take();
  EXPECT_EQ(next.userID, "v");
  EXPECT_EQ(b.Take().kind, WriteBacklog::Work::Kind::kNone);
  EXPECT_FALSE(b.empty());
  b.Done(next);
  b.Done(again);
  WriteBacklog::Work newer = b.Take();
  EXPECT_EQ(newer.userID, "u");
  EXPECT_EQ(newer.count, 5);
  EXPECT_TRUE(newer.key.empty());  // a new write, with a key of its own
  EXPECT_FALSE(newer.inDoubt);
  b.Done(newer);
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.bytes(), 0u);
}

TEST(WriteBacklog, OtherWritesBeyondTheBudgetAreDroppedAndCounted) {
  WriteBacklog b(1000);
  EXPECT_TRUE(b.Push(NoOp(400)));
  EXPECT_TRUE(b.Push(NoOp(400)));
  EXPECT_FALSE(b.Push(NoOp(400)));  // 1,200 > 1,000
  EXPECT_TRUE(b.Push(NoOp(200)));   // exactly full
  EXPECT_FALSE(b.Push(NoOp(1)));
  EXPECT_EQ(b.pendingWrites(), 3u);
  EXPECT_EQ(b.droppedTotal(), 2u);
  // Counts still fit in (never refused) and take their room.
  b.AddMessage("u");
  EXPECT_GT(b.bytes(), 1000u);
  // A write taken keeps its room until it is done.
  WriteBacklog::Work w = b.Take();
  ASSERT_NE(w.kind, WriteBacklog::Work::Kind::kNone);
  const size_t before = b.bytes();
  b.Done(w);
  EXPECT_EQ(b.bytes(), before - w.bytes);
}

TEST(WriteBacklog, TakeAlternatesCountsAndWritesAndRequeuedWritesComeFirst) {
  WriteBacklog b(1 << 20);
  std::vector<std::string> ran;
  for (const char* name : {"w1", "w2"}) {
    b.Push(Write{name, 300, [] { return util::Status::OK(); }});
  }
  b.AddMessage("a");
  b.AddMessage("b");
  std::vector<std::string> order;
  std::vector<WriteBacklog::Work> taken;
  while (true) {
    WriteBacklog::Work w = b.Take();
    if (w.kind == WriteBacklog::Work::Kind::kNone) break;
    order.push_back(w.kind == WriteBacklog::Work::Kind::kCount ? "count " + w.userID : w.write.failureLabel);
    taken.push_back(std::move(w));
  }
  EXPECT_THAT(order, ::testing::ElementsAre("w1", "count a", "w2", "count b"));
  // w1 failed without reaching the server: it is next again.
  b.Requeue(std::move(taken[0]));
  b.Push(Write{"w3", 300, [] { return util::Status::OK(); }});
  WriteBacklog::Work next = b.Take();
  EXPECT_EQ(next.write.failureLabel, "w1");
}

// A user's pending count waits until it is countDelay old, merging the
// user's messages meanwhile (one statement per user per delay); writes are
// not held back by counts that are not due, and a due count is not held
// back behind writes: it comes every other take.
TEST(WriteBacklog, CountsAreDueCountDelayAfterTheirFirstMessageAndNeverWaitBehindWrites) {
  const Clock::time_point t0 = Clock::now();
  WriteBacklog b(1 << 20, /*countDelay=*/500ms);
  EXPECT_EQ(b.NextCountDue(), std::nullopt);
  EXPECT_TRUE(b.AddMessage("a", t0));  // the only pending count: a waiting writer sets its timer
  for (int i = 0; i < 99; ++i) EXPECT_FALSE(b.AddMessage("a", t0 + 1ms * i));  // merged
  EXPECT_FALSE(b.AddMessage("b", t0 + 300ms));  // due after a's: no writer needs to look now
  EXPECT_EQ(b.NextCountDue(), t0 + 500ms);
  for (int i = 0; i < 4; ++i) b.Push(Write{"w" + std::to_string(i), 300, [] { return util::Status::OK(); }});

  std::vector<std::string> order;
  auto take = [&](Clock::time_point now) {
    WriteBacklog::Work w = b.Take(now);
    std::string what = w.kind == WriteBacklog::Work::Kind::kNone    ? "none"
                       : w.kind == WriteBacklog::Work::Kind::kCount ? "count " + w.userID + "=" + std::to_string(w.count)
                                                                    : w.write.failureLabel;
    if (w.kind != WriteBacklog::Work::Kind::kNone) b.Done(w);
    order.push_back(what);
  };
  take(t0 + 100ms);  // no count is due: the writes go on
  take(t0 + 100ms);
  take(t0 + 500ms);  // a is due: one of the next two takes is its count
  take(t0 + 500ms);
  take(t0 + 500ms);  // b is not due yet
  take(t0 + 800ms);
  take(t0 + 800ms);
  EXPECT_THAT(order, ::testing::ElementsAre("w0", "w1", "w2", "count a=100", "w3", "count b=1", "none"));
  EXPECT_TRUE(b.empty());

  // A drain's Take (no time) takes a count however young.
  b.AddMessage("c", t0 + 900ms);
  EXPECT_EQ(b.Take(t0 + 900ms).kind, WriteBacklog::Work::Kind::kNone);
  WriteBacklog::Work w = b.Take();
  EXPECT_EQ(w.userID, "c");
  EXPECT_EQ(w.count, 1);
}

TEST(WriteBacklog, DropsAreReportedAtOnceAndThenAtMostOncePerMinute) {
  WriteBacklog b(100);
  const Clock::time_point t0{};
  EXPECT_EQ(b.TakeDropReport(t0), std::nullopt);  // nothing dropped: no line
  b.Push(NoOp(1000));
  EXPECT_EQ(b.TakeDropReport(t0), 1u);  // the first drop at once
  // 500 more within the next minute: one line, after the minute.
  for (int i = 0; i < 500; ++i) {
    b.Push(NoOp(1000));
    EXPECT_EQ(b.TakeDropReport(t0 + std::chrono::milliseconds(100 * i)), std::nullopt);
  }
  EXPECT_EQ(b.TakeDropReport(t0 + 59s), std::nullopt);
  EXPECT_EQ(b.TakeDropReport(t0 + 60s), 500u);
  // Quiet for a while, then one more: reported at once again.
  b.Push(NoOp(1000));
  EXPECT_EQ(b.TakeDropReport(t0 + 200s), 1u);
  EXPECT_EQ(b.TakeDropReport(t0 + 400s), std::nullopt);
  EXPECT_EQ(b.droppedTotal(), 502u);
}

// ---- the threaded queue ------------------------------------------------------

// Collects log lines and the counts "written"; like the database, a count
// whose key was applied already changes nothing.
struct Sink {
  std::mutex mu;
  std::vector<std::string> lines;
  std::map<std::string, int64_t> counts;
  std::set<std::string> keys;
  std::atomic<int> countCalls{0};

  WriteQueue::CountWriter countWriter() {
    return [this](const std::string& user, int64_t n, const std::string& key) {
      ++countCalls;
      std::lock_guard<std::mutex> lock(mu);
      EXPECT_FALSE(key.empty());
      if (keys.insert(key).second) counts[user] += n;
      return util::Status::OK();
    };
  }
  WriteQueue::Logger logger() {
    return [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mu);
      lines.push_back(line);
    };
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu);
    return lines;
  }
};

bool IsUnavailable(const util::Status& s) { return s.code() == util::Status::Code::kUnavailable; }

// A gate the stand-in writes wait on, like a hung database.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Wait() {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return open; });
  }
  void Open() {
    {
      std::lock_guard<std::mutex> lock(mu);
      open = true;
    }
    cv.notify_all();
  }
};

TEST(WriteQueue, WritesThatNeverReachedTheServerWaitAndRunOnceItAnswers) {
  Sink sink;
  WriteQueue::Options options;
  options.writers = 2;
  options.retryFirst = 10ms;
  options.retryMax = 40ms;
  std::atomic<bool> serverUp{false};
  std::atomic<int> attempts{0}, written{0};
  WriteQueue q(options, sink.countWriter(), IsUnavailable, sink.logger());
  for (int i = 0; i < 20; ++i) {
    q.Push(Write{"test: ", 300, [&] {
                   ++attempts;
                   if (!serverUp) return util::Status::Unavailable("connection refused", 2003);
                   ++written;
                   return util::Status::OK();
                 }});
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(written, 0);
  // Paused between attempts, not spinning.
  EXPECT_LT(attempts, 60);
  serverUp = true;
  EXPECT_TRUE(q.Drain(Clock::now() + 5s));
  EXPECT_EQ(written, 20);  // each exactly once
  EXPECT_EQ(q.queuedBytes(), 0u);
  EXPECT_THAT(sink.Lines(), ::testing::ElementsAre(
                                "Veritabanına ulaşılamıyor, yazmalar bekletiliyor: connection refused",
                                "Veritabanına yeniden ulaşıldı, bekleyen yazmalar yazılıyor"));
}

TEST(WriteQueue, AFailureThatMayHaveReachedTheServerIsLoggedOnceAndNotRepeated) {
  Sink sink;
  std::atomic<int> attempts{0};
  WriteQueue q(WriteQueue::Options{}, sink.countWriter(), IsUnavailable, sink.logger());
  q.Push(Write{"Rol logu kaydedilirken hata: ", 300, [&] {
                 ++attempts;
                 return util::Status::Remote("Lost connection to server during query", 0, 2013);
               }});
  EXPECT_TRUE(q.Drain(Clock::now() + 5s));
  EXPECT_EQ(attempts, 1);
  EXPECT_THAT(sink.Lines(),
              ::testing::ElementsAre("Rol logu kaydedilirken hata: Lost connection to server during query"));
}

// A write that may safely run twice (keyed, e.g. INSERT IGNORE on a unique
// key) is tried again after a lost connection, however far it got; any other
// write with the same failure is not.
TEST(WriteQueue, ARepeatableWriteIsTriedAgainAfterALostConnection) {
  Sink sink;
  WriteQueue::Options options;
  options.retryFirst = 10ms;
  options.lostConnection = [](const util::Status& s) { return s.remote_code() == 2013; };
  std::atomic<int> repeatableAttempts{0}, plainAttempts{0};
  WriteQueue q(options, sink.countWriter(), IsUnavailable, sink.logger());
  Write repeatable{"Ticket mesajı kaydedilirken hata: ", 300, [&] {
                     if (++repeatableAttempts < 3) {
                       return util::Status::Remote("Lost connection to server during query", 0, 2013);
                     }
                     return util::Status::OK();
                   }};
  repeatable.repeatable = true;
  q.Push(std::move(repeatable));
  q.Push(Write{"Rol logu kaydedilirken hata: ", 300, [&] {
                 ++plainAttempts;
                 return util::Status::Remote("Lost connection to server during query", 0, 2013);
               }});
  // A repeatable write's other failures are final as before.
  Write refused{"Ticket mesajı kaydedilirken hata: ", 300,
                [] { return util::Status::Remote("Duplicate column", 0, 1060); }};
  refused.repeatable = true;
  q.Push(std::move(refused));
  EXPECT_TRUE(q.Drain(Clock::now() + 5s));
  EXPECT_EQ(repeatableAttempts, 3);
  EXPECT_EQ(plainAttempts, 1);
  const std::vector<std::string> lines = sink.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Rol logu kaydedilirken hata: Lost connection to server during query"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Ticket mesajı kaydedilirken hata: Duplicate column"), 1);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("Ticket mesajı kaydedilirken hata: Lost") == 0; }),
            0);
}

// A count statement whose connection is lost may or may not have run on
// the server; either way the messages are counted exactly once. The stand-in
// server loses the connection on the first statement, once after running it
// and once before.
TEST(WriteQueue, ACountWhoseConnectionWasLostIsCountedExactlyOnce) {
  for (const bool ranBeforeTheLoss : {true, false}) {
    SCOPED_TRACE(ranBeforeTheLoss ? "ran before the loss" : "lost before it ran");
    Sink sink;
    WriteQueue::Options options;
    options.writers = 1;
    options.retryFirst = 10ms;
    options.lostConnection = [](const util::Status& s) { return s.remote_code() == 2013; };
    std::atomic<int> calls{0};
    std::atomic<WriteQueue*> queue{nullptr};
    WriteQueue q(
        options,
        [&](const std::string& user, int64_t n, const std::string& key) {
          if (++calls == 1) {
            // More messages arrive while the statement is under way.
            for (int i = 0; i < 5; ++i) queue.load()->AddMessage("u");
            if (ranBeforeTheLoss) util::IgnoreError(sink.countWriter()(user, n, key), "the stand-in always succeeds");
            return util::Status::Remote("Lost connection to server during query", 0, 2013);
          }
          return sink.countWriter()(user, n, key);
        },
        IsUnavailable, sink.logger());
    queue = &q;
    for (int i = 0; i < 100; ++i) q.AddMessage("u");
    EXPECT_TRUE(q.Drain(Clock::now() + 5s));
    {
      std::lock_guard<std::mutex> lock(sink.mu);
      EXPECT_EQ(sink.counts["u"], 105);
    }
    const std::vector<std::string> lines = sink.Lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("Mesaj sayısı güncellenirken hata") == 0; }),
              0);
  }
}

TEST(WriteQueue, CountsMergeWhileTheDatabaseHangsAndArriveExactlyAfterwards) {
  Sink sink;
  Gate gate;
  WriteQueue::Options options;
  options.writers = 1;
  options.budgetBytes = 4096;
  WriteQueue q(
      options,
      [&](const std::string& user, int64_t n, const std::string& key) {
        gate.Wait();
        return sink.countWriter()(user, n, key);
      },
      IsUnavailable, sink.logger());
  // 30,000 messages of 10 users while the one writer hangs: memory stays at
  // one entry per user plus the one being written, nothing is dropped.
  for (int i = 0; i < 30000; ++i) q.AddMessage("user" + std::to_string(i % 10));
  EXPECT_LE(q.queuedBytes(), 11 * (6 + WriteBacklog::kCountOverhead));
  gate.Open();
  EXPECT_TRUE(q.Drain(Clock::now() + 5s));
  std::lock_guard<std::mutex> lock(sink.mu);
  ASSERT_EQ(sink.counts.size(), 10u);
  for (const auto& [user, n] : sink.counts) EXPECT_EQ(n, 3000) << user;
  EXPECT_LE(sink.countCalls.load(), 20);  // merged: about one statement per user
  EXPECT_EQ(q.droppedTotal(), 0u);
}

// With a count delay, a steady stream of one user's messages becomes one
// statement per delay with the exact total, written without a drain; a
// drain writes a pending count at once.
TEST(WriteQueue, ACountDelayMergesAUsersMessagesAndADrainWritesThemAtOnce) {
  Sink sink;
  WriteQueue::Options options;
  options.writers = 2;
  options.countDelay = 100ms;
  WriteQueue q(options, sink.countWriter(), IsUnavailable, sink.logger());
  for (int i = 0; i < 5000; ++i) q.AddMessage("u");
  // Written by itself once due (no Drain): wait for the total.
  for (const Clock::time_point deadline = Clock::now() + 10s; Clock::now() < deadline;) {
    {
      std::lock_guard<std::mutex> lock(sink.mu);
      if (sink.counts["u"] == 5000) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  {
    std::lock_guard<std::mutex> lock(sink.mu);
    EXPECT_EQ(sink.counts["u"], 5000);
  }
  EXPECT_LE(sink.countCalls.load(), 3);  // adding 5,000 takes far less than 3 delays

  WriteQueue::Options slow = options;
  slow.countDelay = std::chrono::hours(1);
  Sink later;
  WriteQueue r(slow, later.countWriter(), IsUnavailable, later.logger());
  for (int i = 0; i < 10; ++i) r.AddMessage("v");
  EXPECT_FALSE(r.idle());
  EXPECT_TRUE(r.Drain(Clock::now() + 5s));
  std::lock_guard<std::mutex> lock(later.mu);
  EXPECT_EQ(later.counts["v"], 10);
  EXPECT_EQ(later.countCalls.load(), 1);
}

TEST(WriteQueue, AFullQueueDropsWithOneLineNotOnePerWrite) {
  Sink sink;
  Gate gate;
  WriteQueue::Options options;
  options.writers = 1;
  options.budgetBytes = 10 * 1000;
  WriteQueue q(options, sink.countWriter(), IsUnavailable, sink.logger());
  std::atomic<int> written{0};
  for (int i = 0; i < 1000; ++i) {
    q.Push(Write{"test: ", 1000, [&] {
                   gate.Wait();
                   ++written;
                   return util::Status::OK();
                 }});
  }
  EXPECT_EQ(q.droppedTotal(), 990u);
  std::vector<std::string> lines = sink.Lines();
  ASSERT_EQ(lines.size(), 1u);  // the first drop, at once; the rest wait for the minute
  EXPECT_EQ(lines[0], "Veritabanı yazma kuyruğu dolu: 1 yazma kaydedilemeden atıldı");
  gate.Open();
  EXPECT_TRUE(q.Drain(Clock::now() + 5s));
  EXPECT_EQ(written, 10);
  q.Stop();  // the rest of the minute's drops are reported at the stop
  EXPECT_THAT(sink.Lines(),
              ::testing::ElementsAre(lines[0], "Veritabanı yazma kuyruğu dolu: 989 yazma kaydedilemeden atıldı"));
}

TEST(WriteQueue, DrainEndsAtItsDeadlineAndStopWaitsOnlyForTheWriteUnderWay) {
  Sink sink;
  Gate gate;
  WriteQueue::Options options;
  options.writers = 1;
  WriteQueue q(options, sink.countWriter(), IsUnavailable, sink.logger());
  std::atomic<int> written{0};
  for (int i = 0; i < 5; ++i) {
    q.Push(Write{"test: ", 300, [&] {
                   gate.Wait();
                   ++written;
                   return util::Status::OK();
                 }});
  }
  q.AddMessage("u");
  const auto start = Clock::now();
  EXPECT_FALSE(q.Drain(start + 200ms));
  EXPECT_GE(Clock::now() - start, 200ms);
  EXPECT_LT(Clock::now() - start, 3s);
  // The write under way ends (as a database write ends within its
  // time-outs); the four still queued and the count are abandoned.
  std::thread opener([&] {
    std::this_thread::sleep_for(100ms);
    gate.Open();
  });
  q.Stop();
  opener.join();
  EXPECT_EQ(written, 1);
  EXPECT_THAT(sink.Lines(),
              ::testing::ElementsAre("Kapanışta yazılamayan veritabanı işleri bırakıldı: 4 yazma, 1 mesaj sayımı"));
  // After the stop nothing runs; what comes is counted as dropped.
  q.Push(NoOp(10));
  q.AddMessage("u");
  EXPECT_EQ(written, 1);
  EXPECT_EQ(q.droppedTotal(), 2u);
}

}  // namespace
}  // namespace bot
