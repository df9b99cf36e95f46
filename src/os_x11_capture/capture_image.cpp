// The picture's rules and its PNG, on libspng.

#include "os_x11_capture/capture_image.hpp"

#include <cfenv>
#include <cmath>
#include <memory>

#include <spng.h>

#include "base/base64.hpp"
#include "base/late_library.hpp"

namespace os::x11_capture {

RgbImage filled_image(std::uint32_t width, std::uint32_t height) {
  RgbImage image{.width = width, .height = height, .pixels = {}};
  image.pixels.resize(std::size_t{width} * height * 3);
  for (std::size_t i = 0; i < image.pixels.size(); i += 3) {
    image.pixels[i] = fill_red;
    image.pixels[i + 1] = fill_green;
    image.pixels[i + 2] = fill_blue;
  }
  return image;
}

bool supported_size(std::int32_t width, std::int32_t height, const Limits& limits) {
  if (width < limits.min_width || height < limits.min_height || width > limits.max_side ||
      height > limits.max_side)
    return false;
  return std::int64_t{width} * height <= limits.max_pixels;
}

bool is_blank(const RgbImage& image) {
  const std::uint32_t step_y = std::max<std::uint32_t>(1, image.height / 64);
  const std::uint32_t step_x = std::max<std::uint32_t>(1, image.width / 64);
  for (std::uint32_t y = 0; y < image.height; y += step_y) {
    for (std::uint32_t x = 0; x < image.width; x += step_x) {
      const std::uint8_t* p = &image.pixels[(std::size_t{y} * image.width + x) * 3];
      if (p[0] > 3 || p[1] > 3 || p[2] > 3)
        return false;
    }
  }
  return true;
}

std::pair<std::uint32_t, std::uint32_t> scaled_size(std::uint32_t width, std::uint32_t height,
                                                    std::uint32_t max_side) {
  const double s = std::min(1.0, static_cast<double>(max_side) / std::max(width, height));
  // Halves go to the even neighbour, the rounding the other helper's platform uses.
  const int previous = std::fegetround();
  std::fesetround(FE_TONEAREST);
  const auto w = static_cast<std::uint32_t>(std::max(1.0, std::nearbyint(width * s)));
  const auto h = static_cast<std::uint32_t>(std::max(1.0, std::nearbyint(height * s)));
  std::fesetround(previous);
  return {w, h};
}

RgbImage scale(const RgbImage& image, std::uint32_t width, std::uint32_t height) {
  if (width == image.width && height == image.height)
    return image;
  RgbImage out{.width = width, .height = height, .pixels = {}};
  out.pixels.resize(std::size_t{width} * height * 3);
  // Box filter: each target pixel averages the source rectangle that maps onto it (at least one
  // source pixel), which keeps thin text strokes visible when a large window is made smaller.
  for (std::uint32_t ty = 0; ty < height; ++ty) {
    const std::uint32_t y0 = static_cast<std::uint32_t>(std::uint64_t{ty} * image.height / height);
    const std::uint32_t y1 =
        std::max(y0 + 1, static_cast<std::uint32_t>(std::uint64_t{ty + 1} * image.height / height));
    for (std::uint32_t tx = 0; tx < width; ++tx) {
      const std::uint32_t x0 = static_cast<std::uint32_t>(std::uint64_t{tx} * image.width / width);
      const std::uint32_t x1 =
          std::max(x0 + 1, static_cast<std::uint32_t>(std::uint64_t{tx + 1} * image.width / width));
      std::uint64_t sum[3] = {0, 0, 0};
      for (std::uint32_t y = y0; y < y1 && y < image.height; ++y) {
        const std::uint8_t* row = &image.pixels[(std::size_t{y} * image.width) * 3];
        for (std::uint32_t x = x0; x < x1 && x < image.width; ++x) {
          sum[0] += row[x * 3];
          sum[1] += row[x * 3 + 1];
          sum[2] += row[x * 3 + 2];
        }
      }
      const std::uint64_t n = std::uint64_t{y1 - y0} * (x1 - x0);
      std::uint8_t* dst = &out.pixels[(std::size_t{ty} * width + tx) * 3];
      for (int c = 0; c < 3; ++c)
        dst[c] = static_cast<std::uint8_t>((sum[c] + n / 2) / n);
    }
  }
  return out;
}

namespace {

struct SpngFree {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};

}  // namespace

std::expected<std::string, std::string> encode_png(const RgbImage& image) {
  // The PNG library is opened on first use: a missing one is this encoding's error.
  if (auto why = base::late::unavailable(base::late::Library::spng))
    return std::unexpected("PNG encoder unavailable: " + *why);
  std::unique_ptr<spng_ctx, SpngFree> enc(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!enc)
    return std::unexpected(std::string("PNG encoder unavailable"));
  if (int e = spng_set_option(enc.get(), SPNG_ENCODE_TO_BUFFER, 1))
    return std::unexpected(std::string(spng_strerror(e)));
  (void)spng_set_option(enc.get(), SPNG_IMG_COMPRESSION_LEVEL, 6);
  spng_ihdr ihdr{};
  ihdr.width = image.width;
  ihdr.height = image.height;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
  if (int e = spng_set_ihdr(enc.get(), &ihdr))
    return std::unexpected(std::string(spng_strerror(e)));
  if (int e = spng_encode_image(enc.get(), image.pixels.data(), image.pixels.size(), SPNG_FMT_PNG,
                                SPNG_ENCODE_FINALIZE))
    return std::unexpected(std::string(spng_strerror(e)));
  std::size_t size = 0;
  int e = 0;
  void* buffer = spng_get_png_buffer(enc.get(), &size, &e);
  if (buffer == nullptr)
    return std::unexpected(std::string(spng_strerror(e)));
  std::string out(static_cast<const char*>(buffer), size);
  std::free(buffer);
  return out;
}

std::expected<void, std::string> finish_image(const RgbImage& pixels, computer::capture::Observation& result,
                                              const Limits& limits) {
  if (is_blank(pixels))
    return std::unexpected(std::string(blank_text));
  const auto [w, h] = scaled_size(pixels.width, pixels.height, limits.max_png_side);
  auto png = encode_png(scale(pixels, w, h));
  if (!png)
    return std::unexpected(std::string(render_text));
  if (png->size() > limits.max_png_bytes)
    return std::unexpected(std::string(image_too_large_text));
  result.image = base::base64_encode(*png);
  result.width = w;
  result.height = h;
  return {};
}

}  // namespace os::x11_capture
