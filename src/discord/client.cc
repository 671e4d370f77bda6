// Client: the facade over the gateway, the state cache with its dispatcher,
// and the HTTP API (see client.h).
#include "discord/client.h"

#include <mutex>
#include <utility>

#include "discord/dispatch.h"
#include "discord/gateway.h"
#include "discord/rest.h"
#include "util/log.h"

namespace discord {

// Ties the gateway connection, the dispatcher with its two caches, and the HTTP API into one
// object behind Client. New() checks the options and wires the parts with callbacks: the gateway
// hands raw events to the dispatcher, which fills the caches and runs handlers, and asks the
// gateway for member lists in return. Nothing connects until Open(), so handlers can be subscribed
// first. The remaining methods forward to the part that does the work.
struct Client::Impl {
  Impl(ClientOptions opts, util::Executor ex)
      : options(std::move(opts)),
        executor(std::move(ex)),
        rest(RestOptions{options.token, options.api_url, UserAgent(options), options.disable_rate_limits,
                         options.cdn_url}),
        messages(options.message_cache_bytes) {}

  static std::string UserAgent(const ClientOptions& o) {
    return "DiscordBot (" + o.user_agent_url + ", " + o.user_agent_version + ")";
  }

  // Declared first because the initializers of `rest` and `messages` read it, and members are
  // built in declaration order.
  ClientOptions options;
  util::Executor executor;
  Rest rest;
  Cache cache;
  MessageCache messages;
  // Holds references into `cache` and `messages`, so it stays declared after them and is destroyed
  // before them.
  std::unique_ptr<Dispatcher> dispatcher;  // set once in Create()
  std::unique_ptr<Gateway> gateway;        // set once in Create()
};

util::Result<std::unique_ptr<Client>> Client::New(ClientOptions options, util::Executor executor) {
  if (options.token.empty()) return util::Status::InvalidArgument("Discord token boş");
  if (options.api_url.empty()) return util::Status::InvalidArgument("Discord API adresi boş");
  // Both bounds are accepted: 50 and 250 pass, 49 and 251 are refused.
  if (options.large_threshold < 50 || options.large_threshold > 250) {
    return util::Status::InvalidArgument("large_threshold 50 ile 250 arasında olmalı");
  }
  auto impl = std::make_unique<Impl>(std::move(options), std::move(executor));
  // The callbacks below capture this pointer. It stays valid when `impl` is moved, since only the
  // owning pointer changes hands.
  Impl* raw = impl.get();
  std::unique_ptr<Client> client(new Client(std::move(impl)));

  gateway::Identity identity;
  identity.token = raw->options.token;
  identity.intents = raw->options.intents;
  identity.large_threshold = raw->options.large_threshold;
  // Built before the dispatcher its callbacks use. They look up raw->dispatcher only when called,
  // and the gateway thread starts in Open(), after both are set.
  raw->gateway = std::make_unique<Gateway>(
      std::move(identity), Impl::UserAgent(raw->options),
      [raw](std::string_view t, std::string_view d, gateway::TimePoint read_at) {
        // An event that fails to decode is logged and dropped; the connection carries on with the
        // next one.
        util::Status s = raw->dispatcher->Dispatch(t, d, read_at);
        if (!s.ok()) util::LogLine("Gateway: olay atlandı (" + std::string(t) + "): " + s.message());
      },
      [raw]() { raw->dispatcher->ResetSession(); },
      raw->executor, [raw]() { return raw->rest.GetGatewayBot(); });
  raw->dispatcher = std::make_unique<Dispatcher>(
      *client, raw->cache, raw->executor,
      [raw](GuildId guild_id) { raw->gateway->RequestGuildMembers(guild_id); },
      raw->options.message_cache_bytes > 0 ? &raw->messages : nullptr);
  return client;
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() {
  // Stop the gateway thread before the dispatcher and cache it feeds go.
  if (impl_ && impl_->gateway) util::IgnoreError(impl_->gateway->Close(), "a destructor has no caller to tell");
}

// With a gateway run active this waits for the gateway thread, up to 10 seconds, so an inline
// handler calling it would hold up the very thread it waits for.
void Client::SetIntents(uint64_t intents) {
  impl_->options.intents = intents;
  impl_->gateway->SetIntents(intents);
}

void Client::Subscribe(size_t index, std::shared_ptr<const void> handler) {
  impl_->dispatcher->Subscribe(index, std::move(handler));
}

void Client::SubscribeInline(size_t index, std::shared_ptr<const void> handler) {
  impl_->dispatcher->SubscribeInline(index, std::move(handler));
}

util::Status Client::Open() {
  // A bad token fails here already, with Discord's answer ("401: Unauthorized").
  auto info = util::RunBlocking(impl_->executor, impl_->rest.GetGatewayBot());
  if (!info.ok()) return info.status();
  return impl_->gateway->Open(*info);
}

util::Status Client::Close() { return impl_->gateway->Close(); }

// The coroutine keeps only a reference, so `presence` must live until the gateway has copied it.
util::Task<util::Status> Client::UpdatePresence(const Presence& presence) {
  co_return co_await impl_->gateway->UpdatePresenceAsync(presence);
}

util::Executor Client::executor() { return impl_->executor; }

util::Activity::Progress Client::handlerProgress() const { return impl_->dispatcher->handlerProgress(); }

void Client::DropConnections() { impl_->rest.DropConnections(); }

const Cache& Client::state() const { return impl_->cache; }
const MessageCache& Client::messages() const { return impl_->messages; }

const GatewayCounters& Client::gateway_counters() const { return impl_->gateway->counters(); }
const RestCounters& Client::rest_counters() const { return impl_->rest.counters(); }

Rest& Client::rest() { return impl_->rest; }

}  // namespace discord
