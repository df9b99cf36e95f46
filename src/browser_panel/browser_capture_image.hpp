#pragma once
// The arithmetic and image work of a region capture: the pixel budget that bounds every size, the
// rectangle a panel occupies, the region in image pixels, and the PNG decode, crop and re-encode.
// Pure functions; `decode_and_crop` blocks and belongs on the blocking pool.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "browser_panel/browser_panel.hpp"

namespace browser_capture_image {

inline constexpr std::uint32_t max_side = 8192;
inline constexpr std::uint64_t max_pixels = 16777216;  // 4096 x 4096

struct BrowserCaptureRect {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const BrowserCaptureRect&) const = default;
};
struct BrowserCaptureSelection {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const BrowserCaptureSelection&) const = default;
};

// width x height x 4 + height x 6 + 1 MiB, after the size limits.
std::expected<std::uint64_t, std::string> pixel_budget(std::uint32_t width, std::uint32_t height);
std::expected<BrowserCaptureRect, std::string> viewport_rect(std::int32_t x, std::int32_t y,
                                                             std::uint32_t width, std::uint32_t height);
std::expected<BrowserCaptureSelection, std::string> region_in_pixels(
    const browser_panel::BrowserBounds& region, const BrowserCaptureRect& rect, double scale);
// Decodes `png` (which must be exactly width x height), cuts `selection` out and encodes it anew.
std::expected<std::vector<std::uint8_t>, std::string> decode_and_crop(
    std::span<const std::uint8_t> png, std::uint32_t width, std::uint32_t height,
    const BrowserCaptureSelection& selection);

}  // namespace browser_capture_image
