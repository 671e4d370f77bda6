// Spam detection: too many mentions, too many links, the same message again,
// and bursts of messages within the spam window.
#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "bot/bot.h"
#include "bot/message_rules.h"
#include "util/log.h"
#include "util/time.h"

namespace bot {

namespace {

constexpr std::chrono::minutes kTimeoutLength{30};
constexpr size_t kMaxLinks = 3;
constexpr size_t kMinRepeatBytes = 10;  // a repeat is spam only when longer
constexpr int kSpamColor = 0xFF0000;

}  // namespace

namespace {

// Times the author out for kTimeoutLength from `wallNow`; whether Discord
// applied it. A refusal is logged (and said in the log embed).
util::Task<bool> timeOut(discord::Session& s, const discord::Message& m,
                         std::chrono::system_clock::time_point wallNow) {
  util::Status st = co_await s.rest().TimeoutGuildMember(
      m.guild_id, m.author.id, util::Rfc3339Local(wallNow + kTimeoutLength, util::TimePrecision::kNanoseconds));
  if (!st.ok()) util::LogLine("Timeout uygulanamadı (kullanıcı " + m.author.id.str() + "): " + st.message());
  co_return st.ok();
}

}  // namespace

std::optional<ModerationReason> Bot::checkSpam(const discord::Message& m) {
  // The check time for the burst window, read once.
  const SteadyTime now = std::chrono::steady_clock::now();

  // 1. Too many mentioned users: deleted, timed out.
  if (static_cast<int64_t>(m.mentions.size()) > config.MaxMentions) return ModerationReason::kSpamMentions;

  // 2. Too many links: deleted only.
  if (countLinks(m.content) > kMaxLinks) return ModerationReason::kSpamLinks;

  // 3. The author's previous message again: deleted only. A repeat leaves the
  // stored message as it was; anything else becomes the stored message.
  {
    const TextDigest content = TextDigest::Of(m.content);  // hashed before the lock is taken
    std::lock_guard<std::mutex> lock(messageHistoryMu);
    auto [it, added] = messageHistory.try_emplace(m.author.id, LastMessage{content, now});
    if (!added) {
      const bool repeated = it->second.content == content && m.content.size() > kMinRepeatBytes;
      if (!repeated) it->second.content = content;
      it->second.at = now;
      if (repeated) return ModerationReason::kSpamRepeat;
    }
  }

  // 4. A burst: the author's messages within the window, this one included,
  // reach the threshold. An author's first message only starts the list.
  {
    std::lock_guard<std::mutex> lock(spamTrackerMu);
    auto [it, inserted] = spamTracker.try_emplace(m.author.id);
    std::vector<SteadyTime>& times = it->second;
    if (!inserted) {
      trimWindow(times, windowCutoff(now, config.SpamTimeWindow));
      times.push_back(now);
      if (static_cast<int64_t>(times.size()) >= config.SpamThreshold) return ModerationReason::kSpamBurst;
    } else {
      times.push_back(now);
    }
  }
  return std::nullopt;
}

util::Task<void> Bot::punishSpam(discord::Session& s, const discord::MessageCreate& e, ModerationReason reason,
                                 std::chrono::system_clock::time_point wallNow) {
  const discord::Message& m = e.message;
  // A failed deletion is logged by moderateMessage; the timeout and the log
  // embed follow either way.
  (void)co_await moderateMessage(s, e, reason);
  switch (reason) {
    case ModerationReason::kSpamMentions:
    case ModerationReason::kSpamBurst: {
      // Both end in a timeout; the log says which spam it was and whether
      // the timeout went through.
      const bool timedOut = co_await timeOut(s, m, wallNow);
      const char* what;
      if (reason == ModerationReason::kSpamMentions) {
        what = timedOut ? " kullanıcısı çok fazla mention yaptığı için timeout uygulandı."
                        : " kullanıcısı çok fazla mention yaptı; timeout uygulanamadı!";
      } else {
        what = timedOut ? " kullanıcısı çok hızlı mesaj gönderdiği için timeout uygulandı."
                        : " kullanıcısı çok hızlı mesaj gönderdi; timeout uygulanamadı!";
      }
      co_await logAction(s, m.guild_id, "Spam Tespit Edildi", userMention(m.author.id) + what, kSpamColor);
      co_return;
    }
    case ModerationReason::kSpamLinks:
      co_await logAction(s, m.guild_id, "Link Spam", userMention(m.author.id) + " kullanıcısı çok fazla link paylaştı.",
                         kSpamColor);
      co_return;
    case ModerationReason::kSpamRepeat:
      co_await logAction(s, m.guild_id, "Spam Tespit Edildi",
                         userMention(m.author.id) + " kullanıcısı aynı mesajı tekrar gönderdi.", kSpamColor);
      co_return;
    default:
      co_return;
  }
}

}  // namespace bot
