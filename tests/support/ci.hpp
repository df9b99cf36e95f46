#pragma once
// Whether the tests run under CI (CI=true). There scripts/deps has installed every program and library
// the tests start or load, so a test that would skip where one is missing fails instead: a missing
// prerequisite must not pass for a green run.

#include <cstdlib>
#include <string_view>

#include <gtest/gtest.h>

namespace testsupport {

inline bool under_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace testsupport

// Ends the test for want of a prerequisite, with `why` (a streamable text): a skip, or under CI a
// failure.
#define LYCEO_SKIP_OR_FAIL_UNDER_CI(why) \
  do {                                   \
    if (::testsupport::under_ci())       \
      FAIL() << (why);                   \
    GTEST_SKIP() << (why);               \
  } while (false)
