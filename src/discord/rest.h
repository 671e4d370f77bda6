// The HTTP API: one blocking call per route, Discord's rate limits kept for
// all callers together, errors as values carrying the HTTP status, Discord's
// JSON error code and message. Thread-safe.
//
// Errors:
// - Remote: Discord answered with a status other than 2xx. The text is the
//   status line and the body as received, e.g.
//   `HTTP 404 Not Found, {"message": "Unknown Channel", "code": 10003}`;
//   http_status() and remote_code() (Discord's JSON code, 0 when none) carry
//   the numbers. The client's own refusals to send (after a 401 for a
//   while, or with the invalid-request budget spent) are Remote with 401 or
//   429 too (see ratelimit.h).
// - IOError / Timeout: the request could not be completed; the text names
//   the call ("POST /channels/1/messages: ") and the failing step.
// - Timeout also when a rate limit would hold the call for more than a
//   minute; the call is then not sent.
// - InvalidArgument: an ID or token that would change the path (empty, "."
//   or ".."; everything else is percent-encoded), a bad API address, or an
//   answer that does not decode.
// The token (and interaction tokens) never appear in error texts.
//
// Retries: a 429 is waited out and the call sent again (up to 5 times).
// 5xx answers and network failures are retried (3 times, with back-off from
// 250 ms) only for calls that cannot take effect twice: GETs, deletes, the
// role PUT and DELETE, the ban PUT and DELETE, the member removal, the
// timeout, slow-mode and message PATCHes and the bulk delete. POSTs (messages, channels, interaction
// responses) are sent again only when they cannot have reached Discord
// (connecting failed). A refused server certificate is never retried.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "discord/counters.h"
#include "discord/types.h"
#include "util/status.h"

namespace discord {

struct RestOptions {
  std::string token;    // bare token, sent as "Bot " + token; never logged
  std::string api_url;  // e.g. https://discord.com/api/v9
  std::string user_agent;  // "DiscordBot (url, version)"
  bool disable_rate_limits = false;
};

class Rest {
 public:
  explicit Rest(RestOptions options);
  ~Rest();
  Rest(const Rest&) = delete;
  Rest& operator=(const Rest&) = delete;

  util::Result<GatewayBot> GetGatewayBot();
  util::Result<Message> CreateMessage(const Snowflake& channel_id, const CreateMessageParams& params);
  // `reason` (here and below): shown in the server's audit log
  // (X-Audit-Log-Reason, cut to 512 characters); "" sends none.
  // `written_at`, when given and the request was sent, receives when the
  // request that got the final answer had been written to the socket.
  util::Status DeleteMessage(const Snowflake& channel_id, const Snowflake& message_id,
                             const std::string& reason = {},
                             std::chrono::steady_clock::time_point* written_at = nullptr);
  // POST /channels/{c}/messages/bulk-delete: 2-100 IDs of messages younger
  // than 14 days (Discord refuses the whole call otherwise).
  util::Status BulkDeleteMessages(const Snowflake& channel_id, const BulkDeleteParams& params,
                                  const std::string& reason = {});
  // PATCH /channels/{c}/messages/{m}: replaces the text and embeds of one
  // of the bot's own messages.
  util::Result<Message> EditMessage(const Snowflake& channel_id, const Snowflake& message_id,
                                    const CreateMessageParams& params);
  // PATCH /channels/{c} with {"rate_limit_per_user": seconds} (slow mode,
  // 0-21600; 0 lifts it).
  util::Status SetChannelRateLimit(const Snowflake& channel_id, int seconds, const std::string& reason = {});
  // Newest first. `limit` is brought into Discord's range 1-100; a
  // non-empty `before` asks for messages older than that message ID only
  // (pages backwards).
  util::Result<std::vector<Message>> GetChannelMessages(const Snowflake& channel_id, int limit,
                                                        const Snowflake& before = {});
  // PATCH {"communication_disabled_until": until}; an empty `until` sends
  // null, which ends a timeout.
  util::Status TimeoutGuildMember(const Snowflake& guild_id, const Snowflake& user_id,
                                  const std::string& until_rfc3339, const std::string& reason = {});
  util::Status AddGuildMemberRole(const Snowflake& guild_id, const Snowflake& user_id,
                                  const Snowflake& role_id, const std::string& reason = {});
  util::Status RemoveGuildMemberRole(const Snowflake& guild_id, const Snowflake& user_id,
                                     const Snowflake& role_id, const std::string& reason = {});
  // DELETE /guilds/{g}/members/{u}: removes (kicks) the member.
  util::Status RemoveGuildMember(const Snowflake& guild_id, const Snowflake& user_id,
                                 const std::string& reason = {});
  // PUT /guilds/{g}/bans/{u} (no message deletion) and DELETE of the same.
  util::Status CreateGuildBan(const Snowflake& guild_id, const Snowflake& user_id, const std::string& reason = {});
  util::Status RemoveGuildBan(const Snowflake& guild_id, const Snowflake& user_id, const std::string& reason = {});
  util::Result<Guild> GetGuild(const Snowflake& guild_id, bool with_counts);
  util::Result<std::vector<Role>> GetGuildRoles(const Snowflake& guild_id);
  // Every channel of the guild (threads excluded), in no particular order.
  util::Result<std::vector<Channel>> GetGuildChannels(const Snowflake& guild_id);
  util::Result<Channel> GetChannel(const Snowflake& channel_id);
  util::Result<Member> GetGuildMember(const Snowflake& guild_id, const Snowflake& user_id);
  util::Result<User> GetUser(const Snowflake& user_id);
  util::Result<Channel> CreateGuildChannel(const Snowflake& guild_id, const CreateChannelParams& params);
  util::Status DeleteChannel(const Snowflake& channel_id);
  util::Status CreateInteractionResponse(const Snowflake& interaction_id, const std::string& token,
                                         const InteractionResponse& response);
  // PATCH /webhooks/{application_id}/{token}/messages/@original: replaces
  // the text of the interaction's first response (e.g. after a deferred
  // one, type 5). Outside the global rate limit, as the callback.
  util::Status EditOriginalInteractionResponse(const Snowflake& application_id, const std::string& token,
                                               const EditInteractionResponseParams& params);
  // GET of a file on Discord's CDN. `url` must lie under `cdn_base` (same
  // scheme, host and port, path below the base's path): anything else is
  // InvalidArgument, so message data can never point the bot elsewhere. No
  // token is sent. Answers other than 200 are Remote errors; a body longer
  // than `max_bytes` is refused (InvalidArgument) without being kept.
  // Neither URL appears in error texts (attachment URLs carry signatures).
  util::Result<CdnFile> FetchCdnFile(const std::string& cdn_base, const std::string& url, size_t max_bytes);

  // Every API request sent (CDN downloads not included) by route template
  // and answer, and the 429s among them; valid for the Rest's lifetime.
  const RestCounters& counters() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace discord
