#pragma once
// The confirmation of each computer-control decision with the owned local service: the task that
// posts {"epoch","paused"} to "/global/computer-control", reads and checks the acknowledgement, and
// retries after 1, 2, 4, 8 and then every 16 seconds until the decision is confirmed or a newer one
// replaces it. While a decision stays unconfirmed after a failure, input is held (the control state
// is marked reconnecting and its epoch has moved on), and the pages are told through the state and
// sync-error events.
//
// Locks: the control-state lock only for the check at the start of a round and for the confirmation
// step; the ownership lock of the local-service state only to copy and compare its record. Never both
// at once, and neither across the wait for the service, the exchange or a pause.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "computer/computer_control.hpp"
#include "framework/app.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time_source.hpp"

namespace computer::broker {

inline constexpr std::string_view endpoint_path = "/global/computer-control";
// The user name of the service's Basic credentials when the connection names none.
inline constexpr std::string_view default_username = "zuduvodazad";
inline constexpr std::size_t max_acknowledgement_bytes = 4096;
inline constexpr std::chrono::seconds readiness_limit{5};
inline constexpr std::chrono::seconds exchange_limit{5};
inline constexpr std::chrono::seconds longest_pause{16};

inline constexpr std::string_view starting_text = "The local computer service is still starting";
inline constexpr std::string_view did_not_start_text = "The local computer service did not start";
inline constexpr std::string_view unavailable_text = "The local computer service is unavailable";
inline constexpr std::string_view ownership_unreadable_text = "Could not check the owned computer service";
inline constexpr std::string_view not_running_text = "The owned computer service is not running";
inline constexpr std::string_view no_authentication_text = "The owned computer service has no authentication";
inline constexpr std::string_view prepare_failed_text = "Could not prepare computer control synchronization";
inline constexpr std::string_view invalid_service_text = "Invalid local computer service";
inline constexpr std::string_view not_sidecar_text = "Computer control requires the owned loopback sidecar";
inline constexpr std::string_view invalid_endpoint_text = "Invalid local computer endpoint";
inline constexpr std::string_view not_confirmed_text =
    "The local service did not confirm Computer Use state. Computer input remains protected.";
inline constexpr std::string_view http_status_prefix = "Computer Use synchronization returned HTTP ";
inline constexpr std::string_view incomplete_text = "Computer Use acknowledgement was incomplete";
inline constexpr std::string_view too_large_text = "Computer Use acknowledgement was too large";
inline constexpr std::string_view invalid_acknowledgement_text = "Computer Use acknowledgement was invalid";
inline constexpr std::string_view mismatch_text =
    "Computer control acknowledgement did not match the current decision";
inline constexpr std::string_view service_changed_text =
    "The owned computer service changed during synchronization";

// The endpoint URL for the service at `service_url`: plain http on 127.0.0.1 (any port) without user
// information or query, with the path replaced. Otherwise one of the three endpoint sentences.
std::expected<std::string, std::string> control_endpoint(std::string_view service_url);

// Success when `body` is an acknowledgement of the decision (epoch, paused): a JSON object with
// "paused", "epoch" and "cancelled" (others ignored, none repeated) whose epoch is `epoch` or later,
// within the safe range, with the same pause switch. Otherwise the invalid or mismatch sentence.
std::expected<void, std::string> check_acknowledgement(std::string_view body, std::uint64_t epoch,
                                                       bool paused);

// The pause before the next attempt after `failures` failed ones (counted before this failure):
// 1, 2, 4, 8, then 16 seconds.
std::chrono::seconds retry_pause(std::uint32_t failures);

// Where the task's waits get their time (the readiness limit, the exchange limit and the pauses), as
// managed state; without it the process-wide default time source.
struct SyncTime {
  std::shared_ptr<runtime::TimeSource> time;
};

// The task of one announced decision. It ends by itself: once confirmed (or stale), when a newer
// decision exists, when the control state is unusable, or once the desktop service's shutdown has
// finished.
runtime::Task<void> sync_control(framework::AppHandle app, control::ComputerControlStatus status);

}  // namespace computer::broker
