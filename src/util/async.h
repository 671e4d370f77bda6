// The program's one asynchronous model: C++20 coroutines on Boost.Asio.
//
// Handlers, timers, rate-limit waits and HTTP calls are coroutines
// (Task<T>, Asio's awaitable) that run on a Runtime: one io_context served by
// a fixed number of threads. A coroutine that waits costs its frame, not a
// thread. Calls that can only block (the database) go to a BlockingPool, a
// fixed set of threads, and the coroutine resumes on its own executor when
// the call returns.
//
// Rules for coroutine code in this program:
// - A Task is awaited where it is made: `co_await f(a, b)`. Arguments passed
//   by reference then live until the call has finished. A Task kept for
//   later, or started with Spawn, takes its arguments by value.
// - No temporary aggregate with a destructor inside an awaited expression:
//   neither a struct built in braces (`co_await f(id, {})`,
//   `co_await f(Params{.content = x})`) nor a lambda that captures such a
//   value (`co_await pool.Run([s = str] { ... })`). g++ 12 destroys these
//   twice (heap corruption). Name them first: `Params p{.content = x};
//   co_await f(id, p);`, `auto fn = [s = str] { ... }; co_await
//   pool.Run(std::move(fn));`. Fine in place: string literals, `{}` for a
//   class with a constructor (std::string), values returned by functions,
//   lambdas capturing only references or pointers.
// - No std::mutex (or other blocking lock) is held across a co_await: the
//   coroutine may resume on another thread. AsyncMutex is the lock that may
//   be held across waits.
// - Nothing in a coroutine blocks its thread for long (no sleep, no
//   database, no blocking socket): other coroutines share the thread.
#pragma once

// <utility> before Asio's awaitable.hpp, which uses std::exchange without
// including it.
#include <utility>
#include <coroutine>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace util {

template <typename T>
using Task = boost::asio::awaitable<T>;
using Executor = boost::asio::any_io_executor;

// Counts units of work begun and ended, for a check that everything is done
// (a test waiting until the program is idle). Thread-safe, lock-free.
class Activity {
 public:
  struct Progress {
    uint64_t begun = 0;  // only grows
    size_t pending = 0;  // begun and not yet ended
  };

  // Holds one unit of work until destroyed (or moved from). Keeps the
  // counters alive, so it may outlive the Activity.
  class Token {
   public:
    Token() = default;
    Token(Token&& o) noexcept : counters_(std::move(o.counters_)) {}
    Token& operator=(Token&& o) noexcept;
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;
    ~Token();

   private:
    friend class Activity;
    struct Counters;
    explicit Token(std::shared_ptr<Counters> c) : counters_(std::move(c)) {}
    std::shared_ptr<Counters> counters_;
  };

  Activity();
  Token Begin();
  // `pending` is read before `begun`, so a unit that ends in between is
  // seen as begun and not pending, never the other way round.
  Progress progress() const;

 private:
  std::shared_ptr<Token::Counters> counters_;
};

// One io_context run by `threads` threads, started by the constructor.
// Every coroutine of the program runs here.
class Runtime {
 public:
  explicit Runtime(size_t threads = 2);
  // Stop(), then destroys the loop, and with it every coroutine still
  // suspended on it (their frames are destroyed without resuming).
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() const;
  size_t threads() const { return threads_.size(); }
  // Stops the loop and joins its threads: from then on nothing of this
  // runtime runs (work posted afterwards stays queued until destruction).
  // Idempotent; must not be called from one of its own threads.
  void Stop();
  // Whether the calling thread is one of this runtime's.
  bool InThisThread() const;

 private:
  std::unique_ptr<boost::asio::io_context> io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::mutex stop_mu_;
  bool stopped_ = false;
};

// Starts `task` on `ex` and does not wait for it. `activity`, when given,
// counts it from now until it has ended. An exception escaping the task (a
// programming fault: errors are values here) is logged with `what`.
void Spawn(const Executor& ex, Task<void> task, const char* what, Activity* activity = nullptr);

// Waits `d` on the calling coroutine's executor without holding a thread.
Task<void> SleepFor(std::chrono::steady_clock::duration d);

// Runs `task` on `ex` and blocks the calling thread until it has ended; for
// code outside the runtime (start-up, tests). Must not be called from a
// thread of the runtime that serves `ex`. An exception is rethrown.
namespace async_detail {
// Runs `task` and hands its outcome to `done` (RunBlocking). A coroutine of
// its own, so that T need not be default-constructible (co_spawn's
// completion for a value needs one).
template <typename T>
Task<void> Deliver(Task<T> task, std::shared_ptr<std::promise<T>> done) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      done->set_value();
    } else {
      done->set_value(co_await std::move(task));
    }
  } catch (...) {
    done->set_exception(std::current_exception());
  }
}
}  // namespace async_detail

template <typename T>
T RunBlocking(const Executor& ex, Task<T> task) {
  auto done = std::make_shared<std::promise<T>>();
  std::future<T> result = done->get_future();
  boost::asio::co_spawn(ex, async_detail::Deliver(std::move(task), done), boost::asio::detached);
  return result.get();
}

namespace async_detail {
// A type-erased, move-only completion handler of signature void().
class Resumer {
 public:
  Resumer() = default;
  template <typename H>
  explicit Resumer(H&& h) : impl_(std::make_unique<Impl<std::decay_t<H>>>(std::forward<H>(h))) {}
  explicit operator bool() const { return impl_ != nullptr; }
  // Resumes the waiter on its own executor (never inline).
  void Post() {
    auto impl = std::move(impl_);
    impl->Post();
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void Post() = 0;
  };
  template <typename H>
  struct Impl final : Base {
    explicit Impl(H&& h) : handler(std::move(h)) {}
    void Post() override {
      auto ex = boost::asio::get_associated_executor(handler);
      boost::asio::post(ex, std::move(handler));
    }
    H handler;
  };
  std::unique_ptr<Base> impl_;
};
}  // namespace async_detail

// A lock for coroutines: waiters queue in arrival order and wait without
// holding a thread, so it may be held across co_await. Thread-safe.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        Release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { Release(); }
    void Release() {
      if (m_) std::exchange(m_, nullptr)->Unlock();
    }

   private:
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the lock; it is held until the Guard goes.
  Task<Guard> Lock();
  // Whether someone holds it or waits for it.
  bool Busy() const;

  // For the shutdown, once the runtime has stopped and before it is
  // destroyed: lets go of the coroutines waiting for the lock (they belong
  // to the lock, not to the runtime, and letting go of one posts its
  // unwinding to its executor, so this must happen while the runtime's
  // loop still exists; they are destroyed with the runtime), and makes
  // releasing it hand it to nobody from then on (the holders' frames are
  // destroyed with the runtime afterwards). No Lock after Close.
  void Close();

 private:
  void Unlock();
  mutable std::mutex mu_;
  bool locked_ = false;
  bool closed_ = false;
  std::deque<async_detail::Resumer> waiters_;
};

// A fixed pool of threads for calls that can only block (the database).
// Thread-safe.
class BlockingPool {
 public:
  explicit BlockingPool(size_t threads);
  // Join().
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  size_t threads() const { return threads_; }

  // Runs `fn()` on a pool thread; the awaiting coroutine resumes on its own
  // executor with the result. Calls queue in order when every thread is
  // busy. `fn` is moved into the pool and destroyed there.
  template <typename F>
  Task<std::invoke_result_t<F&>> Run(F fn) {
    using R = std::invoke_result_t<F&>;
    std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> result;
    std::exception_ptr failure;
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        [this, &fn, &result, &failure](auto handler) {
          boost::asio::post(pool_, [&fn, &result, &failure, r = async_detail::Resumer(std::move(handler))]() mutable {
            try {
              if constexpr (std::is_void_v<R>) {
                fn();
                result.emplace(true);
              } else {
                result.emplace(fn());
              }
            } catch (...) {
              failure = std::current_exception();
            }
            r.Post();
          });
        },
        boost::asio::use_awaitable);
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<R>) co_return std::move(*result);
  }

  // Waits until every queued call has run, and ends the threads. Calls made
  // afterwards never run (their coroutines stay suspended until their
  // runtime is destroyed).
  void Join();

 private:
  size_t threads_;
  boost::asio::thread_pool pool_;
};

// Runs tasks in the order they were queued, at most `concurrency` at once,
// on `ex`. Thread-safe.
class TaskQueue {
 public:
  // `activity` (may be null) counts every task from Post until it ended.
  TaskQueue(Executor ex, size_t concurrency, Activity* activity = nullptr);
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  // Queues `make`; it is called (and its task run) once a place is free.
  void Post(std::function<Task<void>()> make, const char* what);

 private:
  struct Item {
    std::function<Task<void>()> make;
    const char* what;
    Activity::Token token;
  };
  struct State;
  static void StartNext(std::shared_ptr<State> st);
  static Task<void> RunItem(std::shared_ptr<State> st, Item item);
  std::shared_ptr<State> state_;
};

}  // namespace util
