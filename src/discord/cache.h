// The client's state cache: guilds with member counts, channels, roles,
// members with their role lists, voice states and the bot's own user.
//
// One entry point feeds it: Apply(event name, payload), called by the
// gateway for every dispatch before any handler runs. Queries return copies
// and are safe from any thread (a reader-writer lock guards the maps).
// Records are compact: members keep IDs, not nested copies of roles.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  std::optional<User> Self() const;
  std::optional<Guild> GetGuild(std::string_view guild_id) const;
  std::optional<Channel> GetChannel(std::string_view channel_id) const;
  std::optional<Role> GetRole(std::string_view guild_id, std::string_view role_id) const;
  std::optional<Member> GetMember(std::string_view guild_id, std::string_view user_id) const;
  std::optional<VoiceState> GetVoiceState(std::string_view guild_id, std::string_view user_id) const;
  size_t MemberCount(std::string_view guild_id) const;  // members actually cached

  struct Impl;
  Impl* impl() { return impl_.get(); }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace discord
