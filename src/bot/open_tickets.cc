/*
 * Keeps a locked map from channel to ticket ID that is usable before its one bulk load: earlier
 * changes go into the map at once, and Load then adds only the rows that do not contradict them.
 */
#include "bot/open_tickets.h"

#include <mutex>

namespace bot {

OpenTickets::Found OpenTickets::Find(discord::ChannelId channelID, std::string* ticketID) const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  auto it = tickets_.find(channelID);
  if (it != tickets_.end()) {
    *ticketID = it->second;
    return Found::kTicket;
  }
  return loaded_ ? Found::kNone : Found::kUnknown;
}

void OpenTickets::Opened(discord::ChannelId channelID, const std::string& ticketID) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  tickets_[channelID] = ticketID;
  if (!loaded_) forgottenBeforeLoad_.erase(channelID);
}

void OpenTickets::Forget(discord::ChannelId channelID) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  tickets_.erase(channelID);
  // Recorded even when the map has no such channel, since the rows being read may still contain
  // it; after the load, erasing from the map is enough.
  if (!loaded_) forgottenBeforeLoad_.insert(channelID);
}

void OpenTickets::Load(const std::vector<std::pair<discord::ChannelId, std::string>>& rows) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  if (loaded_) return;
  for (const auto& [channelID, ticketID] : rows) {
    if (channelID.empty() || forgottenBeforeLoad_.count(channelID) != 0) continue;
    tickets_.try_emplace(channelID, ticketID);  // a ticket recorded meanwhile is the newer word
  }
  forgottenBeforeLoad_.clear();
  loaded_ = true;
}

bool OpenTickets::loaded() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return loaded_;
}

size_t OpenTickets::size() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return tickets_.size();
}

}  // namespace bot
