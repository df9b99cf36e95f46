// The application windows: their settings, the main window's reveal fallback and geometry saver, and
// the account-bound creation.

#include <thread>

#include "base/panic.hpp"
#include "windows_fixture.hpp"

namespace {

using framework::Size;
using wintest::WindowRequest;

class AppWindows : public wintest::WindowsTest {};

// One row per application window: what its builder must have set.
struct WindowCase {
  std::string label;
  std::string url;
  std::string title;
  bool visible;
  bool maximized;
  bool resizable;
  Size size;
  std::optional<Size> min_size;
  std::optional<framework::Position> position;  // centred windows only
  bool drag_drop_handler;
  std::vector<std::string> main_frame_scripts;
  std::optional<bool> browser_extensions;
};

TEST_F(AppWindows, EachWindowIsBuiltWithItsOwnSettingsAndTheSharedEngineOptions) {
  register_init(true);
  ASSERT_TRUE(on_main([&] { return windows::create_main_window(app); }).has_value());
  ASSERT_TRUE(on_main([&] { return windows::create_loading_window(app); }).has_value());
  ASSERT_TRUE(on_main([&] { return windows::open_sign_in_window(app); }).has_value());
  const std::uint32_t n = windows::peek_window_counter();
  ASSERT_TRUE(windows::create_new_window(app, std::nullopt).has_value());
  const std::string additional = "main-" + std::to_string(n);

  const Size kDefault = framework::kDefaultWindowSize;
  const std::vector<WindowCase> cases = {
      {"main",
       "http://app.localhost/",
       "Brevaro Lyceo",
       false,
       true,
       true,
       kDefault,
       Size{960, 600},
       std::nullopt,
       false,
       {std::string(windows::main_init_script)},
       std::nullopt},
      {"loading",
       "http://app.localhost/loading.html",
       "",
       true,
       false,
       false,
       Size{640, 480},
       std::nullopt,
       framework::Position{640, 300},
       true,
       {},
       std::nullopt},
      {"lyceo-sign-in",
       "http://app.localhost/lyceo-sign-in.html",
       "Brevaro Lyceo",
       true,
       false,
       true,
       Size{960, 680},
       Size{720, 560},
       framework::Position{480, 200},
       true,
       {},
       std::nullopt},
      {additional,
       "http://app.localhost/#noauto",
       "Brevaro Lyceo",
       true,
       false,
       true,
       Size{1280, 800},
       Size{960, 600},
       std::nullopt,
       false,
       {},
       false},
  };
  const auto profile = home.path / "config" / "ZuvuzerAvivi";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto s = snap(c.label);
    EXPECT_EQ(s.url, c.url);
    EXPECT_EQ(s.title, c.title);
    EXPECT_EQ(s.visible, c.visible);
    EXPECT_EQ(s.maximized, c.maximized);
    EXPECT_EQ(s.resizable, c.resizable);
    EXPECT_TRUE(s.decorations);
    EXPECT_EQ(s.size, c.size);
    EXPECT_EQ(s.min_inner_size, c.min_size);
    if (c.position)
      EXPECT_EQ(s.position, *c.position);
    auto w = webview(c.label);
    EXPECT_EQ(w.options.drag_drop_handler, c.drag_drop_handler);
    EXPECT_EQ(w.options.main_frame_initialization_scripts, c.main_frame_scripts);
    EXPECT_TRUE(w.options.initialization_scripts.empty()) << "no script runs in every frame";
    EXPECT_EQ(w.options.browser_extensions, c.browser_extensions);
    EXPECT_EQ(
        w.options.additional_browser_args,
        "--proxy-bypass-list=<-loopback> --disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection");
    EXPECT_EQ(w.options.data_directory, profile) << "every window shares one browser profile";
    EXPECT_TRUE(static_cast<bool>(w.options.web_resource_hook));
  }
}

TEST_F(AppWindows, MainWindowScriptSetsBothFlagsWithoutReplacingTheObject) {
  EXPECT_EQ(windows::main_init_script,
            "window.__ZUDUVODAZAD__ ?"
            "?= {};\n"
            "window.__ZUDUVODAZAD__.updaterEnabled = true;\n"
            "window.__ZUDUVODAZAD__.wsl = false;");
}

TEST_F(AppWindows, SharedOptionsReplaceEarlierHookAndArgumentsAndSetDecorations) {
  windows::WindowBuilder b("x", framework::WebviewUrl::app("/"));
  bool old_hook_ran = false;
  b.options.webview.web_resource_hook = [&](const framework::SchemeRequest&, auto&) { old_hook_ran = true; };
  b.options.webview.additional_browser_args = "--old";
  b.options.decorations = true;
  b = windows::webview_options(std::move(b), app, false);
  EXPECT_FALSE(b.options.decorations);
  EXPECT_EQ(b.options.webview.additional_browser_args, windows::browser_args);
  std::vector<std::pair<std::string, std::string>> headers;
  b.options.webview.web_resource_hook(framework::SchemeRequest{.url = "http://app.localhost/"}, headers);
  EXPECT_FALSE(old_hook_ran);
}

TEST_F(AppWindows, NoConfigurationFolderStopsTheProgram) {
  run.reset();
  start({{"PATH", "/usr/bin"}});  // neither HOME nor XDG_CONFIG_HOME
  try {
    (void)windows::webview_options(windows::WindowBuilder("x", framework::WebviewUrl::app("/")), app, true);
    ADD_FAILURE() << "expected the program to stop";
  } catch (const base::Panic& p) {
    EXPECT_NE(std::string(p.what()).find("Failed to get config dir"), std::string::npos) << p.what();
  }
}

TEST_F(AppWindows, SecondLoadingWindowIsRefusedWithTheFrameworkError) {
  ASSERT_TRUE(on_main([&] { return windows::create_loading_window(app); }).has_value());
  auto again = on_main([&] { return windows::create_loading_window(app); });
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "a window or webview with label `loading` already exists");
}

TEST_F(AppWindows, MainWindowBuildFailureIsReturnedUnchangedAndStartsNothing) {
  backend->refuse(WindowRequest::create, "main", "the platform refused the window");
  auto r = on_main([&] { return windows::create_main_window(app); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "the platform refused the window");
  EXPECT_FALSE(app.get_window("main").has_value());
  auto text = on_main([&] { return windows::open_main_window_for_account(app); });
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error(), "the platform refused the window");
}

// --- the main window's reveal fallback ------------------------------------------------------------

TEST_F(AppWindows, HiddenMainWindowAppearsFocusedAfterTheFallbackDelay) {
  ASSERT_TRUE(on_main([&] { return windows::create_main_window(app); }).has_value());
  EXPECT_FALSE(snap("main").visible);
  std::this_thread::sleep_for(kFallback / 3);
  EXPECT_FALSE(snap("main").visible) << "too early";
  // Shown and focused are two steps of the reveal: a look between them sees it shown, not yet focused.
  EXPECT_TRUE(fwtest::eventually([&] {
    const auto main = snap("main");
    return main.visible && main.focused;
  })) << "shown "
      << snap("main").visible << ", focused " << snap("main").focused;
}

TEST_F(AppWindows, FallbackLeavesAnAlreadyRevealedMainWindowAlone) {
  ASSERT_TRUE(on_main([&] { return windows::create_main_window(app); }).has_value());
  ASSERT_TRUE(app.create_window("other", framework::WebviewUrl::app("/other.html")).has_value());
  on_main([&] { windows::reveal_main_window(app); });
  ASSERT_TRUE(snap("main").visible);
  // The user moved on to another window before the fallback ran: it must not take the focus back.
  ASSERT_TRUE(app.get_window("other")->set_focus().has_value());
  std::this_thread::sleep_for(kFallback * 3);
  EXPECT_FALSE(snap("main").focused);
  EXPECT_TRUE(snap("other").focused);
}

TEST_F(AppWindows, FallbackShowsNothingWhenTheVisibilityQueryFails) {
  backend->refuse(WindowRequest::is_visible, "main", "no answer");
  ASSERT_TRUE(on_main([&] { return windows::create_main_window(app); }).has_value());
  std::this_thread::sleep_for(kFallback * 3);
  EXPECT_FALSE(snap("main").visible);
}

TEST_F(AppWindows, ExistingMainWindowIsBroughtForwardWithoutNewTasks) {
  ASSERT_TRUE(on_main([&] { return windows::create_main_window(app); }).has_value());
  ASSERT_TRUE(app.get_window("main")->minimize().has_value());
  // Every request is tried, even after one failed, and the answer is still success.
  backend->refuse(WindowRequest::show, "main", "cannot show");
  backend->clear_requests();
  ASSERT_TRUE(on_main([&] { return windows::create_main_window(app); }).has_value());
  EXPECT_EQ(
      backend->requests_for("main"),
      (std::vector<WindowRequest>{WindowRequest::show, WindowRequest::unminimize, WindowRequest::set_focus}));
  auto s = snap("main");
  EXPECT_FALSE(s.minimized);
  EXPECT_TRUE(s.focused);
  backend->allow_all();
  ASSERT_TRUE(on_main([&] { return windows::create_main_window(app); }).has_value());
  EXPECT_TRUE(snap("main").visible);

  // One saver only: a single move gives a single save although the window was "created" three times.
  std::this_thread::sleep_for(kFallback);  // let the fallback pass
  ASSERT_TRUE(app.get_window("main")->set_position({10, 10}).has_value());
  ASSERT_TRUE(fwtest::eventually([&] { return saves.load() >= 1; }));
  std::this_thread::sleep_for(kPause * 3);
  EXPECT_EQ(saves.load(), 1);
}

// --- the geometry saver ----------------------------------------------------------------------------

TEST_F(AppWindows, OneMoveIsSavedOnceAfterThePause) {
  ASSERT_TRUE(on_main([&] { return windows::create_main_window(app); }).has_value());
  auto main = *app.get_window("main");
  ASSERT_TRUE(main.set_position({100, 100}).has_value());
  std::this_thread::sleep_for(kPause / 4);
  EXPECT_EQ(saves.load(), 0) << "saved before the pause";
  ASSERT_TRUE(fwtest::eventually([&] { return saves.load() == 1; }));
  std::this_thread::sleep_for(kPause * 3);
  EXPECT_EQ(saves.load(), 1);
}

TEST_F(AppWindows, MovesDuringThePauseGiveExactlyOneMoreSave) {
  ASSERT_TRUE(on_main([&] { return windows::create_main_window(app); }).has_value());
  auto main = *app.get_window("main");
  // The first move starts a pause; the moves during it collapse into the one queued slot.
  ASSERT_TRUE(main.set_size({999, 700}).has_value());
  std::this_thread::sleep_for(kPause / 4);
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(main.set_size({1000.0 + i, 700}).has_value());
  ASSERT_TRUE(fwtest::eventually([&] { return saves.load() == 2; }));
  std::this_thread::sleep_for(kPause * 3);
  EXPECT_EQ(saves.load(), 2);
}

TEST_F(AppWindows, OtherWindowEventsAreNotSaved) {
  ASSERT_TRUE(on_main([&] { return windows::create_main_window(app); }).has_value());
  auto main = *app.get_window("main");
  ASSERT_TRUE(main.set_focus().has_value());
  ASSERT_TRUE(main.set_theme(framework::Theme::dark).has_value());
  std::this_thread::sleep_for(kPause * 3);
  EXPECT_EQ(saves.load(), 0);
}

TEST_F(AppWindows, SaverEndsWhenItsWindowHasGone) {
  auto channel = runtime::channel<windows::SaveRequest>(1);
  windows::Settings s;
  s.geometry_save_pause = std::chrono::milliseconds(1);
  s.save_window_state = [this](const framework::AppHandle&) { saves.fetch_add(1); };
  auto task = runtime::spawn(rt, windows::debounced_window_task(app, std::move(channel.receiver), s));
  {
    auto sender = std::move(channel.sender);
    ASSERT_TRUE(sender.try_send({}).has_value());
    ASSERT_TRUE(fwtest::eventually([&] { return saves.load() == 1; }));
  }
  ASSERT_TRUE(fwtest::eventually([&] { return task.is_finished(); }));

  // And the main window's own saver holds the window's only sender: after the window is destroyed a
  // new main window gets a saver of its own, and the old one saves nothing more.
  saves = 0;
  ASSERT_TRUE(on_main([&] { return windows::create_main_window(app); }).has_value());
  ASSERT_TRUE(app.get_window("main")->destroy().has_value());
  ASSERT_TRUE(on_main([&] { return windows::create_main_window(app); }).has_value());
  ASSERT_TRUE(app.get_window("main")->set_position({5, 5}).has_value());
  ASSERT_TRUE(fwtest::eventually([&] { return saves.load() == 1; }));
  std::this_thread::sleep_for(kPause * 3);
  EXPECT_EQ(saves.load(), 1);
}

}  // namespace
