// The command framework: the registry of command words and what every
// command shares (who runs it, the permission test, the usage line, the
// cooldown, answers, the moderation log and the audit-log reason).
//
// Adding a command word is one entry in the table of command_table.cc:
//
//   {"ban", perm::kBanMembers, "!ban <@üye|ID> [sebep]", "Üyeyi yasaklar", &modcmd::ban},
//
// The dispatcher (Bot::dispatchCommand, Bot::runCommand) then counts the word, works out the
// invoker, refuses anyone who is neither the owner, nor staff, nor holds the
// entry's Discord permission (with the refusal text), applies the per-user
// cooldown (owner and staff exempt) and calls the handler on the handler's
// own task. Commands of the owner and of staff run before the lock, spam and
// bad-word gates (Bot::actOnMessage).
//
// A handler gets a CommandContext, answers through it in Turkish and never
// throws. It is a coroutine: it awaits Discord (s.rest()) and the database
// (bot.dbCall) and holds no std::mutex of the Bot across such a wait. The pure argument
// and permission rules are in command_args.h.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bot/command_args.h"
#include "discord/session.h"
#include "discord/types.h"
#include "util/async.h"
#include "util/status.h"

namespace bot {

class Bot;
class InteractionAnswer;  // slash_commands.h
struct CommandContext;

using CommandHandler = util::Task<void> (*)(CommandContext&);

struct CommandSpec {
  std::string_view word;        // lower-case, as parseCommand yields it
  uint64_t permission;          // the Discord permission that lets a member run it (perm::)
  std::string_view usage;       // the usage line, e.g. "!ban <@üye|ID> [sebep]"
  std::string_view summary;     // one short Turkish line on what it does
  CommandHandler handler;
};

// The registry (command_table.cc). nullptr for a word without an entry.
const CommandSpec* findCommand(std::string_view word);
// Whether `word` has a command: an entry of the registry, or one of the
// ticket words ("ticketpanel", "ticketkapat").
bool isCommandWord(std::string_view word);
const std::vector<CommandSpec>& allCommands();

// Who runs a command, worked out once per command message.
struct Invoker {
  discord::UserId id;
  std::string name;               // the username ("" when unknown)
  bool owner = false;             // the configured owner
  bool authorizedUser = false;    // listed in authorized_users (the owner too)
  bool staff = false;             // owner, authorized user or holder of a staff role
  // Guild-wide Discord permissions (command_args.h) and the position of the
  // highest role; left 0 for the owner and authorized users, who need
  // neither (they pass the permission test and act with the bot's rank).
  uint64_t permissions = 0;
  int topPosition = 0;
};

// A member (or the bot) as the hierarchy check needs it.
struct MemberRank {
  discord::Member member;
  int topPosition = 0;
};

// A log embed of a moderation action: moderator, target, reason and time,
// plus any extra fields.
struct ModLogEntry {
  std::string title;
  int color = 0xFF9900;
  discord::UserId moderatorID;
  discord::UserId targetID;       // none when the action has no member target
  std::string targetName;         // shown beside the mention when known
  std::string reason;             // "" shows "Sebep belirtilmedi"
  std::vector<discord::EmbedField> extra;
};

struct CommandContext {
  Bot& bot;
  discord::Session& s;
  const discord::Message& message;
  const CommandSpec& spec;
  const std::vector<std::string>& args;
  const Invoker& invoker;
  // Set for a slash command: the answers below then go to its interaction
  // (texts starting with "❌", usage lines and the brief answers only to the
  // member), and `message` is the typed form made from its options (no ID).
  InteractionAnswer* slash = nullptr;

  discord::GuildId guildID() const { return message.guild_id; }
  discord::ChannelId channelID() const { return message.channel_id; }

  // A plain text answer in the command's channel, pinging nobody.
  util::Task<util::Result<discord::Message>> reply(const std::string& text) const;
  // The same, removed again after 5 seconds.
  util::Task<void> replyBriefly(const std::string& text) const;
  // A text in the command's channel in either form (a message the command
  // edits later).
  util::Task<util::Result<discord::Message>> postInChannel(const std::string& text) const;
  // Any answer (content, embeds, a file): in the channel, or to the
  // interaction. Logs a failed send.
  util::Task<util::Result<discord::Message>> answer(discord::CreateMessageParams params, bool privately = false) const;
  // An embed in the command's channel (the confirmation of an action).
  util::Task<util::Result<discord::Message>> replyEmbed(discord::Embed embed) const;
  // A confirmation embed: title, description, color and the current time.
  util::Task<void> confirm(const std::string& title, const std::string& description, int color) const;
  // "❌ Kullanım: <usage line>".
  util::Task<void> usage() const;
  // The answer when Discord refused or failed an action: a short Turkish
  // line (403: the bot lacks the permission or rank; else a general error),
  // and a log line with the error.
  util::Task<void> discordFailed(const std::string& what, const util::Status& st) const;

  // The audit-log reason of an action: moderator's name and ID, and `reason`.
  std::string auditReason(const std::string& reason) const;

  // The member named by a user argument: the cached member, else Discord's
  // (Get Guild Member). nullopt when not a member of the guild (or the
  // look-up failed: then a log line).
  util::Task<std::optional<MemberRank>> findMember(discord::UserId userID) const;
  // Whether the invoker may act on `target`; answers the refusal itself
  // when not. `target` must be a member of the guild.
  util::Task<bool> mayActOn(const MemberRank& target) const;
  // The position of the bot's highest role (0 when unknown).
  util::Task<int> botTopPosition() const;
  // A role argument naming a role the invoker may give or take: it exists,
  // is not @everyone, and stands below the bot's highest role and (except
  // for the owner and authorized users) below the invoker's. Answers the
  // refusal itself; nullopt then.
  util::Task<std::optional<discord::Role>> assignableRole(size_t argIndex) const;
  // An embed confirmation that is removed again after 5 seconds.
  util::Task<void> confirmBriefly(const std::string& title, const std::string& description, int color) const;
  // A user argument that is a member the invoker may act on, with the
  // answers for each failure (usage line, not a member, hierarchy).
  util::Task<std::optional<MemberRank>> targetMember(size_t argIndex) const;

  // Posts `entry` to `channelID`, or to the general log channel when
  // `channelID` is none; nothing when neither is set.
  util::Task<void> logModeration(discord::ChannelId channelID, const ModLogEntry& entry) const;
  // The same post as a job that owns what it needs, to run later (after
  // this context is gone) while the Bot lives; it does nothing when no
  // channel is set.
  std::function<util::Task<void>()> moderationLogJob(discord::ChannelId channelID, const ModLogEntry& entry) const;
};

// The text of a Discord failure for users: 403 -> missing permission or
// rank, 404 -> unknown member/user/role/channel, else general.
std::string discordFailureText(const util::Status& st);

}  // namespace bot
