// Captures of a webview's visible area as PNG files, of a page whose colours are known.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "framework_webkitgtk/webview_capture.hpp"
#include "support/png.hpp"
#include "webview_rig.hpp"

namespace {

struct Rgba {
  std::uint8_t r, g, b, a;
  bool operator==(const Rgba&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Rgba& c) {
  return out << "rgba(" << int(c.r) << "," << int(c.g) << "," << int(c.b) << "," << int(c.a) << ")";
}

// A page in four known colours: a blue band 100 pixels wide on the left, a green one 50 pixels high
// at the top of the rest, red below it; and far below the window, out of sight, a black block.
constexpr const char* kPage = R"(<!doctype html><html><body style="margin:0;background:#ff0000">
<div style="position:fixed;left:0;top:0;width:100px;height:100%;background:#0000ff"></div>
<div style="position:fixed;left:100px;top:0;right:0;height:50px;background:#00ff00"></div>
<div style="position:absolute;left:0;top:2000px;width:100%;height:500px;background:#000000"></div>
</body></html>)";

std::optional<framework::CaptureResult> capture(WebKitWebView* view) {
  std::optional<framework::CaptureResult> result;
  int answers = 0;
  framework_webkitgtk::capture_webview_png(view, [&](framework::CaptureResult r) {
    ++answers;
    result = std::move(r);
  });
  gtkrig::pump_until([&] { return answers > 0; });
  gtkrig::pump_until([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(answers, 1);
  return result;
}

}  // namespace

// The PNG holds exactly the visible area at its size, in the page's colours; what lies below the
// window is not in it.
TEST(WebviewCapture, ThePngShowsTheVisibleAreaInThePagesColours) {
  LYCEO_REQUIRE_GTK();
  gtkrig::WebviewWindow window(320, 240);
  ASSERT_TRUE(window.show_html(kPage));
  const int width = gtk_widget_get_allocated_width(GTK_WIDGET(window.view()));
  const int height = gtk_widget_get_allocated_height(GTK_WIDGET(window.view()));
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window.view()));

  auto result = capture(window.view());
  ASSERT_TRUE(result);
  ASSERT_TRUE(*result) << result->error();
  const std::vector<std::uint8_t>& png = **result;
  auto decoded = testpng::decode(png, SPNG_FMT_RGBA8);
  ASSERT_TRUE(decoded) << decoded.error();
  // Physical pixels: the view's size times the screen's scale.
  EXPECT_EQ(decoded->ihdr.width, std::uint32_t(width * scale));
  EXPECT_EQ(decoded->ihdr.height, std::uint32_t(height * scale));
  auto at = [&](std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = decoded->pixels.data() + (std::size_t(y) * decoded->ihdr.width + x) * 4;
    return Rgba{p[0], p[1], p[2], p[3]};
  };
  const std::uint32_t s = std::uint32_t(scale);
  EXPECT_EQ(at(50 * s, 120 * s), (Rgba{0, 0, 255, 255}));
  EXPECT_EQ(at(200 * s, 25 * s), (Rgba{0, 255, 0, 255}));
  EXPECT_EQ(at(200 * s, 150 * s), (Rgba{255, 0, 0, 255}));
  EXPECT_EQ(at(decoded->ihdr.width - 1, decoded->ihdr.height - 1), (Rgba{255, 0, 0, 255}));
  // Only those three colours: the black block below the window is not captured.
  for (std::uint32_t y = 0; y < decoded->ihdr.height; y += 7)
    for (std::uint32_t x = 0; x < decoded->ihdr.width; x += 7)
      ASSERT_NE(at(x, y), (Rgba{0, 0, 0, 255})) << x << "," << y;
}
