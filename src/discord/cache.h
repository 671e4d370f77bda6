// The client's state cache: guilds with member counts, channels, roles,
// members with their role lists, voice states and the bot's own user.
//
// One entry point feeds it: Apply(decoded event), called by the dispatcher
// for every dispatch before any handler runs (see json::DecodeEvent). Queries
// return copies and are safe from any thread (a reader-writer lock guards the
// maps; Apply builds its records before taking the lock and holds it only to
// swap them in). Records are compact: IDs are kept as they come (typed 64-bit
// numbers, snowflake.h), members
// keep role IDs, not nested copies of roles, and a member's texts and roles
// share one allocation.
//
// What each event does:
//   READY, USER_UPDATE      the own user (Self) is replaced
//   GUILD_CREATE            the guild is replaced: fields, member_count, roles,
//                           channels, the (partial) member list, voice states;
//                           {unavailable: true} keeps what is cached
//   GUILD_UPDATE            name, owner (and approximate count when sent)
//   GUILD_DELETE            unavailable: kept; otherwise the guild and its
//                           channels are dropped
//   GUILD_MEMBERS_CHUNK     members upserted (member_count unchanged)
//   GUILD_MEMBER_ADD        member upserted, member_count + 1
//   GUILD_MEMBER_REMOVE     member and its voice state erased, member_count - 1
//                           (never below 0)
//   GUILD_MEMBER_UPDATE     member upserted; `before` = the cached member
//   GUILD_ROLE_CREATE/UPDATE role upserted
//   GUILD_ROLE_DELETE       role erased and removed from every member's roles
//   CHANNEL_CREATE/UPDATE   channel upserted (with topic, slow mode, NSFW,
//                           position and overwrites); for CHANNEL_UPDATE
//                           `before` = the cached channel; CHANNEL_DELETE
//                           erases it
//   VOICE_STATE_UPDATE      `before` = the cached voice state; then a null
//                           channel erases the state, any other upserts it
//   MESSAGE_*, INTERACTION_CREATE   nothing (message content is kept by
//                           the MessageCache, message_cache.h)
// Each of these steps is one `On(event&)` in cache.cc; Apply finds it by the
// event's type, and an event of json::Events without one changes nothing.
// Member, role and voice events for a guild that is not cached change nothing
// (and leave `before` empty): Discord sends GUILD_CREATE before them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "discord/json.h"
#include "discord/types.h"
#include "util/status.h"

namespace discord {

class Cache {
 public:
  Cache();
  ~Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // --- Queries (thread-safe, return copies) ---
  // GetGuild's member_count is
  // the one from GUILD_CREATE kept up to date by member adds and removes;
  // GetVoiceState's `member` is the member as cached (none if not cached).
  std::optional<User> Self() const;
  std::optional<Guild> GetGuild(GuildId guild_id) const;
  std::optional<Channel> GetChannel(ChannelId channel_id) const;
  std::optional<Role> GetRole(GuildId guild_id, RoleId role_id) const;
  std::optional<Member> GetMember(GuildId guild_id, UserId user_id) const;
  // Every cached role of the guild (with position and permissions), in no
  // particular order; empty for an unknown guild.
  std::vector<Role> GetRoles(GuildId guild_id) const;
  // A copy of every cached member of the guild, in no particular order
  // (memory: one Member per cached member; meant for rare, long jobs).
  std::vector<Member> GetMembers(GuildId guild_id) const;
  std::optional<VoiceState> GetVoiceState(GuildId guild_id, UserId user_id) const;
  size_t MemberCount(GuildId guild_id) const;  // members actually cached
  // How much is cached, all guilds together.
  struct Sizes {
    size_t guilds = 0;
    size_t channels = 0;
    size_t roles = 0;
    size_t members = 0;
    size_t voice_states = 0;
  };
  Sizes Counts() const;

  // --- Updates (the dispatcher's side) ---
  // Applies one decoded dispatch as listed above. For GuildMemberUpdate,
  // ChannelUpdate and VoiceStateUpdate it first fills the event's `before` with a copy of the
  // cached record (or leaves it empty), atomically with the update. Events
  // come from json::DecodeEvent, which fills in every required ID. Call from one thread at a time, in
  // gateway order.
  void Apply(json::Event& event);
  // A new session begins: drops every guild with its channels, roles,
  // members and voice states. The own user stays until READY replaces it.
  void Reset();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace discord
