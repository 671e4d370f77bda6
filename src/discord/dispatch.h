// Event dispatch: applies each gateway dispatch to the state cache (and the
// message events to the message cache), then calls the event's inline
// handlers (session.h: plain functions, on the dispatching thread, in
// event order) and starts every subscribed coroutine handler for it as a
// coroutine of its own on the executor (util/async.h). Coroutine handlers
// of one event run concurrently with each other and with all other
// events. All coroutine handlers of one event share one immutable copy of
// it, which lives until the last of them has ended, and each gets the
// dispatcher's `session` (session.h). `session` and `cache` must outlive
// the dispatcher and every handler coroutine it started (in the program:
// the runtime is stopped and destroyed first).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "discord/cache.h"
#include "discord/json.h"
#include "discord/message_cache.h"
#include "discord/session.h"
#include "discord/types.h"
#include "util/async.h"
#include "util/status.h"

namespace discord {

class Dispatcher {
 public:
  // `request_members` is called (on the gateway's thread) with a guild ID
  // whenever a GUILD_CREATE lists fewer members than its member_count, so
  // that the gateway asks for the whole member list (op 8).
  //
  // `messages` (may be null: no content is kept, and the message events'
  // `before`/`cached` stay empty) keeps guild messages (of bots without
  // their content, only who wrote them): MESSAGE_CREATE puts them, MESSAGE_UPDATE first copies
  // the kept entry into `before` and then, when the event carries content,
  // writes the new one (author from the event, else from the kept entry),
  // and MESSAGE_DELETE / MESSAGE_DELETE_BULK take the entries out into
  // `cached`. All of it happens here, in gateway order, before any handler
  // of the event starts. It must outlive the dispatcher.
  Dispatcher(Session& session, Cache& cache, util::Executor executor,
             std::function<void(GuildId guild_id)> request_members,
             MessageCache* messages = nullptr);

  // Subscribes `h` to the event E, one of json::Events (anything else does
  // not compile). An empty `h` is ignored. Thread-safe.
  template <typename E>
  void On(Handler<E> h) {
    if (h) Subscribe(json::Events::IndexOf<E>(), std::make_shared<const Handler<E>>(std::move(h)));
  }

  // Subscribes the inline handler `h` to the event E (session.h states
  // what it may do). Inline handlers of an event are called in
  // subscription order, all before its coroutine handlers start. An empty
  // `h` is ignored. Thread-safe; an inline handler may itself subscribe
  // (the new handler is called from the next event on).
  template <typename E>
  void OnInline(InlineHandler<E> h) {
    if (h) SubscribeInline(json::Events::IndexOf<E>(), std::make_shared<const InlineHandler<E>>(std::move(h)));
  }

  // Handles one dispatch (op 0) with event name `t` and raw payload `d`:
  // decodes it (json::DecodeEvent; names not in json::Events are ignored),
  // applies it to the cache (Cache::Apply) and the message cache (see the
  // constructor), then calls its inline handlers and starts its coroutine
  // handlers. Events
  // nobody handles are only applied. A malformed payload returns InvalidArgument naming what
  // was wrong ("GUILD_MEMBER_ADD: user.id: missing"; never a value); then
  // nothing was applied and no handler started.
  // Called from the gateway's thread only (events are applied in order);
  // waits for nothing but its inline handlers, which do not wait either;
  // the coroutine handlers are only started here.
  // `received_at`: when its frame was read (MessageCreate::received_at).
  util::Status Dispatch(std::string_view t, std::string_view d,
                        std::chrono::steady_clock::time_point received_at = {});

  // A new session begins (fresh IDENTIFY): guild state is dropped; READY and
  // the GUILD_CREATEs that follow rebuild it.
  void ResetSession();

  // Handlers begun and not yet ended, and how many were begun so far: each
  // call of an inline handler (while it runs), each coroutine handler and
  // each coroutine an inline handler started (from its start until it has
  // ended). Thread-safe.
  util::Activity::Progress handlerProgress() const { return handlers_.progress(); }

 private:
  friend class Client;  // Client::On forwards here
  struct Subscriptions;
  // `handler` is a Handler<E> for the E at `index` of json::Event.
  void Subscribe(size_t index, std::shared_ptr<const void> handler);
  // `handler` is an InlineHandler<E> for the E at `index` of json::Event.
  void SubscribeInline(size_t index, std::shared_ptr<const void> handler);
  Session& session_;
  Cache& cache_;
  util::Executor executor_;
  util::Activity handlers_;
  std::function<void(GuildId)> request_members_;
  MessageCache* messages_;
  std::shared_ptr<Subscriptions> subs_;
};

}  // namespace discord
