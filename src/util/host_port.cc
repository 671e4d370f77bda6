/*
 * Cuts an address into host and port views without copying, so the result is valid only as long as
 * the caller's text.
 */
#include "util/host_port.h"

namespace util {

HostPort SplitHostPort(std::string_view text) {
  HostPort out;
  if (!text.empty() && text.front() == '[') {
    out.bracketed = true;
    size_t close = text.find(']');
    if (close == std::string_view::npos) {
      out.fault = HostPort::Fault::kUnclosedBracket;
      return out;
    }
    // For "[::1]:80", `close` is 4, so the host is the 3 characters "::1" and `after` is ":80".
    out.host = text.substr(1, close - 1);
    std::string_view after = text.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') {
        out.fault = HostPort::Fault::kJunkAfterBracket;
        return out;
      }
      out.has_port = true;
      out.port = after.substr(1);
    }
    return out;
  }
  size_t colon = text.rfind(':');
  // Without a colon, `colon` is npos and the host is the whole text.
  out.host = text.substr(0, colon);
  if (colon != std::string_view::npos) {
    out.has_port = true;
    out.port = text.substr(colon + 1);
  }
  return out;
}

}  // namespace util
