// The reload marks, the dialog hand-off, the answers of the recovery dialog and of the dialog of a
// failed quit, and the native recovery page, over the real framework with a recording backend.

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "framework/backend.hpp"
#include "framework/main_thread.hpp"
#include "logging/logging.hpp"
#include "recovery/webview_marks.hpp"
#include "recovery/webview_watchdog.hpp"
#include "runtime/runtime.hpp"
#include "server/exit_handling.hpp"
#include "server/quit_flow.hpp"
#include "server/shutdown_gate.hpp"
#include "support/app_rig.hpp"

namespace {

namespace wr = webview_recovery;

class Recorder : public framework::Backend {
 public:
  void window_notice(const framework::WindowNotice& n) override {
    std::lock_guard lock(mutex_);
    if (n.op == "navigated")
      reloaded_.push_back(n.label);
  }
  void show_dialog(const framework::DialogRequest& request, framework::DialogAnswer answer) override {
    std::lock_guard lock(mutex_);
    dialogs_.push_back({request, std::move(answer)});
  }
  std::vector<std::string> reloaded() {
    std::lock_guard lock(mutex_);
    return reloaded_;
  }
  std::vector<framework::DialogRequest> dialogs() {
    std::lock_guard lock(mutex_);
    std::vector<framework::DialogRequest> out;
    for (auto& d : dialogs_)
      out.push_back(d.first);
    return out;
  }
  // Answers the newest dialog.
  void answer_last(framework::Json answer) {
    framework::DialogAnswer handler;
    {
      std::lock_guard lock(mutex_);
      handler = std::move(dialogs_.back().second);
    }
    handler(std::move(answer));
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> reloaded_;
  std::vector<std::pair<framework::DialogRequest, framework::DialogAnswer>> dialogs_;
};

struct Rig {
  explicit Rig(wr::OpenSignInWindow open = {}) {
    wr::forget_marks_for_tests();
    (void)wr::take_pending_exit(200);
    wr::PluginOptions plugin;
    plugin.open_sign_in_window = std::move(open);
    testrig::Options options;
    options.backend = backend;
    options.run_loop = true;
    options.plugins.push_back(wr::init(std::move(plugin)));
    options.on_run_event = [this](framework::AppHandle&, framework::RunEvent& e) {
      if (e.kind() == framework::RunEvent::Kind::exit_requested && e.code() == 200) {
        exit_codes.push_back(*e.code());
        e.prevent_exit();
      }
    };
    app.emplace(std::move(options));
    app->handle.manage_with<task_shutdown::Shutdown>();
    for (const char* label : {"main", "main-2"})
      EXPECT_TRUE(app->handle.create_window(label, framework::WebviewUrl::app("index.html")));
  }
  ~Rig() {
    app.reset();
    wr::forget_marks_for_tests();
    (void)wr::take_pending_exit(200);
  }
  framework::AppHandle handle() { return app->handle; }
  framework::Webview webview(const char* label) { return framework::Webview(handle(), label); }
  std::vector<int> exits() {
    return framework::call_on_main_thread(handle(), [this] { return exit_codes; })
        .value_or(std::vector<int>{});
  }

  std::shared_ptr<Recorder> backend = std::make_shared<Recorder>();
  std::optional<testrig::App> app;
  std::vector<int> exit_codes;  // main thread only
};

TEST(WebviewMarks, AReloadedPageLearnsItOnce) {
  wr::forget_marks_for_tests();
  wr::mark_reloaded("main");
  wr::mark_reloaded("main");
  EXPECT_FALSE(wr::take_mark("main-2"));
  EXPECT_TRUE(wr::take_mark("main"));
  EXPECT_FALSE(wr::take_mark("main")) << "one label once, however often it was marked";
}

TEST(WebviewMarks, ADialogReloadHandsOffToTheWatchdogAndMarksTheWindow) {
  Rig rig;
  // Reload chosen twice in quick succession (two dialogs of one window): one hand-off entry.
  wr::reload_from_dialog(rig.webview("main"));
  wr::reload_from_dialog(rig.webview("main"));
  EXPECT_EQ(rig.backend->reloaded(), (std::vector<std::string>{"main", "main"}));
  EXPECT_TRUE(wr::take_webview_recovery_report(rig.webview("main")));
  EXPECT_FALSE(wr::take_webview_recovery_report(rig.webview("main")));
  EXPECT_TRUE(wr::take_dialog_reload("main"));
  EXPECT_FALSE(wr::take_dialog_reload("main"));

  // A reload that fails leaves no mark (the page was not reloaded); the hand-off stays.
  logging::ScopedCapture capture;
  wr::reload_from_dialog(rig.webview("gone"));
  EXPECT_FALSE(wr::take_webview_recovery_report(rig.webview("gone")));
  EXPECT_TRUE(wr::take_dialog_reload("gone"));
  EXPECT_TRUE(capture.contains(logging::Level::error, wr::kTarget, "webview-recovery: dialog reload failed"));
}

TEST(WebviewMarks, TheRecoveryDialogsAnswers) {
  Rig rig;
  // OK reloads the dialog's webview.
  wr::on_dialog_answer(true, rig.webview("main-2"), rig.handle());
  wr::on_dialog_answer("Reload", rig.webview("main"), rig.handle());
  EXPECT_EQ(rig.backend->reloaded(), (std::vector<std::string>{"main-2", "main"}));
  EXPECT_TRUE(rig.exits().empty());
  // Every other answer quits on behalf of the answered window; only the exit code 200 takes it.
  wr::on_dialog_answer(nullptr, rig.webview("main-2"), rig.handle());
  EXPECT_TRUE(fwtest::eventually([&] { return rig.exits() == std::vector<int>{200}; }));
  EXPECT_EQ(wr::take_pending_exit(0), std::nullopt);
  EXPECT_EQ(wr::take_pending_exit(200), std::optional<std::string>("main-2"));
  EXPECT_EQ(wr::take_pending_exit(200), std::nullopt);
  wr::on_dialog_answer("Quit", rig.webview("main"), rig.handle());
  EXPECT_EQ(wr::take_pending_exit(200), std::optional<std::string>("main"));
  EXPECT_EQ(rig.backend->reloaded().size(), 2u);
}

TEST(NativeRecoveryPage, ShowsTheSignInWindowOrTellsTheUserToRestart) {
  std::atomic<int> opened{0};
  std::atomic<bool> fails{false};
  Rig rig([&](const framework::AppHandle&) -> std::expected<void, std::string> {
    ++opened;
    if (fails)
      return std::unexpected("the window could not be built");
    return {};
  });
  logging::ScopedCapture capture;
  wr::show_native_recovery_page(
      rig.handle(), [&](const framework::AppHandle&) -> std::expected<void, std::string> { return {}; });
  EXPECT_TRUE(rig.backend->dialogs().empty());

  // Through the quit flow's dialog of a failed quit: Reload for a window that was closed shows the
  // native recovery page instead.
  (void)rig.handle().get_window("main-2")->destroy();
  task_shutdown::show_exit_failure_dialog(rig.handle(), "main-2", "The local service did not answer");
  ASSERT_EQ(rig.backend->dialogs().size(), 1u);
  rig.backend->answer_last("Reload");
  EXPECT_EQ(opened, 1);
  EXPECT_TRUE(rig.backend->reloaded().empty());
  EXPECT_EQ(rig.backend->dialogs().size(), 1u);

  // The same once the shutdown has retired the local service, with a sign-in window that cannot be
  // shown: the error is logged and a message tells the user to restart.
  fails = true;
  rig.handle().state<task_shutdown::Shutdown>().stopped = true;
  task_shutdown::show_exit_failure_dialog(rig.handle(), "main", "The local service did not answer");
  rig.backend->answer_last(nullptr);
  EXPECT_EQ(opened, 2);
  EXPECT_TRUE(rig.backend->reloaded().empty());
  EXPECT_TRUE(
      capture.contains(logging::Level::error, wr::kWindowsTarget, "Could not show the native recovery page"));
  const auto dialogs = rig.backend->dialogs();
  ASSERT_EQ(dialogs.size(), 3u);
  EXPECT_EQ(dialogs[2].title, "Brevaro Lyceo");
  EXPECT_EQ(
      dialogs[2].message,
      "Brevaro could not restore its window. Your saved files have been preserved. Please restart the app.");
  EXPECT_EQ(dialogs[2].options, boost::json::parse(R"({"kind":"info"})"));
}

TEST(NativeRecoveryPage, TheFailedQuitsReloadGoesThroughTheWatchdog) {
  Rig rig;
  task_shutdown::show_exit_failure_dialog(rig.handle(), "main", "The local service did not answer");
  rig.backend->answer_last("Reload");
  EXPECT_EQ(rig.backend->reloaded(), std::vector<std::string>{"main"});
  EXPECT_TRUE(wr::take_dialog_reload("main")) << "the window's watchdog starts a fresh episode";
  EXPECT_TRUE(wr::take_mark("main"));
  // Retry Quit asks for the exit on the window's behalf again.
  task_shutdown::show_exit_failure_dialog(rig.handle(), "main", "The local service did not answer");
  rig.backend->answer_last("Retry Quit");
  EXPECT_EQ(wr::take_pending_exit(200), std::optional<std::string>("main"));
}

}  // namespace
