#include "util/keyed_locks.h"

#include <utility>
#include <vector>

#include <boost/asio/strand.hpp>

namespace util {

// One waiter's place at a key: a reference to the key's lock, held by the
// waiter (and then its Guard) and by the coroutine that takes the lock for
// it (Take). The fields below `lock` belong to WaitOnStrand and Take, which
// run on one strand: never touched by two threads at once.
struct KeyedLocks::Turn {
  Turn(KeyedLocks& table, std::string key) : table(table), key(std::move(key)) {
    std::lock_guard<std::mutex> hold(table.mu_);
    auto& slot = table.locks_[this->key];
    if (!slot) slot = std::make_shared<AsyncMutex>();
    lock = slot;
  }
  ~Turn() {
    guard.reset();  // a lock never handed over goes back while it still exists
    std::lock_guard<std::mutex> hold(table.mu_);
    auto it = table.locks_.find(key);
    const bool last = it != table.locks_.end() && it->second == lock && lock.use_count() == 2;
    lock.reset();
    if (last) table.locks_.erase(it);
  }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

  KeyedLocks& table;
  const std::string key;
  std::shared_ptr<AsyncMutex> lock;

  std::optional<boost::asio::steady_timer> deadline;
  std::optional<AsyncMutex::Guard> guard;  // the lock, once it came in time
  bool abandoned = false;                  // the time ran out first
};

Task<std::optional<KeyedLocks::Guard>> KeyedLocks::LockFor(std::string key,
                                                           std::chrono::steady_clock::duration limit) {
  auto turn = std::make_shared<Turn>(*this, std::move(key));
  auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  std::optional<AsyncMutex::Guard> lock =
      co_await boost::asio::co_spawn(strand, WaitOnStrand(turn, limit), boost::asio::use_awaitable);
  if (!lock) co_return std::nullopt;
  co_return Guard(std::move(turn), std::move(*lock));
}

Task<std::optional<AsyncMutex::Guard>> KeyedLocks::WaitOnStrand(std::shared_ptr<Turn> turn,
                                                                std::chrono::steady_clock::duration limit) {
  auto strand = co_await boost::asio::this_coro::executor;
  turn->deadline.emplace(strand, limit);
  Spawn(strand, Take(turn), "keyed lock");
  boost::system::error_code ec;
  co_await turn->deadline->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (turn->guard) co_return std::exchange(turn->guard, std::nullopt);
  turn->abandoned = true;
  co_return std::nullopt;
}

// Takes the lock and hands it to the waiter, or, when the waiter gave up
// meanwhile, lets it go to the next one at once.
Task<void> KeyedLocks::Take(std::shared_ptr<Turn> turn) {
  AsyncMutex::Guard lock = co_await turn->lock->Lock();
  if (turn->abandoned) co_return;
  turn->guard = std::move(lock);
  turn->deadline->cancel();
}

void KeyedLocks::Close() {
  std::vector<std::shared_ptr<AsyncMutex>> locks;
  {
    std::lock_guard<std::mutex> hold(mu_);
    for (const auto& [key, lock] : locks_) locks.push_back(lock);
  }
  // Closing destroys waiters, whose turns take mu_ as they go.
  for (const auto& lock : locks) lock->Close();
}

size_t KeyedLocks::size() const {
  std::lock_guard<std::mutex> hold(mu_);
  return locks_.size();
}

}  // namespace util
