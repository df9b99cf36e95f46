// The capture's image work: the pixel budget, the panel's rectangle, the region in image pixels, and
// decoding, cropping and re-encoding PNG files made here with the same library.

#include <cmath>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

#include "browser_panel/browser_capture_image.hpp"
#include "support/png.hpp"

namespace capture_image_tests {

using namespace browser_capture_image;
using browser_panel::BrowserBounds;

constexpr std::string_view limit = "Browser capture dimensions exceed the supported limit";
constexpr std::string_view region_invalid = "Browser capture region or display scale is invalid";
constexpr std::string_view outside = "Browser capture selection is outside its page";
constexpr std::string_view too_small = "Browser capture selection is smaller than one pixel";
constexpr std::string_view changed = "Browser capture dimensions changed before the selection was captured";

using testpng::encode;

// An RGBA8 image whose pixel (x, y) is (x, y, x + y, 255).
std::vector<std::uint8_t> gradient(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> raw;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      raw.insert(raw.end(), {std::uint8_t(x), std::uint8_t(y), std::uint8_t(x + y), 255});
  return raw;
}

TEST(PixelBudget, LimitsAndTheRowTerm) {
  EXPECT_EQ(*pixel_budget(2048, 8192), 68206592u);
  EXPECT_EQ(*pixel_budget(8192, 2048), 68169728u);
  for (auto [w, h] : {std::pair{4097u, 4096u}, {8193u, 1u}, {0u, 10u}, {10u, 0u}})
    EXPECT_EQ(pixel_budget(w, h).error(), limit) << w << "x" << h;
}

TEST(ViewportRect, EdgesAndOverflow) {
  EXPECT_EQ(viewport_rect(2147483000, 0, 1000, 10).error(), "Browser capture viewport overflow");
  EXPECT_EQ(*viewport_rect(-20, 5, 100, 50), (BrowserCaptureRect{-20, 5, 80, 55}));
  EXPECT_EQ(viewport_rect(0, 0, 0, 5).error(), limit);
}

TEST(RegionInPixels, ScalesClampsRoundsAndRefuses) {
  const BrowserCaptureRect page{0, 0, 800, 600};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(*region_in_pixels({10, 20, 100, 50}, page, 1.5), (BrowserCaptureSelection{15, 30, 150, 75}));
  EXPECT_TRUE(region_in_pixels({0, 0, 10, 10}, page, 0.5));
  EXPECT_TRUE(region_in_pixels({0, 0, 10, 10}, page, 8.0));
  struct Bad {
    BrowserBounds region;
    double scale;
  };
  for (const Bad& b :
       {Bad{{0, 0, 10, 10}, 0.49}, Bad{{0, 0, 10, 10}, 8.01}, Bad{{0, 0, 10, 10}, nan},
        Bad{{0, 0, 10, 10}, inf}, Bad{{0, 0, 0, 10}, 1}, Bad{{-1, 0, 10, 10}, 1}, Bad{{0, 0, 10, nan}, 1}})
    EXPECT_EQ(region_in_pixels(b.region, page, b.scale).error(), region_invalid);
  // Half a pixel of overhang is taken and clamped; more is outside.
  EXPECT_EQ(*region_in_pixels({700, 0, 100.5, 10}, page, 1), (BrowserCaptureSelection{700, 0, 100, 10}));
  EXPECT_EQ(region_in_pixels({700, 0, 100.51, 10}, page, 1).error(), outside);
  EXPECT_EQ(region_in_pixels({9.6, 0, 10, 10}, {10, 0, 810, 600}, 1)->x, 0u);
  // A negative x is refused whatever the panel's place.
  EXPECT_EQ(region_in_pixels({-1, 0, 10, 10}, {-20, 0, 780, 600}, 1).error(), region_invalid);
  EXPECT_EQ(region_in_pixels({10.1, 0, 0.3, 10}, page, 1).error(), too_small);
  EXPECT_EQ(*region_in_pixels({10.4, 0, 0.3, 10}, page, 1), (BrowserCaptureSelection{10, 0, 1, 10}));
  EXPECT_EQ(region_in_pixels({12.5, 0, 10, 10}, page, 1)->x, 13u);  // halves away from zero
  EXPECT_EQ(region_in_pixels({0, 0, 10, 10}, {0, 0, 0, 600}, 1).error(),
            "Browser capture bounds are invalid");
}

TEST(DecodeAndCrop, CutsTheSelectionPixelForPixel) {
  const auto png = encode(40, 30, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, gradient(40, 30));
  auto cropped = decode_and_crop(png, 40, 30, {5, 7, 10, 4});
  ASSERT_TRUE(cropped) << cropped.error();
  const auto d = testpng::decode(*cropped);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->ihdr.width, 10u);
  EXPECT_EQ(d->ihdr.height, 4u);
  EXPECT_EQ(d->ihdr.color_type, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA);
  EXPECT_EQ(d->ihdr.interlace_method, 0);
  ASSERT_EQ(d->pixels.size(), 10u * 4 * 4);
  for (std::uint32_t y = 0; y < 4; ++y)
    for (std::uint32_t x = 0; x < 10; ++x) {
      const std::uint8_t* p = &d->pixels[(y * 10 + x) * 4];
      EXPECT_EQ(p[0], x + 5);
      EXPECT_EQ(p[1], y + 7);
      EXPECT_EQ(p[2], x + 5 + y + 7);
      EXPECT_EQ(p[3], 255);
    }
  // The whole image comes back with the same pixels.
  auto whole = decode_and_crop(png, 40, 30, {0, 0, 40, 30});
  ASSERT_TRUE(whole);
  const auto whole_image = testpng::decode(*whole);
  ASSERT_TRUE(whole_image) << whole_image.error();
  EXPECT_EQ(whole_image->pixels, gradient(40, 30));
}

TEST(DecodeAndCrop, ColourTypesComeOutAtEightBits) {
  // 16-bit RGBA (the encoder takes samples in host order): the high bytes survive.
  std::vector<std::uint8_t> raw16;
  for (int i = 0; i < 4; ++i)
    raw16.insert(raw16.end(), {0x55, std::uint8_t(10 * i), 0x66, 0x20, 0x77, 0x30, 0xff, 0xff});
  auto rgba16 = decode_and_crop(encode(2, 2, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 16, raw16), 2, 2, {1, 1, 1, 1});
  ASSERT_TRUE(rgba16) << rgba16.error();
  auto d = testpng::decode(*rgba16);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->ihdr.bit_depth, 8);
  EXPECT_EQ(d->ihdr.color_type, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA);
  EXPECT_EQ(d->pixels, (std::vector<std::uint8_t>{30, 0x20, 0x30, 0xff}));

  // A palette with transparency: RGBA.
  spng_plte plte{};
  plte.n_entries = 2;
  plte.entries[0] = {200, 100, 50, 0};
  plte.entries[1] = {1, 2, 3, 0};
  spng_trns trns{};
  trns.n_type3_entries = 1;
  trns.type3_alpha[0] = 7;
  auto palette =
      decode_and_crop(encode(2, 1, SPNG_COLOR_TYPE_INDEXED, 8, {0, 1}, &plte, &trns), 2, 1, {0, 0, 2, 1});
  ASSERT_TRUE(palette) << palette.error();
  d = testpng::decode(*palette);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->ihdr.color_type, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA);
  EXPECT_EQ(d->pixels, (std::vector<std::uint8_t>{200, 100, 50, 7, 1, 2, 3, 255}));

  // Greyscale stays greyscale, at 8 and at 16 bits.
  auto grey = decode_and_crop(encode(3, 1, SPNG_COLOR_TYPE_GRAYSCALE, 8, {9, 8, 7}), 3, 1, {1, 0, 2, 1});
  ASSERT_TRUE(grey);
  d = testpng::decode(*grey);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->ihdr.color_type, SPNG_COLOR_TYPE_GRAYSCALE);
  EXPECT_EQ(d->pixels, (std::vector<std::uint8_t>{8, 7}));
  auto grey16 = decode_and_crop(encode(2, 1, SPNG_COLOR_TYPE_GRAYSCALE, 16, {0x34, 0x12, 0xcd, 0xab}), 2, 1,
                                {0, 0, 2, 1});
  ASSERT_TRUE(grey16) << grey16.error();
  d = testpng::decode(*grey16);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->ihdr.color_type, SPNG_COLOR_TYPE_GRAYSCALE);
  EXPECT_EQ(d->pixels, (std::vector<std::uint8_t>{0x12, 0xab}));
}

// Every colour type and bit depth a PNG may have is cropped at 8 bits a sample: grey with alpha and
// grey or colour with a transparent value keep their alpha, low bit depths are scaled up.
TEST(DecodeAndCrop, EveryColourTypeAndDepth) {
  auto trns_grey = [](std::uint16_t grey) {
    spng_trns t{};
    t.gray = grey;
    return t;
  };
  spng_trns trns_rgb{};
  trns_rgb.red = 1;
  trns_rgb.green = 2;
  trns_rgb.blue = 3;
  spng_plte plte{};
  plte.n_entries = 2;
  plte.entries[0] = {10, 20, 30, 0};
  plte.entries[1] = {40, 50, 60, 0};
  struct Case {
    const char* what;
    spng_color_type type;
    int depth;
    std::vector<std::uint8_t> raw;  // two pixels in one row
    std::optional<spng_trns> trns;
    spng_color_type out_type;
    std::vector<std::uint8_t> out;
  };
  const Case cases[] = {
      {"grey and alpha 8",
       SPNG_COLOR_TYPE_GRAYSCALE_ALPHA,
       8,
       {9, 200, 7, 100},
       {},
       SPNG_COLOR_TYPE_GRAYSCALE_ALPHA,
       {9, 200, 7, 100}},
      {"grey and alpha 16",
       SPNG_COLOR_TYPE_GRAYSCALE_ALPHA,
       16,
       {0x34, 0x12, 0xcd, 0xab, 0x00, 0xff, 0x00, 0x01},
       {},
       SPNG_COLOR_TYPE_GRAYSCALE_ALPHA,
       {0x12, 0xab, 0xff, 0x01}},
      {"grey 1", SPNG_COLOR_TYPE_GRAYSCALE, 1, {0x80}, {}, SPNG_COLOR_TYPE_GRAYSCALE, {255, 0}},
      {"grey 2", SPNG_COLOR_TYPE_GRAYSCALE, 2, {0xd0}, {}, SPNG_COLOR_TYPE_GRAYSCALE, {255, 85}},
      {"grey 4", SPNG_COLOR_TYPE_GRAYSCALE, 4, {0xf1}, {}, SPNG_COLOR_TYPE_GRAYSCALE, {255, 17}},
      {"grey 4, transparent 1",
       SPNG_COLOR_TYPE_GRAYSCALE,
       4,
       {0xf1},
       trns_grey(1),
       SPNG_COLOR_TYPE_GRAYSCALE_ALPHA,
       {255, 255, 17, 0}},
      {"grey 8, transparent 7",
       SPNG_COLOR_TYPE_GRAYSCALE,
       8,
       {9, 7},
       trns_grey(7),
       SPNG_COLOR_TYPE_GRAYSCALE_ALPHA,
       {9, 255, 7, 0}},
      {"grey 16, transparent",
       SPNG_COLOR_TYPE_GRAYSCALE,
       16,
       {0x34, 0x12, 0xcd, 0xab},
       trns_grey(0xabcd),
       SPNG_COLOR_TYPE_GRAYSCALE_ALPHA,
       {0x12, 0xff, 0xab, 0x00}},
      {"rgb 8",
       SPNG_COLOR_TYPE_TRUECOLOR,
       8,
       {1, 2, 3, 4, 5, 6},
       {},
       SPNG_COLOR_TYPE_TRUECOLOR,
       {1, 2, 3, 4, 5, 6}},
      {"rgb 8, transparent",
       SPNG_COLOR_TYPE_TRUECOLOR,
       8,
       {1, 2, 3, 4, 5, 6},
       trns_rgb,
       SPNG_COLOR_TYPE_TRUECOLOR_ALPHA,
       {1, 2, 3, 0, 4, 5, 6, 255}},
      {"rgb 16",
       SPNG_COLOR_TYPE_TRUECOLOR,
       16,
       {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6},
       {},
       SPNG_COLOR_TYPE_TRUECOLOR,
       {1, 2, 3, 4, 5, 6}},
      {"rgba 8",
       SPNG_COLOR_TYPE_TRUECOLOR_ALPHA,
       8,
       {1, 2, 3, 4, 5, 6, 7, 8},
       {},
       SPNG_COLOR_TYPE_TRUECOLOR_ALPHA,
       {1, 2, 3, 4, 5, 6, 7, 8}},
      {"palette 1",
       SPNG_COLOR_TYPE_INDEXED,
       1,
       {0x40},
       {},
       SPNG_COLOR_TYPE_TRUECOLOR,
       {10, 20, 30, 40, 50, 60}},
      {"palette 8",
       SPNG_COLOR_TYPE_INDEXED,
       8,
       {1, 0},
       {},
       SPNG_COLOR_TYPE_TRUECOLOR,
       {40, 50, 60, 10, 20, 30}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const spng_trns* trns = c.trns ? &*c.trns : nullptr;
    const spng_plte* palette = c.type == SPNG_COLOR_TYPE_INDEXED ? &plte : nullptr;
    auto cropped = decode_and_crop(encode(2, 1, c.type, c.depth, c.raw, palette, trns), 2, 1, {0, 0, 2, 1});
    ASSERT_TRUE(cropped) << cropped.error();
    auto d = testpng::decode(*cropped);
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->ihdr.bit_depth, 8);
    EXPECT_EQ(d->ihdr.color_type, c.out_type);
    EXPECT_EQ(d->pixels, c.out);
  }
}

TEST(DecodeAndCrop, RefusesWrongSizesAndDamagedData) {
  const auto png = encode(4, 4, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, gradient(4, 4));
  EXPECT_EQ(decode_and_crop({}, 4, 4, {0, 0, 1, 1}).error(),
            "Browser capture PNG is empty or exceeds its expected size");
  std::vector<std::uint8_t> too_big(*pixel_budget(4, 4) + 1, 0);
  EXPECT_EQ(decode_and_crop(too_big, 4, 4, {0, 0, 1, 1}).error(),
            "Browser capture PNG is empty or exceeds its expected size");
  for (auto [w, h] : {std::pair{5u, 4u}, {3u, 4u}, {4u, 5u}, {4u, 3u}})
    EXPECT_EQ(decode_and_crop(png, w, h, {0, 0, 1, 1}).error(), changed) << w << "x" << h;
  EXPECT_EQ(decode_and_crop(png, 4, 4, {3, 0, 2, 1}).error(), changed);
  EXPECT_EQ(decode_and_crop(png, 4, 4, {0, 0, 0, 1}).error(), changed);
  EXPECT_EQ(decode_and_crop(png, 4, 4, {0xffffffffu, 0, 2, 1}).error(), changed);
  std::vector<std::uint8_t> garbage{1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_TRUE(decode_and_crop(garbage, 4, 4, {0, 0, 1, 1}).error().starts_with("Read browser PNG: "));
  // Image data cut short after the header.
  std::vector<std::uint8_t> truncated(png.begin(), png.begin() + static_cast<long>(png.size() - 20));
  auto cut = decode_and_crop(truncated, 4, 4, {0, 0, 1, 1});
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().starts_with("Decode browser PNG: ")) << cut.error();
}

}  // namespace capture_image_tests
