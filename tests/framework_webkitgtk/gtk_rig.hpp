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
    // Settings (the file chooser's, say) stay in memory: the tests neither read nor change the
    // user's, and no settings service is started on the private bus.
    g_setenv("GSETTINGS_BACKEND", "memory", TRUE);
    if (!gtk_init_check(nullptr, nullptr))
      return std::string("GTK could not open the test display");
    // The private session bus ends with the display, at the test program's exit; a connection to it
    // that ends the program when the bus goes would then fail a test that passed.
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      g_dbus_connection_set_exit_on_close(bus, FALSE);
      g_object_unref(bus);
    }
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

// The test's thread as GTK's, for the whole test: it owns the main context as a program's thread does
// while its main loop runs, so that a call from another thread always hops to it (and waits for the
// test to turn the loop) rather than taking the context for itself.
class LoopOwner {
 public:
  LoopOwner() : held_(g_main_context_acquire(g_main_context_default())) {}
  ~LoopOwner() {
    if (held_)
      g_main_context_release(g_main_context_default());
  }
  LoopOwner(const LoopOwner&) = delete;
  LoopOwner& operator=(const LoopOwner&) = delete;

 private:
  bool held_;
};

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
  }                                                                 \
  ::gtkrig::LoopOwner gtk_loop_owner_
