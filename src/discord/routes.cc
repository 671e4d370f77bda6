/*
 * Fills a route template with a call's arguments and derives its rate-limit identity in the same
 * pass. Resolve walks the template, looks each placeholder up in kParams and has rest::Segment
 * check and encode the value. It keeps no state; the current time is passed in.
 */
#include "discord/routes.h"

#include <charconv>
#include <cstdint>

#include "discord/rest_encode.h"
#include "discord/snowflake.h"

namespace discord::routes {
namespace {

// `major` values are joined into limit.major, which separates the limits of calls sharing a
// template. `secret` values appear as "{token}" in the shown path only: the real path, and
// limit.major for a webhook token, hold them in clear and must stay out of logs.
struct Param {
  std::string_view name;  // as in the templates
  std::string_view what;  // for error texts
  bool major;
  bool secret;
};

constexpr Param kParams[] = {
    {"channel_id", "channel id", true, false},
    {"guild_id", "guild id", true, false},
    {"message_id", "message id", false, false},
    {"user_id", "user id", false, false},
    {"role_id", "role id", false, false},
    {"interaction_id", "interaction id", true, false},
    {"interaction_token", "interaction token", false, true},
    {"webhook_id", "webhook id", true, false},
    {"webhook_token", "webhook token", true, true},
    {"application_id", "application id", false, false},
};

const Param* FindParam(std::string_view name) {
  for (const Param& p : kParams) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// Gives the key suffix for a message's age: 3 seconds gives " (new)", 15 days " (old)", exactly 10
// seconds or 14 days neither. An ID slightly ahead of the local clock has a negative age and
// counts as new. The views point at literals, so they stay valid.
std::string_view AgeClass(std::string_view message_id, std::chrono::system_clock::time_point now) {
  const std::optional<MessageId> id = MessageId::Parse(message_id);
  if (!id) return "";
  const auto age = now - SnowflakeTime(*id);
  if (age < std::chrono::seconds(10)) return " (new)";
  if (age > std::chrono::hours(14 * 24)) return " (old)";
  return "";
}

}  // namespace

// Arguments are matched to placeholders by position, and a count that differs either way is an
// Internal error. DELETE on "/channels/{channel_id}/messages/{message_id}" with 1 and 2 gives path
// "/channels/1/messages/2" and major "1".
util::Result<Resolved> Resolve(const Route& route, std::span<const std::string_view> args,
                               std::chrono::system_clock::time_point now) {
  const std::string_view tmpl = route.path;
  Resolved r;
  std::string_view message_id;
  auto arg = args.begin();
  size_t pos = 0;
  while (pos < tmpl.size()) {
    const size_t open = tmpl.find('{', pos);
    if (open == std::string_view::npos) break;
    const size_t close = tmpl.find('}', open);
    if (close == std::string_view::npos) return util::Status::Internal("route template without a closing brace");
    r.path.append(tmpl.substr(pos, open - pos));
    r.shown.append(tmpl.substr(pos, open - pos));
    const std::string_view name = tmpl.substr(open + 1, close - open - 1);
    const Param* param = FindParam(name);
    if (param == nullptr) return util::Status::Internal("route parameter unknown: " + std::string(name));
    if (arg == args.end()) return util::Status::Internal("route arguments missing");
    auto segment = rest::Segment(param->what, *arg);
    if (!segment.ok()) return segment.status();
    r.path += *segment;
    r.shown += param->secret ? std::string("{token}") : *segment;
    if (param->major) {
      if (!r.limit.major.empty()) r.limit.major += '/';
      r.limit.major += *segment;
    }
    // Keeps the raw argument rather than the encoded segment, because AgeClass parses it as an ID.
    if (name == "message_id") message_id = *arg;
    ++arg;
    pos = close + 1;
  }
  if (arg != args.end()) return util::Status::Internal("route arguments left over");
  r.path.append(tmpl.substr(pos));
  r.shown.append(tmpl.substr(pos));
  // The key uses the template, not the filled path, so calls differing only in minor IDs share one
  // key.
  r.limit.key.append(route.method).append(" ").append(tmpl);
  if (route.bucket == Bucket::kMessageAge) r.limit.key.append(AgeClass(message_id, now));
  r.limit.global = route.global == Global::kCounted;
  return r;
}

}  // namespace discord::routes
