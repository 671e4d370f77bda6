#include "bot/idle_report.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bot {
namespace {

using namespace std::chrono_literals;

TEST(IdleReport, ParseDescriptor) {
  struct Case {
    const char* text;
    int want;  // -1: refused
  } cases[] = {
      {"3", 3}, {"17", 17}, {"2147483647", 2147483647},
      {"", -1}, {"0", -1}, {"1", -1}, {"2", -1}, {"-3", -1}, {"+3", -1}, {" 3", -1}, {"3 ", -1},
      {"3x", -1}, {"0x3", -1}, {"2147483648", -1}, {"99999999999999999999", -1}, {"üç", -1},
  };
  for (const Case& c : cases) {
    util::Result<int> got = IdleReport::ParseDescriptor(c.text);
    if (c.want < 0) {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_EQ(got.status().code(), util::Status::Code::kInvalidArgument) << c.text;
      if (*c.text != '\0') EXPECT_EQ(got.status().message().find(c.text), std::string::npos) << "quotes the input";
    } else {
      ASSERT_TRUE(got.ok()) << c.text;
      EXPECT_EQ(*got, c.want);
    }
  }
}

// A probe that answers from a script, one step per call, and then keeps
// answering the last step.
class Script {
 public:
  explicit Script(std::vector<IdleReport::State> steps) : steps_(std::move(steps)) {}
  IdleReport::State Next() {
    std::lock_guard<std::mutex> lock(mu_);
    const IdleReport::State s = steps_[std::min(next_, steps_.size() - 1)];
    ++next_;
    return s;
  }
  size_t calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return next_;
  }

 private:
  std::mutex mu_;
  std::vector<IdleReport::State> steps_;
  size_t next_ = 0;
};

// Everything that can be read from `fd` (non-blocking) now.
std::string Drain(int fd) {
  std::string out;
  char buf[256];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// A line when idle is first seen, after each change of the count and after
// any busy look; none while nothing changes.
TEST(IdleReport, SaysIdleOnceAfterEachChangeOrBusySpell) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
  Script script({
      {0, false}, {0, false}, {1, true}, {1, true}, {1, true},  // "idle 1" once
      {2, false}, {3, false}, {3, true}, {3, true},             // "idle 3"
      {3, false}, {3, true},                                    // busy in between: "idle 3" again
      {4, true}, {4, true},                                     // "idle 4", and no more
  });
  {
    auto report = IdleReport::Start(fds[1], [&] { return script.Next(); }, 100us);
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (script.calls() < 40 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  }
  ::close(fds[1]);
  EXPECT_EQ(Drain(fds[0]), "idle 1\nidle 3\nidle 3\nidle 4\n");
  ::close(fds[0]);
}

// A reader that went away ends the reports; the process lives on (no
// SIGPIPE) and the destructor returns.
TEST(IdleReport, AReaderThatLeftEndsTheReportsNotTheProcess) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  Script script({{1, true}, {1, false}, {2, true}});
  {
    auto report = IdleReport::Start(fds[1], [&] { return script.Next(); }, 100us);
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (script.calls() < 1 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(script.calls(), 1u) << "no more looks after the failed write";
  }
  ::close(fds[1]);
}

}  // namespace
}  // namespace bot
