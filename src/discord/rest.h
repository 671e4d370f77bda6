// The HTTP API: one blocking call per route, Discord's rate limits kept for
// all callers together, errors as values carrying the HTTP status, Discord's
// JSON error code and message. Thread-safe.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "discord/types.h"
#include "util/status.h"

namespace discord {

struct RestOptions {
  std::string token;    // bare token, sent as "Bot " + token; never logged
  std::string api_url;  // e.g. https://discord.com/api/v9
  std::string user_agent;  // "DiscordBot (url, version)"
  bool disable_rate_limits = false;
};

class Rest {
 public:
  explicit Rest(RestOptions options);
  ~Rest();
  Rest(const Rest&) = delete;
  Rest& operator=(const Rest&) = delete;

  util::Result<GatewayBot> GetGatewayBot();
  util::Result<Message> CreateMessage(const Snowflake& channel_id, const CreateMessageParams& params);
  util::Status DeleteMessage(const Snowflake& channel_id, const Snowflake& message_id);
  util::Result<std::vector<Message>> GetChannelMessages(const Snowflake& channel_id, int limit);
  util::Status TimeoutGuildMember(const Snowflake& guild_id, const Snowflake& user_id,
                                  const std::string& until_rfc3339);
  util::Status AddGuildMemberRole(const Snowflake& guild_id, const Snowflake& user_id,
                                  const Snowflake& role_id);
  util::Result<Guild> GetGuild(const Snowflake& guild_id, bool with_counts);
  util::Result<std::vector<Role>> GetGuildRoles(const Snowflake& guild_id);
  util::Result<Member> GetGuildMember(const Snowflake& guild_id, const Snowflake& user_id);
  util::Result<User> GetUser(const Snowflake& user_id);
  util::Result<Channel> CreateGuildChannel(const Snowflake& guild_id, const CreateChannelParams& params);
  util::Status DeleteChannel(const Snowflake& channel_id);
  util::Status CreateInteractionResponse(const Snowflake& interaction_id, const std::string& token,
                                         const InteractionResponse& response);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace discord
