/*
 * Runs a table of address texts through SplitHostPort and compares the parts it returns, covering
 * plain, bracketed, empty and malformed forms.
 */
#include "util/host_port.h"

#include <gtest/gtest.h>

#include <string_view>

namespace util {
namespace {

TEST(SplitHostPort, SplitsTheFormsAndNamesTheBracketFaults) {
  using Fault = HostPort::Fault;
  struct Case {
    std::string_view text;
    Fault fault;
    std::string_view host, port;
    // has_port separates "example.com:" from "example.com": port is empty for both, and only the
    // colon makes the flag true.
    bool bracketed, has_port;
  } cases[] = {
      {"example.com", Fault::kNone, "example.com", "", false, false},
      {"example.com:443", Fault::kNone, "example.com", "443", false, true},
      {"example.com:", Fault::kNone, "example.com", "", false, true},
      {"::1:80", Fault::kNone, "::1", "80", false, true},  // the caller refuses the ":" in the host
      {"[::1]", Fault::kNone, "::1", "", true, false},
      {"[::1]:3306", Fault::kNone, "::1", "3306", true, true},
      {"[::1]:", Fault::kNone, "::1", "", true, true},
      {"[]:1", Fault::kNone, "", "1", true, true},
      {"[::1", Fault::kUnclosedBracket, "", "", true, false},
      {"[::1]80", Fault::kJunkAfterBracket, "", "", true, false},
      {"", Fault::kNone, "", "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const HostPort got = SplitHostPort(c.text);
    EXPECT_EQ(got.fault, c.fault);
    EXPECT_EQ(got.bracketed, c.bracketed);
    // After a fault only the fault and bracketed are checked: for "[::1]80" the empty host and
    // port in the row are fillers, not expectations.
    if (c.fault != Fault::kNone) continue;
    EXPECT_EQ(got.host, c.host);
    EXPECT_EQ(got.port, c.port);
    EXPECT_EQ(got.has_port, c.has_port);
  }
}

}  // namespace
}  // namespace util
