// The bot's monitoring: its own counters (messages moderated and deleted by
// reason, the reaction-time histogram) and the Prometheus text exposition of
// everything the program counts (the bot's, the Discord client's, the
// database's, the process's).
//
// Names follow Prometheus' conventions (muhafiz_ prefix, base units,
// _total for counters, process_* as the official clients name them). No
// label takes user-controlled text: labels are reasons, event names from a
// fixed list, route templates and HTTP status codes.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace bot {

class Bot;

// Why a message was removed by moderation.
enum class ModerationReason {
  kBadWord,
  kSpamMentions,
  kSpamLinks,
  kSpamRepeat,
  kSpamBurst,
  kServerLock,
  kCount,
};
// The label value ("bad_word", "spam_mentions", ...).
std::string_view reasonLabel(ModerationReason reason);

// A Prometheus histogram with fixed buckets (seconds). Thread-safe, lock-free.
class LatencyHistogram {
 public:
  // From 50 µs on, so that a reaction well under a millisecond shows in
  // which quarter of it it lies.
  static constexpr std::array<double, 17> kBounds = {0.00005, 0.0001, 0.00025, 0.0005, 0.001, 0.0025,
                                                     0.005,   0.01,   0.025,   0.05,   0.1,   0.25,
                                                     0.5,     1,      2.5,     5,      10};
  void Observe(std::chrono::steady_clock::duration d);
  // Appends the _bucket, _sum and _count lines of `name` (without HELP/TYPE).
  void Render(std::string& out, std::string_view name) const;

 private:
  std::array<std::atomic<uint64_t>, kBounds.size() + 1> counts_{};  // last: +Inf only
  std::atomic<uint64_t> sum_ns_{0};
};

struct BotMetrics {
  // Moderation decided to remove the message / its DELETE succeeded.
  std::array<std::atomic<uint64_t>, static_cast<size_t>(ModerationReason::kCount)> moderated{};
  std::array<std::atomic<uint64_t>, static_cast<size_t>(ModerationReason::kCount)> deleted{};
  // From a MESSAGE_CREATE frame read off the gateway socket to its DELETE
  // request written to the HTTP socket.
  LatencyHistogram reaction;
};

// The Prometheus text (format 0.0.4) of everything `b` counts. Takes each
// source's lock only briefly; never waits for the network or the database.
std::string renderMetrics(const Bot& b);

}  // namespace bot
