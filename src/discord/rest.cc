#include "discord/rest.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <random>
#include <thread>
#include <utility>

#include "discord/http.h"
#include "discord/json.h"
#include "discord/ratelimit.h"
#include "discord/rest_encode.h"
#include "discord/url.h"

namespace discord {
namespace {

constexpr int kMaxTransientRetries = 3;  // 5xx and network failures, idempotent calls only
constexpr int kMaxRateLimitRetries = 5;  // 429s; each waits out its retry_after first
constexpr auto kFirstBackoff = std::chrono::milliseconds(250);
constexpr size_t kMaxCdnBody = 25u << 20;  // Discord's largest upload
constexpr const char* kDefaultUserAgent = "DiscordBot (https://github.com/muhafiz, 1.0.0)";

// One HTTP API call, fully described.
struct Call {
  std::string method;
  std::string path;   // encoded, below the API base, e.g. "/channels/1/messages"
  std::string query;  // "" or "?limit=50"
  std::string shown;  // the path for error texts: secrets (interaction tokens) left out
  ratelimit::Route route;
  bool idempotent = false;
  std::string body;
  std::string content_type;
  std::string audit_reason;  // X-Audit-Log-Reason, already encoded; "" for none
};

std::optional<int> ParseInt(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> ParseDouble(std::string_view s) {
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || !(v >= 0)) return std::nullopt;
  return v;
}

ratelimit::Answer ReadAnswer(const http::Response& r) {
  ratelimit::Answer a;
  a.status = r.status;
  a.bucket = std::string(r.Header("X-RateLimit-Bucket"));
  a.limit = ParseInt(r.Header("X-RateLimit-Limit"));
  a.remaining = ParseInt(r.Header("X-RateLimit-Remaining"));
  a.reset_after_s = ParseDouble(r.Header("X-RateLimit-Reset-After"));
  a.global = r.Header("X-RateLimit-Global") == "true";
  a.scope = std::string(r.Header("X-RateLimit-Scope"));
  if (r.status == 429) {
    if (auto rl = json::DecodeRateLimited(r.body)) {
      a.retry_after_s = rl->retry_after_s;
      a.global = a.global || rl->global;
    }
    if (!a.retry_after_s) a.retry_after_s = ParseDouble(r.Header("Retry-After"));
  }
  return a;
}

void Backoff(int attempt) {
  static thread_local std::mt19937 rng{std::random_device{}()};
  auto base = kFirstBackoff * (1 << attempt);
  std::uniform_int_distribution<int> jitter(0, static_cast<int>(base.count() / 4));
  std::this_thread::sleep_for(base + std::chrono::milliseconds(jitter(rng)));
}

// Single message deletes fall into different buckets by the message's age
// (observed: under 10 seconds, under 14 days, older), under one bucket hash;
// keeping the age class in the route keeps their counters apart.
std::string DeleteAgeClass(const Snowflake& message_id) {
  uint64_t id = 0;
  auto [p, ec] = std::from_chars(message_id.data(), message_id.data() + message_id.size(), id);
  if (ec != std::errc() || p != message_id.data() + message_id.size()) return "";
  const int64_t created_ms = static_cast<int64_t>(id >> 22) + 1420070400000LL;
  const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count();
  const int64_t age = now_ms - created_ms;
  if (age < 10'000) return " (new)";
  if (age > 14LL * 24 * 3600 * 1000) return " (old)";
  return "";
}

#define SEGMENT(var, what, value)                  \
  auto var##_r = rest::Segment(what, value);       \
  if (!var##_r.ok()) return var##_r.status();      \
  const std::string& var = *var##_r

}  // namespace

struct Rest::Impl {
  explicit Impl(RestOptions o)
      : options(std::move(o)),
        limiter([&] {
          ratelimit::Options lo;
          lo.disabled = options.disable_rate_limits;
          return lo;
        }()) {
    auto parsed = ParseUrl(options.api_url);
    if (!parsed.ok()) {
      init_error = util::Status::InvalidArgument("Discord API address: " + parsed.status().message());
    } else if (parsed->scheme != "http" && parsed->scheme != "https") {
      init_error = util::Status::InvalidArgument("Discord API address must be http or https");
    } else if (parsed->target.find('?') != std::string::npos) {
      init_error = util::Status::InvalidArgument("Discord API address must not carry a query");
    } else {
      base = std::move(parsed).value();
      while (!base.target.empty() && base.target.back() == '/') base.target.pop_back();
    }
    if (options.user_agent.empty()) options.user_agent = kDefaultUserAgent;
  }

  // `written_at`: see Rest::DeleteMessage.
  util::Result<http::Response> Execute(const Call& c, std::chrono::steady_clock::time_point* written_at = nullptr);

  RestOptions options;
  util::Status init_error;
  Url base;
  http::Client http;
  // CDN downloads: a client of their own, so that files never share the
  // API's connections; bodies over kMaxCdnBody are cut off while reading.
  http::Client cdn{[] {
    http::ClientOptions o;
    o.max_response_body = kMaxCdnBody;
    return o;
  }()};
  ratelimit::Limiter limiter;
  RestCounters counters;
};

util::Result<http::Response> Rest::Impl::Execute(const Call& c, std::chrono::steady_clock::time_point* written_at) {
  if (!init_error.ok()) return init_error;
  http::Request req;
  req.method = c.method;
  req.url = base;
  req.url.target = base.target + c.path + c.query;
  req.idempotent = c.idempotent;
  req.headers = {{"Authorization", "Bot " + options.token}, {"User-Agent", options.user_agent}};
  if (!c.content_type.empty()) req.headers.emplace_back("Content-Type", c.content_type);
  if (!c.audit_reason.empty()) req.headers.emplace_back("X-Audit-Log-Reason", c.audit_reason);
  req.body = c.body;
  const std::string what = c.method + " " + c.shown + ": ";
  // The route template without the limiter's own distinctions (" (new)").
  const std::string counted = c.route.key.substr(0, c.route.key.find(" ("));

  int transient = 0;
  int limited = 0;
  for (;;) {
    // Wait for the rate limits, then connect, and take the permit only on a
    // ready connection: the request is counted when it really leaves, so no
    // connection set-up sits between a permit and the wire while a 429
    // elsewhere may already be on its way back.
    util::Status ready = limiter.WaitReady(c.route);
    if (!ready.ok()) return ready;
    http::SendFailure failure;
    auto lease = http.Connect(req.url, &failure);
    if (!lease.ok()) {
      if (!failure.permanent && transient < kMaxTransientRetries) {
        Backoff(transient++);  // nothing was sent: safe for any method
        continue;
      }
      return lease.status().Prefixed(what);
    }
    ratelimit::TimePoint retry_at;
    auto taken = limiter.TryAcquire(c.route, &retry_at);
    if (!taken.ok()) return taken.status();
    if (!taken->has_value()) continue;  // another caller took the slot; the lease goes back
    ratelimit::Permit permit = std::move(**taken);

    auto res = http.Send(std::move(lease).value(), req, &failure);
    counters.CountAnswer(counted, res.ok() ? res->status : 0);
    if (!res.ok()) {
      // The permit goes without an answer: the bucket learns nothing.
      if (!failure.permanent && (c.idempotent || !failure.reached) && transient < kMaxTransientRetries) {
        Backoff(transient++);
        continue;
      }
      return res.status().Prefixed(what);
    }
    const http::Response& r = *res;
    if (written_at != nullptr) *written_at = r.written_at;
    ratelimit::Answer answer = ReadAnswer(r);
    if (r.status == 429) counters.CountRateLimited(answer.global);
    permit.Complete(answer);
    if (r.status == 429 && limited < kMaxRateLimitRetries) {
      ++limited;  // WaitReady() waits out the retry window
      continue;
    }
    if (r.status >= 500 && c.idempotent && transient < kMaxTransientRetries) {
      Backoff(transient++);
      continue;
    }
    if (r.status >= 200 && r.status < 300) return std::move(res).value();
    return rest::AnswerError(r.status, r.reason, r.body);
  }
}

namespace {

template <typename T>
util::Result<T> Decoded(util::Result<http::Response> r, util::Result<T> (*decode)(std::string_view),
                        const Call& c) {
  if (!r.ok()) return r.status();
  auto v = decode(r->body);
  if (!v.ok()) return v.status().Prefixed("answer of " + c.method + " " + c.shown + ": ");
  return v;
}

util::Status Done(const util::Result<http::Response>& r) { return r.ok() ? util::Status::OK() : r.status(); }

Call Make(std::string method, std::string path, std::string route_key, std::string major, bool idempotent) {
  Call c;
  c.method = std::move(method);
  c.shown = path;
  c.path = std::move(path);
  c.route.key = c.method + " " + route_key;
  c.route.major = std::move(major);
  c.idempotent = idempotent;
  return c;
}

void JsonBody(Call& c, std::string body) {
  c.body = std::move(body);
  c.content_type = "application/json";
}

}  // namespace

Rest::Rest(RestOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Rest::~Rest() = default;

util::Result<GatewayBot> Rest::GetGatewayBot() {
  Call c = Make("GET", "/gateway/bot", "/gateway/bot", "", true);
  return Decoded(impl_->Execute(c), &json::DecodeGatewayBot, c);
}

util::Result<Message> Rest::CreateMessage(const Snowflake& channel_id, const CreateMessageParams& params) {
  SEGMENT(channel, "channel id", channel_id);
  Call c = Make("POST", "/channels/" + channel + "/messages", "/channels/{channel_id}/messages", channel, false);
  if (params.file) {
    rest::Multipart m = rest::MessageMultipart(params);
    c.body = std::move(m.body);
    c.content_type = std::move(m.content_type);
  } else {
    JsonBody(c, rest::MessageJson(params));
  }
  return Decoded(impl_->Execute(c), &json::DecodeMessage, c);
}

util::Status Rest::DeleteMessage(const Snowflake& channel_id, const Snowflake& message_id,
                                 const std::string& reason,
                                 std::chrono::steady_clock::time_point* written_at) {
  SEGMENT(channel, "channel id", channel_id);
  SEGMENT(message, "message id", message_id);
  Call c = Make("DELETE", "/channels/" + channel + "/messages/" + message,
                "/channels/{channel_id}/messages/{message_id}" + DeleteAgeClass(message_id), channel, true);
  c.audit_reason = rest::AuditLogReasonHeader(reason);
  return Done(impl_->Execute(c, written_at));
}

util::Status Rest::BulkDeleteMessages(const Snowflake& channel_id, const BulkDeleteParams& params,
                                      const std::string& reason) {
  SEGMENT(channel, "channel id", channel_id);
  Call c = Make("POST", "/channels/" + channel + "/messages/bulk-delete",
                "/channels/{channel_id}/messages/bulk-delete", channel, true);
  JsonBody(c, rest::BulkDeleteJson(params));
  c.audit_reason = rest::AuditLogReasonHeader(reason);
  return Done(impl_->Execute(c));
}

util::Result<Message> Rest::EditMessage(const Snowflake& channel_id, const Snowflake& message_id,
                                        const CreateMessageParams& params) {
  SEGMENT(channel, "channel id", channel_id);
  SEGMENT(message, "message id", message_id);
  Call c = Make("PATCH", "/channels/" + channel + "/messages/" + message,
                "/channels/{channel_id}/messages/{message_id}", channel, true);
  JsonBody(c, rest::EditMessageJson(params));
  return Decoded(impl_->Execute(c), &json::DecodeMessage, c);
}

util::Status Rest::SetChannelRateLimit(const Snowflake& channel_id, int seconds, const std::string& reason) {
  SEGMENT(channel, "channel id", channel_id);
  Call c = Make("PATCH", "/channels/" + channel, "/channels/{channel_id}", channel, true);
  JsonBody(c, rest::RateLimitPerUserJson(seconds));
  c.audit_reason = rest::AuditLogReasonHeader(reason);
  return Done(impl_->Execute(c));
}

const RestCounters& Rest::counters() const { return impl_->counters; }

util::Result<std::vector<Message>> Rest::GetChannelMessages(const Snowflake& channel_id, int limit,
                                                            const Snowflake& before) {
  SEGMENT(channel, "channel id", channel_id);
  limit = std::clamp(limit, 1, 100);
  Call c = Make("GET", "/channels/" + channel + "/messages", "/channels/{channel_id}/messages", channel, true);
  c.query = "?limit=" + std::to_string(limit);
  if (!before.empty()) c.query += "&before=" + EncodeQueryComponent(before);
  return Decoded(impl_->Execute(c), &json::DecodeMessages, c);
}

util::Status Rest::TimeoutGuildMember(const Snowflake& guild_id, const Snowflake& user_id,
                                      const std::string& until_rfc3339, const std::string& reason) {
  SEGMENT(guild, "guild id", guild_id);
  SEGMENT(user, "user id", user_id);
  Call c = Make("PATCH", "/guilds/" + guild + "/members/" + user, "/guilds/{guild_id}/members/{user_id}", guild,
                true);
  JsonBody(c, rest::TimeoutJson(until_rfc3339));
  c.audit_reason = rest::AuditLogReasonHeader(reason);
  return Done(impl_->Execute(c));
}

util::Status Rest::AddGuildMemberRole(const Snowflake& guild_id, const Snowflake& user_id,
                                      const Snowflake& role_id, const std::string& reason) {
  SEGMENT(guild, "guild id", guild_id);
  SEGMENT(user, "user id", user_id);
  SEGMENT(role, "role id", role_id);
  Call c = Make("PUT", "/guilds/" + guild + "/members/" + user + "/roles/" + role,
                "/guilds/{guild_id}/members/{user_id}/roles/{role_id}", guild, true);
  c.audit_reason = rest::AuditLogReasonHeader(reason);
  return Done(impl_->Execute(c));
}

util::Status Rest::RemoveGuildMemberRole(const Snowflake& guild_id, const Snowflake& user_id,
                                         const Snowflake& role_id, const std::string& reason) {
  SEGMENT(guild, "guild id", guild_id);
  SEGMENT(user, "user id", user_id);
  SEGMENT(role, "role id", role_id);
  Call c = Make("DELETE", "/guilds/" + guild + "/members/" + user + "/roles/" + role,
                "/guilds/{guild_id}/members/{user_id}/roles/{role_id}", guild, true);
  c.audit_reason = rest::AuditLogReasonHeader(reason);
  return Done(impl_->Execute(c));
}

util::Status Rest::RemoveGuildMember(const Snowflake& guild_id, const Snowflake& user_id,
                                     const std::string& reason) {
  SEGMENT(guild, "guild id", guild_id);
  SEGMENT(user, "user id", user_id);
  Call c = Make("DELETE", "/guilds/" + guild + "/members/" + user, "/guilds/{guild_id}/members/{user_id}", guild,
                true);
  c.audit_reason = rest::AuditLogReasonHeader(reason);
  return Done(impl_->Execute(c));
}

util::Status Rest::CreateGuildBan(const Snowflake& guild_id, const Snowflake& user_id, const std::string& reason) {
  SEGMENT(guild, "guild id", guild_id);
  SEGMENT(user, "user id", user_id);
  Call c = Make("PUT", "/guilds/" + guild + "/bans/" + user, "/guilds/{guild_id}/bans/{user_id}", guild, true);
  c.audit_reason = rest::AuditLogReasonHeader(reason);
  return Done(impl_->Execute(c));
}

util::Status Rest::RemoveGuildBan(const Snowflake& guild_id, const Snowflake& user_id, const std::string& reason) {
  SEGMENT(guild, "guild id", guild_id);
  SEGMENT(user, "user id", user_id);
  Call c = Make("DELETE", "/guilds/" + guild + "/bans/" + user, "/guilds/{guild_id}/bans/{user_id}", guild, true);
  c.audit_reason = rest::AuditLogReasonHeader(reason);
  return Done(impl_->Execute(c));
}

util::Result<Guild> Rest::GetGuild(const Snowflake& guild_id, bool with_counts) {
  SEGMENT(guild, "guild id", guild_id);
  Call c = Make("GET", "/guilds/" + guild, "/guilds/{guild_id}", guild, true);
  if (with_counts) c.query = "?with_counts=true";
  return Decoded(impl_->Execute(c), &json::DecodeGuild, c);
}

util::Result<std::vector<Role>> Rest::GetGuildRoles(const Snowflake& guild_id) {
  SEGMENT(guild, "guild id", guild_id);
  Call c = Make("GET", "/guilds/" + guild + "/roles", "/guilds/{guild_id}/roles", guild, true);
  return Decoded(impl_->Execute(c), &json::DecodeRoles, c);
}

util::Result<std::vector<Channel>> Rest::GetGuildChannels(const Snowflake& guild_id) {
  SEGMENT(guild, "guild id", guild_id);
  Call c = Make("GET", "/guilds/" + guild + "/channels", "/guilds/{guild_id}/channels", guild, true);
  auto list = Decoded(impl_->Execute(c), &json::DecodeChannels, c);
  if (list.ok()) {
    for (Channel& ch : *list) {
      if (ch.guild_id.empty()) ch.guild_id = guild_id;
    }
  }
  return list;
}

util::Result<Channel> Rest::GetChannel(const Snowflake& channel_id) {
  SEGMENT(channel, "channel id", channel_id);
  Call c = Make("GET", "/channels/" + channel, "/channels/{channel_id}", channel, true);
  return Decoded(impl_->Execute(c), &json::DecodeChannel, c);
}

util::Result<Member> Rest::GetGuildMember(const Snowflake& guild_id, const Snowflake& user_id) {
  SEGMENT(guild, "guild id", guild_id);
  SEGMENT(user, "user id", user_id);
  Call c = Make("GET", "/guilds/" + guild + "/members/" + user, "/guilds/{guild_id}/members/{user_id}", guild,
                true);
  auto m = Decoded(impl_->Execute(c), &json::DecodeMember, c);
  if (m.ok() && m->guild_id.empty()) m->guild_id = guild_id;
  return m;
}

util::Result<User> Rest::GetUser(const Snowflake& user_id) {
  SEGMENT(user, "user id", user_id);
  Call c = Make("GET", "/users/" + user, "/users/{user_id}", "", true);
  return Decoded(impl_->Execute(c), &json::DecodeUser, c);
}

util::Result<Channel> Rest::CreateGuildChannel(const Snowflake& guild_id, const CreateChannelParams& params) {
  SEGMENT(guild, "guild id", guild_id);
  Call c = Make("POST", "/guilds/" + guild + "/channels", "/guilds/{guild_id}/channels", guild, false);
  JsonBody(c, rest::ChannelJson(params));
  return Decoded(impl_->Execute(c), &json::DecodeChannel, c);
}

util::Status Rest::DeleteChannel(const Snowflake& channel_id) {
  SEGMENT(channel, "channel id", channel_id);
  Call c = Make("DELETE", "/channels/" + channel, "/channels/{channel_id}", channel, true);
  return Done(impl_->Execute(c));
}

util::Status Rest::CreateInteractionResponse(const Snowflake& interaction_id, const std::string& token,
                                             const InteractionResponse& response) {
  SEGMENT(id, "interaction id", interaction_id);
  SEGMENT(tok, "interaction token", token);
  Call c = Make("POST", "/interactions/" + id + "/" + tok + "/callback",
                "/interactions/{interaction_id}/{interaction_token}/callback", id, false);
  c.shown = "/interactions/" + id + "/{token}/callback";
  c.route.global = false;  // interaction endpoints are outside the global limit
  JsonBody(c, rest::InteractionResponseJson(response));
  return Done(impl_->Execute(c));
}

util::Status Rest::EditOriginalInteractionResponse(const Snowflake& application_id, const std::string& token,
                                                   const EditInteractionResponseParams& params) {
  SEGMENT(app, "application id", application_id);
  SEGMENT(tok, "interaction token", token);
  Call c = Make("PATCH", "/webhooks/" + app + "/" + tok + "/messages/@original",
                "/webhooks/{webhook_id}/{webhook_token}/messages/@original", app + "/" + tok, true);
  c.shown = "/webhooks/" + app + "/{token}/messages/@original";
  c.route.global = false;  // interaction webhooks are outside the global limit
  JsonBody(c, rest::EditInteractionResponseJson(params));
  return Done(impl_->Execute(c));
}

util::Result<CdnFile> Rest::FetchCdnFile(const std::string& cdn_base, const std::string& url, size_t max_bytes) {
  auto base = ParseUrl(cdn_base);
  if (!base.ok()) return util::Status::InvalidArgument("Discord CDN address: " + base.status().message());
  auto target = ParseUrl(url);
  if (!target.ok()) return util::Status::InvalidArgument("CDN file: not a valid URL");
  std::string base_path(base->path());
  while (!base_path.empty() && base_path.back() == '/') base_path.pop_back();
  const std::string_view path = target->path();
  const bool under = target->scheme == base->scheme && target->host == base->host &&
                     target->port == base->port && path.size() > base_path.size() &&
                     path.substr(0, base_path.size()) == base_path && path[base_path.size()] == '/' &&
                     path.find("/../") == std::string_view::npos && path.find("/./") == std::string_view::npos;
  if (!under) return util::Status::InvalidArgument("CDN file: the URL is not on Discord's CDN");
  http::Request req;
  req.method = "GET";
  req.url = std::move(target).value();
  req.idempotent = true;
  req.headers = {{"User-Agent", impl_->options.user_agent}};
  auto res = impl_->cdn.Send(req);
  if (!res.ok()) return res.status().Prefixed("CDN file: ");
  if (res->status != 200) {
    return util::Status::Remote("CDN file: HTTP " + std::to_string(res->status), res->status, 0);
  }
  if (res->body.size() > max_bytes) return util::Status::InvalidArgument("CDN file: larger than allowed");
  CdnFile f;
  f.content_type = std::string(res->Header("Content-Type"));
  f.data = std::move(res->body);
  return f;
}

}  // namespace discord
