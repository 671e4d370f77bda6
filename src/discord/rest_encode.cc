/*
 * Turns parameter structs into what is sent to Discord: JSON bodies, a multipart body, the
 * audit-log header value and encoded path segments, and turns a refused call's answer into a
 * status. The helpers in the unnamed namespace build JSON trees, and the public functions write
 * them out through Dump, so bad UTF-8 cannot make an encoding fail. Plain, edited and multipart
 * messages all go through MessageObject, so a change there reaches all three. The only state that
 * changes between calls is the per-thread random generator for boundaries.
 */
#include "discord/rest_encode.h"

#include <algorithm>
#include <random>
#include <string_view>

#include <nlohmann/json.hpp>

#include "discord/json.h"
#include "discord/url.h"

namespace discord::rest {
namespace {

using Json = nlohmann::json;

// Never throws on invalid UTF-8: bad bytes become U+FFFD.
std::string Dump(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// An author icon or footer icon counts only together with its name or text: without those the
// whole object is left out, icon included. The colour is tested for being set, not for being
// non-zero, so a colour of 0 is still sent.
Json EmbedJson(const Embed& e) {
  Json j = Json::object();
  j["type"] = "rich";
  if (!e.title.empty()) j["title"] = e.title;
  if (!e.description.empty()) j["description"] = e.description;
  if (e.color) j["color"] = *e.color;
  if (!e.timestamp.empty()) j["timestamp"] = e.timestamp;
  if (!e.thumbnail_url.empty()) j["thumbnail"] = {{"url", e.thumbnail_url}};
  if (!e.image_url.empty()) j["image"] = {{"url", e.image_url}};
  if (!e.author_name.empty()) {
    Json a = {{"name", e.author_name}};
    if (!e.author_icon_url.empty()) a["icon_url"] = e.author_icon_url;
    j["author"] = std::move(a);
  }
  if (!e.footer_text.empty()) {
    Json f = {{"text", e.footer_text}};
    if (!e.footer_icon_url.empty()) f["icon_url"] = e.footer_icon_url;
    j["footer"] = std::move(f);
  }
  if (!e.fields.empty()) {
    Json fields = Json::array();
    for (const auto& f : e.fields) {
      fields.push_back({{"name", f.name}, {"value", f.value}, {"inline", f.inline_}});
    }
    j["fields"] = std::move(fields);
  }
  return j;
}

Json ActionRowJson(const ActionRow& row) {
  Json buttons = Json::array();
  for (const auto& b : row.buttons) {
    Json j = {{"type", 2}, {"style", b.style}, {"label", b.label}};
    if (!b.emoji_name.empty()) j["emoji"] = {{"name", b.emoji_name}};
    j["custom_id"] = b.custom_id;
    buttons.push_back(std::move(j));
  }
  return {{"type", 1}, {"components", std::move(buttons)}};
}

// {"parse": [], "users": [...], "roles": [...]}: only the named ones ping.
Json AllowedMentionsJson(const AllowedMentions& a) {
  constexpr size_t kMaxIds = 100;
  // Skips empty IDs and repeats and keeps the order of first appearance: 7, empty, 7, 9 becomes
  // ["7","9"]. The repeat test comes before the limit test, so only distinct IDs count towards the
  // 100, and the 101st distinct one ends the list.
  auto ids = [](const auto& in) {
    Json out = Json::array();
    std::vector<uint64_t> seen;
    for (const auto& id : in) {
      if (id.empty() || std::find(seen.begin(), seen.end(), id.value()) != seen.end()) continue;
      if (seen.size() == kMaxIds) break;
      seen.push_back(id.value());
      out.push_back(id.str());
    }
    return out;
  };
  // The empty "parse" list turns off pings found by reading the text, so a message with no IDs
  // listed here pings nobody, whatever its content says.
  Json j = {{"parse", Json::array()}};
  Json users = ids(a.users);
  Json roles = ids(a.roles);
  if (!users.empty()) j["users"] = std::move(users);
  if (!roles.empty()) j["roles"] = std::move(roles);
  return j;
}

Json MessageObject(const CreateMessageParams& p) {
  Json j = Json::object();
  if (!p.content.empty()) j["content"] = p.content;
  if (!p.embeds.empty()) {
    Json embeds = Json::array();
    for (const auto& e : p.embeds) embeds.push_back(EmbedJson(e));
    j["embeds"] = std::move(embeds);
  }
  if (!p.components.empty()) {
    Json rows = Json::array();
    for (const auto& r : p.components) rows.push_back(ActionRowJson(r));
    j["components"] = std::move(rows);
  }
  // The id "0" ties this entry to the part named files[0] in MessageMultipart; the two must change
  // together.
  if (p.file) {
    j["attachments"] = Json::array({{{"id", "0"}, {"filename", p.file->filename}}});
  }
  if (p.flags != 0) j["flags"] = p.flags;
  j["allowed_mentions"] = AllowedMentionsJson(p.allowed_mentions);
  return j;
}

// Gives 40 characters, 8 of prefix and 32 random hex digits, which stays under the 70 that
// multipart allows. The generator is per thread, so concurrent calls need no lock.
std::string RandomBoundary() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char kHex[] = "0123456789abcdef";
  std::string b = "muhafiz-";
  for (int i = 0; i < 32; ++i) b.push_back(kHex[rng() & 15]);
  return b;
}

// Quotes and line breaks would end the header parameter early.
std::string QuoteFilename(std::string_view name) {
  std::string out;
  for (char c : name) {
    switch (c) {
      case '"': out += "%22"; break;
      case '\r': out += "%0D"; break;
      case '\n': out += "%0A"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// A CR or LF in the type would end the part's header line early, so a type with control characters
// is rejected whole and MessageMultipart falls back to application/octet-stream. Bytes are read as
// unsigned so that those from 0x80 up are not taken for negative values below 0x20.
bool ValidContentType(std::string_view t) {
  if (t.empty()) return false;
  for (unsigned char c : t) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

std::string MessageJson(const CreateMessageParams& params) { return Dump(MessageObject(params)); }

std::string ChannelJson(const CreateChannelParams& params) {
  Json j = {{"name", params.name}, {"type", params.type}};
  if (!params.parent_id.empty()) j["parent_id"] = params.parent_id.str();
  if (!params.permission_overwrites.empty()) {
    Json list = Json::array();
    for (const auto& o : params.permission_overwrites) {
      list.push_back({{"id", o.id.str()},
                      {"type", o.type},
                      {"allow", o.allow.empty() ? "0" : o.allow},
                      {"deny", o.deny.empty() ? "0" : o.deny}});
    }
    j["permission_overwrites"] = std::move(list);
  }
  return Dump(j);
}

// For types 4, 5 and 7 "data" is never empty, because allowed_mentions is always in it. A type 1
// response with no content and no flags comes out as just {"type":1}.
std::string InteractionResponseJson(const InteractionResponse& response) {
  Json j = {{"type", response.type}};
  Json data = Json::object();
  if (!response.content.empty()) data["content"] = response.content;
  if (response.flags != 0) data["flags"] = response.flags;
  // The types that post or edit a message.
  if (response.type == 4 || response.type == 5 || response.type == 7) {
    data["allowed_mentions"] = AllowedMentionsJson(response.allowed_mentions);
  }
  if (!data.empty()) j["data"] = std::move(data);
  return Dump(j);
}

std::string EditInteractionResponseJson(const EditInteractionResponseParams& params) {
  Json j = {{"content", params.content}};
  j["allowed_mentions"] = AllowedMentionsJson(params.allowed_mentions);
  return Dump(j);
}

std::string ApplicationCommandsJson(const std::vector<ApplicationCommand>& commands) {
  Json list = Json::array();
  for (const ApplicationCommand& c : commands) {
    Json j = {{"name", c.name}, {"description", c.description}, {"type", c.type}};
    // Both branches are wrapped in Json because the conditional needs one common type; an unset
    // value must go out as null, not be dropped.
    j["default_member_permissions"] = c.default_member_permissions ? Json(*c.default_member_permissions) : Json(nullptr);
    Json options = Json::array();
    for (const ApplicationCommandOption& o : c.options) {
      Json oj = {{"type", o.type}, {"name", o.name}, {"description", o.description}, {"required", o.required}};
      if (o.min_value) oj["min_value"] = *o.min_value;
      if (o.max_value) oj["max_value"] = *o.max_value;
      if (o.min_length) oj["min_length"] = *o.min_length;
      if (o.max_length) oj["max_length"] = *o.max_length;
      options.push_back(std::move(oj));
    }
    j["options"] = std::move(options);
    list.push_back(std::move(j));
  }
  return Dump(list);
}

std::string TimeoutJson(std::string_view until_rfc3339) {
  Json j = Json::object();
  if (until_rfc3339.empty()) {
    j["communication_disabled_until"] = nullptr;
  } else {
    j["communication_disabled_until"] = std::string(until_rfc3339);
  }
  return Dump(j);
}

// IDs are written as strings because JSON readers that hold numbers as doubles lose digits of
// 64-bit values. The list goes out as given: the 2-100 range and repeats are the caller's concern.
std::string BulkDeleteJson(const BulkDeleteParams& params) {
  Json ids = Json::array();
  for (MessageId id : params.messages) ids.push_back(id.str());
  Json j = {{"messages", std::move(ids)}};
  return Dump(j);
}

std::string RateLimitPerUserJson(int seconds) {
  Json j = {{"rate_limit_per_user", seconds}};
  return Dump(j);
}

// Works on a copy without the file, so MessageObject adds no "attachments" entry for a part that a
// plain JSON body does not carry. Components and flags, when set, are still sent.
std::string EditMessageJson(const CreateMessageParams& params) {
  CreateMessageParams copy = params;
  copy.file.reset();
  return MessageJson(copy);
}

std::string AuditLogReasonHeader(std::string_view reason) {
  if (reason.empty()) return "";
  // Dumping a JSON string replaces invalid UTF-8; the quotes and escapes are
  // undone by parsing it back.
  const std::string clean = Json::parse(Dump(Json(std::string(reason)))).get<std::string>();
  // Counts characters by their lead bytes and cuts where the 513th begins, so no character is
  // split. With 513 two-byte characters (1026 bytes) the cut falls at byte 1024. The count is
  // taken before percent-encoding, so the header value itself can be much longer than 512.
  size_t chars = 0, cut = clean.size();
  for (size_t i = 0; i < clean.size(); ++i) {
    if ((static_cast<unsigned char>(clean[i]) & 0xC0) == 0x80) continue;  // continuation byte
    if (chars == 512) {
      cut = i;
      break;
    }
    ++chars;
  }
  return EncodeQueryComponent(std::string_view(clean).substr(0, cut));
}

Multipart MessageMultipart(const CreateMessageParams& params, std::string boundary) {
  const std::string payload = MessageJson(params);
  static const Attachment kNone;
  const Attachment& file = params.file ? *params.file : kNone;
  // A boundary found inside the JSON or the file's bytes would let the receiver end a part too
  // early, so both are searched. A boundary passed in is replaced by a random one if it clashes.
  auto clashes = [&](const std::string& b) {
    return payload.find(b) != std::string::npos || file.data.find(b) != std::string::npos;
  };
  if (boundary.empty() || clashes(boundary)) {
    do {
      boundary = RandomBoundary();
    } while (clashes(boundary));
  }
  const std::string type = ValidContentType(file.content_type) ? file.content_type : "application/octet-stream";

  Multipart m;
  m.content_type = "multipart/form-data; boundary=" + boundary;
  std::string& b = m.body;
  b.reserve(payload.size() + file.data.size() + 512);
  b += "--" + boundary + "\r\n";
  b += "Content-Disposition: form-data; name=\"payload_json\"\r\n";
  b += "Content-Type: application/json\r\n\r\n";
  b += payload;
  b += "\r\n";
  if (params.file) {
    b += "--" + boundary + "\r\n";
    b += "Content-Disposition: form-data; name=\"files[0]\"; filename=\"" + QuoteFilename(file.filename) + "\"\r\n";
    b += "Content-Type: " + type + "\r\n\r\n";
    b += file.data;
    b += "\r\n";
  }
  // The closing delimiter has two extra dashes after the boundary; without them the body counts as
  // cut off. With no file set, it directly follows the JSON part.
  b += "--" + boundary + "--\r\n";
  return m;
}

// An empty value would leave a double slash, as in "/channels//messages", and dot segments can be
// folded away by URL handling, so both are refused before encoding. Resolve passes a label such as
// "channel id" as `what`.
util::Result<std::string> Segment(std::string_view what, std::string_view value) {
  if (value.empty()) return util::Status::InvalidArgument(std::string(what) + " is empty");
  if (value == "." || value == "..") {
    return util::Status::InvalidArgument(std::string(what) + " is not a valid path segment");
  }
  return EncodePathSegment(value);
}

util::Status AnswerError(int status, std::string_view reason, std::string_view body) {
  constexpr size_t kMaxBody = 1000;
  std::string text = "HTTP " + std::to_string(status);
  if (!reason.empty()) {
    text += ' ';
    text.append(reason);
  }
  if (!body.empty()) {
    text += ", ";
    // The cut counts bytes: a body of 1200 shows its first 1000 and then "...", one of exactly
    // 1000 is shown whole. The unsigned cast below keeps UTF-8 bytes from being blanked as if they
    // were control characters.
    std::string_view shown = body.substr(0, kMaxBody);
    for (char c : shown) {
      text.push_back(static_cast<unsigned char>(c) < 0x20 ? ' ' : c);
    }
    if (body.size() > kMaxBody) text += "...";
  }
  int code = 0;
  // Decodes the whole body, not the shortened text, since a cut JSON document would no longer
  // parse and the code would be lost.
  if (auto e = discord::json::DecodeApiError(body)) code = e->code;
  return util::Status::Remote(std::move(text), status, code);
}

}  // namespace discord::rest
