#pragma once
// Read-backs of this start's log file as plain text: whole lines, oldest first, joined by a line
// feed, without a final one. A line ends at a line feed (a carriage return just before it goes too);
// a final line feed does not start another, empty line. Bytes that are not UTF-8 are replaced by
// U+FFFD line by line, so one bad line never hides the lines after it. None of these fail: every
// problem answers "". Both read from the end of the file, never the whole of a long file.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace logging {

inline constexpr std::size_t tail_lines = 1000;
inline constexpr std::size_t excerpt_window_bytes = 64'000;
inline constexpr std::size_t excerpt_max_lines = 80;
inline constexpr std::size_t excerpt_max_bytes = 6'000;

// The last 1000 lines of the current log file ("" before logging::init).
std::string log_tail();

// At most 80 recent lines and 6,000 bytes from the last 64,000 bytes of the current log file.
std::string recent_excerpt();

// The selection step of the recent excerpt: walking back from the last line, at most 80 lines are
// examined; a line whose cost (its bytes, plus 1 for the joining line feed once a line is chosen) is
// above 6,000 is skipped; the walk stops when the running total would pass 6,000.
std::string take_recent_lines(std::string_view text);

// The same, over a file named directly (the two above use the current log file's path).
std::string log_tail_of(const std::filesystem::path& path);
std::string recent_excerpt_of(const std::filesystem::path& path);

}  // namespace logging
