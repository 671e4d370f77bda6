// The moderation commands: handlers of the registry (command_table.cc).
// Each one checks its arguments, the hierarchy and answers itself (see
// CommandContext in commands.h).
#pragma once

#include "bot/commands.h"

namespace bot::modcmd {

// Gives (`add`) or takes a member's role through Discord, with the
// audit-log reason.
util::Task<util::Status> setMemberRole(discord::Session& s, discord::GuildId guildID, discord::UserId userID,
                                       discord::RoleId roleID, bool add, const std::string& reason);

// A role_logs row for a role change made by command, with the moderator.
util::Task<void> logRoleChange(CommandContext& c, const discord::User& user, discord::RoleId roleID, bool added);

util::Task<void> ban(CommandContext& c);
util::Task<void> unban(CommandContext& c);
util::Task<void> kick(CommandContext& c);
util::Task<void> mute(CommandContext& c);
util::Task<void> unmute(CommandContext& c);
util::Task<void> warn(CommandContext& c);
util::Task<void> warnsil(CommandContext& c);
util::Task<void> warnlist(CommandContext& c);
util::Task<void> warnsifirla(CommandContext& c);

// commands_channel.cc
util::Task<void> temizle(CommandContext& c);
util::Task<void> temizlebot(CommandContext& c);
util::Task<void> slowmode(CommandContext& c);
util::Task<void> slowmodeac(CommandContext& c);
util::Task<void> sunucukilit(CommandContext& c);
util::Task<void> sunucukilitac(CommandContext& c);
util::Task<void> rolver(CommandContext& c);
util::Task<void> rolal(CommandContext& c);

// role_job.cc
util::Task<void> toplurol(CommandContext& c);
util::Task<void> toplurolal(CommandContext& c);

}  // namespace bot::modcmd
