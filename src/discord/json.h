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

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

struct Hello {
  int64_t heartbeat_interval_ms = 0;  // always > 0: anything else is an error
};
util::Result<Hello> DecodeHello(std::string_view d);

struct Ready {
  std::string session_id;
  std::string resume_gateway_url;
  User user;
  std::vector<Snowflake> guild_ids;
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
  Snowflake id;
  bool unavailable = false;
};
struct GuildMembersChunk {
  Snowflake guild_id;
  std::vector<Member> members;  // guild_id filled in
  int chunk_index = 0;
  int chunk_count = 0;
};
struct UserUpdate { User user; };

// One decoded dispatch. std::monostate stands for an event this client does
// not use (its payload is not even parsed).
using Event = std::variant<std::monostate, Ready, UserUpdate, GuildCreate, GuildUpdate,
                           GuildDelete, GuildMembersChunk, MessageCreate, GuildMemberAdd,
                           GuildMemberRemove, GuildMemberUpdate, GuildRoleCreate,
                           GuildRoleUpdate, GuildRoleDelete, ChannelCreate, ChannelUpdate,
                           ChannelDelete, InteractionCreate, VoiceStateUpdate, MessageUpdate,
                           MessageDelete, MessageDeleteBulk>;

// Decodes the payload `d` of the dispatch named `t` (READY, USER_UPDATE,
// GUILD_CREATE/UPDATE/DELETE, GUILD_MEMBERS_CHUNK, GUILD_MEMBER_ADD/UPDATE/
// REMOVE, GUILD_ROLE_CREATE/UPDATE/DELETE, CHANNEL_CREATE/UPDATE/DELETE,
// MESSAGE_CREATE/UPDATE/DELETE/DELETE_BULK, INTERACTION_CREATE,
// VOICE_STATE_UPDATE; anything else is std::monostate). The `before` and
// `cached` fields are left empty: the caches fill them in when the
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
