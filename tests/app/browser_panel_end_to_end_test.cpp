// The browser panel through the real program and the headless driver: a signed-in student's main
// window opens a panel, places, navigates, zooms, hides, shows and closes it; the driver plays the
// panel's page (loads, titles, new windows, downloads, navigations it asks for) and answers its
// capture with an image, which comes back cropped to the region, pixel for pixel.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "framework/driver_client.hpp"
#include "program_rig.hpp"
#include "support/png.hpp"

namespace browser_panel_end_to_end {

using namespace apptest;

constexpr std::string_view panel = "bv-browser-panel-tab-1";

json::value page(framework::DriverClient& driver, json::object request) {
  request["op"] = "page";
  request["webview"] = panel;
  auto reply = driver.request(request);
  EXPECT_TRUE(reply) << reply.error();
  EXPECT_TRUE(reply && reply->contains("ok")) << (reply ? json::serialize(*reply) : reply.error());
  return reply && reply->contains("ok") ? reply->at("ok") : json::value();
}
std::optional<json::object> panel_record(framework::DriverClient& driver) {
  auto windows = windows_of(driver);
  if (!windows.contains("main"))
    return std::nullopt;
  for (const auto& w : windows["main"].at("webviews").as_array())
    if (w.at("label") == json::value(panel))
      return w.as_object();
  return std::nullopt;
}
// The next event notice named `name` (or null after 5 s).
json::value event_payload(framework::DriverClient& driver, std::string_view name) {
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < end) {
    auto notice = driver.next_notice("event", 200ms);
    if (notice && notice->at("event") == json::value(name))
      return notice->at("payload");
  }
  return nullptr;
}

// An RGBA image of `w` x `h` whose pixel (x, y) is (x, y, 7, 255), as PNG.
std::vector<std::uint8_t> page_png(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> raw;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      raw.insert(raw.end(), {std::uint8_t(x), std::uint8_t(y), 7, 255});
  return testpng::encode(w, h, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, raw);
}

struct Signed {
  Signed() : program(rig.vars, rig.dir.path / "stderr.txt") {
    auto connected = rig.signed_in();
    EXPECT_TRUE(connected) << connected.error();
    if (connected)
      driver.emplace(std::move(*connected));
  }
  ~Signed() {
    if (driver)
      (void)driver->request(json::object{{"op", "quit"}});
    EXPECT_TRUE(program.wait(20s).has_value());
  }
  SignInRig rig;
  Program program;
  std::optional<framework::DriverClient> driver;
};

json::object bounds(double x, double y, double w, double h) {
  return {{"x", x}, {"y", y}, {"width", w}, {"height", h}};
}

TEST(BrowserPanelEndToEnd, OpenPlaceNavigateZoomShowAndClose) {
  Signed s;
  ASSERT_TRUE(s.driver);
  auto& driver = *s.driver;
  ASSERT_TRUE(ok_of(driver.request(json::object{{"op", "subscribe"}})).at("ok").as_bool());

  // Refused before anything opens: other schemes and the shell's own hosts.
  EXPECT_EQ(err(driver, "main", "browser_panel_open",
                {{"id", "tab-1"}, {"url", " file:///etc/passwd "}, {"bounds", bounds(0, 0, 10, 10)}}),
            "unsupported url scheme: file:///etc/passwd");
  EXPECT_EQ(
      err(driver, "main", "browser_panel_open",
          {{"id", "tab-1"}, {"url", "http://app.localhost/index.html"}, {"bounds", bounds(0, 0, 10, 10)}}),
      "url names the application's own host: http://app.localhost/index.html");
  EXPECT_EQ(err(driver, "main", "browser_panel_open",
                {{"id", "tab-1"}, {"url", "   "}, {"bounds", bounds(0, 0, 10, 10)}}),
            "empty url");
  EXPECT_FALSE(panel_record(driver));

  EXPECT_TRUE(
      ok(driver, "main", "browser_panel_open",
         {{"id", "tab-1"}, {"url", "  HTTPS://Example.test/Page  "}, {"bounds", bounds(100, 50, 400, 300)}})
          .is_null());
  auto record = panel_record(driver);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->at("url"), json::value("https://example.test/Page"));
  EXPECT_EQ(record->at("x").to_number<double>(), 100);
  EXPECT_EQ(record->at("width").to_number<double>(), 400);
  EXPECT_EQ(ok(driver, "main", "browser_panel_status", {{"id", "tab-1"}}), "https://example.test/Page");
  EXPECT_FALSE(ok(driver, "main", "browser_panel_is_loaded").as_bool());

  // The page loads and names itself; the registry follows.
  page(driver, {{"event", "load_started"}, {"url", "https://example.test/Page"}});
  page(driver, {{"event", "load_finished"}, {"url", "https://example.test/Page"}});
  EXPECT_EQ(event_payload(driver, "browser-panel://loaded"),
            (json::array{json::value(panel), json::value("https://example.test/Page")}));
  EXPECT_TRUE(ok(driver, "main", "browser_panel_is_loaded").as_bool());
  page(driver, {{"event", "title"}, {"title", "Example page"}});
  EXPECT_EQ(ok(driver, "main", "browser_panel_title", {{"id", "tab-1"}}), "Example page");

  // Opening it again places and shows it, and leaves its page alone.
  EXPECT_TRUE(
      ok(driver, "main", "browser_panel_set_visible", {{"id", "tab-1"}, {"visible", false}}).is_null());
  EXPECT_FALSE(panel_record(driver)->at("visible").as_bool());
  EXPECT_TRUE(ok(driver, "main", "browser_panel_open",
                 {{"id", "tab-1"}, {"url", "https://elsewhere.test/"}, {"bounds", bounds(120, 60, 0, -5)}})
                  .is_null());
  record = panel_record(driver);
  EXPECT_TRUE(record->at("visible").as_bool());
  EXPECT_EQ(record->at("url"), json::value("https://example.test/Page"));
  EXPECT_EQ(record->at("width").to_number<double>(), 1);
  EXPECT_EQ(record->at("height").to_number<double>(), 1);
  EXPECT_TRUE(
      ok(driver, "main", "browser_panel_set_bounds", {{"bounds", bounds(100, 50, 400, 300)}}).is_null());
  EXPECT_EQ(panel_record(driver)->at("height").to_number<double>(), 300);

  // Navigation: trimmed, checked, and only to an open panel.
  EXPECT_TRUE(
      ok(driver, "main", "browser_panel_navigate", {{"url", " https://example.test/next "}}).is_null());
  EXPECT_EQ(ok(driver, "main", "browser_panel_status"), "https://example.test/next");
  EXPECT_EQ(err(driver, "main", "browser_panel_navigate", {{"url", "ftp://example.test/"}}),
            "unsupported url scheme: ftp://example.test/");
  EXPECT_EQ(err(driver, "main", "browser_panel_navigate", {{"id", "nope"}, {"url", "https://example.test/"}}),
            "browser panel not open");
  EXPECT_TRUE(err(driver, "main", "browser_panel_navigate", {{"url", "http://"}}).find("empty host") !=
              std::string::npos);
  EXPECT_TRUE(ok(driver, "main", "browser_panel_history", {{"forward", false}}).is_null());
  EXPECT_TRUE(ok(driver, "main", "browser_panel_reload").is_null());

  // The page's own navigations: http(s) and about only, never the shell's hosts.
  EXPECT_FALSE(page(driver, {{"event", "navigation"}, {"url", "file:///etc/passwd"}}).as_bool());
  EXPECT_FALSE(page(driver, {{"event", "navigation"}, {"url", "http://ipc.localhost/x"}}).as_bool());
  EXPECT_TRUE(page(driver, {{"event", "navigation"}, {"url", "about:blank"}}).as_bool());
  EXPECT_EQ(ok(driver, "main", "browser_panel_status"), "about:blank");
  // A new window stays in the panel and is announced; a mailto one does nothing.
  page(driver, {{"event", "new_window"}, {"url", "mailto:someone@example.test"}});
  page(driver, {{"event", "new_window"}, {"url", "https://example.test/popup"}});
  EXPECT_EQ(event_payload(driver, "browser-panel://open-tab"), "https://example.test/popup");
  EXPECT_EQ(ok(driver, "main", "browser_panel_status"), "https://example.test/popup");

  // Downloads go into the Downloads folder under names that stay in it.
  auto download = page(driver, {{"event", "download_started"},
                                {"url", "https://example.test/files/..%2F..%2Freport%20final.pdf"},
                                {"path", "/somewhere/else.pdf"}});
  const fs::path downloads = s.rig.dir.path / "home" / "Downloads";
  EXPECT_EQ(download.at("path"), json::value((downloads / "report final.pdf").string()));
  EXPECT_TRUE(download.at("proceed").as_bool());
  EXPECT_EQ(event_payload(driver, "browser-panel://download"),
            (json::array{json::value("https://example.test/files/..%2F..%2Freport%20final.pdf"),
                         json::value((downloads / "report final.pdf").string())}));
  page(driver, {{"event", "download_finished"},
                {"url", "https://example.test/files/x"},
                {"path", (downloads / "report final.pdf").string()},
                {"success", true}});
  EXPECT_EQ(event_payload(driver, "browser-panel://download-finished"),
            (json::array{json::value("https://example.test/files/x"),
                         json::value((downloads / "report final.pdf").string()), json::value(true)}));

  // A name of many-byte characters is cut to whole characters that a file name can hold.
  std::string euros, cut_euros;
  for (int i = 0; i < 100; ++i) {
    euros += "%E2%82%AC";
    if (i < 81)
      cut_euros += "\xE2\x82\xAC";
  }
  EXPECT_EQ(page(driver, {{"event", "download_started"},
                          {"url", "https://example.test/files/" + euros},
                          {"path", "/somewhere/else.pdf"}})
                .at("path"),
            json::value((downloads / cut_euros).string()));

  // Zoom is clamped.
  for (auto [given, applied] : {std::pair{25.0, 10.0}, {0.05, 0.2}, {1.0, 1.0}}) {
    EXPECT_TRUE(ok(driver, "main", "browser_panel_set_zoom", {{"zoom", given}}).is_null());
    EXPECT_EQ(panel_record(driver)->at("zoom").to_number<double>(), applied) << given;
  }

  // A panel page is never a local caller: the panel's own commands are refused to it.
  EXPECT_FALSE(err(driver, panel, "browser_panel_close").empty());
  ASSERT_TRUE(panel_record(driver));

  // Closed: gone from the window, forgotten by the registry; a second close answers null too.
  EXPECT_TRUE(ok(driver, "main", "browser_panel_close", {{"id", "tab-1"}}).is_null());
  EXPECT_FALSE(panel_record(driver));
  EXPECT_TRUE(ok(driver, "main", "browser_panel_close", {{"id", "tab-1"}}).is_null());
  EXPECT_TRUE(ok(driver, "main", "browser_panel_title", {{"id", "tab-1"}}).is_null());
  EXPECT_TRUE(ok(driver, "main", "browser_panel_status", {{"id", "tab-1"}}).is_null());
  EXPECT_FALSE(ok(driver, "main", "browser_panel_is_loaded", {{"id", "tab-1"}}).as_bool());
  EXPECT_EQ(err(driver, "main", "browser_panel_reload"), "browser panel not open");

  // The agent's hand-over: no panel, so the URL waits and the front end is asked to open one.
  EXPECT_FALSE(
      ok(driver, "main", "browser_panel_agent_navigate", {{"url", "https://agent.test/page"}}).as_bool());
  EXPECT_EQ(event_payload(driver, "browser-panel-open-requested"),
            (json::object{{"url", "https://agent.test/page"}}));
  EXPECT_TRUE(ok(driver, "main", "browser_panel_open",
                 {{"id", "tab-1"}, {"url", "https://user.test/"}, {"bounds", bounds(100, 50, 400, 300)}})
                  .is_null());
  EXPECT_EQ(panel_record(driver)->at("url"), "https://agent.test/page");
  EXPECT_TRUE(
      ok(driver, "main", "browser_panel_agent_navigate", {{"url", "https://agent.test/two"}}).as_bool());
  EXPECT_EQ(panel_record(driver)->at("url"), "https://agent.test/two");
}

TEST(BrowserPanelEndToEnd, CaptureAnswersTheRegionPixelForPixel) {
  Signed s;
  ASSERT_TRUE(s.driver);
  auto& driver = *s.driver;
  // A capture needs the main window showing; it opens hidden and shows itself.
  ASSERT_TRUE(main_window_shows(driver));
  ASSERT_TRUE(
      ok(driver, "main", "browser_panel_open",
         {{"id", "tab-1"}, {"url", "https://example.test/page"}, {"bounds", bounds(100, 50, 200, 120)}})
          .is_null());
  const json::object context{{"id", "tab-1"}, {"url", "https://example.test/page"}};
  const json::object region = bounds(110, 60, 20, 10);

  EXPECT_EQ(err(driver, "main", "browser_panel_capture", {{"region", region}, {"context", nullptr}}),
            "Browser capture requires its selected page");
  EXPECT_EQ(err(driver, "main", "browser_panel_capture",
                {{"region", region}, {"context", {{"id", "tab-1"}, {"url", "https://example.test/page/"}}}}),
            "Browser page changed before capture");
  EXPECT_EQ(err(driver, "main", "browser_panel_capture",
                {{"region", bounds(-1, 60, 20, 10)}, {"context", context}}),
            "Browser capture region or display scale is invalid");
  // Nobody plays the page's capture yet: the engine's own error.
  EXPECT_EQ(err(driver, "main", "browser_panel_capture", {{"region", region}, {"context", context}}),
            "no page engine captures pages in this backend");

  // A capture image one pixel off the panel's size is refused.
  ASSERT_TRUE(ok_of(driver.request(json::object{{"op", "answer_captures"},
                                                {"webview", panel},
                                                {"png", framework::driver_bytes_text(page_png(201, 120))}}))
                  .contains("ok"));
  EXPECT_EQ(err(driver, "main", "browser_panel_capture", {{"region", region}, {"context", context}}),
            "Browser capture dimensions changed before the selection was captured");

  ASSERT_TRUE(ok_of(driver.request(json::object{{"op", "answer_captures"},
                                                {"webview", panel},
                                                {"png", framework::driver_bytes_text(page_png(200, 120))}}))
                  .contains("ok"));
  auto url = ok(driver, "main", "browser_panel_capture", {{"region", region}, {"context", context}});
  ASSERT_TRUE(url.is_string());
  const std::string text(url.as_string());
  const std::string prefix = "data:image/png;base64,";
  ASSERT_TRUE(text.starts_with(prefix));
  auto png = framework::driver_bytes_from_text(text.substr(prefix.size()));
  ASSERT_TRUE(png) << png.error();
  const auto image = testpng::decode(*png, SPNG_FMT_RGBA8);
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->ihdr.width, 20u);
  EXPECT_EQ(image->ihdr.height, 10u);
  const std::vector<std::uint8_t>& pixels = image->pixels;
  ASSERT_EQ(pixels.size(), 20u * 10 * 4);
  for (std::uint32_t y = 0; y < 10; ++y)
    for (std::uint32_t x = 0; x < 20; ++x) {
      const std::uint8_t* p = &pixels[(y * 20 + x) * 4];
      ASSERT_EQ(p[0], x + 10) << x << "," << y;
      ASSERT_EQ(p[1], y + 10) << x << "," << y;
      ASSERT_EQ(p[2], 7);
      ASSERT_EQ(p[3], 255);
    }

  // A capture in grey with alpha is cut as it is.
  std::vector<std::uint8_t> grey;
  for (std::uint32_t y = 0; y < 120; ++y)
    for (std::uint32_t x = 0; x < 200; ++x)
      grey.insert(grey.end(), {std::uint8_t(x), std::uint8_t(y)});
  ASSERT_TRUE(
      ok_of(driver.request(json::object{{"op", "answer_captures"},
                                        {"webview", panel},
                                        {"png", framework::driver_bytes_text(testpng::encode(
                                                    200, 120, SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, 8, grey))}}))
          .contains("ok"));
  auto grey_url = ok(driver, "main", "browser_panel_capture", {{"region", region}, {"context", context}});
  ASSERT_TRUE(grey_url.is_string()) << json::serialize(grey_url);
  auto grey_png = framework::driver_bytes_from_text(std::string(grey_url.as_string()).substr(prefix.size()));
  ASSERT_TRUE(grey_png) << grey_png.error();
  const auto grey_image = testpng::decode(*grey_png);
  ASSERT_TRUE(grey_image) << grey_image.error();
  EXPECT_EQ(grey_image->ihdr.color_type, SPNG_COLOR_TYPE_GRAYSCALE_ALPHA);
  ASSERT_EQ(grey_image->pixels.size(), 20u * 10 * 2);
  EXPECT_EQ(grey_image->pixels[0], 10);
  EXPECT_EQ(grey_image->pixels[1], 10);
  EXPECT_EQ(grey_image->pixels.back(), 19);

  // A hidden panel and a call from the panel itself are refused.
  EXPECT_TRUE(ok(driver, "main", "browser_panel_set_visible", {{"visible", false}}).is_null());
  EXPECT_EQ(err(driver, "main", "browser_panel_capture", {{"region", region}, {"context", context}}),
            "Browser page is no longer visible");
  EXPECT_FALSE(
      err(driver, panel, "browser_panel_capture", {{"region", region}, {"context", context}}).empty());
}

}  // namespace browser_panel_end_to_end
