// Counts of what the Discord client has done since it was created, for
// monitoring. They know nothing of how they are shown: the program reads
// them and renders them as it likes.
//
// Thread-safe: the client's threads update them, any thread may read them at
// any time. A reading is not a consistent snapshot across counters (each
// value is exact on its own).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "discord/json.h"

namespace discord {

namespace counters_detail {
template <size_t N, size_t M>
constexpr std::array<std::string_view, N + M> Append(const std::array<std::string_view, N>& a,
                                                     const std::array<std::string_view, M>& b) {
  std::array<std::string_view, N + M> out{};
  for (size_t i = 0; i < N; ++i) out[i] = a[i];
  for (size_t i = 0; i < M; ++i) out[N + i] = b[i];
  return out;
}
}  // namespace counters_detail

// The gateway connection.
struct GatewayCounters {
  // The dispatches counted by name: those of json::Events and the two the
  // client reads without decoding them here; any other name counts as
  // kOtherEvent.
  static constexpr std::array<std::string_view, json::Events::kNames.size() + 2> kEventNames =
      counters_detail::Append(json::Events::kNames, std::array<std::string_view, 2>{"RESUMED", "PRESENCE_UPDATE"});
  static constexpr std::string_view kOtherEvent = "OTHER";

  // Dispatches received, by the index of their name in kEventNames (the
  // last slot: any other name).
  std::array<std::atomic<uint64_t>, kEventNames.size() + 1> events{};
  std::atomic<uint64_t> reconnects{0};  // connection attempts after the first one
  std::atomic<uint64_t> sessions{0};    // READYs: sessions started with IDENTIFY
  std::atomic<uint64_t> resumes{0};     // RESUMEDs: sessions resumed
  // A session is up (READY or RESUMED arrived) and its connection is open.
  std::atomic<bool> ready{false};
  // Dispatches passed on to the program: counted once the dispatch callback
  // has returned (in the client: the caches updated and every subscribed
  // handler's task queued), one for each dispatch the server sent that was
  // not a replay of one seen before.
  std::atomic<uint64_t> passed_on{0};

  void CountEvent(std::string_view name) {
    size_t i = 0;
    while (i < kEventNames.size() && kEventNames[i] != name) ++i;
    events[i].fetch_add(1, std::memory_order_relaxed);
  }
};

// The HTTP API.
class RestCounters {
 public:
  // Status 0 stands for a request that got no answer (a network failure).
  using Key = std::pair<std::string, int>;  // route template ("DELETE /channels/{channel_id}/..."), status

  void CountAnswer(const std::string& route, int status) {
    std::lock_guard<std::mutex> lock(mu_);
    ++answers_[{route, status}];
  }
  void CountRateLimited(bool global) {
    (global ? global_429s_ : route_429s_).fetch_add(1, std::memory_order_relaxed);
  }

  // Requests sent, by route template and answer status.
  std::map<Key, uint64_t> Answers() const {
    std::lock_guard<std::mutex> lock(mu_);
    return answers_;
  }
  // 429 answers: for the global limit, or for a route's bucket (or a shared
  // resource).
  uint64_t global_429s() const { return global_429s_.load(std::memory_order_relaxed); }
  uint64_t route_429s() const { return route_429s_.load(std::memory_order_relaxed); }

 private:
  mutable std::mutex mu_;
  std::map<Key, uint64_t> answers_;  // guarded by mu_; bounded by routes x statuses
  std::atomic<uint64_t> global_429s_{0};
  std::atomic<uint64_t> route_429s_{0};
};

}  // namespace discord
