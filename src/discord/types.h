// Wire types of the Discord API (v9, JSON) that this client understands.
// Plain values with typed IDs (snowflake.h); no behaviour. Fields the bot does not
// use are not decoded. Empty text stands for an absent or null field unless
// noted otherwise, and an ID of 0 (empty()) likewise.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "discord/snowflake.h"

namespace discord {

struct User {
  UserId id;
  std::string username;
  std::string discriminator;  // "" when absent; "0" for migrated accounts
  std::string avatar;         // avatar hash; "" when null
  bool bot = false;
};

struct Member {
  User user;
  GuildId guild_id;                 // set on events and by the cache
  std::vector<RoleId> roles;        // role IDs in the order Discord lists them
  std::string nick;
};

struct Role {
  RoleId id;
  std::string name;
  int position = 0;          // 0 (the bottom) when absent
  uint64_t permissions = 0;  // the guild-wide permission bits; 0 when absent
  // Decoded from HTTP answers and events; the cache keeps none of these.
  int color = 0;             // 24-bit RGB, 0 = none
  bool hoist = false;        // shown apart in the member list
  bool mentionable = false;
  bool managed = false;      // an integration's (e.g. a bot's) own role
};

struct PermissionOverwrite {
  AnyId id;           // a role (type 0) or a member (type 1): see AsRole/AsUser
  int type = 0;       // 0 role, 1 member
  std::string allow;  // decimal bit set
  std::string deny;
};

// An overwrite's target read as what its type says it is.
inline RoleId AsRole(const PermissionOverwrite& o) { return id_cast<RoleId>(o.id); }
inline UserId AsUser(const PermissionOverwrite& o) { return id_cast<UserId>(o.id); }

struct Channel {
  ChannelId id;
  GuildId guild_id;
  int type = 0;
  std::string name;
  ChannelId parent_id;
  // The cache keeps these too (the channel log compares them); bitrate and
  // user_limit come from HTTP answers and events only.
  int position = 0;
  std::string topic;            // "" when none
  int rate_limit_per_user = 0;  // slow mode, seconds
  bool nsfw = false;
  int bitrate = 0;              // voice channels; 0 otherwise
  int user_limit = 0;           // voice channels; 0 = no limit
  std::vector<PermissionOverwrite> permission_overwrites;  // as Discord lists them
};

struct VoiceState {
  GuildId guild_id;
  ChannelId channel_id;  // none when the user is in no voice channel
  UserId user_id;
  std::optional<Member> member;
};

struct Guild {
  GuildId id;
  std::string name;
  UserId owner_id;
  int64_t member_count = 0;              // 0 when absent
  int64_t approximate_member_count = 0;  // 0 when absent
};

struct EmbedField {
  std::string name;
  std::string value;
  bool inline_ = false;
};

// An embed, sent (every field) or received (title, description and fields
// are decoded; the rest stays empty).
struct Embed {
  std::string title;
  std::string description;
  std::optional<int> color;    // 24-bit RGB
  std::string timestamp;       // RFC 3339; omitted when empty
  std::string thumbnail_url;   // omitted when empty
  std::string image_url;       // omitted when empty; "attachment://NAME" shows the message's file
  std::string author_name;     // author omitted when name is empty
  std::string author_icon_url;
  std::string footer_text;     // footer omitted when text is empty
  std::string footer_icon_url;
  std::vector<EmbedField> fields;
};

// A file attached to a message, as Discord describes it. The URL points at
// Discord's CDN and expires after a while.
struct MessageAttachment {
  AnyId id;
  std::string filename;
  int64_t size = 0;           // bytes
  std::string url;
  std::string content_type;   // media type; "" when Discord did not say
  int width = 0;              // images only; 0 otherwise
  int height = 0;
};

struct Message {
  MessageId id;
  ChannelId channel_id;
  GuildId guild_id;      // none for direct messages
  std::string content;   // as received; may hold any bytes
  std::string timestamp; // ISO 8601 text as Discord sent it; "" when absent
  std::string edited_timestamp;  // likewise; "" when never edited
  User author;
  std::vector<User> mentions;
  std::vector<MessageAttachment> attachments;
  std::vector<Embed> embeds;  // received embeds: title, description, fields
};

// An option value of an application command as the member gave it: IDs
// (user, role, channel) and strings as text, integers in decimal, booleans
// as "true"/"false".
struct InteractionOption {
  std::string name;
  int type = 0;  // 3 string, 4 integer, 5 boolean, 6 user, 7 channel, 8 role
  std::string value;
};

struct Interaction {
  InteractionId id;
  ApplicationId application_id;  // the webhook ID of its follow-ups and edits
  std::string token;
  int type = 0;  // 2 = APPLICATION_COMMAND, 3 = MESSAGE_COMPONENT
  GuildId guild_id;
  ChannelId channel_id;
  std::optional<Member> member;  // in guilds
  std::optional<User> user;      // in direct messages
  std::string custom_id;         // data.custom_id; "" when absent
  int component_type = 0;
  // APPLICATION_COMMAND (type 2): data.name and data.options (top level only).
  std::string command_name;
  std::vector<InteractionOption> options;
};

// What the message cache (message_cache.h) keeps of a message: enough to
// say who wrote what where once Discord reports an edit or a deletion.
struct CachedMessage {
  MessageId id;
  ChannelId channel_id;
  GuildId guild_id;       // none for direct messages
  UserId author_id;
  std::string author_name;
  bool author_bot = false;  // a bot's message: kept without its content
  std::string content;
};

// Gateway events handed to subscribers (each is a row of json::Events,
// json.h, which names it on the wire). The cache has already been updated
// with the event when a handler runs.
struct MessageCreate {
  Message message;
  // When the gateway frame that carried it was read off the socket (unset
  // for events not from the gateway).
  std::chrono::steady_clock::time_point received_at{};
};
struct GuildMemberAdd { Member member; };  // member.guild_id set
struct GuildMemberRemove { GuildId guild_id; User user; };
struct GuildMemberUpdate {
  Member member;                 // member.guild_id set
  std::optional<Member> before;  // the cached record before the event, if any
};
struct GuildRoleCreate { GuildId guild_id; Role role; };
struct GuildRoleUpdate { GuildId guild_id; Role role; };
struct GuildRoleDelete { GuildId guild_id; RoleId role_id; };
struct ChannelCreate { Channel channel; };
struct ChannelUpdate {
  Channel channel;
  std::optional<Channel> before;  // the cached channel before the event, if any
};
struct ChannelDelete { Channel channel; };
struct InteractionCreate { Interaction interaction; };
// MESSAGE_UPDATE. Discord may send only part of the message: `has_content`
// says whether `message.content` came with the event (an embed unfurl
// comes without it), and `message.author` is empty when it did not come.
struct MessageUpdate {
  Message message;
  bool has_content = false;
  std::optional<CachedMessage> before;  // the message cache's copy before the event, if any
};
// MESSAGE_DELETE: Discord names the message only. `cached` is the message
// cache's copy, taken out of it; empty when it was not (or no longer) kept.
struct MessageDelete {
  MessageId id;
  ChannelId channel_id;
  GuildId guild_id;  // none in direct messages
  std::optional<CachedMessage> cached;
};
// MESSAGE_DELETE_BULK: several messages of one channel at once. `cached`
// runs parallel to `ids`, as for MessageDelete.
struct MessageDeleteBulk {
  std::vector<MessageId> ids;
  ChannelId channel_id;
  GuildId guild_id;
  std::vector<std::optional<CachedMessage>> cached;
};
struct VoiceStateUpdate {
  VoiceState state;
  std::optional<VoiceState> before;  // the cached voice state before the event, if any
};

// ---- Outgoing bodies -------------------------------------------------------

struct Button {
  std::string label;
  int style = 1;
  std::string emoji_name;  // a Unicode emoji; omitted when empty
  std::string custom_id;
};

// An action row (component type 1) of buttons (component type 2).
struct ActionRow {
  std::vector<Button> buttons;
};

struct Attachment {
  std::string filename;
  std::string content_type;  // e.g. "text/html"
  std::string data;          // raw bytes
};

// Whom a message may ping. Discord pings whatever a message's text
// mentions (@everyone, roles, users) unless told otherwise, and the text may
// carry what users wrote. Every message body the client sends therefore
// carries allowed_mentions: "parse" is always empty, and only the users and
// roles named here are pinged (IDs of 0 and repeats are left out, at most
// 100 of each are sent). The default pings nobody.
struct AllowedMentions {
  std::vector<UserId> users;
  std::vector<RoleId> roles;
};

struct CreateMessageParams {
  std::string content;                 // omitted when empty
  int flags = 0;                       // 64 = EPHEMERAL (interaction follow-ups only); omitted when 0
  std::vector<Embed> embeds;           // each sent with type "rich"
  std::vector<ActionRow> components;
  std::optional<Attachment> file;      // sent as multipart: payload_json + files[0]
  AllowedMentions allowed_mentions;    // nobody unless named
};

struct CreateChannelParams {
  std::string name;
  int type = 0;
  ChannelId parent_id;  // omitted when none
  std::vector<PermissionOverwrite> permission_overwrites;
};

// Bulk Delete Messages: 2-100 message IDs, none older than 14 days.
struct BulkDeleteParams {
  std::vector<MessageId> messages;
};

struct InteractionResponse {
  int type = 4;         // 4 CHANNEL_MESSAGE_WITH_SOURCE, 5 DEFERRED_CHANNEL_MESSAGE_WITH_SOURCE
  std::string content;
  int flags = 0;        // 64 = EPHEMERAL
  AllowedMentions allowed_mentions;  // nobody unless named (message types 4, 5 and 7)
};

// Edit Original Interaction Response: the new text of the answer.
struct EditInteractionResponseParams {
  std::string content;
  AllowedMentions allowed_mentions;  // nobody unless named
};

// An option of a CHAT_INPUT application command (Discord's types: 3 string,
// 4 integer, 5 boolean, 6 user, 7 channel, 8 role).
struct ApplicationCommandOption {
  int type = 3;
  std::string name;
  std::string description;
  bool required = false;
  std::optional<int64_t> min_value;   // integers
  std::optional<int64_t> max_value;
  std::optional<int> min_length;      // strings
  std::optional<int> max_length;
  // Anything else Discord holds for the option (choices, autocomplete,
  // channel types, sub-options); never sent. Received lists carry it so that
  // such an option never compares equal to one of ours.
  bool other_fields = false;
};

// A CHAT_INPUT application command (type 1) of a guild, as sent to Bulk
// Overwrite and as Get Guild Application Commands lists it (the fields
// Discord adds, such as id, version and application_id, are not decoded).
struct ApplicationCommand {
  std::string name;
  std::string description;
  int type = 1;
  // Decimal permission bit set; nullopt: open to everyone (sent as null).
  std::optional<std::string> default_member_permissions;
  std::vector<ApplicationCommandOption> options;
};

// A file fetched from Discord's CDN.
struct CdnFile {
  std::string content_type;  // as the CDN sent it; "" when absent
  std::string data;
};

struct Activity {
  std::string name;
  int type = 0;  // 0 = game
};

struct Presence {
  std::vector<Activity> activities;
  std::string status = "online";
  bool afk = false;
  // `since` is always sent as null.
};

struct GatewayBot {
  std::string url;
  int shards = 1;
  int max_concurrency = 1;
  int remaining = 0;
  int64_t reset_after_ms = 0;
};

}  // namespace discord
