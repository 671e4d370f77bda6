// Decoding of Discord's JSON (gateway frames, event payloads, HTTP answers)
// with simdjson into the typed structures of types.h. A field of the wrong
// type or a missing required field is an InvalidArgument error naming what
// was wrong (its path, e.g. "members[3].user.id: missing"; never the value,
// which may be a secret such as an interaction token); nothing here throws
// or crashes on any input.
//
// Rules common to every decoder:
// - Unknown keys are ignored; for optional fields absent and null are the
//   same and decode to an empty value.
// - IDs must be snowflakes: strings of decimal digits without leading zeros
//   that fit 64 bits ("0" included).
// - The input is copied into a padded buffer owned by the calling thread and
//   parsed by that thread's parser; both are reused, so decoding allocates
//   nothing beyond the results. Safe from any number of threads at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "discord/types.h"
#include "util/status.h"

namespace discord::json {

// The gateway payload envelope. `d` is the raw JSON text of the "d" member
// ("null" when absent) and points into the decoded text: valid only while
// that text lives.
struct Frame {
  int op = -1;
  std::optional<int64_t> s;  // sequence, dispatches only
  std::string t;             // event name, dispatches only
  std::string_view d;
};
// Errors: not a JSON object, `op` missing or not an integer, `s` or `t` of
// the wrong type, or a dispatch (op 0) without `t`. Only the envelope is
// checked here; `d` is decoded by the decoder for its opcode or event.
util::Result<Frame> DecodeFrame(std::string_view text);

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or code
// points past U+10FFFF).
bool ValidUtf8(std::string_view text);

struct Hello {
  int64_t heartbeat_interval_ms = 0;  // always > 0: anything else is an error
};
util::Result<Hello> DecodeHello(std::string_view d);

struct Ready {
  std::string session_id;
  std::string resume_gateway_url;
  User user;
  std::vector<GuildId> guild_ids;
  ApplicationId application_id;  // application.id; none when absent
};
util::Result<Ready> DecodeReady(std::string_view d);

// op 9: d is a boolean (resumable).
util::Result<bool> DecodeInvalidSession(std::string_view d);

// ---- Dispatch payloads (op 0) ------------------------------------------------
// Events the cache needs besides those handed to subscribers (types.h).

// GUILD_CREATE: a whole guild, or only {id, unavailable: true} in an outage.
// Channels and voice states get the guild's ID filled in; `members` is
// partial (compare with guild.member_count).
struct GuildCreate {
  Guild guild;
  bool unavailable = false;
  std::vector<Role> roles;
  std::vector<Channel> channels;
  std::vector<Member> members;
  std::vector<VoiceState> voice_states;
};
struct GuildUpdate { Guild guild; };
// GUILD_DELETE: unavailable = an outage (data kept); otherwise the bot left.
struct GuildDelete {
  GuildId id;
  bool unavailable = false;
};
struct GuildMembersChunk {
  GuildId guild_id;
  std::vector<Member> members;  // guild_id filled in
  int chunk_index = 0;
  int chunk_count = 0;
};
struct UserUpdate { User user; };

// ---- The list of gateway events ---------------------------------------------
// Every dispatch this client understands is one row of `Events` below: its
// name on the wire and the struct it decodes into. From the list come
// - the decoding: DecodeEvent looks the name up and runs the event's
//   decoder, the overload `ReadEvent(value, E*)` in json.cc (an event
//   without one does not compile);
// - the cache step: Cache::Apply runs the cache's step for E when it has one
//   (cache.cc); events without one pass through;
// - the subscription: Client::On<E> / Dispatcher::On<E> accept exactly the
//   listed types;
// - the names counted by GatewayCounters (counters.h).
// A new event is its struct (types.h, or here for events only the cache
// uses), one row below and its decoder in json.cc.

// An event name as a template argument.
template <size_t N>
struct EventName {
  constexpr EventName(const char (&s)[N]) {  // NOLINT: implicit on purpose
    for (size_t i = 0; i < N; ++i) text[i] = s[i];
  }
  constexpr std::string_view view() const { return {text, N - 1}; }
  char text[N];
};

// One row: the dispatch named `Name` decodes into E.
template <typename E, EventName Name>
struct EventRow {
  using Type = E;
  static constexpr std::string_view kName = Name.view();
};

template <typename... Rows>
struct EventTable {
  // One decoded dispatch. std::monostate stands for an event this client
  // does not use (its payload is not even parsed).
  using Variant = std::variant<std::monostate, typename Rows::Type...>;
  // The names in row order; row i decodes into alternative i + 1 of Variant.
  static constexpr std::array<std::string_view, sizeof...(Rows)> kNames = {Rows::kName...};

  template <typename E>
  static constexpr bool kHas = (std::is_same_v<E, typename Rows::Type> || ...);

  // The index of E among the alternatives of Variant (E must be listed).
  template <typename E>
  static constexpr size_t IndexOf() {
    static_assert(kHas<E>, "not a gateway event: add a row to json::Events");
    constexpr bool kIs[] = {std::is_same_v<E, typename Rows::Type>...};
    size_t i = 0;
    while (!kIs[i]) ++i;
    return i + 1;
  }

  // No name and no struct appears in two rows.
  static constexpr bool Unique() {
    for (size_t i = 0; i < kNames.size(); ++i) {
      for (size_t j = i + 1; j < kNames.size(); ++j) {
        if (kNames[i] == kNames[j]) return false;
      }
    }
    return ((Count<typename Rows::Type>() == 1) && ...);
  }

 private:
  template <typename E>
  static constexpr size_t Count() {
    return (size_t{std::is_same_v<E, typename Rows::Type>} + ...);
  }
};

// DecodeEvent tries the rows in order: the busiest event comes first.
using Events = EventTable<
    EventRow<MessageCreate, "MESSAGE_CREATE">,
    EventRow<Ready, "READY">,
    EventRow<GuildCreate, "GUILD_CREATE">,
    EventRow<GuildUpdate, "GUILD_UPDATE">,
    EventRow<GuildDelete, "GUILD_DELETE">,
    EventRow<GuildMembersChunk, "GUILD_MEMBERS_CHUNK">,
    EventRow<GuildMemberAdd, "GUILD_MEMBER_ADD">,
    EventRow<GuildMemberUpdate, "GUILD_MEMBER_UPDATE">,
    EventRow<GuildMemberRemove, "GUILD_MEMBER_REMOVE">,
    EventRow<GuildRoleCreate, "GUILD_ROLE_CREATE">,
    EventRow<GuildRoleUpdate, "GUILD_ROLE_UPDATE">,
    EventRow<GuildRoleDelete, "GUILD_ROLE_DELETE">,
    EventRow<ChannelCreate, "CHANNEL_CREATE">,
    EventRow<ChannelUpdate, "CHANNEL_UPDATE">,
    EventRow<ChannelDelete, "CHANNEL_DELETE">,
    EventRow<MessageUpdate, "MESSAGE_UPDATE">,
    EventRow<MessageDelete, "MESSAGE_DELETE">,
    EventRow<MessageDeleteBulk, "MESSAGE_DELETE_BULK">,
    EventRow<InteractionCreate, "INTERACTION_CREATE">,
    EventRow<VoiceStateUpdate, "VOICE_STATE_UPDATE">,
    EventRow<UserUpdate, "USER_UPDATE">>;
static_assert(Events::Unique(), "each event name and each struct appears in one row only");

using Event = Events::Variant;

// True for the structs listed in Events.
template <typename E>
inline constexpr bool kIsEvent = Events::kHas<E>;

// Decodes the payload `d` of the dispatch named `t` with the decoder of its
// row in Events; a name not listed there gives std::monostate. The `before`
// and `cached` fields are left empty: the caches fill them in when the
// dispatcher applies the event.
util::Result<Event> DecodeEvent(std::string_view t, std::string_view d);

// True when `text` is a snowflake as defined above.
bool IsSnowflake(std::string_view text);

// HTTP answers.
util::Result<GatewayBot> DecodeGatewayBot(std::string_view body);
util::Result<Message> DecodeMessage(std::string_view body);
util::Result<std::vector<Message>> DecodeMessages(std::string_view body);
util::Result<Guild> DecodeGuild(std::string_view body);
util::Result<std::vector<Role>> DecodeRoles(std::string_view body);
util::Result<Member> DecodeMember(std::string_view body);
util::Result<User> DecodeUser(std::string_view body);
util::Result<Channel> DecodeChannel(std::string_view body);
util::Result<std::vector<Channel>> DecodeChannels(std::string_view body);
// Get Guild Application Commands (and Bulk Overwrite's answer): the fields
// of ApplicationCommand (types.h); a missing "type" is 1 (CHAT_INPUT).
util::Result<std::vector<ApplicationCommand>> DecodeApplicationCommands(std::string_view body);

// Discord's error body {"code": 50035, "message": "..."}.
struct ApiError {
  int code = 0;
  std::string message;
};
std::optional<ApiError> DecodeApiError(std::string_view body);

// A 429 body {"retry_after": 1.5, "global": false, ...}.
struct RateLimited {
  double retry_after_s = 0;
  bool global = false;
};
std::optional<RateLimited> DecodeRateLimited(std::string_view body);

}  // namespace discord::json
