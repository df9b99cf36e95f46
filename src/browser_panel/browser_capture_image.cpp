// Capture image decoding and cropping on libspng.

#include "browser_panel/browser_capture_image.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include <spng.h>

#include "base/late_library.hpp"
#include "base/result.hpp"

namespace browser_capture_image {

namespace {

constexpr std::string_view limit_text = "Browser capture dimensions exceed the supported limit";
constexpr std::string_view overflow_text = "Browser capture viewport overflow";
constexpr std::string_view invalid_region_text = "Browser capture region or display scale is invalid";
constexpr std::string_view invalid_bounds_text = "Browser capture bounds are invalid";
constexpr std::string_view outside_text = "Browser capture selection is outside its page";
constexpr std::string_view too_small_text = "Browser capture selection is smaller than one pixel";
constexpr std::string_view png_size_text = "Browser capture PNG is empty or exceeds its expected size";
constexpr std::string_view dimensions_changed_text =
    "Browser capture dimensions changed before the selection was captured";
constexpr std::string_view decoded_size_text = "Browser capture decoded image exceeds its expected size";
constexpr std::string_view bit_depth_text = "Unsupported browser PNG bit depth";

bool side_ok(std::uint64_t v) {
  return v >= 1 && v <= max_side;
}

struct SpngFree {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using Ctx = std::unique_ptr<spng_ctx, SpngFree>;

std::uint32_t edge(double v) {
  const double r = std::round(v);
  if (!(r > 0))
    return 0;
  if (r >= 4294967295.0)
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

}  // namespace

std::expected<std::uint64_t, std::string> pixel_budget(std::uint32_t width, std::uint32_t height) {
  const std::uint64_t w = width, h = height;
  if (!side_ok(w) || !side_ok(h) || w * h > max_pixels)
    return base::fail(limit_text);
  return w * h * 4 + h * 6 + 1048576;
}

std::expected<BrowserCaptureRect, std::string> viewport_rect(std::int32_t x, std::int32_t y,
                                                             std::uint32_t width, std::uint32_t height) {
  if (std::uint64_t(width) * height > max_pixels || !side_ok(width) || !side_ok(height))
    return base::fail(limit_text);
  const std::int64_t right = std::int64_t(x) + width, bottom = std::int64_t(y) + height;
  if (right > std::numeric_limits<std::int32_t>::max() || bottom > std::numeric_limits<std::int32_t>::max())
    return base::fail(overflow_text);
  return BrowserCaptureRect{x, y, static_cast<std::int32_t>(right), static_cast<std::int32_t>(bottom)};
}

std::expected<BrowserCaptureSelection, std::string> region_in_pixels(
    const browser_panel::BrowserBounds& region, const BrowserCaptureRect& rect, double scale) {
  if (!(std::isfinite(scale) && scale >= 0.5 && scale <= 8.0) || !std::isfinite(region.x) ||
      !std::isfinite(region.y) || !std::isfinite(region.width) || !std::isfinite(region.height) ||
      !(region.width > 0) || !(region.height > 0) || !(region.x >= 0) || !(region.y >= 0))
    return base::fail(invalid_region_text);
  const std::int64_t bw = std::int64_t(rect.right) - rect.left, bh = std::int64_t(rect.bottom) - rect.top;
  if (bw < 1 || bw > max_side || bh < 1 || bh > max_side)
    return base::fail(invalid_bounds_text);
  if (auto budget = pixel_budget(std::uint32_t(bw), std::uint32_t(bh)); !budget)
    return std::unexpected(budget.error());
  const double x0 = region.x * scale - rect.left, y0 = region.y * scale - rect.top;
  const double x1 = (region.x + region.width) * scale - rect.left;
  const double y1 = (region.y + region.height) * scale - rect.top;
  if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1) || x0 < -0.5 ||
      y0 < -0.5 || x1 > double(bw) + 0.5 || y1 > double(bh) + 0.5)
    return base::fail(outside_text);
  const std::uint32_t px0 = edge(std::max(x0, 0.0)), py0 = edge(std::max(y0, 0.0));
  const std::uint32_t px1 = edge(std::min(x1, double(bw))), py1 = edge(std::min(y1, double(bh)));
  if (px1 <= px0 || py1 <= py0)
    return base::fail(too_small_text);
  return BrowserCaptureSelection{px0, py0, px1 - px0, py1 - py0};
}

std::expected<std::vector<std::uint8_t>, std::string> decode_and_crop(
    std::span<const std::uint8_t> png, std::uint32_t width, std::uint32_t height,
    const BrowserCaptureSelection& selection) {
  auto budget = pixel_budget(width, height);
  if (!budget)
    return std::unexpected(budget.error());
  if (png.empty() || png.size() > *budget)
    return base::fail(png_size_text);

  // The PNG library is opened on first use: a missing one is this capture's error.
  if (auto why = base::late::unavailable(base::late::Library::spng))
    return base::fail("Read browser PNG: " + *why);
  Ctx dec(spng_ctx_new(0));
  if (!dec)
    return base::fail("Read browser PNG: out of memory");
  auto read_error = [](int e) {
    return std::unexpected(std::string("Read browser PNG: ") + spng_strerror(e));
  };
  if (int e = spng_set_png_buffer(dec.get(), png.data(), png.size()))
    return read_error(e);
  if (int e = spng_set_chunk_limits(dec.get(), std::size_t(*budget), std::size_t(*budget)))
    return read_error(e);
  spng_ihdr ihdr{};
  if (int e = spng_get_ihdr(dec.get(), &ihdr))
    return read_error(e);
  spng_trns trns{};
  const bool has_trns = spng_get_trns(dec.get(), &trns) == 0;

  std::uint64_t sx = selection.x, sy = selection.y, sw = selection.width, sh = selection.height;
  if (ihdr.width != width || ihdr.height != height || sw == 0 || sh == 0 || sx + sw > 0xffffffffULL ||
      sx + sw > width || sy + sh > 0xffffffffULL || sy + sh > height)
    return base::fail(dimensions_changed_text);

  // The decoded form: 8 bits a sample, palettes expanded, transparency as alpha.
  int format = SPNG_FMT_RGBA8;
  int flags = 0;
  int bpp = 4;
  spng_color_type out_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  bool narrow_grey = false;  // 16-bit grey and alpha, host order, to 8 bits
  switch (ihdr.color_type) {
    case SPNG_COLOR_TYPE_INDEXED:
    case SPNG_COLOR_TYPE_TRUECOLOR:
      if (has_trns) {
        flags = SPNG_DECODE_TRNS;
      } else {
        format = SPNG_FMT_RGB8;
        bpp = 3;
        out_type = SPNG_COLOR_TYPE_TRUECOLOR;
      }
      break;
    case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA:
      break;
    case SPNG_COLOR_TYPE_GRAYSCALE:
      if (ihdr.bit_depth == 16) {
        // 16-bit grey decodes only to 16-bit grey with alpha; the samples are narrowed below.
        format = SPNG_FMT_GA16;
        flags = has_trns ? SPNG_DECODE_TRNS : 0;
        bpp = 4;
        out_type = has_trns ? SPNG_COLOR_TYPE_GRAYSCALE_ALPHA : SPNG_COLOR_TYPE_GRAYSCALE;
        narrow_grey = true;
      } else if (has_trns) {
        format = SPNG_FMT_GA8;
        flags = SPNG_DECODE_TRNS;
        bpp = 2;
        out_type = SPNG_COLOR_TYPE_GRAYSCALE_ALPHA;
      } else {
        format = SPNG_FMT_G8;
        bpp = 1;
        out_type = SPNG_COLOR_TYPE_GRAYSCALE;
      }
      break;
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
      // The library converts only plain greyscale into grey and alpha; this type is already that,
      // so its samples are taken as stored (host order at 16 bits, narrowed below).
      format = SPNG_FMT_PNG;
      out_type = SPNG_COLOR_TYPE_GRAYSCALE_ALPHA;
      if (ihdr.bit_depth == 16) {
        bpp = 4;
        narrow_grey = true;
      } else {
        bpp = 2;
      }
      break;
    default:
      return base::fail(bit_depth_text);
  }
  std::size_t size = 0;
  if (spng_decoded_image_size(dec.get(), format, &size) != 0 || size > *budget)
    return base::fail(decoded_size_text);
  std::vector<std::uint8_t> pixels(size, 0);
  if (int e = spng_decode_image(dec.get(), pixels.data(), size, format, flags))
    return std::unexpected(std::string("Decode browser PNG: ") + spng_strerror(e));
  if (size != std::uint64_t(width) * height * bpp)
    return base::fail(bit_depth_text);

  const bool keep_alpha = out_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA;
  const int out_bpp = narrow_grey ? (keep_alpha ? 2 : 1) : bpp;
  const std::size_t row = std::size_t(sw) * out_bpp;
  std::vector<std::uint8_t> crop;
  crop.reserve(row * sh);
  for (std::uint64_t r = sy; r < sy + sh; ++r) {
    const std::uint8_t* start = pixels.data() + (r * width + sx) * bpp;
    if (narrow_grey) {
      for (std::uint64_t c = 0; c < sw; ++c) {
        std::uint16_t sample[2];
        std::memcpy(sample, start + c * 4, sizeof sample);
        crop.push_back(static_cast<std::uint8_t>(sample[0] >> 8));
        if (keep_alpha)
          crop.push_back(static_cast<std::uint8_t>(sample[1] >> 8));
      }
    } else {
      crop.insert(crop.end(), start, start + row);
    }
  }
  pixels = {};

  Ctx enc(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!enc)
    return base::fail("Write browser PNG: out of memory");
  auto write_error = [](int e) {
    return std::unexpected(std::string("Write browser PNG: ") + spng_strerror(e));
  };
  if (int e = spng_set_option(enc.get(), SPNG_ENCODE_TO_BUFFER, 1))
    return write_error(e);
  (void)spng_set_option(enc.get(), SPNG_IMG_COMPRESSION_LEVEL, 6);
  (void)spng_set_option(enc.get(), SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_ALL);
  spng_ihdr out{};
  out.width = std::uint32_t(sw);
  out.height = std::uint32_t(sh);
  out.bit_depth = 8;
  out.color_type = out_type;
  if (int e = spng_set_ihdr(enc.get(), &out))
    return write_error(e);
  if (int e = spng_encode_image(enc.get(), crop.data(), crop.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE))
    return std::unexpected(std::string("Encode browser PNG: ") + spng_strerror(e));
  std::size_t out_size = 0;
  int e = 0;
  void* buffer = spng_get_png_buffer(enc.get(), &out_size, &e);
  if (!buffer)
    return std::unexpected(std::string("Encode browser PNG: ") + spng_strerror(e));
  std::vector<std::uint8_t> result(static_cast<std::uint8_t*>(buffer),
                                   static_cast<std::uint8_t*>(buffer) + out_size);
  std::free(buffer);
  return result;
}

}  // namespace browser_capture_image
