// Splitting "host:port" where the host may be an IPv6 address in brackets.
#pragma once

#include <string_view>

namespace util {

// The parts of "host", "host:port", "[IPv6]" or "[IPv6]:port", as views into
// the text given to SplitHostPort.
struct HostPort {
  enum class Fault {
    kNone,
    kUnclosedBracket,   // "[" without a "]"
    kJunkAfterBracket,  // something other than ":port" after the "]"
  };
  Fault fault = Fault::kNone;
  std::string_view host;   // without the brackets; may be empty
  std::string_view port;   // as written after the ":"; empty when there is none
  bool bracketed = false;  // the host was written in brackets
  bool has_port = false;   // a ":" for the port was written (the port may still be empty)
};

// Splits `text` at the port's ":" (the last one when the host is not in
// brackets). Checks only the brackets: the caller checks the host (an
// unbracketed host that still holds a ":" is an IPv6 address without
// brackets) and the port, and words its own errors from `fault`.
HostPort SplitHostPort(std::string_view text);

}  // namespace util
