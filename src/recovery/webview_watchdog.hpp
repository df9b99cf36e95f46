#pragma once
// The webview watchdog: one task per application window that probes its workbench page every few
// seconds and reloads it when it stops painting or answering (three times at most per bad episode,
// with growing pauses), then asks the user once whether to reload again or to quit. The local service
// is never touched; a reload only reloads the page.
//
// The decisions are `observe`, a pure step over the `Tracker`; the task around it only gathers
// observations and carries the decisions out. Time is counted on the tracker's own clock, which
// advances only between two counted observations: while the window is hidden or minimised, or a
// probe came back implausibly late (the computer slept), nothing counts towards any wait.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.hpp"
#include "framework/app.hpp"
#include "recovery/webview_marks.hpp"
#include "recovery/webview_probe.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time_source.hpp"

namespace webview_recovery {

using Duration = std::chrono::steady_clock::duration;
using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::string_view kLogTarget = "sidecar";

// At most this many automatic reloads per bad episode.
inline constexpr std::uint8_t reload_limit = 3;

struct Timings {
  Duration cycle = std::chrono::seconds(5);
  // How long the page has to answer a probe.
  Duration probe_limit = std::chrono::seconds(4);
  // A probe that took longer than this (the computer slept, say) is not counted at all.
  Duration discard_after = std::chrono::seconds(9);
  // No automatic reload before this much counted time.
  Duration first_reload = std::chrono::seconds(15);
  // A blank page counts as progressing this long after its boot sequence number last changed.
  Duration progress_window = std::chrono::seconds(15);
  Duration loading_limit = std::chrono::seconds(30);
  Duration progressing_blank_limit = std::chrono::seconds(120);
  // A page still bad this long after a reload raises the dialog.
  Duration dialog_after = std::chrono::seconds(20);
  // The pause after a reload before the next automatic one, by backoff step 1, 2, 3 and 4 or more.
  std::array<Duration, 4> backoff{std::chrono::seconds(60), std::chrono::seconds(120),
                                  std::chrono::seconds(240), std::chrono::seconds(480)};

  // Every duration divided by `factor` (at least 1): the whole schedule, faster.
  Timings divided_by(unsigned factor) const;
};

enum class Decision { none, reload, ask };
std::string_view to_string(Decision decision);

// The decision state of one watchdog; times are values of its private clock.
struct Tracker {
  Tracker(Instant start, Timings timings);

  Timings timings;
  Duration clock{0};
  std::optional<Instant> last_instant;
  Duration not_before;
  std::optional<Duration> last_reload;
  std::optional<Duration> bad_since;
  std::optional<std::uint64_t> progress;
  std::optional<Duration> progress_at;
  bool reload_pending = false;
  bool asked = false;
  std::uint8_t bad_count = 0;
  std::uint8_t backoff_step = 0;
  std::uint8_t reloads = 0;

  // The backoff table's pause for a (raised) step.
  Duration backoff_for(std::uint8_t step) const;
};

// The decision step: counts the time since the previous observation, notes progress and decides.
Decision observe(Tracker& tracker, Health health, std::optional<std::uint64_t> seq, Instant now);
// Forgets the consecutive-bad count and the slow period and stops the clock until the next counted
// observation.
void pause(Tracker& tracker);
// A reload the user chose in a dialog: a fresh episode from a restarted clock, waiting for the raised
// backoff before the next automatic reload.
void restart_for_dialog_reload(Tracker& tracker, Instant now);

// Whether a webview label is one the watchdog watches: "main", "main-" and ASCII digits, or
// "main-chat-ses_" and anything after it.
bool watched_label(std::string_view label);

struct WatchdogOptions {
  Timings timings;
  // The watchdog's instants and waits; none: the process default (the real clock).
  std::shared_ptr<runtime::TimeSource> time;
};

// The task: runs until a look-up of its webview finds none.
runtime::Task<void> watchdog(framework::AppHandle app, std::string label, WatchdogOptions options = {});

// The recovery dialog for the watched webview; returns at once.
void show_recovery_dialog(const framework::AppHandle& app, const framework::Webview& webview);

// The timings this start runs with: the real ones, or in a development build the ones that
// LYCEO_DEV_WEBVIEW_WATCHDOG_SPEED (a whole number from 1 to 10000) divides, so that an end-to-end run
// of the real program can watch a whole episode in seconds.
inline constexpr std::string_view kSpeedVariable = "LYCEO_DEV_WEBVIEW_WATCHDOG_SPEED";
Timings timings_from_env(const framework::EnvLookup& env);

struct PluginOptions {
  std::shared_ptr<runtime::Runtime> runtime;  // where the watchdogs run; none: no watchdog starts
  OpenSignInWindow open_sign_in_window;       // the native recovery page
  WatchdogOptions watchdog;
};

// The "webview-recovery" facility: starts a watchdog for each watched window's own webview, and
// gives the quit flow the dialog reload and the native recovery page.
std::shared_ptr<framework::Plugin> init(PluginOptions options);

}  // namespace webview_recovery
