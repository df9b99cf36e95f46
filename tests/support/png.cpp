// The test PNG encoder and decoder on libspng.

#include "support/png.hpp"

#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

namespace testpng {
namespace {

struct FreeContext {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using Context = std::unique_ptr<spng_ctx, FreeContext>;

}  // namespace

std::vector<std::uint8_t> encode(std::uint32_t w, std::uint32_t h, spng_color_type type, int depth,
                                 const std::vector<std::uint8_t>& raw, const spng_plte* plte,
                                 const spng_trns* trns) {
  Context ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = w;
  ihdr.height = h;
  ihdr.bit_depth = static_cast<std::uint8_t>(depth);
  ihdr.color_type = static_cast<std::uint8_t>(type);
  spng_set_ihdr(ctx.get(), &ihdr);
  if (plte)
    spng_set_plte(ctx.get(), const_cast<spng_plte*>(plte));
  if (trns)
    spng_set_trns(ctx.get(), const_cast<spng_trns*>(trns));
  const int encoded =
      spng_encode_image(ctx.get(), raw.data(), raw.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  EXPECT_EQ(encoded, 0) << spng_strerror(encoded);
  std::size_t size = 0;
  int error = 0;
  void* buf = spng_get_png_buffer(ctx.get(), &size, &error);
  std::vector<std::uint8_t> out(static_cast<std::uint8_t*>(buf), static_cast<std::uint8_t*>(buf) + size);
  std::free(buf);
  return out;
}

std::string png_head(std::uint32_t width, std::uint32_t height) {
  std::string b = "\x89PNG\r\n\x1a\n";
  b += std::string("\0\0\0\x0d", 4) + "IHDR";
  for (std::uint32_t v : {width, height})
    for (int shift = 24; shift >= 0; shift -= 8)
      b.push_back(static_cast<char>((v >> shift) & 0xff));
  b += std::string("\x08\x02\0\0\0\0\0\0\0", 9);
  return b;
}

std::expected<Decoded, std::string> decode(std::span<const std::uint8_t> png, spng_format format) {
  Context ctx(spng_ctx_new(0));
  spng_set_png_buffer(ctx.get(), png.data(), png.size());
  Decoded d;
  if (int e = spng_get_ihdr(ctx.get(), &d.ihdr); e != 0)
    return std::unexpected(std::string(spng_strerror(e)));
  std::size_t size = 0;
  if (int e = spng_decoded_image_size(ctx.get(), format, &size); e != 0)
    return std::unexpected(std::string(spng_strerror(e)));
  d.pixels.resize(size);
  if (int e = spng_decode_image(ctx.get(), d.pixels.data(), size, format, 0); e != 0)
    return std::unexpected(std::string(spng_strerror(e)));
  return d;
}

}  // namespace testpng
