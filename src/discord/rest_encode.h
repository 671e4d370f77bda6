// The pure part of the HTTP API client: request bodies, multipart layout,
// path segments and error texts. No I/O; used by rest.cc and its tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "discord/types.h"
#include "util/status.h"

namespace discord::rest {

// JSON texts (UTF-8). Invalid UTF-8 in any input text never fails the
// encoding: bad bytes become U+FFFD.

// Create Message: content (omitted when empty), embeds (each with type
// "rich"; empty texts and URLs omitted), components (action rows, type 1, of
// buttons, type 2), and, when params.file is set,
// "attachments":[{"id":"0","filename":...}]; always "allowed_mentions"
// (see AllowedMentions); "flags" when not 0.
std::string MessageJson(const CreateMessageParams& params);
// Create Guild Channel: name, type, parent_id (omitted when empty),
// permission_overwrites [{id, type, allow, deny}] with allow/deny as decimal
// strings ("0" when empty).
std::string ChannelJson(const CreateChannelParams& params);
// Create Interaction Response: {"type": t, "data": {"content", "flags",
// "allowed_mentions"}}; content omitted when empty, flags when 0;
// allowed_mentions always for the message types (4, 5, 7), never for the
// others; data omitted when empty.
std::string InteractionResponseJson(const InteractionResponse& response);
// Edit Original Interaction Response: {"content": ...}; content always sent
// (an empty text clears it).
std::string EditInteractionResponseJson(const EditInteractionResponseParams& params);
// Bulk Overwrite Guild Application Commands: [{name, description, type,
// default_member_permissions (a decimal string, or null), options: [{type,
// name, description, required, min_value, max_value, min_length,
// max_length}]}]; the option limits omitted when unset.
std::string ApplicationCommandsJson(const std::vector<ApplicationCommand>& commands);
// Modify Guild Member's timeout: {"communication_disabled_until": until},
// null when `until` is empty (ends a timeout).
std::string TimeoutJson(std::string_view until_rfc3339);

// Bulk Delete Messages: {"messages": [ids]}.
std::string BulkDeleteJson(const BulkDeleteParams& params);
// Modify Channel's slow mode: {"rate_limit_per_user": seconds}.
std::string RateLimitPerUserJson(int seconds);
// Edit Message: content and embeds as MessageJson, without attachments;
// always "allowed_mentions".
std::string EditMessageJson(const CreateMessageParams& params);

// The X-Audit-Log-Reason header value: `reason` cut to Discord's 512
// characters (at a UTF-8 character boundary; invalid bytes become U+FFFD
// first) and percent-encoded. "" for an empty reason (no header is sent).
std::string AuditLogReasonHeader(std::string_view reason);

// A multipart/form-data body.
struct Multipart {
  std::string content_type;  // "multipart/form-data; boundary=..."
  std::string body;
};
// Create Message with a file: the part "payload_json" (application/json,
// MessageJson(params)) and the part "files[0]" with the file's name and
// content type (application/octet-stream when empty). The boundary is
// `boundary` when given (tests), else random; either way one that occurs in
// neither part. Quotes and line breaks in the file name are percent-encoded
// in the part header, as browsers do.
Multipart MessageMultipart(const CreateMessageParams& params, std::string boundary = {});

// One path segment taken from outside (an ID, an interaction token),
// percent-encoded. Empty, "." and ".." are refused (InvalidArgument naming
// `what`, not the value), since those would change the path however encoded.
util::Result<std::string> Segment(std::string_view what, std::string_view value);

// The error for a non-2xx answer:
// `HTTP 404 Not Found, {"message": "Unknown Channel", "code": 10003}` — the
// status line and the body as received (at most 1000 bytes, control
// characters as blanks), as Status::Remote with the HTTP status and
// Discord's JSON code (0 when the body has none).
util::Status AnswerError(int status, std::string_view reason, std::string_view body);

}  // namespace discord::rest
