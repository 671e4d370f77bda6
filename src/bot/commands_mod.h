// The moderation commands: handlers of the registry (command_table.cc).
// Each one checks its arguments, the hierarchy and answers itself (see
// CommandContext in commands.h).
#pragma once

#include "bot/commands.h"

namespace bot::modcmd {

// A role_logs row for a role change made by command, with the moderator.
void logRoleChange(CommandContext& c, const discord::User& user, const std::string& roleID, bool added);

void ban(CommandContext& c);
void unban(CommandContext& c);
void kick(CommandContext& c);
void mute(CommandContext& c);
void unmute(CommandContext& c);
void warn(CommandContext& c);
void warnsil(CommandContext& c);
void warnlist(CommandContext& c);
void warnsifirla(CommandContext& c);

// commands_channel.cc
void temizle(CommandContext& c);
void temizlebot(CommandContext& c);
void slowmode(CommandContext& c);
void slowmodeac(CommandContext& c);
void sunucukilit(CommandContext& c);
void sunucukilitac(CommandContext& c);
void rolver(CommandContext& c);
void rolal(CommandContext& c);

// role_job.cc
void toplurol(CommandContext& c);
void toplurolal(CommandContext& c);

}  // namespace bot::modcmd
