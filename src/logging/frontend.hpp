#pragma once
// The front end's side of the desktop log: its messages go into the log, and it may read the recent
// excerpt to attach to an error report. The IPC layer registers these as `frontend_log` (answers
// null) and `error_report_context` (answers the text; runs on the blocking pool).

#include <cstddef>
#include <string>
#include <string_view>

namespace logging {

inline constexpr std::string_view frontend_target = "sidecar";
inline constexpr std::string_view frontend_prefix = "[frontend] ";
// The most bytes of a front-end message that go into the log (after escaping).
inline constexpr std::size_t frontend_max_message_bytes = 16 * 1024;

// A page's text made safe for one log line: line breaks, tabs and other control characters are
// written as escapes ("\n", "\r", "\t", "\u{1b}"), so a page cannot forge lines of its own, and the
// result is cut to `max_bytes` at a character boundary, followed by a note of the full length.
std::string escape_frontend_text(std::string_view message,
                                 std::size_t max_bytes = frontend_max_message_bytes);

// Logs "[frontend] " + the escaped message at INFO with the target "sidecar".
void frontend_log(std::string_view message);

// The recent excerpt of the log, or "" on any failure.
std::string error_report_context() noexcept;

}  // namespace logging
