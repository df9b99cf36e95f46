#pragma once
// Closing the workspace once the owned local service has been retired: the start-up status moves to
// closing, the private storage is locked, and a reopenable recovery window stays when that fails.

#include <expected>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "runtime/runtime.hpp"

namespace task_shutdown {

inline constexpr std::string_view not_stopped_text =
    "The local service must be safely stopped before closing its workspace";
inline constexpr std::string_view already_closing_text = "Brevaro is already closing its workspace";

// Refuses before the service was retired and while another teardown runs; otherwise closes the
// workspace. A failure leaves the start-up status closeFailed (retryable) and the recovery page shown.
runtime::Task<std::expected<void, std::string>> close_workspace(framework::AppHandle app);

}  // namespace task_shutdown
