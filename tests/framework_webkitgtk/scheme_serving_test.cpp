// The requests a page makes to our schemes, served in the real engine on the tests' private display:
// however many a page makes at once, a few threads serve them, every one is answered, and none is
// still being served once the application has ended. While a window's page is still being served,
// the window shows the page's background, not the toolkit's.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "framework/app.hpp"
#include "framework_webkitgtk/webkitgtk_backend.hpp"
#include "support/app_rig.hpp"
#include "support/display.hpp"
#include "support/png.hpp"

namespace {

using namespace std::chrono_literals;
namespace fw = framework;
namespace wk = framework_webkitgtk;

// A 1 x 1 PNG.
std::string pixel_png() {
  const auto png = testpng::encode(1, 1, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, {1, 2, 3, 255});
  return std::string(png.begin(), png.end());
}

// The handlers' side: how many run at once, at most, and how many are running now.
struct SchemeHandlers {
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<int> started{0};
  void enter() {
    ++started;
    const int now = ++running;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
  }
  void leave() { --running; }
};

// Runs an application with the engine on this thread (GTK's) while `body` drives it from another;
// `serve` answers every request for our scheme.
int run_scheme_app(std::function<fw::SchemeResponse(const fw::SchemeRequest&)> serve,
                   const std::function<void(fw::AppHandle&)>& body) {
  fw::Context context;
  context.identifier = "test.webkitgtk.schemes";
  context.assets = std::move(serve);
  fw::AppBuilder builder;
  builder.backend(wk::make_webkitgtk_backend({fw::process_env(), [](std::string_view) {}}));
  fwtest::TempDir home;
  builder.env(
      fwtest::env_of({{"HOME", home.path.string()}, {"XDG_DATA_HOME", (home.path / "data").string()}}));
  builder.reexec_on_restart(false);
  auto app = builder.build(std::move(context));
  EXPECT_TRUE(app) << app.error();
  if (!app)
    return -1;
  return fwtest::run_driven(*app, body);
}

// What the page answers for `script` (empty where it did not answer within 2 s).
std::string page_answer(fw::Webview& view, const std::string& script) {
  auto answer = std::make_shared<std::promise<fw::ScriptResult>>();
  auto future = answer->get_future();
  if (!view.evaluate(script, fw::ScriptGesture::own_page,
                     [answer](fw::ScriptResult r) { answer->set_value(std::move(r)); }))
    return {};
  if (future.wait_for(2s) != std::future_status::ready)
    return {};
  return future.get().value_or("");
}

// Whether the page answers "true" for `script` within `limit`.
bool page_holds(fw::Webview& view, const std::string& script, std::chrono::seconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (page_answer(view, script) == "true")
      return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

fw::SchemeResponse html_page(std::string html) {
  return fw::SchemeResponse{200, {{"Content-Type", "text/html"}}, std::move(html)};
}

}  // namespace

// A gallery of 400 images from a handler that takes its time: a few threads serve them all, one
// request after another, and every image arrives.
TEST(WebkitGtkSchemes, ManyRequestsAtOnceShareAFewThreadsAndAreAllAnswered) {
  LYCEO_REQUIRE_DISPLAY(display);
  (void)display;
  if (auto opened = wk::open_display(fw::process_env()); !opened)
    FAIL() << opened.error();
  SchemeHandlers handlers;
  const std::string pixel = pixel_png();
  const int code = run_scheme_app(
      [&](const fw::SchemeRequest& r) {
        if (r.url.find("/img/") == std::string::npos)
          return html_page("<!doctype html><body>gallery</body>");
        handlers.enter();
        std::this_thread::sleep_for(5ms);
        handlers.leave();
        return fw::SchemeResponse{200, {{"Content-Type", "image/png"}}, pixel};
      },
      [&](fw::AppHandle& app) {
        ASSERT_TRUE(app.create_window("main", fw::WebviewUrl::app("/index.html"), fw::WindowOptions{}));
        auto view = app.get_webview("main");
        ASSERT_TRUE(view);
        ASSERT_TRUE(page_holds(*view, "document.readyState === 'complete' && location.protocol === 'app:'"));
        ASSERT_EQ(page_answer(*view,
                              "window.loaded = 0; window.failed = 0;"
                              "for (let i = 0; i < 400; ++i) { const img = new Image();"
                              "  img.onload = () => ++window.loaded; img.onerror = () => ++window.failed;"
                              "  img.src = 'img/' + i + '.png'; document.body.appendChild(img); } true"),
                  "true");
        EXPECT_TRUE(page_holds(*view, "window.loaded + window.failed === 400", 60s))
            << page_answer(*view, "window.loaded + ' loaded, ' + window.failed + ' failed'");
        EXPECT_EQ(page_answer(*view, "window.loaded"), "400");
      });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(handlers.started.load(), 400);
  EXPECT_GE(handlers.most.load(), 1);
  EXPECT_LE(handlers.most.load(), 4) << "handlers that ran at once";
}

// Requests still being served when the application ends are waited for, and the ones not yet
// started are answered with an error: no handler is left running once the run has returned.
TEST(WebkitGtkSchemes, NoHandlerIsStillRunningOnceTheApplicationEnded) {
  LYCEO_REQUIRE_DISPLAY(display);
  (void)display;
  if (auto opened = wk::open_display(fw::process_env()); !opened)
    FAIL() << opened.error();
  auto handlers = std::make_shared<SchemeHandlers>();
  const int code = run_scheme_app(
      [handlers](const fw::SchemeRequest& r) {
        if (r.url.find("/slow") == std::string::npos)
          return html_page("<!doctype html><body>slow</body>");
        handlers->enter();
        std::this_thread::sleep_for(400ms);
        handlers->leave();
        return fw::SchemeResponse{200, {{"Content-Type", "text/plain"}}, "slow"};
      },
      [&](fw::AppHandle& app) {
        ASSERT_TRUE(app.create_window("main", fw::WebviewUrl::app("/index.html"), fw::WindowOptions{}));
        auto view = app.get_webview("main");
        ASSERT_TRUE(view);
        ASSERT_TRUE(page_holds(*view, "document.readyState === 'complete' && location.protocol === 'app:'"));
        (void)page_answer(*view, "for (let i = 0; i < 12; ++i) fetch('slow/' + i).catch(() => {}); true");
        ASSERT_TRUE(fwtest::eventually([&] { return handlers->running.load() > 0; }, 10s));
        // The application ends while they are served.
      });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(handlers->running.load(), 0) << "a scheme handler outlived the application";
  EXPECT_LE(handlers->started.load(), 12);
}

// A window shown before its page came shows the web view's background (white), not the toolkit
// theme's grey: the page is held by its handler until the window has been seen.
TEST(WebkitGtkSchemes, AWindowWhosePageIsStillComingShowsThePagesBackground) {
  LYCEO_REQUIRE_DISPLAY(display);
  if (auto opened = wk::open_display(fw::process_env()); !opened)
    FAIL() << opened.error();
  struct Held {
    std::mutex mutex;
    std::condition_variable cv;
    bool released = false;
    void wait() {
      std::unique_lock lock(mutex);
      cv.wait_for(lock, 60s, [&] { return released; });  // bounded only for a failing run
    }
    void release() {
      {
        std::lock_guard lock(mutex);
        released = true;
      }
      cv.notify_all();
    }
  };
  auto held = std::make_shared<Held>();
  const displaytest::Region inside{140, 140, 300, 200};  // well inside the window below
  std::optional<std::uint32_t> seen;
  const int code = run_scheme_app(
      [held](const fw::SchemeRequest&) {
        held->wait();
        return html_page("<!doctype html><body>arrived</body>");
      },
      [&](fw::AppHandle& app) {
        // The empty screen, seen before the window is made: once made it may be mapped at any moment.
        const auto before = displaytest::inspect_png(*display.screenshot(), inside);
        ASSERT_TRUE(before) << before.error();
        fw::WindowOptions options;
        options.position = fw::Position{100, 100};
        options.inner_size = fw::Size{400, 300};
        options.decorations = false;
        ASSERT_TRUE(app.create_window("main", fw::WebviewUrl::app("/index.html"), options));
        // The window is mapped once its region shows one colour that is not the empty screen's.
        EXPECT_TRUE(fwtest::eventually(
            [&] {
              auto shot = display.screenshot();
              if (!shot)
                return false;
              auto facts = displaytest::inspect_png(*shot, inside);
              if (!facts || facts->dominant == before->dominant || facts->dominant_share < 0.99)
                return false;
              seen = facts->dominant;
              return true;
            },
            60s));
        held->release();
        auto view = app.get_webview("main");
        ASSERT_TRUE(view);
        EXPECT_TRUE(page_holds(*view, "document.body && document.body.textContent === 'arrived'", 60s));
      });
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(seen.has_value()) << "the window never showed";
  EXPECT_EQ(*seen, 0xFFFFFFu) << std::hex << "the window showed 0x" << *seen << " before its page came";
}
