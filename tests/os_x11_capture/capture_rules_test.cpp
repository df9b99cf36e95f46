// The capture helper's rules that need no display: how a request is read, how accessible text is
// gathered and cut, the picture's size, blank and scaling rules and its PNG, and the launch plan
// (what of the shell's environment the helper gets).

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "os/capture_helper.hpp"
#include "os_x11_capture/capture_image.hpp"
#include "os_x11_capture/capture_rules.hpp"
#include "support/png.hpp"

namespace {

using namespace os::x11_capture;

TEST(CaptureRequest, ReadByNameWithinRange) {
  auto full = parse_request(
      R"({"handle":4194311,"pid":77,"started":133000000000000000,"left":-5,"top":10,"right":900,)"
      R"("bottom":700,"image":true,"text":false,"foreground":true,"extra":[1]})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->handle, 4194311u);
  EXPECT_EQ(full->pid, 77u);
  EXPECT_EQ(full->started, 133000000000000000u);
  EXPECT_EQ(full->left, -5);
  EXPECT_EQ(full->bottom, 700);
  EXPECT_TRUE(full->image);
  EXPECT_FALSE(full->text);
  EXPECT_TRUE(full->foreground);
  // Missing members read as zero and false, a whole number written with a fraction as that number.
  auto sparse = parse_request(R"({"pid":3.0,"text":true})");
  ASSERT_TRUE(sparse);
  EXPECT_EQ(sparse->pid, 3u);
  EXPECT_EQ(sparse->handle, 0u);
  EXPECT_TRUE(sparse->text);

  for (const char* bad :
       {"", "[]", "null", "{", R"({"pid":-1})", R"({"pid":4294967296})", R"({"pid":"7"})",
        R"({"left":2147483648})", R"({"image":1})", R"({"handle":1.5})", R"({"started":-3})",
        // Past the largest 64-bit value, read as a double that rounds to exactly 2^64.
        R"({"handle":18446744073709551616})", R"({"started":1.8446744073709552e19})"})
    EXPECT_FALSE(parse_request(bad)) << bad;
}

TEST(AccessibleTextRules, DistinctTrimmedValuesWithinTheirLimits) {
  Limits limits;
  limits.max_text = 24;
  limits.max_value = 10;
  TextCollector text(limits);
  text.append("  Alpha \n");
  text.append("Alpha");  // seen before
  text.append(" \t ");   // white space only
  text.append("alpha");  // case counts
  EXPECT_FALSE(text.truncated);
  text.append("0123456789abc");  // cut to its first 10 units
  EXPECT_TRUE(text.truncated);
  EXPECT_EQ(text.text(), "Alpha\nalpha\n0123456789");
  EXPECT_EQ(text.units(), 6u + 6u + 11u);
  // One unit of room is left: the line break alone does not fit a value, which is cut to nothing.
  text.append("zz");
  EXPECT_EQ(text.text(), "Alpha\nalpha\n0123456789");
  EXPECT_TRUE(text.full());
  text.append("more");
  EXPECT_EQ(text.text(), "Alpha\nalpha\n0123456789");
}

TEST(AccessibleTextRules, CountsUtf16UnitsAndNeverSplitsACharacter) {
  Limits limits;
  limits.max_value = 3;
  TextCollector text(limits);
  text.append("x\xF0\x9F\x98\x80yz");
  EXPECT_EQ(text.text(), "x\xF0\x9F\x98\x80");
  EXPECT_TRUE(text.truncated);
  // A NUL is a character of the text like any other: what follows it counts too.
  TextCollector with_nul(limits);
  with_nul.append(std::string_view("a\0bcd", 5));
  EXPECT_EQ(with_nul.text(), std::string_view("a\0b", 3));
  EXPECT_TRUE(with_nul.truncated);
}

TEST(CaptureImageRules, SizesScalingAndBlankFrames) {
  struct Size {
    std::int32_t w, h;
    bool ok;
  };
  for (auto [w, h, ok] :
       {Size{80, 60, true}, Size{79, 60, false}, Size{80, 59, false}, Size{8192, 3906, true},
        Size{8193, 100, false}, Size{8192, 3907, false}, Size{100, 8192, true}})
    EXPECT_EQ(supported_size(w, h), ok) << w << "x" << h;

  EXPECT_EQ(scaled_size(4096, 3000), std::make_pair(2048u, 1500u));
  EXPECT_EQ(scaled_size(1000, 600), std::make_pair(1000u, 600u));
  EXPECT_EQ(scaled_size(8192, 100), std::make_pair(2048u, 25u));
  EXPECT_EQ(scaled_size(4100, 10), std::make_pair(2048u, 5u));  // 4.995... rounds to 5
  EXPECT_EQ(scaled_size(8192, 2), std::make_pair(2048u, 1u));   // 0.5 rounds to even (0), then at least 1
  EXPECT_EQ(scaled_size(4096, 5), std::make_pair(2048u, 2u));   // 2.5 rounds to even

  // The fill colour and black are blank; one sampled pixel with content is not.
  RgbImage image = filled_image(200, 100);
  EXPECT_TRUE(is_blank(image));
  computer::capture::Observation result;
  EXPECT_EQ(finish_image(image, result).error(), blank_text);
  image.pixels[(std::size_t{3} * 200 + 6) * 3 + 1] = 4;  // row 3 and column 6 are on the grid
  EXPECT_FALSE(is_blank(image));
  image.pixels[(std::size_t{3} * 200 + 6) * 3 + 1] = 2;
  image.pixels[(std::size_t{1} * 200 + 1) * 3] = 255;  // between the samples
  EXPECT_TRUE(is_blank(image));
}

TEST(CaptureImageRules, ThePngHasTheScaledSizeAndTheAveragedPixels) {
  RgbImage image = filled_image(4096, 80);
  for (std::size_t i = 0; i < image.pixels.size(); i += 6) {
    image.pixels[i] = 200;  // every other column red 200, the rest keep red 1
  }
  computer::capture::Observation result;
  ASSERT_TRUE(finish_image(image, result));
  EXPECT_EQ(result.width, 2048u);
  EXPECT_EQ(result.height, 40u);
  ASSERT_TRUE(result.image);
  auto png = base::base64_decode(*result.image);
  ASSERT_TRUE(png);
  auto decoded = testpng::decode(std::span(reinterpret_cast<const std::uint8_t*>(png->data()), png->size()));
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->ihdr.width, 2048u);
  EXPECT_EQ(decoded->ihdr.height, 40u);
  EXPECT_EQ(decoded->ihdr.color_type, SPNG_COLOR_TYPE_TRUECOLOR);
  // Two source columns in each target pixel: (200 + 1) / 2 rounded.
  EXPECT_EQ(decoded->pixels[0], 101);
  EXPECT_EQ(decoded->pixels[1], 2);
  EXPECT_EQ(decoded->pixels[2], 3);
}

TEST(CaptureHelperLaunch, TheHelperGetsOnlyTheDisplayAndTheBuses) {
  std::map<std::string, std::string, std::less<>> env = {
      {"DISPLAY", ":7"},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"},
      {"AT_SPI_BUS_ADDRESS", "unix:path=/tmp/a11y"},
      {"XDG_RUNTIME_DIR", "/run/user/1000"},
      {"HOME", "/home/student"},
      {"PATH", "/usr/bin"},
      {"LD_PRELOAD", "/tmp/evil.so"},
      {"BREVARO_DRIVER_SOCKET", "/tmp/driver.sock"},
  };
  const auto lookup = [&](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end())
      return std::nullopt;
    return it->second;
  };
  auto plan = os::capture_helper::helper_plan("/opt/lyceo/lyceo-capture-helper", lookup);
  EXPECT_EQ(plan.program, "/opt/lyceo/lyceo-capture-helper");
  EXPECT_TRUE(plan.args.empty());
  EXPECT_EQ(plan.working_directory, std::filesystem::path("/opt/lyceo"));
  EXPECT_EQ(
      plan.environment.to_strings(),
      (std::vector<std::string>{"AT_SPI_BUS_ADDRESS=unix:path=/tmp/a11y",
                                "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus", "DISPLAY=:7",
                                "XAUTHORITY=/home/student/.Xauthority", "XDG_RUNTIME_DIR=/run/user/1000"}));
  env["XAUTHORITY"] = "/run/user/1000/gdm/Xauthority";
  env.erase("AT_SPI_BUS_ADDRESS");
  plan = os::capture_helper::helper_plan("/opt/lyceo/lyceo-capture-helper", lookup);
  EXPECT_EQ(plan.environment.to_strings(),
            (std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus", "DISPLAY=:7",
                                      "XAUTHORITY=/run/user/1000/gdm/Xauthority",
                                      "XDG_RUNTIME_DIR=/run/user/1000"}));
}

}  // namespace
