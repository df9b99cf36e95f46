#pragma once
// The window's picture: the size rules, the blank-frame check, the scaling to at most 2048 pixels a
// side and the PNG, independent of where the pixels came from.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "os_x11_capture/capture_rules.hpp"

namespace os::x11_capture {

// Packed 8-bit RGB rows, top to bottom.
struct RgbImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 3
};

// The colour a picture starts as before the window's pixels go in: where none arrive (a part of the
// window beyond the screen's edge) it stays, and it counts as blank.
inline constexpr std::uint8_t fill_red = 1, fill_green = 2, fill_blue = 3;
RgbImage filled_image(std::uint32_t width, std::uint32_t height);

// The window's size is one the capture takes: 80 x 60 up to 8192 a side and 32,000,000 pixels.
bool supported_size(std::int32_t width, std::int32_t height, const Limits& limits = {});

// Blank: no pixel of a grid of about 64 x 64 samples has a channel above 3.
bool is_blank(const RgbImage& image);

// The scaled size: the longer side at most `max_side`, each side rounded half to even, at least 1.
std::pair<std::uint32_t, std::uint32_t> scaled_size(std::uint32_t width, std::uint32_t height,
                                                    std::uint32_t max_side = 2'048);
// The image at `width` x `height`, each target pixel the average of the source pixels it covers.
RgbImage scale(const RgbImage& image, std::uint32_t width, std::uint32_t height);

// The PNG file (RGB, 8 bits); the library's text on failure.
std::expected<std::string, std::string> encode_png(const RgbImage& image);

// The capture's image stage after the pixels are read: the blank check, the scaling and the PNG,
// written into `result` (image as base64, width, height) or the sentence that ends the capture.
std::expected<void, std::string> finish_image(const RgbImage& pixels, computer::capture::Observation& result,
                                              const Limits& limits = {});

}  // namespace os::x11_capture
