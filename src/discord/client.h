// Our Discord client: a gateway connection (v9, JSON) that identifies,
// heartbeats, resumes and delivers events; a state cache fed by those events;
// and blocking calls of the HTTP API with Discord's rate limits kept.
//
// Knows nothing of the bot. Thread-safe: handlers call the REST operations
// from many threads at once.
//
// Dispatch: each gateway event is decoded, applied to the cache, and then
// every subscribed handler for it is started on a task of its own
// (util::TaskPool::Shared()), so a handler that blocks (a lock, the
// database, a rate limit, a pause) never delays other handlers.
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
#include "discord/json.h"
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

class Client {
 public:
  template <typename E>
  using Handler = std::function<void(Client&, const E&)>;

  // Creates the client; contacts nothing.
  static util::Result<std::unique_ptr<Client>> Create(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void SetIntents(uint64_t intents);

  // Subscribes `h` to the gateway event E, one of the structs listed in
  // json::Events (json.h; anything else does not compile), e.g.
  // On<MessageCreate>(h). Call before Open(). Handlers run in subscription
  // order of starting, each on its own task; an empty `h` is ignored.
  template <typename E>
  void On(Handler<E> h) {
    if (h) Subscribe(json::Events::IndexOf<E>(), std::make_shared<const Handler<E>>(std::move(h)));
  }

 private:
  // `handler` is a Handler<E> for the E at `index` of json::Event.
  void Subscribe(size_t index, std::shared_ptr<const void> handler);

 public:
  // Gets the gateway URL (GET /gateway/bot), connects and identifies.
  // Returns once READY has arrived, or the error that prevented it (e.g.
  // Discord's authentication failure text for a bad token). Afterwards the
  // connection is kept up (resume / re-identify) by the client itself.
  util::Status Open();
  // Closes the gateway connection with close code 1000 and stops reconnecting.
  util::Status Close();
  // Gateway op 3. Fails when the connection is not open.
  util::Status UpdatePresence(const Presence& presence);

  const Cache& state() const;
  // The content of recent messages (see Dispatcher).
  const MessageCache& messages() const;

  // What the gateway and the HTTP API have done so far (counters.h); valid
  // for the client's lifetime.
  const GatewayCounters& gateway_counters() const;
  const RestCounters& rest_counters() const;

  // --- HTTP API (blocking; safe from any thread) ---
  util::Result<GatewayBot> GetGatewayBot();
  util::Result<Message> CreateMessage(const Snowflake& channel_id, const CreateMessageParams& params);
  // `reason` (here and below): shown in the server's audit log
  // (X-Audit-Log-Reason, cut to 512 characters); "" sends none.
  // `written_at`: see Rest::DeleteMessage.
  util::Status DeleteMessage(const Snowflake& channel_id, const Snowflake& message_id,
                             const std::string& reason = {},
                             std::chrono::steady_clock::time_point* written_at = nullptr);
  // 2-100 IDs of messages younger than 14 days.
  util::Status BulkDeleteMessages(const Snowflake& channel_id, const BulkDeleteParams& params,
                                  const std::string& reason = {});
  // Replaces the text and embeds of one of the bot's own messages.
  util::Result<Message> EditMessage(const Snowflake& channel_id, const Snowflake& message_id,
                                    const CreateMessageParams& params);
  // The channel's slow mode in seconds (0-21600; 0 lifts it).
  util::Status SetChannelRateLimit(const Snowflake& channel_id, int seconds, const std::string& reason = {});
  // Newest first; a non-empty `before` pages backwards (messages older than it).
  util::Result<std::vector<Message>> GetChannelMessages(const Snowflake& channel_id, int limit,
                                                        const Snowflake& before = {});
  // PATCH /guilds/{g}/members/{u} with {"communication_disabled_until": until}.
  util::Status TimeoutGuildMember(const Snowflake& guild_id, const Snowflake& user_id,
                                  const std::string& until_rfc3339, const std::string& reason = {});
  util::Status AddGuildMemberRole(const Snowflake& guild_id, const Snowflake& user_id,
                                  const Snowflake& role_id, const std::string& reason = {});
  util::Status RemoveGuildMemberRole(const Snowflake& guild_id, const Snowflake& user_id,
                                     const Snowflake& role_id, const std::string& reason = {});
  // Removes (kicks) the member.
  util::Status RemoveGuildMember(const Snowflake& guild_id, const Snowflake& user_id,
                                 const std::string& reason = {});
  // Bans the user (no messages deleted) / lifts the ban.
  util::Status CreateGuildBan(const Snowflake& guild_id, const Snowflake& user_id, const std::string& reason = {});
  util::Status RemoveGuildBan(const Snowflake& guild_id, const Snowflake& user_id, const std::string& reason = {});
  util::Result<Guild> GetGuild(const Snowflake& guild_id, bool with_counts = false);
  util::Result<std::vector<Role>> GetGuildRoles(const Snowflake& guild_id);
  // Every channel of the guild with topics, slow mode and overwrites (the
  // cache keeps only names, types and parents).
  util::Result<std::vector<Channel>> GetGuildChannels(const Snowflake& guild_id);
  util::Result<Channel> GetChannel(const Snowflake& channel_id);
  util::Result<Member> GetGuildMember(const Snowflake& guild_id, const Snowflake& user_id);
  util::Result<User> GetUser(const Snowflake& user_id);
  util::Result<Channel> CreateGuildChannel(const Snowflake& guild_id, const CreateChannelParams& params);
  util::Status DeleteChannel(const Snowflake& channel_id);
  util::Status CreateInteractionResponse(const Snowflake& interaction_id, const std::string& token,
                                         const InteractionResponse& response);
  // Replaces the text of an interaction's first response (after a deferred
  // one). The token is never put into errors.
  util::Status EditOriginalInteractionResponse(const Snowflake& application_id, const std::string& token,
                                               const EditInteractionResponseParams& params);
  // Downloads a file from the CDN (cdn_url above; see Rest::FetchCdnFile).
  util::Result<CdnFile> FetchCdnFile(const std::string& url, size_t max_bytes);

  struct Impl;

 private:
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace discord
