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

}  // namespace discord
