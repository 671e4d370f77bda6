// The order of sequenced posts (the raid log): the decisions on a virtual
// clock, then the runner with jobs that stand in for Discord posts.
#include "bot/post_order.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "util/async.h"

namespace bot {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using TimePoint = PostOrder::TimePoint;

constexpr auto kPatience = 10s;
const TimePoint t0 = TimePoint{} + 1000h;

TEST(PostOrder, OneAtATimeInNumberOrderWhateverTheReadyOrder) {
  PostOrder o(kPatience);
  // 2 and 1 are ready before 0: nothing may start yet.
  o.Ready(2, t0);
  EXPECT_THAT(o.Decide(t0).start, IsEmpty());
  o.Ready(1, t0 + 1s);
  EXPECT_THAT(o.Decide(t0 + 1s).start, IsEmpty());
  o.Ready(0, t0 + 2s);
  EXPECT_THAT(o.Decide(t0 + 2s).start, ElementsAre(0u));
  // 1 waits for 0 to finish, 2 for 1.
  EXPECT_THAT(o.Decide(t0 + 3s).start, IsEmpty());
  o.Finished(0, t0 + 3s);
  EXPECT_THAT(o.Decide(t0 + 3s).start, ElementsAre(1u));
  o.Finished(1, t0 + 4s);
  EXPECT_THAT(o.Decide(t0 + 4s).start, ElementsAre(2u));
  o.Finished(2, t0 + 5s);
  const PostOrder::Decision idle = o.Decide(t0 + 5s);
  EXPECT_THAT(idle.start, IsEmpty());
  EXPECT_THAT(idle.gaveUp, IsEmpty());
  EXPECT_FALSE(idle.wakeAt);
  // A failed post counts as finished: the next starts after it all the same.
  o.Ready(3, t0 + 6s);
  EXPECT_THAT(o.Decide(t0 + 6s).start, ElementsAre(3u));
}

TEST(PostOrder, NoWakeUpWhileNothingWaits) {
  PostOrder o(kPatience);
  o.Ready(0, t0);
  EXPECT_THAT(o.Decide(t0).start, ElementsAre(0u));
  // 0 under way for ever, but nobody waits for it.
  const PostOrder::Decision d = o.Decide(t0 + 1h);
  EXPECT_THAT(d.start, IsEmpty());
  EXPECT_THAT(d.gaveUp, IsEmpty());
  EXPECT_FALSE(d.wakeAt);
}

TEST(PostOrder, SlowPredecessorIsGivenUpAfterPatience) {
  PostOrder o(kPatience);
  o.Ready(0, t0);
  EXPECT_THAT(o.Decide(t0).start, ElementsAre(0u));
  // 0 hangs; 1 becomes ready 5 s later and waits from then on.
  o.Ready(1, t0 + 5s);
  PostOrder::Decision d = o.Decide(t0 + 5s);
  EXPECT_THAT(d.start, IsEmpty());
  ASSERT_TRUE(d.wakeAt);
  EXPECT_EQ(*d.wakeAt, t0 + 15s);
  o.Ready(2, t0 + 6s);
  d = o.Decide(t0 + 6s);
  EXPECT_THAT(d.start, IsEmpty());
  EXPECT_EQ(d.wakeAt, std::optional<TimePoint>(t0 + 15s));
  EXPECT_THAT(o.Decide(t0 + 15s - 1ms).start, IsEmpty());

  d = o.Decide(t0 + 15s);
  EXPECT_THAT(d.gaveUp, ElementsAre(0u));
  EXPECT_THAT(d.start, ElementsAre(1u));
  // 2 still waits for 1, with patience counted afresh from the give-up.
  EXPECT_EQ(d.wakeAt, std::optional<TimePoint>(t0 + 25s));

  // 0 finishing late changes nothing; 1 finishing lets 2 go.
  o.Finished(0, t0 + 16s);
  EXPECT_THAT(o.Decide(t0 + 16s).start, IsEmpty());
  o.Finished(1, t0 + 17s);
  d = o.Decide(t0 + 17s);
  EXPECT_THAT(d.start, ElementsAre(2u));
  EXPECT_THAT(d.gaveUp, IsEmpty());
}

TEST(PostOrder, MissingPredecessorIsGivenUpAndStartsLateWhenItComes) {
  PostOrder o(kPatience);
  o.Ready(1, t0);
  PostOrder::Decision d = o.Decide(t0);
  EXPECT_THAT(d.start, IsEmpty());
  EXPECT_EQ(d.wakeAt, std::optional<TimePoint>(t0 + kPatience));
  d = o.Decide(t0 + kPatience);
  EXPECT_THAT(d.gaveUp, ElementsAre(0u));
  EXPECT_THAT(d.start, ElementsAre(1u));
  // 0 turns up after all: it goes at once, beside 1, and holds nothing up.
  o.Ready(0, t0 + 11s);
  d = o.Decide(t0 + 11s);
  EXPECT_THAT(d.start, ElementsAre(0u));
  o.Ready(2, t0 + 12s);
  EXPECT_THAT(o.Decide(t0 + 12s).start, IsEmpty());  // 1 is still under way
  o.Finished(0, t0 + 12s);
  o.Finished(1, t0 + 13s);
  EXPECT_THAT(o.Decide(t0 + 13s).start, ElementsAre(2u));
}

TEST(PostOrder, SeveralGiveUpsAtOnceAndTheTimeCountsFromTheWaitersReady) {
  PostOrder o(kPatience);
  // 0 and 1 never come; 2 waits from t0. After the patience, 0 is given up
  // and 1 becomes the one to wait for, with the patience counted afresh.
  o.Ready(2, t0);
  PostOrder::Decision d = o.Decide(t0 + kPatience);
  EXPECT_THAT(d.gaveUp, ElementsAre(0u));
  EXPECT_THAT(d.start, IsEmpty());
  EXPECT_EQ(d.wakeAt, std::optional<TimePoint>(t0 + 2 * kPatience));
  // A caller that asks only much later gets both give-ups at once.
  d = o.Decide(t0 + 1h);
  EXPECT_THAT(d.gaveUp, ElementsAre(1u));
  EXPECT_THAT(d.start, ElementsAre(2u));
}

TEST(PostOrder, ReadyAgainIsIgnored) {
  PostOrder o(kPatience);
  o.Ready(0, t0);
  EXPECT_THAT(o.Decide(t0).start, ElementsAre(0u));
  o.Ready(0, t0 + 1s);
  EXPECT_THAT(o.Decide(t0 + 1s).start, IsEmpty());
  o.Ready(1, t0 + 1s);
  o.Ready(1, t0 + 2s);
  o.Finished(0, t0 + 3s);
  EXPECT_THAT(o.Decide(t0 + 3s).start, ElementsAre(1u));
  o.Finished(1, t0 + 4s);
  EXPECT_THAT(o.Decide(t0 + 4s).start, IsEmpty());
}

// A runner whose tasks and timers the test runs by hand; the jobs'
// coroutines run on `rt` while the test thread waits for each.
struct ManualRunner {
  std::vector<OrderedPosts::Job> tasks;
  std::vector<std::pair<PostOrder::Duration, std::function<void()>>> timers;
  OrderedPosts::Runner runner() {
    return {[this](OrderedPosts::Job t) { tasks.push_back(std::move(t)); },
            [this](PostOrder::Duration d, std::function<void()> t) { timers.emplace_back(d, std::move(t)); }};
  }
  void runTasks(const util::Executor& ex) {
    while (!tasks.empty()) {
      auto t = std::move(tasks.front());
      tasks.erase(tasks.begin());
      util::RunBlocking(ex, t());
    }
  }
};

// A job that notes `what` when it runs.
OrderedPosts::Job note(std::vector<std::string>& done, std::string what) {
  return [&done, what]() -> util::Task<void> {
    done.push_back(what);
    co_return;
  };
}

TEST(OrderedPosts, OwnJobRunsOnTheCallerOthersOnTheRunnerEachFollowedByItsThen) {
  ManualRunner r;
  OrderedPosts posts(kPatience, "Test", r.runner());
  std::vector<std::string> done;
  util::Runtime rt(2);
  const util::Executor ex = rt.executor();
  // 1 arrives first: it must wait, and Submit returns without running it
  // or what follows it.
  util::RunBlocking(ex, posts.Submit(1, note(done, "post 1"), note(done, "then 1")));
  EXPECT_THAT(done, IsEmpty());
  EXPECT_THAT(r.tasks, IsEmpty());
  ASSERT_EQ(r.timers.size(), 1u);  // the patience timer
  EXPECT_EQ(r.timers[0].first, kPatience);
  // 0 may go at once: it and its `then` run on the caller; 1 is handed on
  // before 0's `then`, which must not hold it up.
  util::RunBlocking(ex, posts.Submit(0, note(done, "post 0"), [&]() -> util::Task<void> {
                      EXPECT_EQ(r.tasks.size(), 1u);
                      done.push_back("then 0");
                      co_return;
                    }));
  EXPECT_THAT(done, ElementsAre("post 0", "then 0"));
  ASSERT_EQ(r.tasks.size(), 1u);
  r.runTasks(ex);
  EXPECT_THAT(done, ElementsAre("post 0", "then 0", "post 1", "then 1"));
  // The stale timer firing changes nothing.
  r.timers[0].second();
  EXPECT_THAT(r.tasks, IsEmpty());
  // The next one in line runs on its caller again; `then` may be empty.
  util::RunBlocking(ex, posts.Submit(2, note(done, "post 2")));
  EXPECT_THAT(done, ElementsAre("post 0", "then 0", "post 1", "then 1", "post 2"));
}

TEST(OrderedPosts, TheTimerGivesUpAMissingPredecessor) {
  ManualRunner r;
  constexpr auto kShort = 20ms;
  OrderedPosts posts(kShort, "Test", r.runner());
  std::vector<std::string> done;
  util::Runtime rt(2);
  const util::Executor ex = rt.executor();
  util::RunBlocking(ex, posts.Submit(1, note(done, "1")));
  util::RunBlocking(ex, posts.Submit(2, note(done, "2")));
  ASSERT_EQ(r.timers.size(), 1u);  // one timer, not one per waiter
  EXPECT_EQ(r.timers[0].first, kShort);
  auto fire = std::move(r.timers[0].second);
  r.timers.clear();
  std::this_thread::sleep_for(kShort + 10ms);  // the runner's delay, on the real clock
  fire();
  // 0 is given up: 1 goes, then 2 after it.
  EXPECT_THAT(done, IsEmpty());
  r.runTasks(ex);
  EXPECT_THAT(done, ElementsAre("1", "2"));
  // 0 turns up late: it goes at once, on its caller.
  util::RunBlocking(ex, posts.Submit(0, note(done, "0")));
  EXPECT_THAT(done, ElementsAre("1", "2", "0"));
}

// Many coroutines take numbers under a lock (as joins do under the raid
// tracker's) and submit them in whatever order they get there, with jobs
// that wait in the middle (as a Discord post does); the jobs still run one
// at a time in number order, and a job waiting its turn holds no thread.
TEST(OrderedPosts, ConcurrentSubmittersPostInNumberOrder) {
  constexpr int kSubmitters = 800;
  std::mutex numberMu;
  uint64_t next = 0;
  std::mutex doneMu;
  std::condition_variable doneCv;
  std::vector<uint64_t> done;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  util::Executor ex;
  std::optional<util::TaskQueue> queue;
  OrderedPosts posts(std::chrono::minutes(1), "Test",
                     {[&queue](OrderedPosts::Job t) { queue->Post(std::move(t), "test post"); },
                      [&ex](PostOrder::Duration d, std::function<void()> t) {
                        util::Spawn(
                            ex,
                            [](PostOrder::Duration d, std::function<void()> t) -> util::Task<void> {
                              co_await util::SleepFor(d);
                              t();
                            }(d, std::move(t)),
                            "test timer");
                      }});
  // Declared after everything its coroutines use, so it goes first.
  util::Runtime rt(2);
  ex = rt.executor();
  queue.emplace(ex, 8);
  for (int i = 0; i < kSubmitters; ++i) {
    util::Spawn(
        ex,
        [](OrderedPosts* posts, uint64_t* next, std::mutex* numberMu, std::atomic<int>* running,
           std::atomic<bool>* overlapped, std::mutex* doneMu, std::condition_variable* doneCv,
           std::vector<uint64_t>* done) -> util::Task<void> {
          uint64_t seq;
          {
            std::lock_guard<std::mutex> lock(*numberMu);
            seq = (*next)++;
          }
          co_await util::SleepFor(std::chrono::microseconds(seq % 7 * 50));  // others overtake
          OrderedPosts::Job post = [=]() -> util::Task<void> {
            if (running->fetch_add(1) != 0) *overlapped = true;
            co_await util::SleepFor(std::chrono::microseconds(100));  // the post's wait
            running->fetch_sub(1);
            std::lock_guard<std::mutex> lock(*doneMu);
            done->push_back(seq);
            doneCv->notify_all();
          };
          co_await posts->Submit(seq, std::move(post));
        }(&posts, &next, &numberMu, &running, &overlapped, &doneMu, &doneCv, &done),
        "test submitter");
  }
  {
    std::unique_lock<std::mutex> lock(doneMu);
    ASSERT_TRUE(doneCv.wait_for(lock, 60s, [&] { return done.size() == kSubmitters; }));
  }
  for (size_t i = 0; i < done.size(); ++i) ASSERT_EQ(done[i], i);
  EXPECT_FALSE(overlapped.load());
}

}  // namespace
}  // namespace bot
