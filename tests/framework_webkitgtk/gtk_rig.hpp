#pragma once
// GTK on the tests' private display: started once per test program, and a loop the test turns itself
// while it waits for what the toolkit, the engine or another X client does.

#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "support/display.hpp"

namespace gtkrig {

// GTK initialised on the shared display (its environment set in this process first).
inline std::optional<std::string> gtk_failure() {
  static const std::optional<std::string> failure = []() -> std::optional<std::string> {
    if (!gtk_init_check(nullptr, nullptr))
      return std::string("GTK could not open the test display");
    return std::nullopt;
  }();
  return failure;
}

// Turns the default main context until `done` holds or `limit` passed; answers whether it held. The
// context stays this thread's throughout, as it does for a program's running main loop, so that other
// threads see GTK's thread busy and hop to it.
inline bool pump_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  GMainContext* context = g_main_context_default();
  if (!g_main_context_acquire(context)) {
    ADD_FAILURE() << "another thread runs GTK's loop";
    return false;
  }
  const auto until = std::chrono::steady_clock::now() + limit;
  bool held = true;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) {
      held = false;
      break;
    }
    if (!g_main_context_iteration(context, FALSE))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  g_main_context_release(context);
  return held;
}

// Runs `work` on a thread of its own while this thread turns GTK's loop (so that this process can
// answer an X client that `work` starts, or a hop that `work` makes to GTK's thread).
template <typename Work>
auto while_pumping(Work work, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto future = std::async(std::launch::async, std::move(work));
  const bool ready = pump_until(
      [&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, limit);
  if (!ready)
    ADD_FAILURE() << "the work did not end while the loop was turned";
  return future.get();
}

}  // namespace gtkrig

// The shared display and GTK on it, or the test skips with the reason (and fails under CI).
#define LYCEO_REQUIRE_GTK(...)                                      \
  LYCEO_REQUIRE_DISPLAY(gtk_display_ __VA_OPT__(, ) __VA_ARGS__);   \
  (void)gtk_display_;                                               \
  if (auto gtk_failure_ = ::gtkrig::gtk_failure()) {                \
    if (::displaytest::under_ci())                                  \
      FAIL() << ::displaytest::unavailable_text(*gtk_failure_);     \
    GTEST_SKIP() << ::displaytest::unavailable_text(*gtk_failure_); \
  }
