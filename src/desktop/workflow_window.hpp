#pragma once
// Workflow windows: one additional application window per project directory, labelled by the
// directory's digest, so that asking again for the same directory brings its window forward. The
// window loads the application's own front end with the directory in its query.
//
// Creating or revealing a window waits for the main thread, so the body runs on the blocking pool; one
// process-wide lock makes look-up and creation one step for concurrent requests.

#include <expected>
#include <string>
#include <string_view>

#include "framework/app.hpp"

namespace ipc {
class CommandTable;
}

namespace workflow_window {

inline constexpr std::string_view label_prefix = "workflow-";
inline constexpr std::string_view address_prefix = "/?workflow-window=";
inline constexpr std::string_view title = "Workflow";
inline constexpr framework::Size inner_size{1200, 780};
inline constexpr framework::Size min_inner_size{720, 480};

inline constexpr std::string_view service_stopped_text = "The desktop service has stopped";
inline constexpr std::string_view directory_required_text = "A workflow window requires a project directory";
inline constexpr std::string_view poisoned_text = "poisoned lock: another task failed inside";
inline constexpr std::string_view create_failed_prefix = "Failed to create workflow window: ";
inline constexpr std::string_view job_failed_prefix = "Workflow window creation failed: ";

// "workflow-" and the SHA-256 of the directory's bytes in lower-case hexadecimal; the directory is
// taken exactly as sent.
std::string label_of(std::string_view directory);
// "/?workflow-window=" and the directory in unpadded URL-safe base64.
std::string address_of(std::string_view directory);

// The body of `open_workflow_window` (blocking): refuses once the desktop service has stopped and for
// a blank directory; brings an existing window forward (show, unminimise, focus) or builds a new one.
std::expected<void, std::string> create(const framework::AppHandle& app, const std::string& directory);

void install_workflow_commands(ipc::CommandTable& table);

}  // namespace workflow_window
