// Decoding of Discord's JSON (gateway frames, event payloads, HTTP answers)
// with simdjson into the typed structures of types.h. A field of the wrong
// type or a missing required field is an InvalidArgument error naming what
// was wrong; nothing here throws or crashes on any input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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
util::Result<Frame> DecodeFrame(std::string_view text);

struct Hello {
  int64_t heartbeat_interval_ms = 0;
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

// HTTP answers.
util::Result<GatewayBot> DecodeGatewayBot(std::string_view body);
util::Result<Message> DecodeMessage(std::string_view body);
util::Result<std::vector<Message>> DecodeMessages(std::string_view body);
util::Result<Guild> DecodeGuild(std::string_view body);
util::Result<std::vector<Role>> DecodeRoles(std::string_view body);
util::Result<Member> DecodeMember(std::string_view body);
util::Result<User> DecodeUser(std::string_view body);
util::Result<Channel> DecodeChannel(std::string_view body);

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
