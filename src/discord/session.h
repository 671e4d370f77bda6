// What an event handler may use of the Discord connection: the HTTP API, a
// read-only view of the state cache and of the message cache, and the
// gateway commands. Client implements it for the real connection; tests
// implement it over a Rest with a fake RestSender (rest.h), a Cache and a
// MessageCache of their own.
//
// Lifetime: the Session passed to a handler outlives every handler
// coroutine (for Client: until the client is destroyed, in the program at
// exit).
// Thread safety: every method may be called from any thread at once; the
// views are the caches' own thread-safe readers (cache.h, message_cache.h),
// filled only by the dispatcher.
#pragma once

#include <functional>

#include "discord/cache.h"
#include "discord/message_cache.h"
#include "discord/rest.h"
#include "discord/types.h"
#include "util/async.h"
#include "util/status.h"

namespace discord {

class Session {
 public:
  virtual ~Session() = default;

  // Every REST operation (rest.h); coroutines.
  virtual Rest& rest() = 0;
  // The state the gateway's events have built (guilds, members, roles,
  // channels, voice states).
  virtual const Cache& state() const = 0;
  // The content of recent messages (see Dispatcher).
  virtual const MessageCache& messages() const = 0;
  // Gateway op 3. Fails when the connection is not open.
  virtual util::Task<util::Status> UpdatePresence(const Presence& presence) = 0;
  // The runtime's executor: where handlers run and where code of the
  // session's user starts its own coroutines (util/async.h).
  virtual util::Executor executor() = 0;

 protected:
  Session() = default;
  Session(const Session&) = default;
  Session& operator=(const Session&) = default;
};

// A handler of the gateway event E (one of json::Events): a coroutine
// started for each event with the session it came from (dispatch.h). The
// event it is given lives until the coroutine has ended.
template <typename E>
using Handler = std::function<util::Task<void>(Session&, const E&)>;

// Given to an inline handler (below) for the part of its work that waits.
// Valid only during the handler's call; not copyable.
class HandlerSpawner {
 public:
  HandlerSpawner(const util::Executor& executor, util::Activity& activity, const char* what)
      : executor_(executor), activity_(activity), what_(what) {}
  HandlerSpawner(const HandlerSpawner&) = delete;
  HandlerSpawner& operator=(const HandlerSpawner&) = delete;

  // Starts `task` as a coroutine of its own on the session's executor. It
  // counts with the handler coroutines (the dispatcher's handler progress)
  // from this call until it has ended, and an exception escaping it is
  // logged as one escaping a coroutine handler is. `task` owns what it
  // uses: the event and the handler's locals are gone once the handler
  // returns (the Session outlives it, see above).
  void Spawn(util::Task<void> task) const { util::Spawn(executor_, std::move(task), what_, &activity_); }

 private:
  const util::Executor& executor_;
  util::Activity& activity_;
  const char* what_;
};

// An inline handler of the gateway event E: a plain function called on the
// gateway's thread while the event is dispatched, after the caches have
// taken it and before the coroutine handlers of E start (dispatch.h). It
// is for work that is CPU only and short, so that an event that needs no
// waiting costs no coroutine and no hand-off to another thread:
// - it must not wait: no network, no database, no timer, no lock held for
//   long (a short critical section shared with other threads is fine);
//   anything that waits goes into a coroutine started with `spawn`;
// - the inline handlers of all events run one at a time, in gateway order;
// - the event lives only during the call: a coroutine gets a copy of what
//   it needs;
// - it should not throw: an exception is caught, logged like one escaping a
//   coroutine handler, and the next handler still runs.
template <typename E>
using InlineHandler = std::function<void(Session&, const E&, const HandlerSpawner& spawn)>;

}  // namespace discord
