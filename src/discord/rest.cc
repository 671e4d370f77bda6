/*
 * Sends Discord API requests and turns the answers into typed results. An endpoint method fills in
 * a row of the route table with Make(), adds its query, body or audit reason, passes the call to
 * sender_, and runs what comes back through Decoded() or Done(). sender_ is either Impl or the
 * RestSender given to the second constructor. Impl::Send() waits for the limiter, connects, takes
 * a permit, sends, and reports the answer to the limiter before it tries again, so that the next
 * wait already knows of a 429. FetchCdnFile() stands apart, with its own client and neither the
 * limiter nor the bot token.
 */
#include "discord/rest.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <random>
#include <utility>

#include "discord/http.h"
#include "discord/json.h"
#include "discord/ratelimit.h"
#include "discord/rest_encode.h"
#include "discord/routes.h"
#include "discord/url.h"

namespace discord {
namespace {

constexpr int kMaxTransientRetries = 3;  // 5xx and network failures, idempotent calls only
constexpr int kMaxRateLimitRetries = 5;  // 429s; each waits out its retry_after first
constexpr auto kFirstBackoff = std::chrono::milliseconds(250);
// 25 * 2^20 = 26,214,400 bytes. FetchCdnFile() applies its caller's max_bytes on top of this.
constexpr size_t kMaxCdnBody = 25u << 20;  // Discord's largest upload
constexpr const char* kDefaultUserAgent = "DiscordBot (https://github.com/muhafiz, 1.0.0)";

using Call = RestRequest;

// The whole text must be one decimal int: "5" gives 5, while "", "5 ", "+5" and a number too big
// for int give nullopt. So a header that can't be read counts as absent and not as 0, which for
// "remaining" would mean an exhausted bucket.
std::optional<int> ParseInt(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// As ParseInt(), but for seconds with a fraction, such as "0.25". Writing !(v >= 0) instead of v <
// 0 also turns away NaN, which from_chars accepts and which compares false with everything.
std::optional<double> ParseDouble(std::string_view s) {
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || !(v >= 0)) return std::nullopt;
  return v;
}

// Gathers what the limiter learns from. Must run while the body is still in the response, since a
// 429 carries retry_after and the global flag there.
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
      // Either source is enough: a 429 marked global only in its body still pauses every route.
      a.global = a.global || rl->global;
    }
    // Fallback for a 429 whose body could not be decoded or gave no retry_after.
    if (!a.retry_after_s) a.retry_after_s = ParseDouble(r.Header("Retry-After"));
  }
  return a;
}

// The pause before the next try: doubling from kFirstBackoff, with jitter.
util::Task<void> Backoff(int attempt) {
  // The pause is worked out in a block of its own, so that the thread-local generator is not used
  // across the co_await, after which the coroutine may run on another thread.
  std::chrono::milliseconds pause;
  {
    static thread_local std::mt19937 rng{std::random_device{}()};
    // attempt counts from 0: the pauses start at 250, 500 and 1000 ms, and jitter adds up to a
    // quarter, so the first lies between 250 and 312 ms. The jitter keeps callers that failed
    // together from coming back together.
    auto base = kFirstBackoff * (1 << attempt);
    std::uniform_int_distribution<int> jitter(0, static_cast<int>(base.count() / 4));
    pause = base + std::chrono::milliseconds(jitter(rng));
  }
  co_await util::SleepFor(pause);
}

}  // namespace

// The real sender, together with the state that Rest needs even when another sender is in use: the
// options, the CDN client and the counters.
struct Rest::Impl final : RestSender {
  // options must stay declared before limiter: members are built in the order of declaration, and
  // the lambda that sets up the limiter reads options.
  explicit Impl(RestOptions o)
      : options(std::move(o)),
        limiter([&] {
          ratelimit::Options lo;
          lo.disabled = options.disable_rate_limits;
          return lo;
        }()) {
    // A constructor can't return a Status, so a bad address is kept in init_error and every Send()
    // returns it before doing anything else.
    auto parsed = ParseUrl(options.api_url);
    if (!parsed.ok()) {
      init_error = util::Status::InvalidArgument("Discord API address: " + parsed.status().message());
    } else if (parsed->scheme != "http" && parsed->scheme != "https") {
      init_error = util::Status::InvalidArgument("Discord API address must be http or https");
    } else if (parsed->target.find('?') != std::string::npos) {
      // Send() appends the call's path to base.target, so a query in the address would end up in
      // the middle of the URL.
      init_error = util::Status::InvalidArgument("Discord API address must not carry a query");
    } else {
      // Trailing slashes go, so that "/api/" becomes "/api" and joining a path that starts with a
      // slash doesn't double it.
      base = std::move(parsed).value();
      while (!base.target.empty() && base.target.back() == '/') base.target.pop_back();
    }
    if (options.user_agent.empty()) options.user_agent = kDefaultUserAgent;
  }

  util::Task<util::Result<std::string>> Send(const Call& c,
                                             std::chrono::steady_clock::time_point* written_at) override;

  RestOptions options;
  util::Status init_error;
  // Scheme, host, port and path prefix for all API calls. Send() copies it for each call and never
  // changes it.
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
  // Counts attempts and not calls: a call that succeeds on its third send adds three answers.
  RestCounters counters;
};

// Runs one call to its end, retries included, and returns the body of a 2xx answer or an error.
// `c` and `written_at` are used across suspensions, so both must live until the task has finished;
// `written_at` may be null.
util::Task<util::Result<std::string>> Rest::Impl::Send(const Call& c,
                                                         std::chrono::steady_clock::time_point* written_at) {
  if (!init_error.ok()) co_return init_error;
  http::Request req;
  req.method = c.method;
  req.url = base;
  req.url.target = base.target + c.path + c.query;
  req.idempotent = c.idempotent;
  // The headers and body are built once and sent again unchanged on each retry. Content-Type and
  // the audit reason are left out when empty.
  req.headers = {{"Authorization", "Bot " + options.token}, {"User-Agent", options.user_agent}};
  if (!c.content_type.empty()) req.headers.emplace_back("Content-Type", c.content_type);
  if (!c.audit_reason.empty()) req.headers.emplace_back("X-Audit-Log-Reason", c.audit_reason);
  req.body = c.body;
  // Error texts name the call by c.shown and not by c.path, because the path of an interaction
  // call is built from its token.
  const std::string what = c.method + " " + c.shown + ": ";
  // The route template without the limiter's own distinctions (" (new)").
  const std::string counted = c.route.key.substr(0, c.route.key.find(" ("));

  // Two separate budgets for the whole call. Connection failures, send failures and 5xx answers
  // share `transient`; 429s use `limited`. At worst a call is sent 1 + 3 + 5 = 9 times. Losing the
  // permit to another caller uses up neither.
  int transient = 0;
  int limited = 0;
  for (;;) {
    // Wait for the rate limits, then connect, and take the permit only on a
    // ready connection: the request is counted when it really leaves, so no
    // connection set-up sits between a permit and the wire while a 429
    // elsewhere may already be on its way back.
    util::Status ready = co_await limiter.WaitReadyAsync(c.route);
    // A refusal by the limiter (back-off after a 401, spent budget, too long a wait) ends the
    // call; trying again here would only meet the same refusal.
    if (!ready.ok()) co_return ready;
    http::SendFailure failure;
    auto lease = co_await http.Connect(req.url, &failure);
    if (!lease.ok()) {
      if (!failure.permanent && transient < kMaxTransientRetries) {
        co_await Backoff(transient++);  // nothing was sent: safe for any method
        continue;
      }
      co_return lease.status().Prefixed(what);
    }
    // TryAcquire() wants somewhere to put this, but it is not read: the next pass goes through
    // WaitReadyAsync(), which works out the wait afresh.
    ratelimit::TimePoint retry_at;
    auto taken = limiter.TryAcquire(c.route, &retry_at);
    if (!taken.ok()) co_return taken.status();
    if (!taken->has_value()) continue;  // another caller took the slot; the lease goes back
    // Lives until the end of this pass. Any way out that skips Complete() destroys it, which tells
    // the limiter that no answer came.
    ratelimit::Permit permit = std::move(**taken);

    // The lease is used up by the send, so each retry connects or borrows a connection again.
    auto res = co_await http.Send(std::move(lease).value(), req, &failure);
    // Status 0 stands for an attempt that got no answer.
    counters.CountAnswer(counted, res.ok() ? res->status : 0);
    // A call that isn't idempotent is repeated only if failure.reached is false. Otherwise Discord
    // may have carried it out already, and a second send could, for example, post a message twice.
    if (!res.ok()) {
      // The permit goes without an answer: the bucket learns nothing.
      if (!failure.permanent && (c.idempotent || !failure.reached) && transient < kMaxTransientRetries) {
        co_await Backoff(transient++);
        continue;
      }
      co_return res.status().Prefixed(what);
    }
    const http::Response& r = *res;
    // Overwritten by each answer, so after retries it belongs to the last attempt that was
    // answered. If none was, the caller's value stays as it was.
    if (written_at != nullptr) *written_at = r.written_at;
    ratelimit::Answer answer = ReadAnswer(r);
    // Uses the merged flag from ReadAnswer(), since the header alone may not say that the 429 was
    // global.
    if (r.status == 429) counters.CountRateLimited(answer.global);
    // Must come before the loop starts again: from this the limiter learns the pause that the next
    // WaitReadyAsync() waits out.
    permit.Complete(answer);
    // No check for idempotence is needed, as a 429 means that the request was turned away without
    // being carried out. Once the five retries are used up, the 429 falls through to
    // AnswerError().
    if (r.status == 429 && limited < kMaxRateLimitRetries) {
      ++limited;  // WaitReadyAsync() waits out the retry window
      continue;
    }
    // After a 5xx the work may have been done all the same, so only idempotent calls are sent
    // again.
    if (r.status >= 500 && c.idempotent && transient < kMaxTransientRetries) {
      co_await Backoff(transient++);
      continue;
    }
    // Anything outside 2xx that was not retried, redirects included, becomes an error. The body is
    // moved out only here, after ReadAnswer() has read it.
    if (r.status >= 200 && r.status < 300) co_return std::move(res->body);
    co_return rest::AnswerError(r.status, r.reason, r.body);
  }
}

namespace {

// Keeps two kinds of failure apart: an error from the sender passes through unchanged, while a
// body that doesn't decode gets the prefix "answer of <method> <path shown>". T follows from the
// decoder that is passed in.
template <typename T>
util::Result<T> Decoded(const util::Result<std::string>& body, util::Result<T> (*decode)(std::string_view),
                        const Call& c) {
  if (!body.ok()) return body.status();
  auto v = decode(*body);
  if (!v.ok()) return v.status().Prefixed("answer of " + c.method + " " + c.shown + ": ");
  return v;
}

// For calls whose answer matters only as success or failure; the body is dropped.
util::Status Done(const util::Result<std::string>& r) { return r.ok() ? util::Status::OK() : r.status(); }

// One path parameter: an ID formatted here, at the edge, or a token.
struct Arg {
  // Takes any ID type, so a method can mix them in one list, as in {guild_id, user_id, role_id}.
  // The compiler can't check their order against the route template.
  template <class Tag>
  Arg(Id<Tag> id) : text(id.str()) {}  // NOLINT: implicit on purpose, for {a, b} lists
  Arg(const std::string& token) : text(token) {}  // NOLINT
  // Owns its text: Make() hands out views into it, which stay valid because the argument list
  // outlives the call to Make().
  std::string text;
};

// The call for one row of the route table with its parameters filled in.
util::Result<Call> Make(const routes::Route& route, std::initializer_list<Arg> args) {
  std::vector<std::string_view> texts;
  texts.reserve(args.size());
  for (const Arg& a : args) texts.push_back(a.text);
  // A failure here reaches the caller as a Status before anything is sent.
  auto resolved = routes::Resolve(route, std::span<const std::string_view>(texts));
  if (!resolved.ok()) return resolved.status();
  Call c;
  c.method = std::string(route.method);
  c.path = std::move(resolved->path);
  c.shown = std::move(resolved->shown);
  // The limiter's key and major parameter are fixed here. A query added later by the endpoint
  // method doesn't change them, so all pages of a listing share one bucket.
  c.route = std::move(resolved->limit);
  // Only routes marked kAlways may be repeated after a 5xx or a lost answer; with any other
  // marking Send() is cautious.
  c.idempotent = route.retry == routes::Retry::kAlways;
  return c;
}

// Sets body and type together, because Send() writes no Content-Type header when the type is
// empty.
void JsonBody(Call& c, std::string body) {
  c.body = std::move(body);
  c.content_type = "application/json";
}

// A message's body: JSON, or multipart when it carries a file.
void MessageBody(Call& c, const CreateMessageParams& params) {
  if (!params.file) {
    JsonBody(c, rest::MessageJson(params));
    return;
  }
  // The type must come from the same Multipart as the body: it names the boundary that separates
  // the parts.
  rest::Multipart m = rest::MessageMultipart(params);
  c.body = std::move(m.body);
  c.content_type = std::move(m.content_type);
}

}  // namespace

// sender_ is a plain pointer into impl_, so impl_ has to be initialised first.
Rest::Rest(RestOptions options) : impl_(std::make_unique<Impl>(std::move(options))), sender_(impl_.get()) {}

// API calls go to the given sender, which Rest then owns. Impl is still built, since counters(),
// DropConnections() and FetchCdnFile() use it directly; CDN downloads therefore don't pass through
// the given sender.
Rest::Rest(RestOptions options, std::unique_ptr<RestSender> sender)
    : impl_(std::make_unique<Impl>(std::move(options))), fake_(std::move(sender)), sender_(fake_.get()) {}

Rest::~Rest() = default;

const RestCounters& Rest::counters() const { return impl_->counters; }

void Rest::DropConnections() {
  impl_->http.DropIdle();
  impl_->cdn.DropIdle();
}

// The pattern of the endpoint methods: `c` lives in the coroutine's frame, so the reference given
// to Send() stays good while it is suspended, and Decoded() can still name the call afterwards.
util::Task<util::Result<GatewayBot>> Rest::GetGatewayBot() {
  auto c = Make(routes::kGetGatewayBot, std::initializer_list<Arg>{});
  if (!c.ok()) co_return c.status();
  auto body = co_await sender_->Send(*c, nullptr);
  co_return Decoded(body, &json::DecodeGatewayBot, *c);
}

util::Task<util::Result<Message>> Rest::CreateMessage(ChannelId channel_id, const CreateMessageParams& params) {
  auto c = Make(routes::kCreateMessage, {channel_id});
  if (!c.ok()) co_return c.status();
  MessageBody(*c, params);
  auto body = co_await sender_->Send(*c, nullptr);
  co_return Decoded(body, &json::DecodeMessage, *c);
}

// The one endpoint that passes `written_at` on to the sender; the pointer must stay valid until
// the task has finished.
util::Task<util::Status> Rest::DeleteMessage(ChannelId channel_id, MessageId message_id,
                                 const std::string& reason,
                                 std::chrono::steady_clock::time_point* written_at) {
  auto c = Make(routes::kDeleteMessage, {channel_id, message_id});
  if (!c.ok()) co_return c.status();
  // The reason travels as a header and not in the body, so it is encoded for that first. If the
  // result is empty, Send() leaves the header out.
  c->audit_reason = rest::AuditLogReasonHeader(reason);
  auto body = co_await sender_->Send(*c, written_at);
  co_return Done(body);
}

util::Task<util::Status> Rest::BulkDeleteMessages(ChannelId channel_id, const BulkDeleteParams& params,
                                      const std::string& reason) {
  auto c = Make(routes::kBulkDeleteMessages, {channel_id});
  if (!c.ok()) co_return c.status();
  JsonBody(*c, rest::BulkDeleteJson(params));
  c->audit_reason = rest::AuditLogReasonHeader(reason);
  auto body = co_await sender_->Send(*c, nullptr);
  co_return Done(body);
}

// Sends JSON whether or not params.file is set, unlike CreateMessage().
util::Task<util::Result<Message>> Rest::EditMessage(ChannelId channel_id, MessageId message_id,
                                        const CreateMessageParams& params) {
  auto c = Make(routes::kEditMessage, {channel_id, message_id});
  if (!c.ok()) co_return c.status();
  JsonBody(*c, rest::EditMessageJson(params));
  auto body = co_await sender_->Send(*c, nullptr);
  co_return Decoded(body, &json::DecodeMessage, *c);
}

// Sets how often each user may post in the channel. This has nothing to do with the HTTP limits
// that the limiter keeps.
util::Task<util::Status> Rest::SetChannelRateLimit(ChannelId channel_id, int seconds, const std::string& reason) {
  auto c = Make(routes::kModifyChannel, {channel_id});
  if (!c.ok()) co_return c.status();
  JsonBody(*c, rest::RateLimitPerUserJson(seconds));
  c->audit_reason = rest::AuditLogReasonHeader(reason);
  auto body = co_await sender_->Send(*c, nullptr);
  co_return Done(body);
}

util::Task<util::Result<std::vector<Message>>> Rest::GetChannelMessages(ChannelId channel_id, int limit,
                                                            MessageId before) {
  auto c = Make(routes::kGetChannelMessages, {channel_id});
  if (!c.ok()) co_return c.status();
  // Brings the page size into 1 to 100: 0 becomes 1 and 250 becomes 100, so callers who want more
  // must ask page by page.
  c->query = "?limit=" + std::to_string(std::clamp(limit, 1, 100));
  // For the next page, pass the oldest ID of the last one; an empty ID leaves the parameter out
  // and gives the newest messages.
  if (!before.empty()) c->query += "&before=" + before.str();
  auto body = co_await sender_->Send(*c, nullptr);
  co_return Decoded(body, &json::DecodeMessages, *c);
}

// A timeout is a property of the member, so this goes through the route that modifies members and
// shares its limits.
util::Task<util::Status> Rest::TimeoutGuildMember(GuildId guild_id, UserId user_id,
                                      const std::string& until_rfc3339, const std::string& reason) {
  auto c = Make(routes::kModifyGuildMember, {guild_id, user_id});
  if (!c.ok()) co_return c.status();
  JsonBody(*c, rest::TimeoutJson(until_rfc3339));
  c->audit_reason = rest::AuditLogReasonHeader(reason);
  auto body = co_await sender_->Send(*c, nullptr);
  co_return Done(body);
}

util::Task<util::Status> Rest::AddGuildMemberRole(GuildId guild_id, UserId user_id,
                                      RoleId role_id, const std::string& reason) {
  auto c = Make(routes::kAddGuildMemberRole, {guild_id, user_id, role_id});
  if (!c.ok()) co_return c.status();
  c->audit_reason = rest::AuditLogReasonHeader(reason);
  auto body = co_await sender_->Send(*c, nullptr);
  co_return Done(body);
}

util::Task<util::Status> Rest::RemoveGuildMemberRole(GuildId guild_id, UserId user_id,
                                         RoleId role_id, const std::string& reason) {
  auto c = Make(routes::kRemoveGuildMemberRole, {guild_id, user_id, role_id});
  if (!c.ok()) co_return c.status();
  c->audit_reason = rest::AuditLogReasonHeader(reason);
  auto body = co_await sender_->Send(*c, nullptr);
  co_return Done(body);
}

util::Task<util::Status> Rest::RemoveGuildMember(GuildId guild_id, UserId user_id,
                                     const std::string& reason) {
  auto c = Make(routes::kRemoveGuildMember, {guild_id, user_id});
  if (!c.ok()) co_return c.status();
  c->audit_reason = rest::AuditLogReasonHeader(reason);
  auto body = co_await sender_->Send(*c, nullptr);
  co_return Done(body);
}

// Sends no body, so Discord is not asked to delete any of the user's past messages.
util::Task<util::Status> Rest::CreateGuildBan(GuildId guild_id, UserId user_id, const std::string& reason) {
  auto c = Make(routes::kCreateGuildBan, {guild_id, user_id});
  if (!c.ok()) co_return c.status();
  c->audit_reason = rest::AuditLogReasonHeader(reason);
  auto body = co_await sender_->Send(*c, nullptr);
  co_return Done(body);
}

util::Task<util::Status> Rest::RemoveGuildBan(GuildId guild_id, UserId user_id, const std::string& reason) {
  auto c = Make(routes::kRemoveGuildBan, {guild_id, user_id});
  if (!c.ok()) co_return c.status();
  c->audit_reason = rest::AuditLogReasonHeader(reason);
  auto body = co_await sender_->Send(*c, nullptr);
  co_return Done(body);
}

util::Task<util::Result<Guild>> Rest::GetGuild(GuildId guild_id, bool with_counts) {
  auto c = Make(routes::kGetGuild, {guild_id});
  if (!c.ok()) co_return c.status();
  if (with_counts) c->query = "?with_counts=true";
  auto body = co_await sender_->Send(*c, nullptr);
  co_return Decoded(body, &json::DecodeGuild, *c);
}

util::Task<util::Result<std::vector<Role>>> Rest::GetGuildRoles(GuildId guild_id) {
  auto c = Make(routes::kGetGuildRoles, {guild_id});
  if (!c.ok()) co_return c.status();
  auto body = co_await sender_->Send(*c, nullptr);
  co_return Decoded(body, &json::DecodeRoles, *c);
}

util::Task<util::Result<std::vector<Channel>>> Rest::GetGuildChannels(GuildId guild_id) {
  auto c = Make(routes::kGetGuildChannels, {guild_id});
  if (!c.ok()) co_return c.status();
  auto body = co_await sender_->Send(*c, nullptr);
  auto list = Decoded(body, &json::DecodeChannels, *c);
  if (list.ok()) {
    for (Channel& ch : *list) {
      // Fills the guild in from the argument where the answer leaves it out, so that callers can
      // rely on it; a value that was decoded is kept.
      if (ch.guild_id.empty()) ch.guild_id = guild_id;
    }
  }
  co_return list;
}

// No guild is passed in, so guild_id stays as decoded.
util::Task<util::Result<Channel>> Rest::GetChannel(ChannelId channel_id) {
  auto c = Make(routes::kGetChannel, {channel_id});
  if (!c.ok()) co_return c.status();
  auto body = co_await sender_->Send(*c, nullptr);
  co_return Decoded(body, &json::DecodeChannel, *c);
}

util::Task<util::Result<Member>> Rest::GetGuildMember(GuildId guild_id, UserId user_id) {
  auto c = Make(routes::kGetGuildMember, {guild_id, user_id});
  if (!c.ok()) co_return c.status();
  auto body = co_await sender_->Send(*c, nullptr);
  auto m = Decoded(body, &json::DecodeMember, *c);
  // As in GetGuildChannels(): the caller gets the guild it asked about even when the answer
  // doesn't name it.
  if (m.ok() && m->guild_id.empty()) m->guild_id = guild_id;
  co_return m;
}

util::Task<util::Result<User>> Rest::GetUser(UserId user_id) {
  auto c = Make(routes::kGetUser, {user_id});
  if (!c.ok()) co_return c.status();
  auto body = co_await sender_->Send(*c, nullptr);
  co_return Decoded(body, &json::DecodeUser, *c);
}

util::Task<util::Result<Channel>> Rest::CreateGuildChannel(GuildId guild_id, const CreateChannelParams& params) {
  auto c = Make(routes::kCreateGuildChannel, {guild_id});
  if (!c.ok()) co_return c.status();
  JsonBody(*c, rest::ChannelJson(params));
  auto body = co_await sender_->Send(*c, nullptr);
  co_return Decoded(body, &json::DecodeChannel, *c);
}

util::Task<util::Status> Rest::DeleteChannel(ChannelId channel_id) {
  auto c = Make(routes::kDeleteChannel, {channel_id});
  if (!c.ok()) co_return c.status();
  auto body = co_await sender_->Send(*c, nullptr);
  co_return Done(body);
}

util::Task<util::Status> Rest::CreateInteractionResponse(InteractionId interaction_id, const std::string& token,
                                             const InteractionResponse& response) {
  // The token is a path parameter like the ID, and goes through Arg's string constructor.
  auto c = Make(routes::kCreateInteractionResponse, {interaction_id, token});
  if (!c.ok()) co_return c.status();
  JsonBody(*c, rest::InteractionResponseJson(response));
  auto body = co_await sender_->Send(*c, nullptr);
  co_return Done(body);
}

util::Task<util::Status> Rest::EditOriginalInteractionResponse(ApplicationId application_id, const std::string& token,
                                                   const EditInteractionResponseParams& params) {
  auto c = Make(routes::kEditOriginalInteractionResponse, {application_id, token});
  if (!c.ok()) co_return c.status();
  JsonBody(*c, rest::EditInteractionResponseJson(params));
  auto body = co_await sender_->Send(*c, nullptr);
  co_return Done(body);
}

// Same route as EditOriginalInteractionResponse(), and so the same limits, but with a message body
// that can carry a file.
util::Task<util::Status> Rest::EditOriginalInteractionMessage(ApplicationId application_id, const std::string& token,
                                                  const CreateMessageParams& params) {
  auto c = Make(routes::kEditOriginalInteractionResponse, {application_id, token});
  if (!c.ok()) co_return c.status();
  MessageBody(*c, params);
  auto body = co_await sender_->Send(*c, nullptr);
  co_return Done(body);
}

util::Task<util::Status> Rest::DeleteOriginalInteractionResponse(ApplicationId application_id, const std::string& token) {
  auto c = Make(routes::kDeleteOriginalInteractionResponse, {application_id, token});
  if (!c.ok()) co_return c.status();
  auto body = co_await sender_->Send(*c, nullptr);
  co_return Done(body);
}

// Reports only success or failure; the message that Discord returns is not decoded, so its ID is
// not available to the caller.
util::Task<util::Status> Rest::CreateFollowupMessage(ApplicationId application_id, const std::string& token,
                                         const CreateMessageParams& params) {
  auto c = Make(routes::kCreateFollowupMessage, {application_id, token});
  if (!c.ok()) co_return c.status();
  MessageBody(*c, params);
  auto body = co_await sender_->Send(*c, nullptr);
  co_return Done(body);
}

util::Task<util::Result<std::vector<ApplicationCommand>>> Rest::GetGuildApplicationCommands(ApplicationId application_id,
                                                                                GuildId guild_id) {
  auto c = Make(routes::kGetGuildApplicationCommands, {application_id, guild_id});
  if (!c.ok()) co_return c.status();
  auto body = co_await sender_->Send(*c, nullptr);
  co_return Decoded(body, &json::DecodeApplicationCommands, *c);
}

// Replaces the guild's whole set of this application's commands: a command missing from `commands`
// is removed, so pass the full list and not just the changes.
util::Task<util::Result<std::vector<ApplicationCommand>>> Rest::BulkOverwriteGuildApplicationCommands(
    ApplicationId application_id, GuildId guild_id, const std::vector<ApplicationCommand>& commands) {
  auto c = Make(routes::kBulkOverwriteGuildApplicationCommands, {application_id, guild_id});
  if (!c.ok()) co_return c.status();
  JsonBody(*c, rest::ApplicationCommandsJson(commands));
  auto body = co_await sender_->Send(*c, nullptr);
  co_return Decoded(body, &json::DecodeApplicationCommands, *c);
}

// Downloads one file with a single send: no limiter, no counters and no retry here. Only URLs
// under the configured CDN address are fetched.
util::Task<util::Result<CdnFile>> Rest::FetchCdnFile(const std::string& url, size_t max_bytes) {
  auto base = ParseUrl(impl_->options.cdn_url);
  if (!base.ok()) co_return util::Status::InvalidArgument("Discord CDN address: " + base.status().message());
  auto target = ParseUrl(url);
  if (!target.ok()) co_return util::Status::InvalidArgument("CDN file: not a valid URL");
  std::string base_path(base->path());
  while (!base_path.empty() && base_path.back() == '/') base_path.pop_back();
  // A view into `target`, which may therefore be moved from only after the check below.
  const std::string_view path = target->path();
  // The size test comes first so that path[base_path.size()] is in range. Asking for a slash there
  // makes the prefix end on a whole segment: with "/cdn" as base, "/cdn/a.png" passes while
  // "/cdnx/a.png" and "/cdn" do not. Dot segments are refused because resolving them could lead
  // out of the prefix after it was compared.
  const bool under = target->scheme == base->scheme && target->host == base->host &&
                     target->port == base->port && path.size() > base_path.size() &&
                     path.substr(0, base_path.size()) == base_path && path[base_path.size()] == '/' &&
                     path.find("/../") == std::string_view::npos && path.find("/./") == std::string_view::npos;
  if (!under) co_return util::Status::InvalidArgument("CDN file: the URL is not on Discord's CDN");
  http::Request req;
  req.method = "GET";
  req.url = std::move(target).value();
  req.idempotent = true;
  // No Authorization header: the bot token is for the API alone.
  req.headers = {{"User-Agent", impl_->options.user_agent}};
  auto res = co_await impl_->cdn.Send(req);
  if (!res.ok()) co_return res.status().Prefixed("CDN file: ");
  if (res->status != 200) {
    co_return util::Status::Remote("CDN file: HTTP " + std::to_string(res->status), res->status, 0);
  }
  // Checked once the body has been read. With max_bytes at 8 MiB, a 10 MiB file is downloaded and
  // then refused, while a 30 MiB one is already cut off at kMaxCdnBody.
  if (res->body.size() > max_bytes) co_return util::Status::InvalidArgument("CDN file: larger than allowed");
  CdnFile f;
  f.content_type = std::string(res->Header("Content-Type"));
  // Moved and not copied, as it can be up to 25 MiB.
  f.data = std::move(res->body);
  co_return f;
}

}  // namespace discord
