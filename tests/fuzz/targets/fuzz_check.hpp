#pragma once
// What every fuzz target reports a broken promise with: the input and a note, then abort, so libFuzzer
// keeps the input as a crash artifact.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace fuzz_check {

[[noreturn]] inline void fail(const char* target, const char* what, std::string_view input,
                              const std::string& detail = {}) {
  std::fprintf(stderr, "%s fuzz: %s\ninput: %.*s\ndetail: %s\n", target, what, static_cast<int>(input.size()),
               input.data(), detail.c_str());
  std::abort();
}

}  // namespace fuzz_check
