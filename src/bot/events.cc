// The exempt-user set and the gateway event handlers of the bot.
//
// Each handler is called by the Discord client on a task of its own, after
// the event has been applied to the client's state cache.
#include <string>
#include <unordered_set>
#include <vector>

#include "bot/bot.h"

namespace bot {

// ---- exempt users ----------------------------------------------------------

namespace {

// Filled once by setExemptUserIDs before the first event arrives; read
// without locks afterwards.
std::unordered_set<std::string>& exemptUsers() {
  static std::unordered_set<std::string> ids;
  return ids;
}

}  // namespace

void setExemptUserIDs(const std::vector<std::string>& ids) {
  exemptUsers() = std::unordered_set<std::string>(ids.begin(), ids.end());
}

bool isExemptUser(const std::string& userID) { return exemptUsers().count(userID) != 0; }

// ---- message intake --------------------------------------------------------

void Bot::onMessageCreate(discord::Client& s, const discord::MessageCreate& m) {}

// ---- members ---------------------------------------------------------------

void Bot::onGuildMemberAdd(discord::Client& s, const discord::GuildMemberAdd& m) {}

void Bot::onGuildMemberRemove(discord::Client& s, const discord::GuildMemberRemove& m) {}

void Bot::onGuildMemberUpdate(discord::Client& s, const discord::GuildMemberUpdate& m) {}

// ---- roles -----------------------------------------------------------------

void Bot::onGuildRoleCreate(discord::Client& s, const discord::GuildRoleCreate& e) {}

void Bot::onGuildRoleDelete(discord::Client& s, const discord::GuildRoleDelete& e) {}

void Bot::onGuildRoleUpdate(discord::Client& s, const discord::GuildRoleUpdate& e) {}

// ---- channels --------------------------------------------------------------

void Bot::onChannelCreate(discord::Client& s, const discord::ChannelCreate& e) {}

void Bot::onChannelDelete(discord::Client& s, const discord::ChannelDelete& e) {}

// ---- voice -----------------------------------------------------------------

void Bot::onVoiceStateUpdate(discord::Client& s, const discord::VoiceStateUpdate& e) {}

}  // namespace bot
