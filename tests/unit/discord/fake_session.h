// A Session (discord/session.h) for tests, without a gateway or a network:
// a real Rest whose RestSender records every request and answers with
// `answer`, a Cache and a MessageCache the test fills itself (directly or
// through a Dispatcher built on them), and presence updates recorded.
// Thread-safe like the real one: handlers run as many coroutines at once.
// `executor` is what executor() returns (the test's util::Runtime); the
// session itself starts nothing on it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "discord/cache.h"
#include "discord/message_cache.h"
#include "discord/rest.h"
#include "discord/session.h"
#include "discord/types.h"
#include "util/async.h"
#include "util/status.h"

namespace discord::testing {

class FakeSession final : public Session {
 public:
  // Answers every REST request with `answer(request)`; by default with an
  // error, so that nothing the test did not expect looks like success.
  using Answer = std::function<util::Result<std::string>(const RestRequest&)>;

  explicit FakeSession(util::Executor executor, size_t message_cache_bytes = size_t{1} << 20)
      : executor_(std::move(executor)),
        messages_(message_cache_bytes),
        rest_(RestOptions{}, std::make_unique<Sender>(*this)) {}

  Rest& rest() override { return rest_; }
  const Cache& state() const override { return cache_; }
  const MessageCache& messages() const override { return messages_; }
  util::Task<util::Status> UpdatePresence(const Presence& presence) override {
    {
      std::lock_guard lock(mu_);
      presences_.push_back(presence);
    }
    co_return util::Status::OK();
  }
  util::Executor executor() override { return executor_; }

  // What a dispatcher under test applies events to.
  Cache& cache() { return cache_; }
  MessageCache& message_cache() { return messages_; }

  void SetAnswer(Answer answer) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
  }
  std::vector<RestRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<Presence> presences() const {
    std::lock_guard lock(mu_);
    return presences_;
  }

 private:
  class Sender : public RestSender {
   public:
    explicit Sender(FakeSession& session) : session_(session) {}
    util::Task<util::Result<std::string>> Send(const RestRequest& request,
                                               std::chrono::steady_clock::time_point*) override {
      Answer answer;
      {
        std::lock_guard lock(session_.mu_);
        session_.requests_.push_back(request);
        answer = session_.answer_;
      }
      if (!answer) co_return util::Status::Unavailable("the fake session sends nothing");
      co_return answer(request);
    }

   private:
    FakeSession& session_;
  };

  util::Executor executor_;
  Cache cache_;
  MessageCache messages_;
  mutable std::mutex mu_;
  std::vector<RestRequest> requests_;  // guarded by mu_
  std::vector<Presence> presences_;    // guarded by mu_
  Answer answer_;                      // guarded by mu_
  Rest rest_;                          // last: its sender refers to the members above
};

}  // namespace discord::testing
