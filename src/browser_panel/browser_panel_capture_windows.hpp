#pragma once
// The verified region capture of a panel page: the image of exactly the region the caller named, of
// exactly the page it expected, or an error. Every webview step runs on the main thread, the waits on
// a worker and the decoding on the blocking pool; the page's navigations and zoom changes during the
// capture are watched, and so are the panel's and the main window's placement.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser_panel/browser_panel.hpp"
#include "framework/app.hpp"
#include "runtime/runtime.hpp"

namespace browser_panel_capture_windows {

// Where the panel lies in the main window, in physical pixels, and the main window's scale and size.
struct BrowserCaptureViewport {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  double scale = 1;
  std::uint32_t window_width = 0, window_height = 0;
  bool operator==(const BrowserCaptureViewport&) const = default;  // a NaN scale is never equal
};

struct CaptureTimes {
  std::chrono::steady_clock::duration result = std::chrono::seconds(8);
  std::chrono::steady_clock::duration verification = std::chrono::seconds(2);
};

std::expected<BrowserCaptureViewport, std::string> read_viewport(const framework::Webview& webview);

// The capture proper: the PNG of `region` (logical pixels of the main window) of the panel's page,
// which must be `expected_url` byte for byte throughout.
runtime::Task<std::expected<std::vector<std::uint8_t>, std::string>> capture(
    framework::Webview panel, browser_panel::BrowserBounds region, std::string expected_url,
    CaptureTimes times = {});

}  // namespace browser_panel_capture_windows

namespace browser_panel {

inline constexpr std::string_view data_url_prefix = "data:image/png;base64,";

// The command body: the caller and panel checks, the capture, the data URL.
runtime::Task<std::expected<std::string, std::string>> capture(framework::AppHandle app,
                                                               framework::Webview caller,
                                                               BrowserBounds region,
                                                               std::optional<BrowserCaptureContext> context);

}  // namespace browser_panel
