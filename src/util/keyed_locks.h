// Locks by key for coroutines (util/async.h): coroutines that lock the same
// key run one at a time, in the order they queue at the key's lock; other
// keys do not wait for them. A waiter gives up after a time limit. A key
// has an entry only while someone holds or waits for its lock, so the table
// never grows beyond the keys in use.
//
// Thread safety: every method may be called from any coroutine on any
// thread. No std::mutex is held across a wait.
// Lifetime: the KeyedLocks must outlive its Guards and every LockFor still
// waiting (declare it before the Runtime whose coroutines use it), and be
// closed (Close) after that runtime stopped and before it is destroyed.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "util/async.h"

namespace util {

class KeyedLocks {
  struct Turn;

 public:
  // Holds one key's lock until destroyed, moved from or released.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept = default;
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        Release();
        turn_ = std::move(o.turn_);
        lock_ = std::move(o.lock_);
      }
      return *this;
    }
    ~Guard() { Release(); }
    void Release() {
      lock_.Release();  // before the turn: it may take the key's entry with it
      turn_.reset();
    }

   private:
    friend class KeyedLocks;
    Guard(std::shared_ptr<Turn> turn, AsyncMutex::Guard lock) : turn_(std::move(turn)), lock_(std::move(lock)) {}
    std::shared_ptr<Turn> turn_;
    AsyncMutex::Guard lock_;
  };

  KeyedLocks() = default;
  KeyedLocks(const KeyedLocks&) = delete;
  KeyedLocks& operator=(const KeyedLocks&) = delete;

  // Waits at most `limit` for `key`'s lock. Nothing when the time ran out
  // first; the place in the queue is then given up (the lock passes over it
  // to the next waiter).
  Task<std::optional<Guard>> LockFor(std::string key, std::chrono::steady_clock::duration limit);

  // The keys someone holds or waits for.
  size_t size() const;

  // For the shutdown, once the runtime has stopped and before it is
  // destroyed: closes every key's lock (AsyncMutex::Close).
  void Close();

 private:
  static Task<std::optional<AsyncMutex::Guard>> WaitOnStrand(std::shared_ptr<Turn> turn,
                                                             std::chrono::steady_clock::duration limit);
  static Task<void> Take(std::shared_ptr<Turn> turn);

  mutable std::mutex mu_;
  // Each key's lock. References to a lock are taken and dropped under mu_
  // only (by Turn), and the entry goes with the last one besides its own.
  std::map<std::string, std::shared_ptr<AsyncMutex>> locks_;  // guarded by mu_
};

}  // namespace util
