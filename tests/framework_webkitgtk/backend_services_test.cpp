// The native services as the WebKitGTK backend uses them, in an application of our own on the tests'
// private display: a download a page starts goes where the program's own paths put downloads.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "framework/app.hpp"
#include "framework_webkitgtk/webkitgtk_backend.hpp"
#include "support/app_rig.hpp"
#include "support/display.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace fw = framework;
namespace wk = framework_webkitgtk;

std::string contents_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs an application with the backend on this thread (GTK's) while `body` drives it from another.
void run_app(const std::map<std::string, std::string>& env, const std::function<void(fw::AppHandle&)>& body) {
  fw::Context context;
  context.identifier = "test.webkitgtk.services";
  context.assets = [](const fw::SchemeRequest&) {
    return fw::SchemeResponse{200, {{"Content-Type", "text/html"}}, "<!doctype html><p>services</p>"};
  };
  fw::AppBuilder builder;
  builder.backend(wk::make_webkitgtk_backend({fw::process_env(), [](std::string_view) {}}));
  builder.env(fwtest::env_of(env));
  builder.reexec_on_restart(false);
  auto app = builder.build(std::move(context));
  ASSERT_TRUE(app) << app.error();
  EXPECT_EQ(fwtest::run_driven(*app, body), 0);
}

// Whether the page came: its document loaded from our scheme, within a few seconds.
bool page_loaded(fw::Webview& view) {
  const auto until = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < until) {
    auto answer = std::make_shared<std::promise<fw::ScriptResult>>();
    auto future = answer->get_future();
    if (!view.evaluate("document.readyState === 'complete' && location.protocol === 'app:'",
                       fw::ScriptGesture::own_page,
                       [answer](fw::ScriptResult r) { answer->set_value(std::move(r)); }))
      return false;
    if (future.wait_for(2s) == std::future_status::ready && future.get().value_or("") == "true")
      return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

}  // namespace

// Without an owner that picks another place, a download the page starts is saved in the download
// folder the program's paths name (the environment's XDG_DOWNLOAD_DIR, else the one the user's
// user-dirs.dirs names), under the page's name; a download folder that does not exist yet is made.
TEST(WebkitGtkServices, APagesDownloadGoesToTheProgramsDownloadFolder) {
  LYCEO_REQUIRE_DISPLAY(display);
  (void)display;  // the engine finds it through the environment it set
  if (auto opened = wk::open_display(fw::process_env()); !opened)
    FAIL() << opened.error();
  const struct {
    const char* what;
    bool by_variable;
    bool exists;
  } cases[] = {{"named by XDG_DOWNLOAD_DIR", true, true},
               {"named by XDG_DOWNLOAD_DIR, missing", true, false},
               {"named by user-dirs.dirs, missing", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fwtest::TempDir home;
    const fs::path downloads = home.path / "saved here";
    if (c.exists)
      fs::create_directories(downloads);
    std::map<std::string, std::string> env{{"HOME", home.path.string()},
                                           {"XDG_DATA_HOME", (home.path / "data").string()}};
    if (c.by_variable) {
      env["XDG_DOWNLOAD_DIR"] = downloads.string();
    } else {
      fs::create_directories(home.path / ".config");
      std::ofstream(home.path / ".config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/saved here\"\n";
    }
    run_app(env, [&](fw::AppHandle& app) {
      auto window = app.create_window("main", fw::WebviewUrl::app("/index.html"), fw::WindowOptions{});
      ASSERT_TRUE(window) << window.error();
      auto view = app.get_webview("main");
      ASSERT_TRUE(view);
      ASSERT_TRUE(page_loaded(*view));
      // The page saves a file of its own making, as an export does.
      (void)view->eval(
          "const a = document.createElement('a');"
          "a.href = URL.createObjectURL(new Blob(['exported text'], {type: 'text/plain'}));"
          "a.download = 'export.txt'; document.body.appendChild(a); a.click();");
      const auto until = std::chrono::steady_clock::now() + 20s;
      while (contents_of(downloads / "export.txt") != "exported text" &&
             std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    });
    EXPECT_EQ(contents_of(downloads / "export.txt"), "exported text");
  }
}
