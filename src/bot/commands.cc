// The prefix-command dispatcher.
#include <optional>
#include <string>

#include "bot/bot.h"
#include "bot/message_rules.h"
#include "util/log.h"

namespace bot {

void Bot::handleCommand(discord::Client& s, const discord::MessageCreate& e) {
  std::optional<ParsedCommand> cmd = parseCommand(e.message.content);
  if (!cmd) return;  // the prefix alone, or followed only by white space

  // Every command word is counted, known or not.
  postTask([this, name = cmd->name] {
    util::Status st = db->IncrementCommandUsage(name);
    if (!st.ok()) util::LogLine("Komut istatistiği güncellenirken hata: " + st.message());
  });

  if (cmd->name == "ticketkapat") {
    handleTicketKapat(s, e, cmd->args);
  } else if (cmd->name == "ticketpanel") {
    handleTicketPanel(s, e);
  }
  // Any other word, the reserved ones included, has no behaviour.
}

}  // namespace bot
