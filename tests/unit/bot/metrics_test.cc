/*
 * Tests the parts of the metrics code that need no running server: parsing a listen address,
 * rendering a latency histogram as Prometheus text, and the labels of moderation reasons. They
 * share no state, and each is checked through its return value or the text it writes.
 */
#include "bot/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "bot/metrics_server.h"

namespace bot {
namespace {

using ::testing::HasSubstr;

TEST(ListenAddress, Table) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    uint16_t port;
  };
  const Case cases[] = {
      {"127.0.0.1:9464", true, "127.0.0.1", 9464},
      {"0.0.0.0:0", true, "0.0.0.0", 0},
      {"[::1]:9464", true, "::1", 9464},
      {"[::]:80", true, "::", 80},
      {"127.0.0.1", false, "", 0},
      {"127.0.0.1:", false, "", 0},
      {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1:-1", false, "", 0},
      {"127.0.0.1:94a", false, "", 0},
      {"localhost:9464", false, "", 0},  // names are not resolved
      {"::1:9464", false, "", 0},        // IPv6 needs brackets
      {"[127.0.0.1]:9464", false, "", 0},
      {"[::1]9464", false, "", 0},
      {":9464", false, "", 0},
      {"", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string host;
    // Not 0, so that the case with port 0 shows the port was really written.
    uint16_t port = 1;
    util::Status st = parseListenAddress(c.text, &host, &port);
    EXPECT_EQ(st.ok(), c.ok) << st.message();
    if (c.ok) {
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, c.port);
    } else if (*c.text != '\0') {
      // A refusal must not quote the configured text. The empty text is left out, since every
      // message contains it.
      EXPECT_THAT(st.message(), ::testing::Not(HasSubstr(c.text)));
    }
  }
}

TEST(LatencyHistogram, CumulativeBucketsSumAndCount) {
  LatencyHistogram h;
  using std::chrono::microseconds;
  h.Observe(microseconds(300));     // <= 0.0005
  h.Observe(microseconds(500));     // exactly on the bound: counted in it
  h.Observe(microseconds(1500));    // <= 0.0025
  h.Observe(std::chrono::seconds(20));  // beyond the last bound
  h.Observe(microseconds(-5));      // a clock step back counts as 0
  h.Observe(microseconds(80));      // <= 0.0001
  h.Observe(microseconds(200));     // <= 0.00025
  std::string out;
  h.Render(out, "x");
  // The finest buckets, below half a millisecond.
  EXPECT_THAT(out, HasSubstr("x_bucket{le=\"5e-05\"} 1\n"));
  // Each bucket includes the smaller ones: here the -5, taken as 0, and the 80.
  EXPECT_THAT(out, HasSubstr("x_bucket{le=\"0.0001\"} 2\n"));
  EXPECT_THAT(out, HasSubstr("x_bucket{le=\"0.00025\"} 3\n"));
  EXPECT_THAT(out, HasSubstr("x_bucket{le=\"0.0005\"} 5\n"));
  EXPECT_THAT(out, HasSubstr("x_bucket{le=\"0.001\"} 5\n"));
  EXPECT_THAT(out, HasSubstr("x_bucket{le=\"0.0025\"} 6\n"));
  EXPECT_THAT(out, HasSubstr("x_bucket{le=\"10\"} 6\n"));
  // Only this bucket takes in the 20 seconds, so it has to equal the count.
  EXPECT_THAT(out, HasSubstr("x_bucket{le=\"+Inf\"} 7\n"));
  // 300 + 500 + 1500 + 0 + 80 + 200 = 2580 microseconds, plus 20 seconds.
  EXPECT_THAT(out, HasSubstr("x_sum 20.00258\n"));
  EXPECT_THAT(out, HasSubstr("x_count 7\n"));
}

TEST(ModerationReason, LabelsAreFixedSnakeCase) {
  // Running up to kCount covers a newly added reason without a change here.
  for (size_t i = 0; i < static_cast<size_t>(ModerationReason::kCount); ++i) {
    std::string_view label = reasonLabel(static_cast<ModerationReason>(i));
    EXPECT_FALSE(label.empty());
    EXPECT_EQ(label.find_first_not_of("abcdefghijklmnopqrstuvwxyz_"), std::string_view::npos) << label;
  }
}

}  // namespace
}  // namespace bot
