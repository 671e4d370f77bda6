#include "bot/message_rules.h"

#include <algorithm>
#include <functional>

#include "util/unicode.h"

namespace bot {

size_t countLinks(std::string_view content) {
  // No two matches of the pattern can overlap: a match of "https?://" holds
  // no 'h' or 'w' after its first byte, and a match of "www." starting at
  // its second or third byte would need a 'w' where its '.' is. So the
  // leftmost, non-overlapping matches are all the places where an
  // alternative matches, and each is found with a fast substring search:
  // every "www.", and every "://" right after "http" or "https".
  size_t count = 0;
  for (size_t pos = content.find("www."); pos != std::string_view::npos; pos = content.find("www.", pos + 4)) {
    ++count;
  }
  for (size_t pos = content.find("://"); pos != std::string_view::npos; pos = content.find("://", pos + 3)) {
    const std::string_view before = content.substr(0, pos);
    if (before.ends_with("http") || before.ends_with("https")) ++count;
  }
  return count;
}

std::chrono::steady_clock::time_point windowCutoff(std::chrono::steady_clock::time_point now,
                                                   int64_t seconds) {
  constexpr int64_t kCentury = 100LL * 366 * 24 * 3600;
  seconds = std::clamp<int64_t>(seconds, -kCentury, kCentury);
  return now - std::chrono::seconds(seconds);
}

TextDigest TextDigest::Of(std::string_view text) {
  return TextDigest{text.size(), std::hash<std::string_view>{}(text)};
}

void trimWindow(std::vector<std::chrono::steady_clock::time_point>& times,
                std::chrono::steady_clock::time_point cutoff) {
  times.erase(std::remove_if(times.begin(), times.end(),
                             [cutoff](std::chrono::steady_clock::time_point t) { return !(t > cutoff); }),
              times.end());
}

namespace {

// Whether `content` holds `open` + id + ">" somewhere.
bool containsTag(std::string_view content, std::string_view open, std::string_view id) {
  for (size_t pos = content.find(open); pos != std::string_view::npos;
       pos = content.find(open, pos + 1)) {
    std::string_view rest = content.substr(pos + open.size());
    if (rest.size() > id.size() && rest.compare(0, id.size(), id) == 0 && rest[id.size()] == '>') {
      return true;
    }
  }
  return false;
}

}  // namespace

bool mentionsUser(const discord::Message& m, discord::UserId userID) {
  if (userID.empty()) return false;
  for (const discord::User& u : m.mentions) {
    if (u.id == userID) return true;
  }
  const std::string text = userID.str();
  return containsTag(m.content, "<@", text) || containsTag(m.content, "<@!", text);
}

bool containsBadWord(std::string_view lowered, const std::vector<std::string>& words) {
  for (const std::string& word : words) {
    if (lowered.find(word) != std::string_view::npos) return true;
  }
  return false;
}

std::optional<ParsedCommand> parseCommand(std::string_view content) {
  if (content.empty()) return std::nullopt;
  std::vector<std::string> words = util::SplitWhitespace(content.substr(1));
  if (words.empty()) return std::nullopt;
  ParsedCommand cmd;
  cmd.name = util::SimpleLower(words.front());
  cmd.args.assign(std::make_move_iterator(words.begin() + 1), std::make_move_iterator(words.end()));
  return cmd;
}

std::string userMention(std::string_view userID, MentionForm form) {
  std::string out;
  out.reserve(userID.size() + 4);
  out.append(form == MentionForm::kNickname ? "<@!" : "<@").append(userID).push_back('>');
  return out;
}

}  // namespace bot
