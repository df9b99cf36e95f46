#pragma once
// A child's output: the line splitter, the line reader that hands a pipe's lines on from a thread of
// its own, and `run_capture`, which runs a short helper program to its end and captures its output.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "os/spawn.hpp"

namespace os {

// One line of a child's output: the text between line feeds, a carriage return before the line feed
// removed. Bytes that are not UTF-8 are replaced (U+FFFD) rather than stopping the reading: a reader
// that stopped would let the pipe fill and block the child.
struct OutputLine {
  std::string text;
  bool lossy = false;  // some bytes were not UTF-8 and were replaced
  bool split = false;  // the line was longer than the limit and was cut here; the rest follows
};

inline constexpr std::size_t kReadBufferBytes = 8192;
// A line longer than this is handed on in pieces, so a child that never writes a line feed cannot
// grow the reader's memory without bound.
inline constexpr std::size_t kMaxLineBytes = 1024 * 1024;

// Splits a byte stream into lines; pure, for any reader.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max_line_bytes = kMaxLineBytes) : max_line_bytes_(max_line_bytes) {}
  // Appends the complete lines found in `bytes` to `out`.
  void feed(std::string_view bytes, std::vector<OutputLine>& out);
  // The last piece without a line feed, if any, at the end of the stream.
  std::optional<OutputLine> finish();

 private:
  std::size_t max_line_bytes_;
  std::string pending_;
};

// How a line reader ended.
struct ReadEnd {
  enum class Kind { end_of_stream, stopped, cancelled, failed };
  Kind kind = Kind::end_of_stream;
  std::string error;  // for failed: the operating system's text
};

// Reads one pipe on a thread of its own, 8 KiB at a time, and hands each line to `on_line`, which may
// block (the next line is read only after it returns: a slow consumer holds the child back through
// the pipe) and answers false to stop reading. `on_end` runs once, on the reader's thread, when
// reading ends for any reason except destruction before the thread started.
class LineReader {
 public:
  using OnLine = std::function<bool(OutputLine)>;
  using OnEnd = std::function<void(ReadEnd)>;

  LineReader(UniqueFd fd, OnLine on_line, OnEnd on_end = {});
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  // Cancels and joins.
  ~LineReader();

  // Stops reading at the next chance: at once when waiting for the pipe, after the current
  // `on_line` call otherwise. Lines not yet handed on are dropped.
  void cancel() noexcept;
  // Waits until reading has ended.
  void join();

 private:
  UniqueFd fd_;
  UniqueFd wake_;  // eventfd that interrupts the wait for the pipe
  std::thread thread_;
};

// --- Short helper programs -----------------------------------------------------------------------

struct Captured {
  ExitStatus status;
  std::string stdout_bytes;
  std::string stderr_bytes;
  bool timed_out = false;  // the time limit ran out and the tree was killed
  bool truncated = false;  // output beyond `max_output_bytes` (per stream) was dropped
};

// Runs a short helper program to its end with a time limit, capturing its output. When the limit
// runs out the whole tree is killed and the result says `timed_out`.
std::expected<Captured, std::string> run_capture(const SpawnOptions& options,
                                                 std::chrono::milliseconds time_limit,
                                                 std::size_t max_output_bytes = 1024 * 1024);

}  // namespace os
