#pragma once
// The bodies of computer use's commands. Each runs in one order: the IPC layer has decoded the
// arguments, then the main-window guard, then the command's own checks; the first refusal answers.
// File work, window lists and captures run as one job on the blocking pool (the preferences read and
// the epoch checks excepted); a job that does not come to an end of its own is answered with the
// command's fixed sentence, never with the job's own text.
//
// On this platform the status, the application list, the appshot, the pause and the cancel work;
// inspection, observation, control actions, live sharing, previews, resuming and the permission
// requests run all their checks and then answer the sentence that names the other system.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/mutex.hpp"
#include "ipc/command_table.hpp"

namespace computer {

inline constexpr std::string_view control_change_incomplete_text = "Computer control change did not complete";
inline constexpr std::string_view control_status_incomplete_text = "Computer control status did not complete";
inline constexpr std::string_view applications_incomplete_text = "Could not list applications";
inline constexpr std::string_view settings_change_incomplete_text =
    "Application settings change did not complete";
inline constexpr std::string_view appshot_incomplete_text = "Appshot did not complete";
inline constexpr std::string_view cancel_incomplete_text = "Computer input cancellation did not complete";
inline constexpr std::string_view permissions_unsupported_text =
    "Computer Use system permissions currently require macOS";
inline constexpr std::string_view permission_settings_unsupported_text =
    "Computer Use system settings currently require macOS";
inline constexpr std::string_view inspection_unsupported_text =
    "Application inspection currently requires macOS";
inline constexpr std::string_view observation_unsupported_text =
    "Application observation currently requires macOS";
inline constexpr std::string_view observation_length_text =
    "Observation must last between 100 and 10000 milliseconds";
inline constexpr std::string_view act_unsupported_text = "Application control currently requires macOS";
inline constexpr std::string_view preview_unsupported_text =
    "Native application previews currently require macOS";

// The one consent revision the status reports (the access preferences must carry it).
inline constexpr std::uint32_t status_consent_revision = 1;
inline constexpr std::uint32_t min_observation_ms = 100;
inline constexpr std::uint32_t max_observation_ms = 10000;

void install_computer_commands(ipc::CommandTable& table);

}  // namespace computer

namespace computer::capture {

inline constexpr std::string_view live_unsupported_text = "Live window sharing currently requires macOS";
inline constexpr std::string_view live_identity_text = "Invalid Computer Use project identity";
inline constexpr std::string_view live_action_text = "Choose scope, start, follow, status, inspect, or stop";
inline constexpr std::string_view live_scope_busy_text = "Computer Use project is changing";
inline constexpr std::size_t max_live_owner_bytes = 16384;

// The project that owns live window sharing, as the last "scope" stored it, and how many owners
// "scope" has stored.
base::Mutex<std::optional<std::string>>& live_scope_owner();
std::uint64_t live_scope_revision();

namespace testing {
// Back to no owner at revision 0, the lock usable.
void reset_live_scope();
void poison_live_scope();
}  // namespace testing

}  // namespace computer::capture
