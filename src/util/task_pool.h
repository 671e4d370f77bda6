// An elastic pool of worker threads for short tasks that may block.
//
// Handlers in this program block: on reader-writer locks, on the database,
// on Discord's rate limits, on deliberate pauses. A fixed pool would let a
// handful of blocked tasks starve every other one, so this pool grows: when
// a task is posted and no worker is idle, a new worker is started at once
// while there are fewer than `eager_threads`; beyond that, the pool doubles
// (at most one new worker per queued task) each time the queue has not
// moved for `stall_after` (every worker is busy and none has finished a
// task meanwhile, so they are probably all blocked). Short tasks arriving in
// a burst are thus worked off by a few threads instead of one new thread per
// task, and a queued task waits only a few `stall_after` periods behind any
// number of blocked ones. Idle workers are reused, and
// those beyond `keep_idle` exit after `idle_timeout`.
//
// Thread-safe. Tasks that are due are never cancelled. Destruction is
// orderly: the destructor lets the workers run every task already queued
// (and any that those tasks post meanwhile), waits until the last one has
// returned and been destroyed, and drops the delayed tasks that are not yet
// due (destroyed without running; so are tasks given to PostAfter from then
// on). Once it has returned no task of this pool runs any more, so tasks may
// use whatever outlives the pool. Workers are detached threads that hold the
// pool's inner state alive; they exit on their own once the queue is empty.
// A pool must not be destroyed from one of its own tasks (it would wait for
// itself); if it is, the destructor waits for nothing and the queued tasks
// still run afterwards. Shared() is never destroyed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace util {

class TaskPool {
 public:
  struct Options {
    size_t keep_idle = 8;                                  // idle workers kept around
    std::chrono::milliseconds idle_timeout{30000};         // for workers beyond keep_idle
    size_t max_threads = 4096;                             // hard cap; beyond it tasks queue
    size_t eager_threads = 0;                              // 0: the number of hardware threads (at least 2)
    std::chrono::microseconds stall_after{5000};           // queue standstill that starts another worker
  };

  TaskPool();
  explicit TaskPool(Options options);
  // Runs the queued tasks, drops the delayed ones and waits for the running
  // ones (see above). Blocks for as long as the slowest of them.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Runs `task` on a worker thread as soon as possible. Never blocks on other
  // tasks. A task that throws is caught and logged; the worker carries on.
  void Post(std::function<void()> task);

  // Like Post, but first waits (at most `max_wait`) while `max_queued` or
  // more tasks are waiting for a worker. For producers that can hold back
  // (a socket reader): under a flood the backlog then stays in the
  // producer's input instead of growing in memory here.
  void PostBounded(std::function<void()> task, size_t max_queued, std::chrono::milliseconds max_wait);

  // Runs `task` on a worker after `delay`, without occupying a thread while
  // it waits. Dropped unrun when the pool is destroyed before it is due.
  void PostAfter(std::chrono::steady_clock::duration delay, std::function<void()> task);

  // Current number of worker threads (busy plus idle); for tests and metrics.
  size_t ThreadCount() const;

  // Where the pool stands, read in one step: `posted` counts every task ever
  // handed to the queue (by Post, PostBounded, and a delayed task once due;
  // it only grows), `pending` those of them queued or running (a task counts
  // until it has returned and been destroyed). A delayed task not yet due is
  // in neither. For callers that must learn whether the pool is quiet (a
  // test waiting until the program is idle); costs the posting path nothing.
  struct Progress {
    uint64_t posted = 0;
    size_t pending = 0;
  };
  Progress progress() const;

  // The process-wide pool used by the Discord dispatcher and the bot's
  // background tasks.
  static TaskPool& Shared();

 struct State;  // shared with the detached workers

 private:
  std::shared_ptr<State> state_;
};

}  // namespace util
