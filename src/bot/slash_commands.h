// The command words as Discord application (slash) commands: the list the
// bot registers for its guild, the rules it must meet, and the answer of a
// slash command through its interaction.
//
// A slash command runs the same handler as the typed `!word`: its options
// are turned back into the text a member would have typed
// (slashCommandText), parsed as a command message, and dispatched with the
// same checks (Bot::dispatchCommand). Only where the answers go differs: a
// CommandContext with an InteractionAnswer answers the interaction instead
// of posting in the channel.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "discord/session.h"
#include "discord/types.h"
#include "util/async.h"
#include "util/status.h"

namespace bot {

// ---- the command list (pure, no I/O) ------------------------------------------

// Every word of the registry (commands.h) and the ticket words, as guild
// commands in the registry's order: the name is the word, the description
// its Turkish summary, the options typed (user, role, channel, integer with
// its range, string with its length limit, boolean for a fixed word such as
// `iptal`), and default_member_permissions the word's Discord permission
// as a decimal string ("0" for the staff and owner words, which no Discord
// permission grants; none for the words open to everyone).
const std::vector<discord::ApplicationCommand>& slashCommands();

// Discord's rule for command and option names:
// ^[-_\p{L}\p{N}\p{sc=Deva}\p{sc=Thai}]{1,32}$ (code points), and no
// letter that has a lower-case form other than itself.
bool validCommandName(std::string_view name);

// Whether Discord holds exactly the commands `want` (what the bot sends):
// the same names, descriptions, types, permissions and options, whatever
// their order in the list. Fields Discord adds (id, version,
// application_id, ...) are not compared; an option Discord holds with
// anything the bot never sends (choices, autocomplete, ...) differs.
bool sameCommands(const std::vector<discord::ApplicationCommand>& want,
                  const std::vector<discord::ApplicationCommand>& have);

// The command message a member would have typed for an application
// command interaction: "!word" and the options in the typed form's order
// (a user as <@ID>, a role as <@&ID>, a channel as <#ID>, integers and
// strings as given, a boolean option that is true as its own name, a false
// one left out). nullopt for a name that is not one of slashCommands().
std::optional<std::string> slashCommandText(const discord::Interaction& in);

// ---- the answer of one slash command ---------------------------------------------

// Answers one application-command interaction: acknowledge first (a
// deferred response, within Discord's 3 seconds), then the answers. The
// first answer fills the deferred response when both are public or both
// private; otherwise the deferred response is deleted and the answer sent
// as a follow-up of its own (a private one as ephemeral, flags 64). Later
// answers are follow-ups. Failures are logged (naming the command, never
// the interaction token) and returned.
//
// Used by one command's coroutine: not thread-safe. The session
// and interaction must outlive it.
class InteractionAnswer {
 public:
  InteractionAnswer(discord::Session& s, const discord::Interaction& in, std::string word);

  // The deferred response (type 5), ephemeral when `privately`.
  util::Task<util::Status> defer(bool privately);
  // One answer (content, embeds, a file); `privately`: only the member sees it.
  util::Task<util::Status> send(discord::CreateMessageParams params, bool privately);
  // When the command sent no answer of its own (its effect is elsewhere,
  // e.g. a post in the channel): a private deferral says it is done, a
  // public one is removed. Nothing when an answer was sent.
  util::Task<void> finish();

  bool answered() const { return answers_ > 0; }
  const std::string& word() const { return word_; }

 private:
  discord::Session& s_;
  const discord::Interaction& in_;
  std::string word_;
  discord::ApplicationId applicationID_;
  bool deferred_ = false;
  bool deferredPrivately_ = false;
  bool originalGone_ = false;
  int answers_ = 0;
};

}  // namespace bot
