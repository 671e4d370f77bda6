// The idle report, for tests: a thread of its own asks `probe` every
// `period` whether the program is idle and writes "idle N\n" to a file
// descriptor (a pipe the test reads) whenever it is idle with N dispatches
// passed on and has not said so yet: the first time, after each change of
// N, and after any look that found it busy. A test that has sent N
// dispatches waits for a line whose number is at least N; such a line is
// true whenever it was written, because the probe reads the count before it
// looks for work (Bot::idleState). The program starts it only when the
// environment names the descriptor (MUHAFIZ_TEST_IDLE_FD, main.cc).
//
// Writes nothing but these lines. A failed write (the reader went away)
// ends the reports with one log line; nothing here stops the process.
// Thread-safe; the destructor stops and joins the thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "util/status.h"

namespace bot {

class IdleReport {
 public:
  struct State {
    uint64_t passedOn = 0;
    bool idle = false;
  };
  using Probe = std::function<State()>;

  // The descriptor's number as the environment gives it: decimal digits,
  // at least 3 (0-2 are the standard streams), at most INT_MAX.
  // InvalidArgument otherwise; the error never quotes `text`.
  static util::Result<int> ParseDescriptor(std::string_view text);

  // Starts reporting on `fd` (not closed here: the process keeps it).
  static std::unique_ptr<IdleReport> Start(int fd, Probe probe,
                                           std::chrono::microseconds period = std::chrono::milliseconds(2));
  ~IdleReport();
  IdleReport(const IdleReport&) = delete;
  IdleReport& operator=(const IdleReport&) = delete;

 private:
  IdleReport(int fd, Probe probe, std::chrono::microseconds period);
  void Loop();

  const int fd_;
  const Probe probe_;
  const std::chrono::microseconds period_;
  std::mutex mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;  // guarded by mu_
  std::thread thread_;
};

}  // namespace bot
