// The channels of the open tickets (channel ID -> ticket ID), kept in
// memory so that a message needs no database look-up to know whether it
// belongs to a ticket.
//
// The bot fills it once at start-up from the database (Load) and keeps it
// current itself: it records a ticket it opened (Opened) and forgets one it
// closed or whose channel was deleted (Forget). Until a load has succeeded
// the set is "not loaded": Find answers kUnknown for a channel it does not
// know, and the caller looks the channel up in the database instead.
// Changes made while a load runs are not lost: a ticket recorded meanwhile
// stays, and a channel forgotten meanwhile is not brought back by the
// load's (older) rows.
//
// Thread-safe; every call holds the lock only for a map operation and never
// across a wait.
#pragma once

#include <cstddef>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "discord/snowflake.h"

namespace bot {

class OpenTickets {
 public:
  enum class Found { kTicket, kNone, kUnknown };
  // Whether `channelID` is an open ticket's; its ticket ID into `ticketID`
  // when kTicket. kUnknown only while not loaded.
  Found Find(discord::ChannelId channelID, std::string* ticketID) const;

  void Opened(discord::ChannelId channelID, const std::string& ticketID);
  // The ticket of the channel was closed, or the channel deleted.
  void Forget(discord::ChannelId channelID);

  // Puts the open tickets read from the database (channel, ticket ID) into
  // use, merged with the changes recorded since before the read began; from
  // then on the set is loaded. A row without a channel is left out. A
  // second load changes nothing.
  void Load(const std::vector<std::pair<discord::ChannelId, std::string>>& rows);

  bool loaded() const;
  size_t size() const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<discord::ChannelId, std::string> tickets_;  // guarded by mu_
  // Channels forgotten before the load; cleared by it. Guarded by mu_.
  std::unordered_set<discord::ChannelId> forgottenBeforeLoad_;
  bool loaded_ = false;  // guarded by mu_
};

}  // namespace bot
