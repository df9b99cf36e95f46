// The region capture over the framework's webview interface, with a backend that answers captures
// when the test says: an undisturbed capture is cropped; a navigation, a zoom change or a close while
// the engine captures refuses the image; a capture that never answers times out.

#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "browser_panel/browser_panel_capture_windows.hpp"
#include "framework/backend.hpp"
#include "framework/main_thread.hpp"
#include "runtime/runtime.hpp"
#include "support/app_rig.hpp"
#include "support/png.hpp"

namespace panel_capture_tests {

using namespace std::chrono_literals;
using browser_panel_capture_windows::CaptureTimes;

class HoldingBackend final : public framework::Backend {
 public:
  void capture_preview(std::string_view, framework::CaptureCompletion done) override {
    std::lock_guard lock(mutex);
    held.emplace(std::move(done));
  }
  bool holding() {
    std::lock_guard lock(mutex);
    return held.has_value();
  }
  void answer(framework::CaptureResult result) {
    std::optional<framework::CaptureCompletion> done;
    {
      std::lock_guard lock(mutex);
      done.swap(held);
    }
    (*done)(std::move(result));
  }
  std::mutex mutex;
  std::optional<framework::CaptureCompletion> held;
};

// An RGB image of `w` x `h`, every sample 0x40, as PNG.
std::vector<std::uint8_t> solid_png(std::uint32_t w, std::uint32_t h) {
  return testpng::encode(w, h, SPNG_COLOR_TYPE_TRUECOLOR, 8,
                         std::vector<std::uint8_t>(std::size_t(w) * h * 3, 0x40));
}

class PanelCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    app = rig.handle;
    auto main = app.create_window("main", framework::WebviewUrl::app("/index.html"));
    ASSERT_TRUE(main);
    auto panel = main->add_child_webview("bv-browser-panel-a", framework::WebviewUrl::external(url), {10, 20},
                                         {40, 30});
    ASSERT_TRUE(panel);
    webview.emplace(*panel);
  }
  // Starts a capture of a 10 x 5 region at (12, 22) of the main window.
  std::future<std::expected<std::vector<std::uint8_t>, std::string>> start(CaptureTimes times = {}) {
    return std::async(std::launch::async, [this, times] {
      auto r = runtime::block_on(rt, [&] {
        return browser_panel_capture_windows::capture(*webview, {12, 22, 10, 5}, url, times);
      });
      return r ? std::move(*r) : std::unexpected(std::string("the capture task failed"));
    });
  }
  // Runs on the main thread and waits, so that what it changes is seen in order by the capture's steps.
  template <typename F>
  void on_main(F fn) {
    ASSERT_TRUE(framework::call_on_main_thread(app, fn));
  }

  std::string url = "https://a.test/page";
  std::shared_ptr<HoldingBackend> backend = std::make_shared<HoldingBackend>();
  testrig::App rig{testrig::Options{.backend = backend, .run_loop = true}};
  runtime::Runtime rt{runtime::Options{.workers = 1, .blocking_threads = 1}};
  framework::AppHandle app;
  std::optional<framework::Webview> webview;
};

TEST_F(PanelCapture, AnUndisturbedCaptureIsCroppedToTheRegion) {
  auto result = start();
  ASSERT_TRUE(fwtest::eventually([&] { return backend->holding(); }));
  backend->answer(solid_png(40, 30));
  auto png = result.get();
  ASSERT_TRUE(png) << png.error();
  const auto image = testpng::decode(*png);
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->ihdr.width, 10u);
  EXPECT_EQ(image->ihdr.height, 5u);
}

TEST_F(PanelCapture, ANavigationOrZoomWhileTheEngineCapturesRefusesTheImage) {
  for (bool zoom : {false, true}) {
    auto result = start();
    ASSERT_TRUE(fwtest::eventually([&] { return backend->holding(); }));
    if (zoom) {
      on_main([&] { (void)webview->set_zoom(1.5); });
    } else {
      on_main([&] { (void)webview->reload(); });  // a reload counts, though the URL stays
    }
    on_main([] {});  // the watchers' own main-thread turn
    backend->answer(solid_png(40, 30));
    auto png = result.get();
    ASSERT_FALSE(png) << zoom;
    EXPECT_EQ(png.error(), "Browser page or zoom changed, or capture was cancelled") << zoom;
    on_main([&] { (void)webview->set_zoom(1.0); });
  }
}

TEST_F(PanelCapture, APanelClosedOrMovedDuringTheCaptureIsRefused) {
  auto moved = start();
  ASSERT_TRUE(fwtest::eventually([&] { return backend->holding(); }));
  on_main([&] { (void)webview->set_position({11, 20}); });
  backend->answer(solid_png(40, 30));
  EXPECT_EQ(moved.get().error(), "Browser window or display changed during capture");

  auto closed = start();
  ASSERT_TRUE(fwtest::eventually([&] { return backend->holding(); }));
  on_main([&] { (void)webview->close(); });
  backend->answer(solid_png(40, 30));
  EXPECT_EQ(closed.get().error(), "Browser page closed during capture");
}

TEST_F(PanelCapture, ACaptureThatNeverAnswersTimesOutAndLetsGoOfItsWatchers) {
  auto result = start(CaptureTimes{.result = 100ms, .verification = 100ms});
  EXPECT_EQ(result.get().error(), "Browser capture timed out");
  // The late answer is dropped; a navigation afterwards changes nothing for anyone.
  backend->answer(solid_png(40, 30));
  on_main([&] { (void)webview->reload(); });
  auto again = start();
  ASSERT_TRUE(fwtest::eventually([&] { return backend->holding(); }));
  backend->answer(solid_png(40, 30));
  EXPECT_TRUE(again.get());
}

TEST_F(PanelCapture, ThePageMustBeTheOneTheCallerExpected) {
  on_main([&] { (void)webview->navigate(framework::WebviewUrl::external("https://a.test/page/")); });
  EXPECT_EQ(start().get().error(), "Browser page changed before capture");
  on_main([&] { (void)webview->navigate(framework::WebviewUrl::external(url)); });
  on_main([&] { (void)webview->hide(); });
  EXPECT_EQ(start().get().error(), "Browser page is no longer visible");
  on_main([&] { (void)app.get_window("main")->minimize(); });
  EXPECT_EQ(start().get().error(), "Browser capture requires its visible main window");
}

}  // namespace panel_capture_tests
