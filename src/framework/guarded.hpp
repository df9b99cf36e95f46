#pragma once
// Failures inside callbacks the framework runs for others (hooks, listeners, jobs, a backend's queued
// work) are reported on stderr and contained, so one faulty callback cannot take the loop down.

#include <exception>
#include <string_view>

#include <fmt/core.h>

namespace framework::detail {

void report(std::string_view what);

template <typename F>
void guarded(std::string_view where, F&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    report(fmt::format("{} failed: {}", where, e.what()));
  } catch (...) {
    report(fmt::format("{} failed", where));
  }
}

}  // namespace framework::detail
