#pragma once
// The capture helper's request, its limits and sentences, and the accessible-text rules, shared by the
// helper program and its tests.
//
// The request and the result are the ones the shell's capture speaks (computer/window_capture.hpp):
// one JSON object in (handle, pid, started, left, top, right, bottom, image, text, foreground), one
// `computer::capture::Observation` out. Lengths of collected text are counted in UTF-16 units, as the
// shell's other helper counts them (base::utf16_length), and a cut never splits a character.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "computer/computer_capture.hpp"

namespace os::x11_capture {

struct Request {
  std::uint64_t handle = 0;
  std::uint32_t pid = 0;
  std::uint64_t started = 0;
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  bool image = false;
  bool text = false;
  bool foreground = false;
};

// Members are read by name and unknown ones ignored; a missing member reads as 0 or false. Not an
// object, not JSON, or a member of the wrong type or out of its range: none.
std::optional<Request> parse_request(std::string_view text);

// What bounds the work inside one capture.
struct Limits {
  std::size_t max_text = 16'000;               // UTF-16 units of collected text in all
  std::size_t max_value = 2'000;               // UTF-16 units of one value
  std::size_t max_nodes = 384;                 // accessibility nodes counted
  std::size_t max_depth = 32;                  // below the window's own node
  std::size_t range_chars = 2'001;             // characters asked of one text range
  std::chrono::milliseconds walk_time{1'500};  // the walk, the window's lookup included
  std::chrono::milliseconds bus_reply{700};    // one call on the accessibility bus, at most
  std::int32_t min_width = 80;
  std::int32_t min_height = 60;
  std::int32_t max_side = 8'192;
  std::int64_t max_pixels = 32'000'000;
  std::uint32_t max_png_side = 2'048;
  // How long a window that was covered may take to draw the parts that come into view once it has
  // contents of its own for the capture.
  std::chrono::milliseconds repaint_wait{2'000};
  std::size_t max_png_bytes = 8 * 1024 * 1024;
};

inline constexpr std::string_view init_error_text =
    "Windows capture helper could not initialize; Windows PowerShell and UI Automation are required";
inline constexpr std::string_view window_unavailable_text = "The selected window is unavailable";
inline constexpr std::string_view process_changed_text = "The selected process changed";
inline constexpr std::string_view process_gone_text = "The selected process is not running";
inline constexpr std::string_view moved_text = "The selected window moved or resized";
inline constexpr std::string_view no_capture_text = "The selected window does not permit capture";
inline constexpr std::string_view hidden_text = "The selected window is hidden";
inline constexpr std::string_view foreground_text = "The foreground application changed";
inline constexpr std::string_view locked_text = "An unlocked interactive desktop is required";
inline constexpr std::string_view dimensions_text = "The selected window dimensions are unsupported";
inline constexpr std::string_view render_text = "Windows could not render this window for capture";
inline constexpr std::string_view blank_text =
    "This window returned a blank or protected frame; PrintWindow may not support this application";
inline constexpr std::string_view image_too_large_text = "The captured image is too large";
inline constexpr std::string_view mismatch_text = "The accessible window does not match the selected window";
inline constexpr std::string_view text_failed_text =
    "Windows could not read accessible text from this window";
inline constexpr std::string_view bus_failed_text = "The accessibility bus did not answer";

// The collected text: each distinct value once, trimmed, one a line, within the limits; `truncated`
// once anything was cut or left out for them.
class TextCollector {
 public:
  explicit TextCollector(const Limits& limits) : limits_(limits) {}
  void append(std::string_view value);
  bool full() const { return units_ >= limits_.max_text; }
  std::size_t units() const { return units_; }
  // The text with white space trimmed from both ends.
  std::string text() const;
  bool truncated = false;

 private:
  const Limits& limits_;
  std::string out_;
  std::size_t units_ = 0;
  std::set<std::string, std::less<>> seen_;
};

// The result as one compact JSON object, every member present (null when unset).
std::string result_json(const computer::capture::Observation& result);
// The result of a failed capture: only `error`.
computer::capture::Observation failure(std::string_view sentence);

}  // namespace os::x11_capture
