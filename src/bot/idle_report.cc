#include "bot/idle_report.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <string>
#include <system_error>

#include "util/log.h"

namespace bot {

util::Result<int> IdleReport::ParseDescriptor(std::string_view text) {
  int fd = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), fd);
  if (text.empty() || text.front() == '-' || ec != std::errc() || end != text.data() + text.size() || fd < 3) {
    return util::Status::InvalidArgument("standart akışlar dışında bir dosya tanımlayıcı numarası olmalı");
  }
  return fd;
}

std::unique_ptr<IdleReport> IdleReport::Start(int fd, Probe probe, std::chrono::microseconds period) {
  std::unique_ptr<IdleReport> r(new IdleReport(fd, std::move(probe), period));
  r->thread_ = std::thread([raw = r.get()] { raw->Loop(); });
  return r;
}

IdleReport::IdleReport(int fd, Probe probe, std::chrono::microseconds period)
    : fd_(fd), probe_(std::move(probe)), period_(period) {}

IdleReport::~IdleReport() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

namespace {

// Writes all of `line`; false (errno set) when the descriptor refuses.
bool WriteAll(int fd, const std::string& line) {
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

void IdleReport::Loop() {
  // A reader that went away must end the reports, not the process: with
  // SIGPIPE blocked in this thread the write fails with EPIPE instead.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  bool said = false;        // a line went out since the last busy look
  uint64_t saidCount = 0;   // the number on it
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    lock.unlock();
    const State now = probe_();
    if (!now.idle) {
      said = false;
    } else if (!said || now.passedOn != saidCount) {
      if (!WriteAll(fd_, "idle " + std::to_string(now.passedOn) + "\n")) {
        util::LogLine("Boşta bildirimi yazılamadı, bildirimler durdu: " +
                      std::error_code(errno, std::generic_category()).message());
        return;
      }
      said = true;
      saidCount = now.passedOn;
    }
    lock.lock();
    stop_cv_.wait_for(lock, period_, [&] { return stopping_; });
  }
}

}  // namespace bot
