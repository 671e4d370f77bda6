// The moderation commands: handlers of the registry (command_table.cc).
// Each one checks its arguments, the hierarchy and answers itself (see
// CommandContext in commands.h).
#pragma once

#include "bot/commands.h"

namespace bot::modcmd {

void ban(CommandContext& c);
void unban(CommandContext& c);
void kick(CommandContext& c);
void mute(CommandContext& c);
void unmute(CommandContext& c);
void warn(CommandContext& c);
void warnsil(CommandContext& c);
void warnlist(CommandContext& c);
void warnsifirla(CommandContext& c);

}  // namespace bot::modcmd
