// The HTTP API's routes, one row each. A row gives the method, the path
// template with its parameters and how the rate-limit route is formed; the
// concrete path, the path shown in error texts and the limiter's Route all
// come from it (Resolve), so a route is written once. No I/O; Rest (rest.h)
// sends the calls.
//
// Parameters (the {name} segments of a template) and what they mean:
// - channel_id, guild_id, interaction_id, webhook_id + webhook_token: major
//   parameters; they keep rate-limit buckets apart (/channels/1/... and
//   /channels/2/... never share a counter). The major value is the route's
//   major parameters joined by "/".
// - message_id, user_id, role_id, application_id: not major; all messages of a channel share
//   its buckets.
// - interaction_token, webhook_token: secret; shown as "{token}" in error
//   texts.
// Every value is checked and percent-encoded as one path segment
// (rest::Segment): an empty, "." or ".." value is InvalidArgument naming the
// parameter, never quoting the value.
#pragma once

#include <chrono>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "discord/ratelimit.h"
#include "util/status.h"

namespace discord::routes {

// When a call may be sent again after a failure.
enum class Retry {
  kUnsentOnly,  // only when it cannot have reached Discord (connecting failed): it would take effect twice
  kAlways,      // also after a 5xx answer or a failure after sending: it cannot take effect twice
};

// Whether calls count against the global per-second limit.
enum class Global {
  kCounted,
  kExempt,  // interaction callbacks and interaction webhooks
};

// How the limiter's route key is formed from "METHOD template".
enum class Bucket {
  kTemplate,  // the key is "METHOD template"
  // Plus the {message_id}'s age class (" (new)" under 10 seconds, " (old)"
  // over 14 days, nothing between): Discord counts single deletes of those
  // ages apart under one bucket hash.
  kMessageAge,
};

struct Route {
  std::string_view method;
  std::string_view path;  // below the API base; {parameter} segments filled in order
  Retry retry;
  Global global = Global::kCounted;
  Bucket bucket = Bucket::kTemplate;
};

// clang-format off
inline constexpr Route kGetGatewayBot{"GET", "/gateway/bot", Retry::kAlways};
inline constexpr Route kGetUser{"GET", "/users/{user_id}", Retry::kAlways};

inline constexpr Route kGetChannel{"GET", "/channels/{channel_id}", Retry::kAlways};
inline constexpr Route kModifyChannel{"PATCH", "/channels/{channel_id}", Retry::kAlways};
inline constexpr Route kDeleteChannel{"DELETE", "/channels/{channel_id}", Retry::kAlways};
inline constexpr Route kGetChannelMessages{"GET", "/channels/{channel_id}/messages", Retry::kAlways};
inline constexpr Route kCreateMessage{"POST", "/channels/{channel_id}/messages", Retry::kUnsentOnly};
inline constexpr Route kEditMessage{"PATCH", "/channels/{channel_id}/messages/{message_id}", Retry::kAlways};
inline constexpr Route kDeleteMessage{"DELETE", "/channels/{channel_id}/messages/{message_id}", Retry::kAlways,
                                      Global::kCounted, Bucket::kMessageAge};
inline constexpr Route kBulkDeleteMessages{"POST", "/channels/{channel_id}/messages/bulk-delete", Retry::kAlways};

inline constexpr Route kGetGuild{"GET", "/guilds/{guild_id}", Retry::kAlways};
inline constexpr Route kGetGuildRoles{"GET", "/guilds/{guild_id}/roles", Retry::kAlways};
inline constexpr Route kGetGuildChannels{"GET", "/guilds/{guild_id}/channels", Retry::kAlways};
inline constexpr Route kCreateGuildChannel{"POST", "/guilds/{guild_id}/channels", Retry::kUnsentOnly};
inline constexpr Route kGetGuildMember{"GET", "/guilds/{guild_id}/members/{user_id}", Retry::kAlways};
inline constexpr Route kModifyGuildMember{"PATCH", "/guilds/{guild_id}/members/{user_id}", Retry::kAlways};
inline constexpr Route kRemoveGuildMember{"DELETE", "/guilds/{guild_id}/members/{user_id}", Retry::kAlways};
inline constexpr Route kAddGuildMemberRole{"PUT", "/guilds/{guild_id}/members/{user_id}/roles/{role_id}",
                                           Retry::kAlways};
inline constexpr Route kRemoveGuildMemberRole{"DELETE", "/guilds/{guild_id}/members/{user_id}/roles/{role_id}",
                                              Retry::kAlways};
inline constexpr Route kCreateGuildBan{"PUT", "/guilds/{guild_id}/bans/{user_id}", Retry::kAlways};
inline constexpr Route kRemoveGuildBan{"DELETE", "/guilds/{guild_id}/bans/{user_id}", Retry::kAlways};

inline constexpr Route kCreateInteractionResponse{"POST", "/interactions/{interaction_id}/{interaction_token}/callback",
                                                  Retry::kUnsentOnly, Global::kExempt};
inline constexpr Route kEditOriginalInteractionResponse{
    "PATCH", "/webhooks/{webhook_id}/{webhook_token}/messages/@original", Retry::kAlways, Global::kExempt};
inline constexpr Route kCreateFollowupMessage{"POST", "/webhooks/{webhook_id}/{webhook_token}", Retry::kUnsentOnly,
                                              Global::kExempt};
inline constexpr Route kDeleteOriginalInteractionResponse{
    "DELETE", "/webhooks/{webhook_id}/{webhook_token}/messages/@original", Retry::kAlways, Global::kExempt};

inline constexpr Route kGetGuildApplicationCommands{"GET", "/applications/{application_id}/guilds/{guild_id}/commands",
                                                    Retry::kAlways};
inline constexpr Route kBulkOverwriteGuildApplicationCommands{
    "PUT", "/applications/{application_id}/guilds/{guild_id}/commands", Retry::kAlways};
// clang-format on

// A route with its parameters filled in.
struct Resolved {
  std::string path;   // percent-encoded, e.g. "/channels/1/messages/2"
  std::string shown;  // the same for error texts, secret parameters as "{token}"
  ratelimit::Route limit;
};

// Fills `route`'s parameters with `args`, in order. InvalidArgument for a
// value that is not a path segment (see above); Internal when the number of
// arguments or a parameter's name does not fit the template (a fault of the
// caller). `now` decides a message's age class (Bucket::kMessageAge).
// IDs are formatted (Id::str) by the caller; this layer sees text only.
util::Result<Resolved> Resolve(const Route& route, std::span<const std::string_view> args,
                               std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
inline util::Result<Resolved> Resolve(const Route& route, std::initializer_list<std::string_view> args,
                                      std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) {
  return Resolve(route, std::span<const std::string_view>(args.begin(), args.size()), now);
}

}  // namespace discord::routes
