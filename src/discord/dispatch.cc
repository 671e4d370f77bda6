#include "discord/dispatch.h"

#include <array>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "discord/json.h"
#include "util/log.h"

namespace discord {
namespace {

using Handlers = std::vector<std::shared_ptr<const void>>;

// The event's name: a static string (json::Events' table).
template <typename E>
const char* NameOf() {
  return json::Events::kNames[json::Events::IndexOf<E>() - 1].data();
}

}  // namespace

// Handlers per event, at the event's index in json::Event; each list holds
// Handler<E> of that E only (Dispatcher::On pairs index and type).
// Subscriptions normally all happen before the gateway opens, but the lock
// keeps a late one from racing with Dispatch. Each handler sits behind a
// shared_ptr so that its coroutine holds it alive without copying the
// std::function.
//
// The inline handlers (InlineHandler<E>) are kept apart: each event's list
// is replaced whole by a subscription and never changed, so that a dispatch
// takes the current list with one short lock and calls the handlers without
// any (an inline handler may subscribe; nothing is allocated per event).
struct Dispatcher::Subscriptions {
  std::shared_mutex mu;
  std::array<Handlers, std::variant_size_v<json::Event>> lists;  // guarded by mu
  std::mutex inline_mu;
  std::array<std::shared_ptr<const Handlers>, std::variant_size_v<json::Event>> inline_lists;  // guarded by inline_mu

  void Add(size_t index, std::shared_ptr<const void> h) {
    std::unique_lock lock(mu);
    lists.at(index).push_back(std::move(h));
  }

  void AddInline(size_t index, std::shared_ptr<const void> h) {
    std::lock_guard lock(inline_mu);
    std::shared_ptr<const Handlers>& list = inline_lists.at(index);
    auto next = list ? std::make_shared<Handlers>(*list) : std::make_shared<Handlers>();
    next->push_back(std::move(h));
    list = std::move(next);
  }

  // Calls the inline handlers of E in subscription order, each counted in
  // `activity` while it runs; an exception is logged and the next one runs.
  template <typename E>
  void CallInline(const E& event, Session& session, const util::Executor& ex, util::Activity& activity) {
    std::shared_ptr<const Handlers> list;
    {
      std::lock_guard lock(inline_mu);
      list = inline_lists[json::Events::IndexOf<E>()];
    }
    if (!list) return;
    const char* what = NameOf<E>();
    const HandlerSpawner spawn(ex, activity, what);
    for (const std::shared_ptr<const void>& p : *list) {
      const auto& h = *static_cast<const InlineHandler<E>*>(p.get());
      const util::Activity::Token running = activity.Begin();
      try {
        h(session, event, spawn);
      } catch (const std::exception& e) {
        util::LogLine(std::string(what) + ": uncaught exception: " + e.what());
      } catch (...) {
        util::LogLine(std::string(what) + ": uncaught exception");
      }
    }
  }

  // Starts one coroutine per handler of E. All of them share one immutable
  // copy of the event, moved out of the decoded variant.
  template <typename E>
  void Start(E&& event, Session& session, const util::Executor& ex, util::Activity& activity) {
    std::vector<std::shared_ptr<const Handler<E>>> handlers;
    {
      std::shared_lock lock(mu);
      const Handlers& list = lists[json::Events::IndexOf<E>()];
      handlers.reserve(list.size());
      for (const std::shared_ptr<const void>& p : list) {
        handlers.push_back(std::static_pointer_cast<const Handler<E>>(p));
      }
    }
    if (handlers.empty()) return;
    auto shared = std::make_shared<const E>(std::move(event));
    const char* what = NameOf<E>();
    for (auto& h : handlers) util::Spawn(ex, Run<E>(std::move(h), shared, &session), what, &activity);
  }

  // One handler's coroutine; owns the handler and the event it is given.
  template <typename E>
  static util::Task<void> Run(std::shared_ptr<const Handler<E>> h, std::shared_ptr<const E> event,
                              Session* session) {
    co_await (*h)(*session, *event);
  }
};

Dispatcher::Dispatcher(Session& session, Cache& cache, util::Executor executor,
                       std::function<void(GuildId guild_id)> request_members,
                       MessageCache* messages)
    : session_(session),
      cache_(cache),
      executor_(std::move(executor)),
      request_members_(std::move(request_members)),
      messages_(messages),
      subs_(std::make_shared<Subscriptions>()) {}

void Dispatcher::Subscribe(size_t index, std::shared_ptr<const void> handler) {
  subs_->Add(index, std::move(handler));
}

void Dispatcher::SubscribeInline(size_t index, std::shared_ptr<const void> handler) {
  subs_->AddInline(index, std::move(handler));
}

namespace {

// What the message cache keeps: guild messages; of a bot's only who wrote
// it (so that its deletion is known to be of a bot's message).
bool Keeps(const Message& m) { return !m.guild_id.empty() && !m.author.id.empty(); }

CachedMessage ToCached(const Message& m) {
  CachedMessage c;
  c.id = m.id;
  c.channel_id = m.channel_id;
  c.guild_id = m.guild_id;
  c.author_id = m.author.id;
  c.author_name = m.author.username;
  c.author_bot = m.author.bot;
  if (!m.author.bot) c.content = m.content;
  return c;
}

// The message cache's step for each message event (see the constructor);
// the other events pass by it.
template <typename E>
void ApplyMessages(MessageCache&, E&) {}

void ApplyMessages(MessageCache& messages, MessageCreate& e) {
  if (Keeps(e.message)) messages.Put(ToCached(e.message));
}

void ApplyMessages(MessageCache& messages, MessageUpdate& e) {
  e.before = messages.Get(e.message.id);
  if (!e.has_content) return;
  CachedMessage now = ToCached(e.message);
  if (e.message.author.id.empty() && e.before) {
    // A partial update without its author: the kept entry knows it.
    now.author_id = e.before->author_id;
    now.author_name = e.before->author_name;
    now.author_bot = e.before->author_bot;
    if (now.author_bot) now.content.clear();
    if (now.guild_id.empty()) now.guild_id = e.before->guild_id;
    messages.Put(now);
  } else if (Keeps(e.message)) {
    messages.Put(now);
  }
}

void ApplyMessages(MessageCache& messages, MessageDelete& e) { e.cached = messages.Take(e.id); }

void ApplyMessages(MessageCache& messages, MessageDeleteBulk& e) {
  e.cached.clear();
  e.cached.reserve(e.ids.size());
  for (MessageId id : e.ids) e.cached.push_back(messages.Take(id));
}

}  // namespace

util::Status Dispatcher::Dispatch(std::string_view t, std::string_view d,
                                  std::chrono::steady_clock::time_point received_at) {
  util::Result<json::Event> decoded = json::DecodeEvent(t, d);
  if (!decoded.ok()) {
    std::string prefix(t);
    prefix += ": ";
    return decoded.status().Prefixed(prefix);
  }
  json::Event& event = *decoded;
  if (std::holds_alternative<std::monostate>(event)) return util::Status::OK();
  if (auto* mc = std::get_if<MessageCreate>(&event)) mc->received_at = received_at;

  cache_.Apply(event);
  if (messages_ != nullptr) std::visit([this](auto& e) { ApplyMessages(*messages_, e); }, event);

  // Without the presences intent GUILD_CREATE lists only the bot and members
  // in voice channels; the rest come as GUILD_MEMBERS_CHUNKs on request.
  if (const auto* gc = std::get_if<json::GuildCreate>(&event)) {
    if (!gc->unavailable && static_cast<int64_t>(gc->members.size()) < gc->guild.member_count &&
        request_members_) {
      request_members_(gc->guild.id);
    }
  }

  std::visit(
      [this](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (!std::is_same_v<E, std::monostate>) {
          subs_->CallInline<E>(e, session_, executor_, handlers_);
          subs_->Start(std::move(e), session_, executor_, handlers_);
        }
      },
      event);
  return util::Status::OK();
}

void Dispatcher::ResetSession() { cache_.Reset(); }

}  // namespace discord
