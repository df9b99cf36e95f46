#pragma once
// An application on the headless window layer for the window tests: a backend that can refuse chosen
// window requests and records what was asked of it and the dialogs shown, short timings for the main
// window's tasks, and a save counter in place of the window-state file.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/windows.hpp"
#include "framework/app.hpp"
#include "framework/backend.hpp"
#include "framework/main_thread.hpp"
#include "runtime/runtime.hpp"
#include "startup/init_state.hpp"
#include "support/app_rig.hpp"

namespace wintest {

using framework::WindowRequest;

class FaultyBackend : public framework::Backend {
 public:
  void refuse(WindowRequest request, std::string label, std::string text) {
    std::lock_guard lock(mutex_);
    refusals_[{request, std::move(label)}] = std::move(text);
  }
  void allow_all() {
    std::lock_guard lock(mutex_);
    refusals_.clear();
  }
  std::expected<void, std::string> window_request(WindowRequest request, std::string_view label) override {
    std::lock_guard lock(mutex_);
    requests_.emplace_back(request, std::string(label));
    if (auto it = refusals_.find({request, std::string(label)}); it != refusals_.end())
      return std::unexpected(it->second);
    return {};
  }
  void show_dialog(const framework::DialogRequest& request, framework::DialogAnswer answer) override {
    {
      std::lock_guard lock(mutex_);
      dialogs_.push_back(request);
    }
    answer(nullptr);
  }
  std::vector<framework::DialogRequest> dialogs() const {
    std::lock_guard lock(mutex_);
    return dialogs_;
  }
  // The requests made for one window, in order.
  std::vector<WindowRequest> requests_for(std::string_view label) const {
    std::lock_guard lock(mutex_);
    std::vector<WindowRequest> out;
    for (auto& [r, l] : requests_)
      if (l == label)
        out.push_back(r);
    return out;
  }
  void clear_requests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<WindowRequest, std::string>, std::string> refusals_;
  std::vector<std::pair<WindowRequest, std::string>> requests_;
  std::vector<framework::DialogRequest> dialogs_;
};

class WindowsTest : public ::testing::Test {
 protected:
  static constexpr std::chrono::milliseconds kFallback{150};
  static constexpr std::chrono::milliseconds kPause{80};

  void SetUp() override { start(); }

  void start(std::map<std::string, std::string> env = {}, bool register_tasks = true,
             framework::AppBuilder builder = {}) {
    testrig::Options options;
    options.env_mode = testrig::Env::exact;
    options.env =
        env.empty() ? std::map<std::string, std::string>{{"HOME", home.path.string()},
                                                         {"XDG_CONFIG_HOME", (home.path / "config").string()}}
                    : std::move(env);
    options.backend = backend;
    options.context = context();
    // Closing the last window would end the loop; these tests close windows freely.
    options.run_loop = true;
    options.on_run_event = [](framework::AppHandle&, framework::RunEvent& e) {
      if (e.kind() == framework::RunEvent::Kind::exit_requested && !e.code())
        e.prevent_exit();
    };
    run.emplace(std::move(options), std::move(builder));
    app = run->handle;
    if (register_tasks) {
      windows::Settings s;
      s.reveal_fallback_delay = kFallback;
      s.geometry_save_pause = kPause;
      s.save_window_state = [this](const framework::AppHandle& a) {
        EXPECT_TRUE(a.is_main_thread());
        saves.fetch_add(1);
      };
      app.manage(windows::WindowTasks{&rt, std::move(s)});
    }
  }

  virtual framework::Context context() { return {}; }

  // Marks initialisation as finished (or registers it unfinished).
  void register_init(bool done) {
    init.emplace(make_init_channel(InitStep{init_step::ServerWaiting{}}));
    app.manage_with<InitState>(init->subscription);
    if (done)
      ASSERT_TRUE(InitState::publish(init->publisher, InitStep{init_step::Done{}}).has_value());
  }

  template <class F>
  auto on_main(F fn) {
    auto r = framework::call_on_main_thread(app, std::move(fn));
    EXPECT_TRUE(r.has_value());
    if constexpr (!std::is_void_v<std::invoke_result_t<F&>>)
      return std::move(*r);
  }

  framework::WindowSnapshot snap(std::string_view label) {
    auto w = app.get_window(label);
    EXPECT_TRUE(w.has_value()) << label;
    return w ? *w->snapshot() : framework::WindowSnapshot{};
  }
  framework::WebviewSnapshot webview(std::string_view label) {
    auto w = app.get_webview(label);
    EXPECT_TRUE(w.has_value()) << label;
    return w ? *w->snapshot() : framework::WebviewSnapshot{};
  }

  fwtest::TempDir home;
  std::shared_ptr<FaultyBackend> backend = std::make_shared<FaultyBackend>();
  std::atomic<int> saves{0};
  runtime::Runtime rt{runtime::Options{.workers = 2, .blocking_threads = 2}};
  std::optional<InitChannel> init;
  std::optional<testrig::App> run;
  framework::AppHandle app;
};

}  // namespace wintest
