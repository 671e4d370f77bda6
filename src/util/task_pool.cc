#include "util/task_pool.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "util/log.h"

namespace util {

struct TaskPool::State {
  Options options;
  std::mutex mu;
  std::condition_variable work_cv;  // workers wait here for tasks
  std::deque<std::function<void()>> queue;
  size_t threads = 0;
  size_t idle = 0;
  bool stopping = false;

  // Delayed tasks: one timer thread, started on first use.
  std::condition_variable timer_cv;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timers;
  bool timer_started = false;
};

namespace {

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

}  // namespace

TaskPool::TaskPool() : TaskPool(Options{}) {}

TaskPool::TaskPool(Options options) : state_(std::make_shared<State>()) {
  state_->options = options;
}

TaskPool::~TaskPool() {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->stopping = true;
  state_->work_cv.notify_all();
  state_->timer_cv.notify_all();
}

void TaskPool::Post(std::function<void()> task) {
  std::shared_ptr<State> s = state_;
  bool spawn = false;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    s->queue.push_back(std::move(task));
    // Every queued task needs an idle worker of its own; otherwise start one.
    if (s->idle >= s->queue.size()) {
      s->work_cv.notify_one();
    } else if (s->threads < s->options.max_threads) {
      ++s->threads;
      spawn = true;
    }
  }
  if (spawn) {
    try {
      std::thread(WorkerLoop, s).detach();
    } catch (...) {
      std::lock_guard<std::mutex> lock(s->mu);
      --s->threads;  // the queued task runs on the next free worker
    }
  }
}

void TaskPool::PostAfter(std::chrono::steady_clock::duration delay, std::function<void()> task) {
  std::shared_ptr<State> s = state_;
  bool start_timer = false;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    s->timers.emplace(std::chrono::steady_clock::now() + delay, std::move(task));
    if (!s->timer_started) {
      s->timer_started = true;
      start_timer = true;
    }
    s->timer_cv.notify_one();
  }
  if (!start_timer) return;
  std::thread([s]() {
    std::unique_lock<std::mutex> lock(s->mu);
    while (!s->stopping) {
      if (s->timers.empty()) {
        s->timer_cv.wait(lock);
        continue;
      }
      auto first = s->timers.begin();
      if (std::chrono::steady_clock::now() < first->first) {
        s->timer_cv.wait_until(lock, first->first);
        continue;
      }
      std::function<void()> due = std::move(first->second);
      s->timers.erase(first);
      // Hand the task to the workers exactly as Post does.
      s->queue.push_back(std::move(due));
      if (s->idle >= s->queue.size()) {
        s->work_cv.notify_one();
      } else if (s->threads < s->options.max_threads) {
        ++s->threads;
        lock.unlock();
        try {
          std::thread(WorkerLoop, s).detach();
        } catch (...) {
          lock.lock();
          --s->threads;
          continue;
        }
        lock.lock();
      }
    }
  }).detach();
}

size_t TaskPool::ThreadCount() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->threads;
}

TaskPool& TaskPool::Shared() {
  // Never destroyed: detached workers may outlive main's return.
  static TaskPool* pool = new TaskPool();
  return *pool;
}

namespace {

void WorkerLoop(std::shared_ptr<TaskPool::State> s) {
  std::unique_lock<std::mutex> lock(s->mu);
  for (;;) {
    if (!s->queue.empty()) {
      std::function<void()> task = std::move(s->queue.front());
      s->queue.pop_front();
      lock.unlock();
      RunGuarded(task);
      task = nullptr;
      lock.lock();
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

}  // namespace
}  // namespace util
