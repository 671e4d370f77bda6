#include "discord/dispatch.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "discord/json.h"

namespace discord {
namespace {

// Backpressure: while this many handler tasks wait for a worker, Dispatch
// waits (up to kMaxHoldBack per task) before starting more. A flood then
// stays in the socket's buffers instead of piling up here as decoded events;
// the bound on the wait keeps the gateway's own work (heartbeats) going.
constexpr size_t kMaxQueuedHandlers = 256;
constexpr std::chrono::milliseconds kMaxHoldBack{100};

template <typename E>
using HandlerPtr = std::shared_ptr<const Client::Handler<E>>;
template <typename E>
using HandlerList = std::vector<HandlerPtr<E>>;

}  // namespace

// Handlers per event type. Subscriptions normally all happen before the
// gateway opens, but the lock keeps a late one from racing with Dispatch.
// Each handler sits behind a shared_ptr so that a task holds it alive
// without copying the std::function.
struct Dispatcher::Subscriptions {
  std::shared_mutex mu;
  std::tuple<HandlerList<MessageCreate>, HandlerList<GuildMemberAdd>,
             HandlerList<GuildMemberRemove>, HandlerList<GuildMemberUpdate>,
             HandlerList<GuildRoleCreate>, HandlerList<GuildRoleUpdate>,
             HandlerList<GuildRoleDelete>, HandlerList<ChannelCreate>, HandlerList<ChannelDelete>,
             HandlerList<InteractionCreate>, HandlerList<VoiceStateUpdate>, HandlerList<ChannelUpdate>,
             HandlerList<MessageUpdate>, HandlerList<MessageDelete>, HandlerList<MessageDeleteBulk>>
      lists;  // guarded by mu

  template <typename E>
  void Add(Client::Handler<E> h) {
    if (!h) return;
    auto p = std::make_shared<const Client::Handler<E>>(std::move(h));
    std::unique_lock lock(mu);
    std::get<HandlerList<E>>(lists).push_back(std::move(p));
  }

  // Starts one task per handler of E. All tasks share one immutable copy of
  // the event, moved out of the decoded variant.
  template <typename E>
  void Start(E&& event, Client& client, util::TaskPool& pool) {
    std::shared_lock lock(mu);
    const HandlerList<E>& list = std::get<HandlerList<E>>(lists);
    if (list.empty()) return;
    auto shared = std::make_shared<const E>(std::move(event));
    for (const HandlerPtr<E>& h : list) {
      pool.PostBounded([h, shared, c = &client] { (*h)(*c, *shared); }, kMaxQueuedHandlers, kMaxHoldBack);
    }
  }
};

Dispatcher::Dispatcher(Client& client, Cache& cache, util::TaskPool& pool,
                       std::function<void(const Snowflake& guild_id)> request_members,
                       MessageCache* messages)
    : client_(client),
      cache_(cache),
      pool_(pool),
      request_members_(std::move(request_members)),
      messages_(messages),
      subs_(std::make_shared<Subscriptions>()) {}

void Dispatcher::OnMessageCreate(Client::Handler<MessageCreate> h) { subs_->Add(std::move(h)); }
void Dispatcher::OnGuildMemberAdd(Client::Handler<GuildMemberAdd> h) { subs_->Add(std::move(h)); }
void Dispatcher::OnGuildMemberRemove(Client::Handler<GuildMemberRemove> h) { subs_->Add(std::move(h)); }
void Dispatcher::OnGuildMemberUpdate(Client::Handler<GuildMemberUpdate> h) { subs_->Add(std::move(h)); }
void Dispatcher::OnGuildRoleCreate(Client::Handler<GuildRoleCreate> h) { subs_->Add(std::move(h)); }
void Dispatcher::OnGuildRoleUpdate(Client::Handler<GuildRoleUpdate> h) { subs_->Add(std::move(h)); }
void Dispatcher::OnGuildRoleDelete(Client::Handler<GuildRoleDelete> h) { subs_->Add(std::move(h)); }
void Dispatcher::OnChannelCreate(Client::Handler<ChannelCreate> h) { subs_->Add(std::move(h)); }
void Dispatcher::OnChannelDelete(Client::Handler<ChannelDelete> h) { subs_->Add(std::move(h)); }
void Dispatcher::OnInteractionCreate(Client::Handler<InteractionCreate> h) { subs_->Add(std::move(h)); }
void Dispatcher::OnVoiceStateUpdate(Client::Handler<VoiceStateUpdate> h) { subs_->Add(std::move(h)); }
void Dispatcher::OnChannelUpdate(Client::Handler<ChannelUpdate> h) { subs_->Add(std::move(h)); }
void Dispatcher::OnMessageUpdate(Client::Handler<MessageUpdate> h) { subs_->Add(std::move(h)); }
void Dispatcher::OnMessageDelete(Client::Handler<MessageDelete> h) { subs_->Add(std::move(h)); }
void Dispatcher::OnMessageDeleteBulk(Client::Handler<MessageDeleteBulk> h) { subs_->Add(std::move(h)); }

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

}  // namespace

void Dispatcher::ApplyMessages(json::Event& event) {
  if (messages_ == nullptr) return;
  if (auto* e = std::get_if<MessageCreate>(&event)) {
    if (Keeps(e->message)) messages_->Put(ToCached(e->message));
  } else if (auto* e = std::get_if<MessageUpdate>(&event)) {
    e->before = messages_->Get(e->message.id);
    if (!e->has_content) return;
    CachedMessage now = ToCached(e->message);
    if (e->message.author.id.empty() && e->before) {
      // A partial update without its author: the kept entry knows it.
      now.author_id = e->before->author_id;
      now.author_name = e->before->author_name;
      now.author_bot = e->before->author_bot;
      if (now.author_bot) now.content.clear();
      if (now.guild_id.empty()) now.guild_id = e->before->guild_id;
      messages_->Put(now);
    } else if (Keeps(e->message)) {
      messages_->Put(now);
    }
  } else if (auto* e = std::get_if<MessageDelete>(&event)) {
    e->cached = messages_->Take(e->id);
  } else if (auto* e = std::get_if<MessageDeleteBulk>(&event)) {
    e->cached.clear();
    e->cached.reserve(e->ids.size());
    for (const Snowflake& id : e->ids) e->cached.push_back(messages_->Take(id));
  }
}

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
  ApplyMessages(event);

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
        constexpr bool kHandled =
            std::is_same_v<E, MessageCreate> || std::is_same_v<E, GuildMemberAdd> ||
            std::is_same_v<E, GuildMemberRemove> || std::is_same_v<E, GuildMemberUpdate> ||
            std::is_same_v<E, GuildRoleCreate> || std::is_same_v<E, GuildRoleUpdate> ||
            std::is_same_v<E, GuildRoleDelete> || std::is_same_v<E, ChannelCreate> ||
            std::is_same_v<E, ChannelDelete> || std::is_same_v<E, InteractionCreate> ||
            std::is_same_v<E, VoiceStateUpdate> || std::is_same_v<E, ChannelUpdate> ||
            std::is_same_v<E, MessageUpdate> || std::is_same_v<E, MessageDelete> ||
            std::is_same_v<E, MessageDeleteBulk>;
        if constexpr (kHandled) subs_->Start(std::move(e), client_, pool_);
      },
      event);
  return util::Status::OK();
}

void Dispatcher::ResetSession() { cache_.Reset(); }

}  // namespace discord
