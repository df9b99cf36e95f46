#pragma once
// The JavaScript engine (node) some tests run page scripts in, against stand-in globals. Without one
// such a test skips; under CI (CI=true), where scripts/deps installs it, it fails instead.

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/ci.hpp"

namespace nodetest {

// The node program: the first `node` (or `nodejs`) on PATH, else the distribution's; none when the
// machine has no JavaScript engine.
inline std::optional<std::string> node_program() {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  for (const char* name : {"node", "nodejs"}) {
    for (std::string_view rest = dirs; !rest.empty();) {
      const auto colon = rest.find(':');
      const std::string_view dir = rest.substr(0, colon);
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
      if (dir.empty() || dir.front() != '/')
        continue;
      std::string candidate = std::string(dir) + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
  }
  for (const char* candidate : {"/usr/bin/node", "/usr/bin/nodejs"})
    if (::access(candidate, X_OK) == 0)
      return std::string(candidate);
  return std::nullopt;
}

inline constexpr std::string_view missing_text =
    "no JavaScript engine (node) on this machine; scripts/deps installs the distribution's (nodejs)";

}  // namespace nodetest

// The node program's path, bound to `var` (a std::string); the test skips where there is none, and
// fails under CI.
#define LYCEO_REQUIRE_NODE(var)                            \
  const auto var##_or = ::nodetest::node_program();        \
  if (!var##_or)                                           \
    LYCEO_SKIP_OR_FAIL_UNDER_CI(::nodetest::missing_text); \
  const std::string& var = *var##_or
