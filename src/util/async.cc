/*
 * Runs coroutines on Boost.Asio threads and gives them ways to wait, exclude one another and
 * queue. Runtime's threads serve one io_context, and Spawn starts a detached task on a given
 * executor. AsyncMutex parks a waiter's completion handler in a deque and posts it once Unlock
 * passes the lock on. TaskQueue feeds itself: Post and each finished RunItem call StartNext, which
 * starts at most one item. Activity's tokens share counters, raised in Begin and lowered when a
 * token goes, so spawned and queued work can be counted.
 */
#include "util/async.h"

#include <string>

#include "util/log.h"

namespace util {

struct Activity::Token::Counters {
  std::atomic<uint64_t> begun{0};
  std::atomic<size_t> pending{0};
};

Activity::Token& Activity::Token::operator=(Token&& o) noexcept {
  if (this != &o) {
    // The unit this token already held ends here. The move then leaves `o` null, so its destructor
    // does not count the new unit down a second time.
    if (counters_) counters_->pending.fetch_sub(1, std::memory_order_acq_rel);
    counters_ = std::move(o.counters_);
  }
  return *this;
}

Activity::Token::~Token() {
  if (counters_) counters_->pending.fetch_sub(1, std::memory_order_acq_rel);
}

Activity::Activity() : counters_(std::make_shared<Token::Counters>()) {}

Activity::Token Activity::Begin() {
  // pending first: a reader that sees the new `begun` also sees it pending.
  counters_->pending.fetch_add(1, std::memory_order_acq_rel);
  counters_->begun.fetch_add(1, std::memory_order_acq_rel);
  return Token(counters_);
}

Activity::Progress Activity::progress() const {
  Progress p;
  p.pending = counters_->pending.load(std::memory_order_acquire);
  p.begun = counters_->begun.load(std::memory_order_acquire);
  return p;
}

Runtime::Runtime(size_t threads) : io_(std::make_unique<boost::asio::io_context>()) {
  work_.emplace(io_->get_executor());
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([io = io_.get()] {
      for (;;) {
        try {
          io->run();
          // A normal return means the loop was stopped or ran out of work; after an exception,
          // run() may simply be called again.
          return;
        } catch (const std::exception& e) {
          // Nothing here throws by design; a fault is logged and the loop goes on.
          LogLine(std::string("runtime: uncaught exception: ") + e.what());
        } catch (...) {
          LogLine("runtime: uncaught exception");
        }
      }
    });
  }
}

Runtime::~Runtime() {
  Stop();
  io_.reset();
}

Executor Runtime::executor() const { return io_->get_executor(); }

void Runtime::Stop() {
  std::lock_guard<std::mutex> lock(stop_mu_);
  if (stopped_) return;
  stopped_ = true;
  work_.reset();
  // Dropping the work guard alone would let run() go on until all outstanding work had finished;
  // stop() makes it return without waiting for suspended coroutines.
  io_->stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

bool Runtime::InThisThread() const { return io_->get_executor().running_in_this_thread(); }

void Spawn(const Executor& ex, Task<void> task, const char* what, Activity* activity) {
  std::optional<Activity::Token> token;
  if (activity) token.emplace(activity->Begin());
  boost::asio::co_spawn(ex, std::move(task), [what, token = std::move(token)](std::exception_ptr e) mutable {
    // Ends the unit before any logging, not whenever Asio destroys this handler.
    token.reset();
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      LogLine(std::string(what) + ": uncaught exception: " + ex.what());
    } catch (...) {
      LogLine(std::string(what) + ": uncaught exception");
    }
  });
}

Task<void> SleepFor(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  boost::system::error_code ec;
  // With the error redirected into `ec`, a cancelled timer ends the wait early instead of
  // throwing.
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

Task<AsyncMutex::Guard> AsyncMutex::Lock() {
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      [this](auto handler) {
        async_detail::Resumer r(std::move(handler));
        {
          std::lock_guard<std::mutex> lock(mu_);
          if (locked_) {
            waiters_.push_back(std::move(r));
            return;
          }
          locked_ = true;
        }
        r.Post();
      },
      boost::asio::use_awaitable);
  co_return Guard(this);
}

bool AsyncMutex::Busy() const {
  std::lock_guard<std::mutex> lock(mu_);
  return locked_;
}

void AsyncMutex::Close() {
  std::deque<async_detail::Resumer> waiters;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    waiters.swap(waiters_);
  }
  // Destroyed without the lock held: a waiter's frame may release other
  // locks as it goes.
}

void AsyncMutex::Unlock() {
  async_detail::Resumer next;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // With a waiter present, locked_ stays true: if A holds the lock and B and C wait, B gets it
    // next and a newly arriving Lock queues behind C.
    if (closed_ || waiters_.empty()) {
      locked_ = false;
      return;
    }
    // The lock passes straight to the first waiter.
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next.Post();
}

BlockingPool::BlockingPool(size_t threads) : threads_(threads == 0 ? 1 : threads), pool_(threads_) {}

BlockingPool::~BlockingPool() { Join(); }

void BlockingPool::Join() { pool_.join(); }

struct TaskQueue::State {
  Executor ex;
  size_t concurrency;
  Activity* activity;
  std::mutex mu;
  std::deque<Item> queue;  // guarded by mu
  size_t running = 0;      // guarded by mu
};

TaskQueue::TaskQueue(Executor ex, size_t concurrency, Activity* activity)
    : state_(std::make_shared<State>()) {
  state_->ex = std::move(ex);
  // With 0, StartNext's test `running >= concurrency` would hold at once (0 >= 0) and no item
  // would ever start.
  state_->concurrency = concurrency == 0 ? 1 : concurrency;
  state_->activity = activity;
}

void TaskQueue::Post(std::function<Task<void>()> make, const char* what) {
  Item item{std::move(make), what, state_->activity ? state_->activity->Begin() : Activity::Token()};
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->queue.push_back(std::move(item));
  }
  StartNext(state_);
}

void TaskQueue::StartNext(std::shared_ptr<State> st) {
  Item item;
  {
    std::lock_guard<std::mutex> lock(st->mu);
    // With concurrency 2 and three long tasks posted, the third call returns here; its item stays
    // queued until a RunItem ends and calls StartNext again.
    if (st->running >= st->concurrency || st->queue.empty()) return;
    item = std::move(st->queue.front());
    st->queue.pop_front();
    ++st->running;
  }
  // Copied because `st` is moved from in the next statement, so `st->ex` could not be relied on
  // there.
  Executor ex = st->ex;
  boost::asio::co_spawn(ex, RunItem(std::move(st), std::move(item)), boost::asio::detached);
}

Task<void> TaskQueue::RunItem(std::shared_ptr<State> st, Item item) {
  try {
    // `item` lives in this coroutine's frame, so whatever `make` captured stays alive while its
    // task runs.
    co_await item.make();
  } catch (const std::exception& e) {
    LogLine(std::string(item.what) + ": uncaught exception: " + e.what());
  } catch (...) {
    LogLine(std::string(item.what) + ": uncaught exception");
  }
  {
    std::lock_guard<std::mutex> lock(st->mu);
    --st->running;
  }
  // Comes after the decrement, or the place just freed would still count as taken.
  StartNext(std::move(st));
}

}  // namespace util
