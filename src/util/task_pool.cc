#include "util/task_pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <pthread.h>
#include <sched.h>

#include "util/log.h"

namespace util {

struct TaskPool::State {
  Options options;
  std::mutex mu;
  std::condition_variable work_cv;  // workers wait here for tasks
  std::deque<std::function<void()>> queue;
  size_t threads = 0;
  size_t idle = 0;
  uint64_t taken = 0;  // tasks handed to workers so far: the queue's progress
  size_t running = 0;  // tasks taken whose run (and destruction) has not ended
  bool stopping = false;  // the destructor began: drain the queue, then exit
  std::condition_variable drained_cv;  // the destructor waits here for the queue and running tasks
  // PostBounded callers waiting for the queue to shrink.
  std::condition_variable space_cv;
  size_t space_waiters = 0;

  // Delayed tasks: one timer thread, started on first use.
  std::condition_variable timer_cv;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timers;
  bool timer_started = false;

  // The stall watcher: one thread, started on first use, that adds a worker
  // whenever the queue stood still for `stall_after`.
  std::condition_variable watch_cv;
  bool watcher_started = false;
  bool watcher_parked = false;  // waiting for a backlog to appear
};

namespace {

// The pool whose task this thread is running, if any: a pool destroyed
// from its own task must not wait for itself.
thread_local const TaskPool::State* current_pool = nullptr;

void RunGuarded(std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    LogLine(std::string("Görev hatası: ") + e.what());
  } catch (...) {
    LogLine("Görev hatası: bilinmeyen hata");
  }
}

void WorkerLoop(std::shared_ptr<TaskPool::State> s);
void TimerLoop(std::shared_ptr<TaskPool::State> s);
void WatchLoop(std::shared_ptr<TaskPool::State> s);

// Workers and the stall watcher run under batch scheduling: a worker woken
// for a new task does not preempt the thread that posted it. A reader that
// posts one task per frame then reads on until its socket is empty, and the
// workers take the tasks in a row, instead of two context switches per
// task. The watcher, likewise, waits while the poster runs: a check that
// comes late judges nothing (see WatchLoop). Linux only; elsewhere a no-op.
void ScheduleAsBatch() {
#ifdef SCHED_BATCH
  sched_param param{};
  pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);
#endif
}

// What Enqueue asks the caller to do once the lock is released.
struct Followup {
  bool spawn_worker = false;
  bool start_watcher = false;
};

// Queues `task` (s->mu held) and decides how it gets a worker: an idle one,
// a new one while fewer than eager_threads exist, else the stall watcher's.
Followup Enqueue(TaskPool::State& s, std::function<void()> task) {
  Followup f;
  s.queue.push_back(std::move(task));
  if (s.idle >= s.queue.size()) {
    s.work_cv.notify_one();
    return f;
  }
  if (s.threads < std::min(s.options.eager_threads, s.options.max_threads)) {
    ++s.threads;
    f.spawn_worker = true;
    return f;
  }
  if (s.idle > 0) s.work_cv.notify_one();
  if (!s.watcher_started) {
    s.watcher_started = true;
    f.start_watcher = true;
  } else if (s.watcher_parked) {
    s.watch_cv.notify_one();
  }
  return f;
}

void StartWorker(const std::shared_ptr<TaskPool::State>& s) {
  try {
    std::thread(WorkerLoop, s).detach();
  } catch (...) {
    std::lock_guard<std::mutex> lock(s->mu);
    --s->threads;  // the queued task runs on the next free worker
  }
}

void Follow(const std::shared_ptr<TaskPool::State>& s, Followup f) {
  if (f.spawn_worker) StartWorker(s);
  if (f.start_watcher) {
    try {
      std::thread(WatchLoop, s).detach();
    } catch (...) {
      std::lock_guard<std::mutex> lock(s->mu);
      s->watcher_started = false;  // the next backlog tries again
    }
  }
}

}  // namespace

TaskPool::TaskPool() : TaskPool(Options{}) {}

TaskPool::TaskPool(Options options) : state_(std::make_shared<State>()) {
  if (options.eager_threads == 0) {
    options.eager_threads = std::max<size_t>(2, std::thread::hardware_concurrency());
  }
  state_->options = options;
}

TaskPool::~TaskPool() {
  State& s = *state_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> dropped;
  {
    std::unique_lock<std::mutex> lock(s.mu);
    s.stopping = true;
    dropped.swap(s.timers);
    s.work_cv.notify_all();
    s.timer_cv.notify_all();
    s.watch_cv.notify_all();
    s.space_cv.notify_all();
    if (current_pool != &s) {
      // The stall watcher keeps adding workers while the queue drains, so
      // tasks waiting on tasks queued behind them still finish.
      s.drained_cv.wait(lock, [&] { return s.queue.empty() && s.running == 0; });
    }
  }
  dropped.clear();  // outside the lock: a task's captures may post elsewhere
}

void TaskPool::Post(std::function<void()> task) {
  std::shared_ptr<State> s = state_;
  Followup f;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    f = Enqueue(*s, std::move(task));
  }
  Follow(s, f);
}

void TaskPool::PostBounded(std::function<void()> task, size_t max_queued, std::chrono::milliseconds max_wait) {
  std::shared_ptr<State> s = state_;
  Followup f;
  {
    std::unique_lock<std::mutex> lock(s->mu);
    if (s->queue.size() >= max_queued && !s->stopping) {
      ++s->space_waiters;
      s->space_cv.wait_for(lock, max_wait, [&] { return s->queue.size() < max_queued || s->stopping; });
      --s->space_waiters;
    }
    f = Enqueue(*s, std::move(task));
  }
  Follow(s, f);
}

void TaskPool::PostAfter(std::chrono::steady_clock::duration delay, std::function<void()> task) {
  std::shared_ptr<State> s = state_;
  bool start_timer = false;
  {
    std::unique_lock<std::mutex> lock(s->mu);
    if (s->stopping) {
      lock.unlock();
      task = nullptr;  // dropped unrun, its captures released outside the lock
      return;
    }
    s->timers.emplace(std::chrono::steady_clock::now() + delay, std::move(task));
    if (!s->timer_started) {
      s->timer_started = true;
      start_timer = true;
    }
    s->timer_cv.notify_one();
  }
  if (!start_timer) return;
  try {
    std::thread(TimerLoop, s).detach();
  } catch (...) {
    std::lock_guard<std::mutex> lock(s->mu);
    s->timer_started = false;  // the next PostAfter tries again
  }
}

size_t TaskPool::ThreadCount() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->threads;
}

TaskPool::Progress TaskPool::progress() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return Progress{state_->taken + state_->queue.size(), state_->queue.size() + state_->running};
}

TaskPool& TaskPool::Shared() {
  // Never destroyed: detached workers may outlive main's return.
  static TaskPool* pool = new TaskPool();
  return *pool;
}

namespace {

// Moves delayed tasks to the queue when they fall due. Ends when the pool
// is destroyed; the tasks still waiting were dropped by the destructor.
void TimerLoop(std::shared_ptr<TaskPool::State> s) {
  std::unique_lock<std::mutex> lock(s->mu);
  while (!s->stopping) {
    if (s->timers.empty()) {
      s->timer_cv.wait(lock);
      continue;
    }
    auto first = s->timers.begin();
    if (std::chrono::steady_clock::now() < first->first) {
      // A copy: the wait reads its deadline again on waking, and the entry
      // may be gone by then (the destructor drops every waiting task).
      const std::chrono::steady_clock::time_point due = first->first;
      s->timer_cv.wait_until(lock, due);
      continue;
    }
    std::function<void()> due = std::move(first->second);
    s->timers.erase(first);
    // Hand the task to the workers exactly as Post does.
    Followup f = Enqueue(*s, std::move(due));
    if (f.spawn_worker || f.start_watcher) {
      lock.unlock();
      Follow(s, f);
      lock.lock();
    }
  }
}

void WorkerLoop(std::shared_ptr<TaskPool::State> s) {
  ScheduleAsBatch();
  current_pool = s.get();
  std::unique_lock<std::mutex> lock(s->mu);
  for (;;) {
    if (!s->queue.empty()) {
      std::function<void()> task = std::move(s->queue.front());
      s->queue.pop_front();
      ++s->taken;
      ++s->running;
      if (s->space_waiters > 0) s->space_cv.notify_all();
      lock.unlock();
      RunGuarded(task);
      task = nullptr;  // its captures go before the task counts as done
      lock.lock();
      --s->running;
      if (s->stopping && s->running == 0 && s->queue.empty()) s->drained_cv.notify_all();
      continue;
    }
    if (s->stopping) break;
    ++s->idle;
    bool timed_out = false;
    if (s->threads > s->options.keep_idle) {
      timed_out = !s->work_cv.wait_for(lock, s->options.idle_timeout,
                                       [&] { return !s->queue.empty() || s->stopping; });
    } else {
      s->work_cv.wait(lock, [&] { return !s->queue.empty() || s->stopping; });
    }
    --s->idle;
    if (timed_out && s->queue.empty()) break;
  }
  --s->threads;
}

// Checks the queue every `stall_after` while it holds tasks: if no worker
// took one during a whole period and none is idle, the busy workers are
// taken to be blocked and the pool doubles (as many new workers as it has,
// at most one per queued task). A check that itself comes late (the
// watcher waited for the CPU too) judges nothing: the workers were then
// short of CPU rather than blocked, and more threads would not help them.
void WatchLoop(std::shared_ptr<TaskPool::State> s) {
  using Clock = std::chrono::steady_clock;
  ScheduleAsBatch();
  std::unique_lock<std::mutex> lock(s->mu);
  uint64_t last_taken = s->taken;
  Clock::time_point period_start = Clock::now();
  for (;;) {
    if (s->queue.empty()) {
      if (s->stopping) break;
      s->watcher_parked = true;
      s->watch_cv.wait(lock);
      s->watcher_parked = false;
      last_taken = s->taken;
      period_start = Clock::now();
      continue;
    }
    const Clock::time_point due = period_start + s->options.stall_after;
    if (Clock::now() < due) {
      s->watch_cv.wait_until(lock, due);
      continue;
    }
    const bool late = Clock::now() - due > s->options.stall_after / 2;
    if (!late && !s->queue.empty() && s->taken == last_taken && s->idle == 0 &&
        s->threads < s->options.max_threads) {
      // Doubling: during a raid hundreds of join handlers may wait on one
      // lock, and the messages queued behind them must not wait for one new
      // thread per period (a few periods reach any number); while a
      // momentary stall in a flood of short tasks (two workers waiting on
      // one HTTP answer each) adds a few threads, not one per queued task.
      const size_t n = std::min({s->queue.size(), std::max<size_t>(s->threads, 1),
                                 s->options.max_threads - s->threads});
      s->threads += n;
      lock.unlock();
      for (size_t i = 0; i < n; ++i) StartWorker(s);
      lock.lock();
    }
    last_taken = s->taken;
    period_start = Clock::now();
  }
  s->watcher_started = false;  // a task posted by a draining task starts another
}

}  // namespace
}  // namespace util
