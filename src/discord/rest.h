// The HTTP API: one coroutine per route (util/async.h: awaited where it is
// called, so reference arguments live long enough), Discord's rate limits kept for
// all callers together, errors as values carrying the HTTP status, Discord's
// JSON error code and message. Thread-safe. The routes themselves (method,
// path, rate-limit key, whether a call may be sent twice) are the rows of
// routes.h; each method here fills one row and adds its query and body.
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
// 250 ms) only for calls that cannot take effect twice (routes.h:
// Retry::kAlways: GETs, deletes, PUTs, PATCHes and the bulk delete). The
// other POSTs (messages, channels, interaction responses) are sent again
// only when they cannot have reached Discord (connecting failed). A refused
// server certificate is never retried.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "discord/counters.h"
#include "discord/ratelimit.h"
#include "discord/types.h"
#include "util/async.h"
#include "util/status.h"

namespace discord {

struct RestOptions {
  std::string token;    // bare token, sent as "Bot " + token; never logged
  std::string api_url;  // e.g. https://discord.com/api/v9
  std::string user_agent;  // "DiscordBot (url, version)"
  bool disable_rate_limits = false;
  std::string cdn_url = "https://cdn.discordapp.com";  // the only origin FetchCdnFile reads from
};

// One API call as Rest hands it to its RestSender: a resolved route
// (routes.h) with the call's query, body and headers.
struct RestRequest {
  std::string method;
  std::string path;   // encoded, below the API base, e.g. "/channels/1/messages"
  std::string query;  // "" or "?limit=50"
  std::string shown;  // the path for error texts: secrets (interaction tokens) left out
  ratelimit::Route route;
  bool idempotent = false;  // may be sent again after a failure that may have reached Discord
  std::string body;
  std::string content_type;
  std::string audit_reason;  // X-Audit-Log-Reason, already encoded; "" for none
};

// Sends RestRequests. Rest's own speaks HTTP to the API address with the
// rate limits and retries described above; tests hand Rest a fake one.
// Must be thread-safe.
class RestSender {
 public:
  virtual ~RestSender() = default;
  // The body of a 2xx answer, or the error (see above). `written_at`, when
  // given and the request was sent, receives when the request that got the
  // final answer had been written to the socket.
  virtual util::Task<util::Result<std::string>> Send(const RestRequest& request,
                                         std::chrono::steady_clock::time_point* written_at) = 0;
};

// What the bot reaches the HTTP API through (Client::rest()).
class Rest {
 public:
  explicit Rest(RestOptions options);
  // Sends every API call through `sender` instead (tests); FetchCdnFile and
  // counters() stay Rest's own.
  Rest(RestOptions options, std::unique_ptr<RestSender> sender);
  ~Rest();
  Rest(const Rest&) = delete;
  Rest& operator=(const Rest&) = delete;

  util::Task<util::Result<GatewayBot>> GetGatewayBot();
  util::Task<util::Result<Message>> CreateMessage(ChannelId channel_id, const CreateMessageParams& params);
  // `reason` (here and below): shown in the server's audit log
  // (X-Audit-Log-Reason, cut to 512 characters); "" sends none.
  // `written_at`: see RestSender::Send.
  util::Task<util::Status> DeleteMessage(ChannelId channel_id, MessageId message_id,
                             const std::string& reason = {},
                             std::chrono::steady_clock::time_point* written_at = nullptr);
  // POST /channels/{c}/messages/bulk-delete: 2-100 IDs of messages younger
  // than 14 days (Discord refuses the whole call otherwise).
  util::Task<util::Status> BulkDeleteMessages(ChannelId channel_id, const BulkDeleteParams& params,
                                  const std::string& reason = {});
  // PATCH /channels/{c}/messages/{m}: replaces the text and embeds of one
  // of the bot's own messages.
  util::Task<util::Result<Message>> EditMessage(ChannelId channel_id, MessageId message_id,
                                    const CreateMessageParams& params);
  // PATCH /channels/{c} with {"rate_limit_per_user": seconds} (slow mode,
  // 0-21600; 0 lifts it).
  util::Task<util::Status> SetChannelRateLimit(ChannelId channel_id, int seconds, const std::string& reason = {});
  // Newest first. `limit` is brought into Discord's range 1-100; a
  // non-empty `before` asks for messages older than that message ID only
  // (pages backwards).
  util::Task<util::Result<std::vector<Message>>> GetChannelMessages(ChannelId channel_id, int limit,
                                                        MessageId before = {});
  // PATCH /guilds/{g}/members/{u} with {"communication_disabled_until":
  // until}; an empty `until` sends null, which ends a timeout.
  util::Task<util::Status> TimeoutGuildMember(GuildId guild_id, UserId user_id,
                                  const std::string& until_rfc3339, const std::string& reason = {});
  util::Task<util::Status> AddGuildMemberRole(GuildId guild_id, UserId user_id,
                                  RoleId role_id, const std::string& reason = {});
  util::Task<util::Status> RemoveGuildMemberRole(GuildId guild_id, UserId user_id,
                                     RoleId role_id, const std::string& reason = {});
  // DELETE /guilds/{g}/members/{u}: removes (kicks) the member.
  util::Task<util::Status> RemoveGuildMember(GuildId guild_id, UserId user_id,
                                 const std::string& reason = {});
  // PUT /guilds/{g}/bans/{u}: bans the user (no messages deleted); the
  // DELETE of the same lifts the ban.
  util::Task<util::Status> CreateGuildBan(GuildId guild_id, UserId user_id, const std::string& reason = {});
  util::Task<util::Status> RemoveGuildBan(GuildId guild_id, UserId user_id, const std::string& reason = {});
  util::Task<util::Result<Guild>> GetGuild(GuildId guild_id, bool with_counts = false);
  util::Task<util::Result<std::vector<Role>>> GetGuildRoles(GuildId guild_id);
  // Every channel of the guild (threads excluded), in no particular order,
  // with topics, slow mode and overwrites (the cache keeps only names,
  // types and parents).
  util::Task<util::Result<std::vector<Channel>>> GetGuildChannels(GuildId guild_id);
  util::Task<util::Result<Channel>> GetChannel(ChannelId channel_id);
  util::Task<util::Result<Member>> GetGuildMember(GuildId guild_id, UserId user_id);
  util::Task<util::Result<User>> GetUser(UserId user_id);
  util::Task<util::Result<Channel>> CreateGuildChannel(GuildId guild_id, const CreateChannelParams& params);
  util::Task<util::Status> DeleteChannel(ChannelId channel_id);
  util::Task<util::Status> CreateInteractionResponse(InteractionId interaction_id, const std::string& token,
                                         const InteractionResponse& response);
  // PATCH /webhooks/{application_id}/{token}/messages/@original: replaces
  // the text of the interaction's first response (e.g. after a deferred
  // one, type 5). Outside the global rate limit, as the callback. The token
  // is never put into errors.
  util::Task<util::Status> EditOriginalInteractionResponse(ApplicationId application_id, const std::string& token,
                                               const EditInteractionResponseParams& params);
  // The same with embeds and a file (multipart when params.file is set);
  // params.content is left as it was when empty. Used for a deferred
  // response (type 5) whose answer is a whole message.
  util::Task<util::Status> EditOriginalInteractionMessage(ApplicationId application_id, const std::string& token,
                                              const CreateMessageParams& params);
  // DELETE /webhooks/{application_id}/{token}/messages/@original.
  util::Task<util::Status> DeleteOriginalInteractionResponse(ApplicationId application_id, const std::string& token);
  // POST /webhooks/{application_id}/{token}: a further message of an
  // interaction (params.flags 64: only its member sees it). Sent again only
  // when it cannot have reached Discord, as CreateMessage.
  util::Task<util::Status> CreateFollowupMessage(ApplicationId application_id, const std::string& token,
                                     const CreateMessageParams& params);
  // The guild's application commands of the application, and Bulk
  // Overwrite (PUT), which replaces all of them with `commands` and answers
  // with the new list.
  util::Task<util::Result<std::vector<ApplicationCommand>>> GetGuildApplicationCommands(ApplicationId application_id,
                                                                            GuildId guild_id);
  util::Task<util::Result<std::vector<ApplicationCommand>>> BulkOverwriteGuildApplicationCommands(
      ApplicationId application_id, GuildId guild_id, const std::vector<ApplicationCommand>& commands);
  // GET of a file on Discord's CDN. `url` must lie under the options'
  // `cdn_url` (same scheme, host and port, path below the base's path):
  // anything else is InvalidArgument, so message data can never point the
  // bot elsewhere. No token is sent. Answers other than 200 are Remote
  // errors; a body longer than `max_bytes` is refused (InvalidArgument)
  // without being kept. Neither URL appears in error texts (attachment URLs
  // carry signatures).
  util::Task<util::Result<CdnFile>> FetchCdnFile(const std::string& url, size_t max_bytes);

  // Every API request sent (CDN downloads not included) by route template
  // and answer, and the 429s among them; valid for the Rest's lifetime.
  const RestCounters& counters() const;

  // Closes the idle HTTP connections (and keeps none from then on). Their
  // sockets belong to the executor of the coroutines that opened them: call
  // this once that executor's loop has stopped, before it is destroyed.
  void DropConnections();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<RestSender> fake_;  // set by the second constructor
  RestSender* sender_;                // impl_ or fake_
};

}  // namespace discord
