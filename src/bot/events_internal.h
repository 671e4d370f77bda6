// Pure helpers of the membership and audit-log handlers in events.cc: the
// avatar URL, the member-count rule, the kind of a voice change, the role
// diff and the embeds these handlers post. Declared here so that unit tests
// reach them; nothing else in the program needs them. (The join window is
// trimmed with windowCutoff and trimWindow of message_rules.h.)
//
// All functions are free of state and I/O and safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bot/bot.h"
#include "discord/types.h"

namespace bot::events {

// The user's avatar on the CDN at `cdnBase` (with or without a trailing
// slash): "avatars/{id}/{hash}.png", ".gif" when the hash begins with "a_";
// without a hash the default avatar "embed/avatars/{n}.png", n being the
// discriminator read as a decimal integer modulo 5 (0 when it does not
// parse). "?size=" and `size` are appended. Never empty.
std::string avatarURL(const std::string& cdnBase, const discord::User& user, const std::string& size);

// A guild's member count: member_count when above 0, else
// approximate_member_count when above 0, else 0.
int64_t memberCountOf(const discord::Guild& guild);

// The description of the raid log embed.
std::string raidDescription(int64_t windowSeconds, size_t joins);

enum class VoiceChange { kNone, kJoin, kLeave, kMove };

// The kind of a voice-state change from the channel IDs before and after it
// ("" = in no voice channel).
VoiceChange voiceChangeKind(discord::ChannelId earlierChannelID, discord::ChannelId currentChannelID);

struct RoleChanges {
  std::vector<discord::RoleId> added;    // in the order of the current list
  std::vector<discord::RoleId> removed;  // in the order of the earlier list
};

// Roles of `current` missing from `earlier` and the other way round.
// `guildID` (the @everyone role, which some
// servers list among a member's roles) is never a change.
RoleChanges diffRoles(const std::vector<discord::RoleId>& earlier, const std::vector<discord::RoleId>& current,
                      discord::GuildId guildID);

// The embeds. `timestamp` is the RFC 3339 text the embed carries; avatar
// URLs are built by the caller.
discord::Embed welcomeEmbed(discord::UserId userID, int64_t memberCount, const std::string& timestamp);
discord::Embed farewellEmbed(const discord::User& user, const std::string& avatar,
                             const std::string& timestamp);
// `kind` must not be kNone.
discord::Embed voiceEmbed(VoiceChange kind, const discord::User& user, const std::string& earlierName,
                          const std::string& currentName, const std::string& avatar,
                          const std::string& timestamp);
discord::Embed roleChangeEmbed(bool added, const discord::User& user, const std::string& roleName,
                               const std::string& avatar, const std::string& timestamp);

}  // namespace bot::events
