/*
 * Builds each line in memory, then hands it to write(2) directly, bypassing stdio.
 */
#include "util/log.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

namespace util {
namespace {

void WriteAll(int fd, const std::string& s) {
  const char* p = s.data();
  size_t left = s.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    // A short write continues from where it stopped; an error or zero drops the rest.
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void LogLine(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char prefix[32];
  std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line(prefix);
  line.append(text);
  line.push_back('\n');
  WriteAll(STDERR_FILENO, line);
}

void PrintLine(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  // Text still buffered in stdout goes out first, keeping its place before this line.
  std::fflush(stdout);
  WriteAll(STDOUT_FILENO, line);
}

}  // namespace util
