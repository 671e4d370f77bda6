/*
 * Checks that reading a Result that holds an error ends the process with that error's text, while
 * a held value is handed out.
 */
#include "util/status.h"

#include <gtest/gtest.h>

#include <string>

namespace util {
namespace {

TEST(Result, ValueOnAnErrorAbortsWithTheErrorsText) {
  // The child re-executes the test binary instead of continuing from a bare fork, so threads in
  // the parent cannot upset it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Result<std::string> failed = Status::NotFound("no such row");
  ASSERT_FALSE(failed.ok());
  EXPECT_DEATH((void)failed.value(), "Result::value\\(\\) on an error: no such row");
  EXPECT_DEATH((void)failed->size(), "Result::value\\(\\) on an error: no such row");
  EXPECT_DEATH((void)*failed, "Result::value\\(\\) on an error");
  EXPECT_DEATH((void)Result<int>(Status::Timeout("late")).value(), "on an error: late");

  Result<std::string> fine = std::string("ok");
  EXPECT_EQ(fine.value(), "ok");
  EXPECT_EQ(fine->size(), 2u);
}

}  // namespace
}  // namespace util
