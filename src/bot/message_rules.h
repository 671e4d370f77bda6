// The pure rules of message moderation: link counting, sliding windows,
// mention tests, the bad-word test and command parsing. No I/O, no locks, no
// shared state; safe from any thread. Used by the message pipeline
// (events.cc), spam detection (spam.cc), the command dispatcher
// (commands.cc) and the raid tracker.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "discord/types.h"

namespace bot {

// Number of leftmost, non-overlapping matches of the case-sensitive link
// pattern (https?://|www\.) in `content`, each search resuming where the
// previous match ended. Works on raw bytes: any content is accepted.
size_t countLinks(std::string_view content);

// `now` minus `seconds`. Zero and negative windows are taken as they are
// (a negative window puts the cutoff in the future); windows beyond a
// century are treated as a century, which keeps the arithmetic in range and
// changes nothing for a running process.
std::chrono::steady_clock::time_point windowCutoff(std::chrono::steady_clock::time_point now,
                                                   int64_t seconds);

// Keeps, in their order, only the times strictly later than `cutoff`.
void trimWindow(std::vector<std::chrono::steady_clock::time_point>& times,
                std::chrono::steady_clock::time_point cutoff);

// A text as the repeat rule compares it: its length and a 64-bit hash of its
// bytes, so that an author's kept state is a few bytes whatever they wrote
// (a raid of new authors with long texts then costs no copy of each text).
// Two different texts compare equal only when their hashes collide, by
// chance about once in 2^64; one made to collide on purpose can only get
// its own author's next message deleted, as the rule compares an author's
// texts with each other alone.
struct TextDigest {
  size_t length = 0;
  uint64_t hash = 0;

  static TextDigest Of(std::string_view text);
  bool operator==(const TextDigest&) const = default;
};

// An author's last message as the repeat rule keeps it, and when the author
// last wrote.
struct LastMessage {
  TextDigest content;
  std::chrono::steady_clock::time_point at;
};

// Pruning of the per-author spam state, so that it holds only authors seen
// within the spam window. `times`: each author's message times are trimmed
// to those later than `cutoff`, and authors left without any are dropped,
// except when `keepEmpty` (a burst threshold of 1 or less, where an author
// seen before is treated differently from a new one). `last`: authors who
// last wrote at or before `cutoff` are dropped.
// `Map`: a std::map or std::unordered_map from discord::UserId.
template <typename Map>
void pruneAuthorTimes(Map& times, std::chrono::steady_clock::time_point cutoff, bool keepEmpty) {
  for (auto it = times.begin(); it != times.end();) {
    trimWindow(it->second, cutoff);
    if (it->second.empty() && !keepEmpty) {
      it = times.erase(it);
    } else {
      if (it->second.empty()) it->second.shrink_to_fit();
      ++it;
    }
  }
}
template <typename Map>
void pruneLastMessages(Map& last, std::chrono::steady_clock::time_point cutoff) {
  std::erase_if(last, [cutoff](const auto& entry) { return !(entry.second.at > cutoff); });
}

// Whether `m` mentions the user `userID`: the user is in the message's
// mention list, or the content holds "<@ID>" or "<@!ID>". No one (an ID of
// 0) is never mentioned.
bool mentionsUser(const discord::Message& m, discord::UserId userID);

// Whether one of `words`, tested in list order exactly as given, occurs as a
// substring of `lowered` (the already lower-cased content). An empty word
// occurs in every text.
bool containsBadWord(std::string_view lowered, const std::vector<std::string>& words);

// A prefix command split into words: `name` is the first word after the
// prefix, lower-cased (simple Unicode mapping); `args` are the further words
// as typed.
struct ParsedCommand {
  std::string name;
  std::vector<std::string> args;
};

// Drops the first character of `content` (the prefix "!"), splits the rest
// at runs of Unicode white space and returns the command, or nullopt when no
// word is left. Does not check what the first character was.
std::optional<ParsedCommand> parseCommand(std::string_view content);

// How a user mention is written. Both forms ping the same user; the welcome,
// member and role log embeds and the ticket greeting use the nickname form,
// everything else the plain one.
enum class MentionForm { kPlain, kNickname };

// "<@" + userID + ">", or "<@!" + userID + ">" for MentionForm::kNickname.
// The text form serves IDs read back from the database.
std::string userMention(std::string_view userID, MentionForm form = MentionForm::kPlain);
inline std::string userMention(discord::UserId userID, MentionForm form = MentionForm::kPlain) {
  return userMention(userID.str(), form);
}

}  // namespace bot
