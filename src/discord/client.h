// Our Discord client: a gateway connection (v9, JSON) that identifies,
// heartbeats, resumes and delivers events; a state cache fed by those events;
// and the HTTP API as coroutines with Discord's rate limits kept.
//
// Knows nothing of the bot. Thread-safe: handlers call the REST operations
// from many coroutines at once.
//
// Threads and lifetime: the gateway runs on a thread of its own; everything
// else (handlers, REST calls, their rate-limit waits and retries, the
// gateway's look-ups of GET /gateway/bot) runs as coroutines on the
// executor given to New(), the owner's util::Runtime. The owner ends in
// this order: Close(); wait for the handlers (handlerProgress()); stop the
// runtime; DropConnections(); destroy the runtime (which destroys the
// coroutines still suspended, so the client must still exist then); then
// the client.
//
// Dispatch: each gateway event is decoded, applied to the cache, passed to
// its inline handlers (which never wait), and then every subscribed
// coroutine handler for it is started as a coroutine of its own, so a
// handler that waits (the database, a rate limit, a pause) never delays
// other handlers. Handlers get the client as a Session (session.h): the
// REST API, read-only caches and the gateway commands; opening, closing and
// subscribing stay with the client's owner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "discord/cache.h"
#include "discord/message_cache.h"
#include "discord/counters.h"
#include "discord/rest.h"
#include "discord/json.h"
#include "discord/session.h"
#include "discord/types.h"
#include "util/status.h"

namespace discord {

struct ClientOptions {
  std::string token;  // the bare token; sent as "Bot " + token. Never logged.
  std::string api_url = "https://discord.com/api/v9";  // HTTP API base incl. version
  std::string cdn_url = "https://cdn.discordapp.com";  // the only origin FetchCdnFile reads from
  uint64_t intents = 0;
  int large_threshold = 250;
  // Optional User-Agent URL/version ("DiscordBot (url, version)").
  std::string user_agent_url = "https://github.com/muhafiz";
  std::string user_agent_version = "1.0.0";
  // Lifts the client-side rate limiter (benchmarks against a fake server only).
  bool disable_rate_limits = false;
  // Memory budget of the message cache (message_cache.h) that fills the
  // `before` and `cached` copies of the message events; 0 keeps nothing.
  size_t message_cache_bytes = size_t{32} << 20;
};

class Client final : public Session {
 public:
  template <typename E>
  using Handler = discord::Handler<E>;

  // Creates the client; contacts nothing. Its coroutines run on `executor`.
  static util::Result<std::unique_ptr<Client>> New(ClientOptions options, util::Executor executor);
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void SetIntents(uint64_t intents);

  // Subscribes `h` to the gateway event E, one of the structs listed in
  // json::Events (json.h; anything else does not compile), e.g.
  // On<MessageCreate>(h). Call before Open(). Handlers are started in
  // subscription order, each as a coroutine of its own; an empty `h` is
  // ignored.
  template <typename E>
  void On(Handler<E> h) {
    if (h) Subscribe(json::Events::IndexOf<E>(), std::make_shared<const Handler<E>>(std::move(h)));
  }

  // Subscribes the inline handler `h` to E: called on the gateway's thread
  // as the event is dispatched, in event order, before E's coroutine
  // handlers start; it must not wait (see InlineHandler in session.h). For
  // events that mostly need no waiting: they then cost no coroutine and no
  // hand-off between threads. Call before Open(); an empty `h` is ignored.
  template <typename E>
  void OnInline(InlineHandler<E> h) {
    if (h) SubscribeInline(json::Events::IndexOf<E>(), std::make_shared<const InlineHandler<E>>(std::move(h)));
  }

 private:
  // `handler` is a Handler<E> for the E at `index` of json::Event.
  void Subscribe(size_t index, std::shared_ptr<const void> handler);
  // `handler` is an InlineHandler<E> for the E at `index` of json::Event.
  void SubscribeInline(size_t index, std::shared_ptr<const void> handler);

 public:
  // Gets the gateway URL (GET /gateway/bot), connects and identifies.
  // Returns once READY has arrived, or the error that prevented it (e.g.
  // Discord's authentication failure text for a bad token). Afterwards the
  // connection is kept up (resume / re-identify) by the client itself.
  // Blocks the calling thread: not for a thread of the executor.
  util::Status Open();
  // Closes the gateway connection with close code 1000 and stops
  // reconnecting; no handler is started afterwards. Blocks the calling
  // thread: not for a thread of the executor.
  util::Status Close();
  // The handlers begun so far and those not yet ended (dispatch.h: inline
  // calls, handler coroutines and the coroutines inline handlers started).
  // Thread-safe.
  util::Activity::Progress handlerProgress() const;
  // Closes idle HTTP connections; see Threads and lifetime above.
  void DropConnections();
  // --- Session (session.h) ---
  // Gateway op 3. Fails when the connection is not open.
  util::Task<util::Status> UpdatePresence(const Presence& presence) override;
  util::Executor executor() override;
  const Cache& state() const override;
  // The content of recent messages (see Dispatcher).
  const MessageCache& messages() const override;
  // --- HTTP API (coroutines; safe from any thread) ---
  // Every REST operation (rest.h); valid for the client's lifetime.
  Rest& rest() override;

  // What the gateway and the HTTP API have done so far (counters.h); valid
  // for the client's lifetime.
  const GatewayCounters& gateway_counters() const;
  const RestCounters& rest_counters() const;

  struct Impl;

 private:
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace discord
