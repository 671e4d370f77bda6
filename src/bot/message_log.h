// The message log and the channel log: what the handlers of MESSAGE_UPDATE,
// MESSAGE_DELETE, MESSAGE_DELETE_BULK and CHANNEL_UPDATE (message_log.cc)
// build, as pure functions for the tests, and the record of the bot's own
// deletions, which are not logged.
//
// Everything here is free of I/O; OwnDeletions is thread-safe, the functions
// are stateless.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "discord/types.h"

namespace bot {

// The IDs of messages the bot deleted itself (the bad-word filter, spam,
// the locked server, the 5-second warnings, commands that clear messages),
// so that their MESSAGE_DELETE is not logged as a member's deletion. Every
// path that deletes messages records the IDs before its Discord call
// (Bot::deleteMessage and Bot::noteOwnDeletions). An ID is kept until its
// deletion event has been seen, at most kKeep, and at most kMax IDs at once
// (the oldest go first).
class OwnDeletions {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::minutes kKeep{10};
  static constexpr size_t kMax = 100000;

  void Record(discord::MessageId messageID, Clock::time_point now);
  // True (once) when the bot recorded this ID within kKeep; it is then
  // forgotten.
  bool Consume(discord::MessageId messageID, Clock::time_point now);
  // The deletion did not happen (Discord refused it): a later deletion of
  // the message is someone else's.
  void Forget(discord::MessageId messageID);
  size_t size() const;

 private:
  void PruneLocked(Clock::time_point now);

  mutable std::mutex mu_;
  std::unordered_map<discord::MessageId, Clock::time_point> ids_;    // guarded by mu_
  std::deque<std::pair<Clock::time_point, discord::MessageId>> order_;  // guarded by mu_; oldest first
};

namespace msglog {

// Discord's embed limits, in characters (code points).
inline constexpr size_t kFieldValueChars = 1024;
inline constexpr size_t kDescriptionChars = 4096;
// Per listed message in a bulk-delete embed: ten of them stay below the
// 6000 characters of one message's embeds.
inline constexpr size_t kBulkValueChars = 400;
inline constexpr size_t kBulkListed = 10;

inline constexpr const char* kUnknownContent = "içerik bilinmiyor";

// `text` when it has at most `maxChars` code points; otherwise its first
// maxChars - 1 code points and "…". Never splits a UTF-8 sequence (bytes
// that are not valid UTF-8 count one each).
std::string cutToChars(std::string_view text, size_t maxChars);

// https://discord.com/channels/{guild}/{channel}/{message}
std::string messageLink(discord::GuildId guildID, discord::ChannelId channelID, discord::MessageId messageID);

// "✏️ Mesaj Düzenlendi": the author, the channel with a link to the message,
// the text before (kUnknownContent when not known) and after.
discord::Embed editEmbed(const discord::User& author, discord::GuildId guildID, discord::ChannelId channelID,
                         discord::MessageId messageID, const std::optional<std::string>& before,
                         const std::string& after, const std::string& timestamp);

// "🗑️ Mesaj Silindi" for one message; `cached` empty: author and content
// unknown.
discord::Embed deleteEmbed(discord::ChannelId channelID, discord::MessageId messageID,
                           const std::optional<discord::CachedMessage>& cached, const std::string& timestamp);

// "🗑️ Mesaj Silindi" for a bulk deletion: the count, the first kBulkListed
// messages (author and text, or kUnknownContent), then "+N mesaj daha".
// `deleted` holds (message ID, cached copy) pairs in Discord's order.
discord::Embed bulkDeleteEmbed(
    discord::ChannelId channelID,
    const std::vector<std::pair<discord::MessageId, std::optional<discord::CachedMessage>>>& deleted,
    const std::string& timestamp);

// What a person would notice of a channel's change, one line each: name,
// topic, slow mode, NSFW, category and permission overwrites added, removed
// or changed. `categoryName` names a category ID ("" for none);
// `describe` names whom an overwrite concerns. Empty when nothing of that
// changed (a position shift caused by another channel's move).
std::vector<std::string> channelChanges(const discord::Channel& before, const discord::Channel& after,
                                        const std::function<std::string(discord::ChannelId)>& categoryName,
                                        const std::function<std::string(const discord::PermissionOverwrite&)>& describe);

// "✏️ Kanal Güncellendi" with those lines.
discord::Embed channelUpdateEmbed(const discord::Channel& channel, const std::vector<std::string>& changes,
                                  const std::string& timestamp);

}  // namespace msglog
}  // namespace bot
