#pragma once
// The local-service recovery watcher: one task per process that probes the owned service every 5 s
// and, when it has failed long enough or its process has exited, runs a recovery attempt (back-off,
// one more probe, retire, wait for the exit, replace on the same port, give the replacement 60 s).
// Attempts are limited; the record's rules (streak, back-off table, currency) are in recovery_steps.
//
// Every wait is measured on the watcher's time source, so tests move through the back-offs and
// windows on virtual time. Waits inside an attempt re-test currency every 200 ms: a stop, a retry, an
// account change or the start of a quit ends them at once.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "base/secret.hpp"
#include "framework/app.hpp"
#include "framework/paths.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time_source.hpp"

namespace service_recovery {

inline constexpr std::chrono::seconds probe_interval{5};
inline constexpr std::chrono::milliseconds target_poll{250};
inline constexpr std::chrono::milliseconds currency_poll{200};
inline constexpr std::chrono::seconds exit_wait{10};
inline constexpr std::chrono::seconds replacement_window{60};
inline constexpr std::chrono::milliseconds replacement_pause{300};

inline constexpr std::string_view not_exited_text =
    "The previous service has not exited; no replacement was started";
inline constexpr std::string_view invalid_endpoint_text = "Invalid local endpoint";
inline constexpr std::string_view loopback_required_text = "Recovery requires the owned loopback endpoint";
inline constexpr std::string_view missing_port_text = "Missing local service port";
inline constexpr std::string_view restart_worker_failed_text = "Local service restart worker failed";

// Registered as managed state by tests (virtual time); otherwise the process-wide default source.
// `speed` is how many times faster than the real clock `time` runs (1 for the real clock and for
// virtual time, which does not run by itself).
struct WatcherTime {
  std::shared_ptr<runtime::TimeSource> time;
  unsigned speed = 1;
};
std::shared_ptr<runtime::TimeSource> watcher_time(const framework::AppHandle& app);

// The health check's limit on a clock `speed` times faster than the real one. The check waits on
// the real clock, so its whole limit would read as `speed` times as long to the watcher: a hung
// service's probes would then come more than the streak's gap apart and its failures never add up.
// The limit is shortened in step, but never below `min_sped_up_probe_limit`, which a loopback answer
// needs on a busy machine.
inline constexpr std::chrono::milliseconds min_sped_up_probe_limit{50};
std::chrono::milliseconds probe_limit(std::chrono::milliseconds limit, unsigned speed);

// The watcher's time for this start: the real clock, or in a development build a clock that
// LYCEO_DEV_SERVICE_RECOVERY_SPEED (a whole number from 1 to 10000) runs that many times faster, so
// that an end-to-end run of the real program sees a whole recovery (5 s probes, back-offs, the exit
// wait and the replacement window, and a hung service's timed-out probes) in seconds.
inline constexpr std::string_view kSpeedVariable = "LYCEO_DEV_SERVICE_RECOVERY_SPEED";
WatcherTime watcher_time_from_env(const framework::EnvLookup& env);

// The end of a cancellable wait that did not fail.
enum class WaitEnd { completed, no_longer_current };

// Waits `d` while the recovery stays current for `generation`, re-testing every 200 ms; the test's
// failure text is the wait's failure.
runtime::Task<std::expected<WaitEnd, std::string>> wait_while_current(
    framework::AppHandle app, std::shared_ptr<runtime::TimeSource> time, std::uint32_t generation,
    runtime::Duration d);

// The port of the owned loopback endpoint `url`, or the failure sentence. The scheme is not examined.
std::expected<std::uint16_t, std::string> replacement_port(std::string_view url);

// The watcher task. Before its first target it ends only when a shutdown has completed; afterwards
// it runs for the life of the process.
runtime::Task<void> supervise(framework::AppHandle app, std::string url, base::Secret password);

}  // namespace service_recovery
