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

#include "unit/id_text.h"

namespace bot {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using discord::UserId;

// Users by number.
const UserId U1(1), U2(2), U(3), V(4), A(11), B(12), C(13), D(14), E(15), F(16);

Write NoOp(size_t bytes) {
  return Write{"test: ", bytes, [] { return util::Status::OK(); }};
}

TEST(WriteBacklog, MessageCountsMergePerUserAndAreNeverRefused) {
  WriteBacklog b(/*budgetBytes=*/1);  // far too small for anything
  for (int i = 0; i < 1000; ++i) b.AddMessage(U1);
  for (int i = 0; i < 3; ++i) b.AddMessage(U2);
  EXPECT_EQ(b.pendingCounts(), 2u);
  EXPECT_EQ(b.pendingCount(U1), 1000);
  EXPECT_EQ(b.pendingCount(U2), 3);
  // Memory per user, not per message.
  EXPECT_EQ(b.bytes(), 2 * WriteBacklog::kCountBytes);

  // Taken for writing, the user's count starts afresh; a failed write that
  // never reached the server merges back.
  WriteBacklog::Work w = b.Take();
  ASSERT_EQ(w.kind, WriteBacklog::Work::Kind::kCount);
  EXPECT_EQ(w.counts.at(0).first, U1);
  EXPECT_EQ(w.counts.at(0).second, 1000);
  b.AddMessage(U1);
  b.AddMessage(U1);
  EXPECT_EQ(b.pendingCount(U1), 2);
  b.Requeue(std::move(w));
  EXPECT_EQ(b.pendingCount(U1), 1002);
  EXPECT_EQ(b.bytes(), 2 * WriteBacklog::kCountBytes);
  EXPECT_EQ(b.droppedTotal(), 0u);
}

// A count sent with its key whose outcome is unknown is tried again as it
// was (same key, same number), before anything else, and the user's newer
// messages wait for it instead of merging into it.
TEST(WriteBacklog, ACountInDoubtIsTriedAgainAsItWasAndNewerMessagesWaitForIt) {
  WriteBacklog b(1 << 20);
  for (int i = 0; i < 100; ++i) b.AddMessage(U);
  b.AddMessage(V);
  WriteBacklog::Work w = b.Take();
  ASSERT_EQ(w.counts.at(0).first, U);
  w.key = "k-1";
  for (int i = 0; i < 5; ++i) b.AddMessage(U);
  const size_t bytes = b.bytes();
  b.RequeueInDoubt(std::move(w));
  EXPECT_EQ(b.bytes(), bytes);
  EXPECT_EQ(b.pendingCount(U), 105);
  EXPECT_EQ(b.pendingCounts(), 3u);  // u in doubt, u's newer messages, v

  WriteBacklog::Work again = b.Take();
  EXPECT_EQ(again.counts.at(0).first, U);
  EXPECT_EQ(again.key, "k-1");
  EXPECT_EQ(again.counts.at(0).second, 100);
  EXPECT_TRUE(again.inDoubt);
  // Nothing reached the server this time: still in doubt, still as it was.
  b.Requeue(std::move(again));
  again = b.Take();
  EXPECT_EQ(again.key, "k-1");
  EXPECT_EQ(again.counts.at(0).second, 100);
  // While it is under way, u's newer count waits; v's does not.
  WriteBacklog::Work next = b.Take();
  EXPECT_EQ(next.counts.at(0).first, V);
  EXPECT_EQ(b.Take().kind, WriteBacklog::Work::Kind::kNone);
  EXPECT_FALSE(b.empty());
  b.Done(next);
  b.Done(again);
  WriteBacklog::Work newer = b.Take();
  EXPECT_EQ(newer.counts.at(0).first, U);
  EXPECT_EQ(newer.counts.at(0).second, 5);
  EXPECT_TRUE(newer.key.empty());  // a new write, with a key of its own
  EXPECT_FALSE(newer.inDoubt);
  b.Done(newer);
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.bytes(), 0u);
}

// The counts due together go out as one write of at most countBatch users,
// oldest first. A batch in doubt is tried again whole, as it was (same key,
// users and numbers), while its users' newer messages wait; a batch that
// never reached the server merges back user by user.
TEST(WriteBacklog, DueCountsGoOutInBatchesThatAreTriedAgainWhole) {
  using ::testing::ElementsAre;
  using ::testing::Pair;
  WriteBacklog b(1 << 20, Clock::duration::zero(), /*countBatch=*/3);
  for (const UserId user : {A, B, C, D, E, A}) b.AddMessage(user);
  WriteBacklog::Work first = b.Take();
  ASSERT_EQ(first.kind, WriteBacklog::Work::Kind::kCount);
  EXPECT_THAT(first.counts, ElementsAre(Pair(A, 2), Pair(B, 1), Pair(C, 1)));
  first.key = "k-1";
  b.AddMessage(A);
  b.AddMessage(F);
  b.RequeueInDoubt(std::move(first));
  EXPECT_EQ(b.pendingCount(A), 3);

  WriteBacklog::Work again = b.Take();
  EXPECT_TRUE(again.inDoubt);
  EXPECT_EQ(again.key, "k-1");
  EXPECT_THAT(again.counts, ElementsAre(Pair(A, 2), Pair(B, 1), Pair(C, 1)));
  // While it is under way, a's newer count waits; the others go.
  WriteBacklog::Work second = b.Take();
  EXPECT_THAT(second.counts, ElementsAre(Pair(D, 1), Pair(E, 1), Pair(F, 1)));
  b.AddMessage(D);
  b.Requeue(std::move(second));  // never reached the server
  EXPECT_EQ(b.pendingCount(D), 2);
  WriteBacklog::Work retried = b.Take();
  EXPECT_TRUE(retried.key.empty());
  EXPECT_THAT(retried.counts, ElementsAre(Pair(E, 1), Pair(F, 1), Pair(D, 2)));
  EXPECT_EQ(b.Take().kind, WriteBacklog::Work::Kind::kNone);
  b.Done(retried);
  b.Done(again);
  WriteBacklog::Work last = b.Take();
  EXPECT_THAT(last.counts, ElementsAre(Pair(A, 1)));
  b.Done(last);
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
  b.AddMessage(U);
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
  b.AddMessage(A);
  b.AddMessage(B);
  std::vector<std::string> order;
  std::vector<WriteBacklog::Work> taken;
  while (true) {
    WriteBacklog::Work w = b.Take();
    if (w.kind == WriteBacklog::Work::Kind::kNone) break;
    order.push_back(w.kind == WriteBacklog::Work::Kind::kCount ? "count " + w.counts.at(0).first.str() : w.write.failureLabel);
    taken.push_back(std::move(w));
  }
  EXPECT_THAT(order, ::testing::ElementsAre("w1", "count 11", "w2", "count 12"));
  // w1 failed without reaching the server: it is next again.
  b.Requeue(std::move(taken[0]));
  b.Push(Write{"w3", 300, [] { return util::Status::OK(); }});
  WriteBacklog::Work next = b.Take();
  EXPECT_EQ(next.write.failureLabel, "w1");
}

// The pending counts wait until the oldest is countDelay old, merging each
// user's messages meanwhile, and then go together, younger ones too (one
// row per user and one write per flush); writes are not held back by
// counts that are not due, and due counts are not held back behind writes:
// they come every other take.
TEST(WriteBacklog, CountsAreFlushedCountDelayAfterTheOldestAndNeverWaitBehindWrites) {
  const Clock::time_point t0 = Clock::now();
  WriteBacklog b(1 << 20, /*countDelay=*/500ms, /*countBatch=*/10);
  EXPECT_EQ(b.NextCountDue(), std::nullopt);
  EXPECT_TRUE(b.AddMessage(A, t0));  // the only pending count: a waiting writer sets its timer
  for (int i = 0; i < 99; ++i) EXPECT_FALSE(b.AddMessage(A, t0 + 1ms * i));  // merged
  EXPECT_FALSE(b.AddMessage(B, t0 + 300ms));  // due after a's: no writer needs to look now
  EXPECT_EQ(b.NextCountDue(), t0 + 500ms);
  for (int i = 0; i < 4; ++i) b.Push(Write{"w" + std::to_string(i), 300, [] { return util::Status::OK(); }});

  std::vector<std::string> order;
  auto take = [&](Clock::time_point now) {
    WriteBacklog::Work w = b.Take(now);
    std::string what = w.kind == WriteBacklog::Work::Kind::kNone ? "none" : w.write.failureLabel;
    if (w.kind == WriteBacklog::Work::Kind::kCount) {
      what = "count";
      for (const auto& [user, n] : w.counts) what += " " + user.str() + "=" + std::to_string(n);
    }
    if (w.kind != WriteBacklog::Work::Kind::kNone) b.Done(w);
    order.push_back(what);
  };
  take(t0 + 100ms);  // no count is due: the writes go on
  take(t0 + 100ms);
  take(t0 + 500ms);  // a is due: one of the next two takes is the flush, b with a
  take(t0 + 500ms);
  take(t0 + 500ms);
  take(t0 + 800ms);
  EXPECT_THAT(order, ::testing::ElementsAre("w0", "w1", "w2", "count 11=100 12=1", "w3", "none"));
  EXPECT_TRUE(b.empty());

  // A message after the flush starts the next one: due countDelay after it.
  b.AddMessage(B, t0 + 900ms);
  b.AddMessage(A, t0 + 1200ms);
  EXPECT_EQ(b.NextCountDue(), t0 + 1400ms);
  EXPECT_EQ(b.Take(t0 + 1399ms).kind, WriteBacklog::Work::Kind::kNone);
  WriteBacklog::Work flush = b.Take(t0 + 1400ms);
  EXPECT_THAT(flush.counts, ::testing::ElementsAre(::testing::Pair(B, 1), ::testing::Pair(A, 1)));
  b.Done(flush);

  // A drain's Take (no time) takes a count however young.
  b.AddMessage(C, t0 + 900ms);
  EXPECT_EQ(b.Take(t0 + 900ms).kind, WriteBacklog::Work::Kind::kNone);
  WriteBacklog::Work w = b.Take();
  EXPECT_EQ(w.counts.at(0).first, C);
  EXPECT_EQ(w.counts.at(0).second, 1);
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
  std::map<UserId, int64_t> counts;
  std::set<std::string> keys;
  std::atomic<int> countCalls{0};

  WriteQueue::CountWriter countWriter() {
    return [this](WriteQueue::Counts batch, const std::string& key) {
      ++countCalls;
      std::lock_guard<std::mutex> lock(mu);
      EXPECT_FALSE(key.empty());
      if (keys.insert(key).second) {
        for (const auto& [user, n] : batch) counts[user] += n;
      }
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
        [&](WriteQueue::Counts batch, const std::string& key) {
          if (++calls == 1) {
            // More messages arrive while the statement is under way.
            for (int i = 0; i < 5; ++i) queue.load()->AddMessage(U);
            if (ranBeforeTheLoss) util::IgnoreError(sink.countWriter()(batch, key), "the stand-in always succeeds");
            return util::Status::Remote("Lost connection to server during query", 0, 2013);
          }
          return sink.countWriter()(batch, key);
        },
        IsUnavailable, sink.logger());
    queue = &q;
    for (int i = 0; i < 100; ++i) q.AddMessage(U);
    EXPECT_TRUE(q.Drain(Clock::now() + 5s));
    {
      std::lock_guard<std::mutex> lock(sink.mu);
      EXPECT_EQ(sink.counts[U], 105);
    }
    const std::vector<std::string> lines = sink.Lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("Mesaj sayısı güncellenirken hata") == 0; }),
              0);
  }
}

// Many users' counts in one batch: a batch whose connection is lost, after
// or before it ran, is applied once and whole, and the messages that came
// meanwhile follow in a later batch.
TEST(WriteQueue, ABatchOfCountsWhoseConnectionWasLostIsAppliedOnce) {
  for (const bool ranBeforeTheLoss : {true, false}) {
    SCOPED_TRACE(ranBeforeTheLoss ? "ran before the loss" : "lost before it ran");
    Sink sink;
    WriteQueue::Options options;
    options.writers = 1;
    options.retryFirst = 10ms;
    options.countBatch = 500;
    options.countDelay = std::chrono::hours(1);  // written by the drain, all at once
    options.lostConnection = [](const util::Status& s) { return s.remote_code() == 2013; };
    std::atomic<int> calls{0};
    std::atomic<WriteQueue*> queue{nullptr};
    std::mutex firstMu;
    std::vector<std::pair<UserId, int64_t>> firstBatch, retriedBatch;
    std::string firstKey, retriedKey;
    WriteQueue q(
        options,
        [&](WriteQueue::Counts batch, const std::string& key) {
          const int call = ++calls;
          if (call == 1) {
            for (int i = 0; i < 5; ++i) queue.load()->AddMessage(UserId(107));
            {
              std::lock_guard<std::mutex> lock(firstMu);
              firstBatch.assign(batch.begin(), batch.end());
              firstKey = key;
            }
            if (ranBeforeTheLoss) util::IgnoreError(sink.countWriter()(batch, key), "the stand-in always succeeds");
            return util::Status::Remote("Lost connection to server during query", 0, 2013);
          }
          if (call == 2) {
            std::lock_guard<std::mutex> lock(firstMu);
            retriedBatch.assign(batch.begin(), batch.end());
            retriedKey = key;
          }
          return sink.countWriter()(batch, key);
        },
        IsUnavailable, sink.logger());
    queue = &q;
    for (int round = 0; round < 3; ++round) {
      for (uint64_t user = 0; user < 200; ++user) q.AddMessage(UserId(100 + user));
    }
    EXPECT_TRUE(q.Drain(Clock::now() + 5s));
    {
      std::lock_guard<std::mutex> lock(sink.mu);
      ASSERT_EQ(sink.counts.size(), 200u);
      for (const auto& [user, n] : sink.counts) EXPECT_EQ(n, user == UserId(107) ? 8 : 3) << user;
    }
    std::lock_guard<std::mutex> lock(firstMu);
    EXPECT_EQ(firstBatch.size(), 200u);
    EXPECT_EQ(retriedKey, firstKey);  // tried again whole, with its key
    EXPECT_EQ(retriedBatch, firstBatch);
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
      [&](WriteQueue::Counts batch, const std::string& key) {
        gate.Wait();
        return sink.countWriter()(batch, key);
      },
      IsUnavailable, sink.logger());
  // 30,000 messages of 10 users while the one writer hangs: memory stays at
  // one entry per user plus the one being written, nothing is dropped.
  for (int i = 0; i < 30000; ++i) q.AddMessage(UserId(100 + i % 10));
  EXPECT_LE(q.queuedBytes(), 11 * WriteBacklog::kCountBytes);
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
  for (int i = 0; i < 5000; ++i) q.AddMessage(U);
  // Written by itself once due (no Drain): wait for the total.
  for (const Clock::time_point deadline = Clock::now() + 10s; Clock::now() < deadline;) {
    {
      std::lock_guard<std::mutex> lock(sink.mu);
      if (sink.counts[U] == 5000) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  {
    std::lock_guard<std::mutex> lock(sink.mu);
    EXPECT_EQ(sink.counts[U], 5000);
  }
  EXPECT_LE(sink.countCalls.load(), 3);  // adding 5,000 takes far less than 3 delays

  WriteQueue::Options slow = options;
  slow.countDelay = std::chrono::hours(1);
  Sink later;
  WriteQueue r(slow, later.countWriter(), IsUnavailable, later.logger());
  for (int i = 0; i < 10; ++i) r.AddMessage(V);
  EXPECT_FALSE(r.idle());
  EXPECT_TRUE(r.Drain(Clock::now() + 5s));
  std::lock_guard<std::mutex> lock(later.mu);
  EXPECT_EQ(later.counts[V], 10);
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
  q.AddMessage(U);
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
  q.AddMessage(U);
  EXPECT_EQ(written, 1);
  EXPECT_EQ(q.droppedTotal(), 2u);
}

}  // namespace
}  // namespace bot
