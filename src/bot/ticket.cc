#include "bot/bot.h"

namespace bot {

bool Bot::hasTicketPermission(discord::Client&, const std::string&, const std::string&) { return false; }
void Bot::handleTicketPanel(discord::Client&, const discord::MessageCreate&) {}
void Bot::handleTicketKapat(discord::Client&, const discord::MessageCreate&, const std::vector<std::string>&) {}
void Bot::sendTicketTranscript(discord::Client&, const std::string&, const TicketDetails&) {}

}  // namespace bot
