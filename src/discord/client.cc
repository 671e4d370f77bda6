// Client: the facade over the gateway, the state cache with its dispatcher,
// and the HTTP API (see client.h).
#include "discord/client.h"

#include <mutex>
#include <utility>

#include "discord/dispatch.h"
#include "discord/gateway.h"
#include "discord/rest.h"
#include "util/log.h"
#include "util/task_pool.h"

namespace discord {

struct Client::Impl {
  explicit Impl(ClientOptions opts)
      : options(std::move(opts)),
        rest(RestOptions{options.token, options.api_url, UserAgent(options), options.disable_rate_limits}),
        messages(options.message_cache_bytes) {}

  static std::string UserAgent(const ClientOptions& o) {
    return "DiscordBot (" + o.user_agent_url + ", " + o.user_agent_version + ")";
  }

  ClientOptions options;
  Rest rest;
  Cache cache;
  MessageCache messages;
  std::unique_ptr<Dispatcher> dispatcher;  // set once in Create()
  std::unique_ptr<Gateway> gateway;        // set once in Create()
};

util::Result<std::unique_ptr<Client>> Client::Create(ClientOptions options) {
  if (options.token.empty()) return util::Status::InvalidArgument("Discord token boş");
  if (options.api_url.empty()) return util::Status::InvalidArgument("Discord API adresi boş");
  if (options.large_threshold < 50 || options.large_threshold > 250) {
    return util::Status::InvalidArgument("large_threshold 50 ile 250 arasında olmalı");
  }
  auto impl = std::make_unique<Impl>(std::move(options));
  Impl* raw = impl.get();
  std::unique_ptr<Client> client(new Client(std::move(impl)));

  gateway::Identity identity;
  identity.token = raw->options.token;
  identity.intents = raw->options.intents;
  identity.large_threshold = raw->options.large_threshold;
  raw->gateway = std::make_unique<Gateway>(
      std::move(identity), Impl::UserAgent(raw->options),
      [raw](std::string_view t, std::string_view d, gateway::TimePoint read_at) {
        util::Status s = raw->dispatcher->Dispatch(t, d, read_at);
        if (!s.ok()) util::LogLine("Gateway: olay atlandı (" + std::string(t) + "): " + s.message());
      },
      [raw]() { raw->dispatcher->ResetSession(); },
      [raw]() { return raw->rest.GetGatewayBot(); });
  raw->dispatcher = std::make_unique<Dispatcher>(
      *client, raw->cache, util::TaskPool::Shared(),
      [raw](const Snowflake& guild_id) { raw->gateway->RequestGuildMembers(guild_id); },
      raw->options.message_cache_bytes > 0 ? &raw->messages : nullptr);
  return client;
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() {
  // Stop the gateway thread before the dispatcher and cache it feeds go.
  if (impl_ && impl_->gateway) util::IgnoreError(impl_->gateway->Close(), "a destructor has no caller to tell");
}

void Client::SetIntents(uint64_t intents) {
  impl_->options.intents = intents;
  impl_->gateway->SetIntents(intents);
}

void Client::Subscribe(size_t index, std::shared_ptr<const void> handler) {
  impl_->dispatcher->Subscribe(index, std::move(handler));
}

util::Status Client::Open() {
  // A bad token fails here already, with Discord's answer ("401: Unauthorized").
  auto info = impl_->rest.GetGatewayBot();
  if (!info.ok()) return info.status();
  return impl_->gateway->Open(*info);
}

util::Status Client::Close() { return impl_->gateway->Close(); }

util::Status Client::UpdatePresence(const Presence& presence) { return impl_->gateway->UpdatePresence(presence); }

const Cache& Client::state() const { return impl_->cache; }
const MessageCache& Client::messages() const { return impl_->messages; }

const GatewayCounters& Client::gateway_counters() const { return impl_->gateway->counters(); }
const RestCounters& Client::rest_counters() const { return impl_->rest.counters(); }

// --- HTTP API --------------------------------------------------------------

util::Result<GatewayBot> Client::GetGatewayBot() { return impl_->rest.GetGatewayBot(); }

util::Result<Message> Client::CreateMessage(const Snowflake& channel_id, const CreateMessageParams& params) {
  return impl_->rest.CreateMessage(channel_id, params);
}

util::Status Client::DeleteMessage(const Snowflake& channel_id, const Snowflake& message_id,
                                   const std::string& reason,
                                   std::chrono::steady_clock::time_point* written_at) {
  return impl_->rest.DeleteMessage(channel_id, message_id, reason, written_at);
}

util::Status Client::BulkDeleteMessages(const Snowflake& channel_id, const BulkDeleteParams& params,
                                        const std::string& reason) {
  return impl_->rest.BulkDeleteMessages(channel_id, params, reason);
}

util::Result<Message> Client::EditMessage(const Snowflake& channel_id, const Snowflake& message_id,
                                          const CreateMessageParams& params) {
  return impl_->rest.EditMessage(channel_id, message_id, params);
}

util::Status Client::SetChannelRateLimit(const Snowflake& channel_id, int seconds, const std::string& reason) {
  return impl_->rest.SetChannelRateLimit(channel_id, seconds, reason);
}

util::Result<std::vector<Message>> Client::GetChannelMessages(const Snowflake& channel_id, int limit,
                                                              const Snowflake& before) {
  return impl_->rest.GetChannelMessages(channel_id, limit, before);
}

util::Status Client::TimeoutGuildMember(const Snowflake& guild_id, const Snowflake& user_id,
                                        const std::string& until_rfc3339, const std::string& reason) {
  return impl_->rest.TimeoutGuildMember(guild_id, user_id, until_rfc3339, reason);
}

util::Status Client::AddGuildMemberRole(const Snowflake& guild_id, const Snowflake& user_id,
                                        const Snowflake& role_id, const std::string& reason) {
  return impl_->rest.AddGuildMemberRole(guild_id, user_id, role_id, reason);
}

util::Status Client::RemoveGuildMemberRole(const Snowflake& guild_id, const Snowflake& user_id,
                                           const Snowflake& role_id, const std::string& reason) {
  return impl_->rest.RemoveGuildMemberRole(guild_id, user_id, role_id, reason);
}

util::Status Client::RemoveGuildMember(const Snowflake& guild_id, const Snowflake& user_id,
                                       const std::string& reason) {
  return impl_->rest.RemoveGuildMember(guild_id, user_id, reason);
}

util::Status Client::CreateGuildBan(const Snowflake& guild_id, const Snowflake& user_id, const std::string& reason) {
  return impl_->rest.CreateGuildBan(guild_id, user_id, reason);
}

util::Status Client::RemoveGuildBan(const Snowflake& guild_id, const Snowflake& user_id, const std::string& reason) {
  return impl_->rest.RemoveGuildBan(guild_id, user_id, reason);
}

util::Result<Guild> Client::GetGuild(const Snowflake& guild_id, bool with_counts) {
  return impl_->rest.GetGuild(guild_id, with_counts);
}

util::Result<std::vector<Role>> Client::GetGuildRoles(const Snowflake& guild_id) {
  return impl_->rest.GetGuildRoles(guild_id);
}

util::Result<std::vector<Channel>> Client::GetGuildChannels(const Snowflake& guild_id) {
  return impl_->rest.GetGuildChannels(guild_id);
}

util::Result<Channel> Client::GetChannel(const Snowflake& channel_id) { return impl_->rest.GetChannel(channel_id); }

util::Result<Member> Client::GetGuildMember(const Snowflake& guild_id, const Snowflake& user_id) {
  return impl_->rest.GetGuildMember(guild_id, user_id);
}

util::Result<User> Client::GetUser(const Snowflake& user_id) { return impl_->rest.GetUser(user_id); }

util::Result<Channel> Client::CreateGuildChannel(const Snowflake& guild_id, const CreateChannelParams& params) {
  return impl_->rest.CreateGuildChannel(guild_id, params);
}

util::Status Client::DeleteChannel(const Snowflake& channel_id) { return impl_->rest.DeleteChannel(channel_id); }

util::Status Client::CreateInteractionResponse(const Snowflake& interaction_id, const std::string& token,
                                               const InteractionResponse& response) {
  return impl_->rest.CreateInteractionResponse(interaction_id, token, response);
}

util::Status Client::EditOriginalInteractionResponse(const Snowflake& application_id, const std::string& token,
                                                     const EditInteractionResponseParams& params) {
  return impl_->rest.EditOriginalInteractionResponse(application_id, token, params);
}

util::Result<CdnFile> Client::FetchCdnFile(const std::string& url, size_t max_bytes) {
  return impl_->rest.FetchCdnFile(impl_->options.cdn_url, url, max_bytes);
}

}  // namespace discord
