// The prefix-command dispatcher.
#include <optional>
#include <string>

#include "bot/bot.h"
#include "bot/commands_staff.h"
#include "bot/message_rules.h"
#include "util/log.h"

namespace bot {

void Bot::handleCommand(discord::Client& s, const discord::MessageCreate& e) {
  std::optional<ParsedCommand> cmd = parseCommand(e.message.content);
  if (!cmd) return;  // the prefix alone, or followed only by white space

  // Every command word is counted, known or not.
  queueWrite("Komut istatistiği güncellenirken hata: ", WriteBacklog::Cost({cmd->name.size()}),
             [name = cmd->name](Database& db) { return db.IncrementCommandUsage(name); });

  if (const staffcmd::Entry* entry = staffcmd::find(cmd->name)) {
    StaffRequest request{*this, s, e.message, cmd->args, e.message.author.id, e.message.author.username};
    request.owner = isOwner(e.message.author.id);
    // The staff test asks the database and Discord: only for words that need it.
    request.staff = entry->audience == Audience::kStaff && hasTicketPermission(s, e.message.guild_id, e.message.author.id);
    staffcmd::run(*entry, request);
    return;
  }

  if (cmd->name == "ticketkapat") {
    handleTicketKapat(s, e, cmd->args);
  } else if (cmd->name == "ticketpanel") {
    handleTicketPanel(s, e);
  }
  // Any other word, the reserved ones included, has no behaviour.
}

}  // namespace bot
