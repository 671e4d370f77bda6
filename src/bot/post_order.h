// Posts that staff read as a sequence (the raid log) go out in the order of
// the numbers they were given, one at a time, in two layers:
//
// - PostOrder decides and does no I/O: it is told which numbered post is
//   ready and which has finished, together with the current time, and
//   answers which posts to start now, which predecessor it gave up waiting
//   for, and when to ask again. Tested on a virtual clock.
// - OrderedPosts runs one PostOrder behind a mutex and turns its answers
//   into runs of the posts' jobs (coroutines: the Discord call itself),
//   never holding the mutex across a job.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "util/async.h"

namespace bot {

// The numbers are 0, 1, 2, ... handed out by the caller in the order the
// posts must appear (e.g. under the lock that orders the events behind
// them); each is reported Ready once, in any order. Post N starts only
// after post N-1 has finished (sent or failed): given-up posts aside, at
// most one post of the sequence is under way at a time.
//
// A slow or lost predecessor does not hold the rest up for ever: once
// later posts have waited `patience` for the first unfinished one (counted
// from the latest of: the first of them became ready, the one before it
// finished, it started), that one is given up: Decide names it in `gaveUp`
// and goes on with the next. A given-up post no longer counts: its
// Finished is ignored, and if it becomes ready only afterwards it starts
// at once, late.
//
// Not thread-safe: the caller serializes all calls.
class PostOrder {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;
  using Duration = Clock::duration;

  explicit PostOrder(Duration patience) : patience_(patience) {}

  // Post `seq` is ready to go. Each number is reported once.
  void Ready(uint64_t seq, TimePoint now);
  // Post `seq`, started by an earlier Decide, has finished (sent or failed).
  void Finished(uint64_t seq, TimePoint now);

  struct Decision {
    std::vector<uint64_t> start;   // start these now, in this order
    std::vector<uint64_t> gaveUp;  // predecessors no longer waited for
    // Call Decide again at this time unless Ready or Finished comes first.
    std::optional<TimePoint> wakeAt;
  };
  // What to do now. Call it after every Ready and Finished and at wakeAt.
  Decision Decide(TimePoint now);

 private:
  // head_ is done with (finished or given up): on to the next.
  void advance(TimePoint now);

  const Duration patience_;
  uint64_t head_ = 0;                  // the lowest number neither finished nor given up
  bool headStarted_ = false;           // head_ is under way
  std::set<uint64_t> ready_;           // ready, not started; all >= head_
  std::optional<TimePoint> waitSince_; // since when a ready number above head_ waits for it
  std::vector<uint64_t> late_;         // given-up numbers that became ready afterwards
};

// Runs the numbered jobs of one sequence in PostOrder's order. Thread-safe.
class OrderedPosts {
 public:
  // A job: makes the coroutine that does it. Kept alive until that
  // coroutine has ended, so it may own what the coroutine uses.
  using Job = std::function<util::Task<void>()>;
  struct Runner {
    // Starts a job's coroutine soon, elsewhere; may drop it when the owner
    // is gone.
    std::function<void(Job)> post;
    // Calls a function after a delay without occupying a thread meanwhile.
    // The function does no I/O and never waits.
    std::function<void(PostOrder::Duration, std::function<void()>)> postAfter;
  };

  // `label` starts the log line about a given-up predecessor ("Raid kaydı").
  OrderedPosts(PostOrder::Duration patience, std::string label, Runner runner);

  // Job `seq` (e.g. one Discord post) is ready; `then` (may be empty) is
  // what its submitter does after it, e.g. the next steps of the same
  // event, which must not overtake its post. When the job may start at
  // once, both are awaited here, as they would be without ordering;
  // otherwise Submit ends at once and both run on a Runner coroutine when
  // the job's turn comes. Submit never waits for another job. Every number
  // handed out must be submitted (a job with nothing to post is an empty
  // one), or the next ones wait `patience` for it.
  util::Task<void> Submit(uint64_t seq, Job job, Job then = {});

  // No submitted job waits for its turn (jobs under way are the runner's).
  bool quiet();

 private:
  struct Entry {
    uint64_t seq = 0;
    Job job;
    Job then;
  };
  // Under mu_: asks the order what to do, logs the given-up numbers, arms
  // the timer and takes the entries to start out of pending_.
  std::vector<Entry> decideLocked(PostOrder::TimePoint now);
  // Runs a started entry's job, reports it finished, hands on what may
  // follow, then runs its `then`.
  util::Task<void> run(Entry entry);
  void dispatch(std::vector<Entry> started);
  void wake(PostOrder::TimePoint at);

  const std::string label_;
  const PostOrder::Duration patience_;
  const Runner runner_;
  std::mutex mu_;  // never held across a job or any other wait
  PostOrder order_;                                  // guarded by mu_
  std::map<uint64_t, Entry> pending_;                // submitted, not started; guarded by mu_
  std::optional<PostOrder::TimePoint> timerAt_;      // the earliest armed wake-up; guarded by mu_
};

}  // namespace bot
