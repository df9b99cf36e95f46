#pragma once
// PNG files for the capture tests, made and read with the library the browser panel's capture uses,
// and the bare PNG start that the computer capture checks.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include <spng.h>

namespace testpng {

// A PNG of `type` and `depth` whose samples are given as raw rows (16-bit samples in host order),
// with a palette and its transparency where given. A failed encoding fails the test.
std::vector<std::uint8_t> encode(std::uint32_t w, std::uint32_t h, spng_color_type type, int depth,
                                 const std::vector<std::uint8_t>& raw, const spng_plte* plte = nullptr,
                                 const spng_trns* trns = nullptr);

// The start of a PNG as far as the computer capture looks at it: the signature and an IHDR chunk of
// RGB8 at `width` x `height` (its CRC zero), and nothing after it.
std::string png_head(std::uint32_t width, std::uint32_t height);

struct Decoded {
  spng_ihdr ihdr{};
  std::vector<std::uint8_t> pixels;
};
// `png`'s header and its pixels in `format` (SPNG_FMT_PNG: the samples as stored); the library's
// error text where it is no PNG or its data is damaged.
std::expected<Decoded, std::string> decode(std::span<const std::uint8_t> png,
                                           spng_format format = SPNG_FMT_PNG);

}  // namespace testpng
