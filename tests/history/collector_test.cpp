// The collector end to end below the commands: a signed-in student, the stand-in desktop with an
// editor in front, the stand-in capture helper, the real store, and virtual time for the 15-second
// period. Pause and resume, repeats, a busy computer action, a sign-out while waiting and while the
// helper runs, and a store failure that turns collection off.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "account/account_state.hpp"
#include "computer/access_policy.hpp"
#include "computer/desktop_windows.hpp"
#include "computer/window_capture.hpp"
#include "history/history_commands.hpp"
#include "history/history_lifecycle.hpp"
#include "history/history_store.hpp"
#include "lyceo/session.hpp"
#include "os/capture_helper.hpp"
#include "os/desktop.hpp"
#include "plugins/store.hpp"
#include "runtime/time_source.hpp"
#include "support/app_rig.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using computer_history::ComputerHistoryPreferences;
using computer_history::HistoryState;

void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end)
      return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class Collector : public ::testing::Test {
 protected:
  Collector() {
    testrig::Options options;
    options.context.identifier = "own.app";
    options.plugins.push_back(std::make_shared<plugins::store::Plugin>());
    app.emplace(std::move(options));
    handle = app->handle;
    desktop_account::load_account_state(handle);
    lyceo::session::install_state();
    sign_in();

    for (auto name : {"shell-app", "editor"})
      write_text(tmp.path / "bin" / name, "");
    desk->set_current_pid(100);
    desk->add_process(100, {.image_path = (tmp.path / "bin" / "shell-app").string(), .created = 1});
    desk->add_process(200, {.image_path = (tmp.path / "bin" / "editor").string(), .created = 2});
    desk->add_window(10, os::desktop::WindowInfo{.visible = true,
                                                 .title_length = 6,
                                                 .class_name = "AppWindow",
                                                 .cloaked = false,
                                                 .rect = os::desktop::Rect{100, 50, 900, 650},
                                                 .pid = 200,
                                                 .display_affinity = 0});
    desk->set_foreground_window(10);
    editor = computer::windows::bundle_id_for(fs::canonical(tmp.path / "bin" / "editor").string());

    fs::create_directories(helper_dir);
    fs::copy_file(LYCEO_CAPTURE_HELPER_PATH, helper_dir / "powershell.exe");
    fs::permissions(helper_dir / "powershell.exe", fs::perms::owner_all);
    os::capture_helper::set_system_directory(system_dir);
    behave(R"(output 0
{"text":"Chapter one","truncated":false})");

    auto settings = computer::policy::capture_settings_dir();
    EXPECT_TRUE(settings) << settings.error();
    store_dir = *settings / "computer-history";
    EXPECT_TRUE(computer_history_store::save_preferences(store_dir, enabled()));
    time->set_auto_advance(false);
  }

  ~Collector() override {
    (void)runtime::block_on(rt, computer_history::stop_collection(lifecycle));
    lifecycle.current.lock_ignoring_poison()->reset();
    os::capture_helper::set_system_directory(std::nullopt);
    if (auto* g = lyceo::session::globals()) {
      auto record = lyceo::session::lock_state(*g);
      lyceo::session::reset_signed_out(*record, std::nullopt, false);
      record->gateway.reset();
    }
    handle = framework::AppHandle();
    app.reset();
    rt.shutdown();
  }

  void sign_in() {
    lyceo::session::testing::SignedInStudent student;
    student.user_id = "student-1";
    student.username = "ada";
    student.models = {"kelmora/vanto-1.0"};
    student.expires_at = std::chrono::system_clock::now() + std::chrono::hours(1);
    student.session_token = base::Secret("session-token");
    auto installed = lyceo::session::testing::install_signed_in(
        handle, std::move(student),
        lyceo_gateway::GatewayHandle(4321, base::Secret("gateway-local-token"), true));
    ASSERT_TRUE(installed) << installed.error();
  }
  void sign_out() {
    auto record = lyceo::session::lock_state(*lyceo::session::globals());
    lyceo::session::reset_signed_out(*record, std::nullopt, false);
  }

  ComputerHistoryPreferences enabled() const {
    return {.enabled = true, .allowed_apps = {editor}, .consent_revision = 1, .retention_days = 7};
  }
  void behave(const std::string& behaviour) {
    for (auto name : {"ready", "pid", "stdin", "argv", "env"})
      fs::remove(helper_dir / name);
    write_text(helper_dir / "behaviour", behaviour);
  }
  std::shared_ptr<HistoryState> attach() {
    auto state = computer_history::attach_store(lifecycle, handle);
    EXPECT_TRUE(state) << state.error();
    return state ? *state : nullptr;
  }
  computer_history::ComputerHistoryStatus status(const std::shared_ptr<HistoryState>& state) {
    auto s = computer_history::collect_status(state);
    EXPECT_TRUE(s) << s.error();
    return s ? *s : computer_history::ComputerHistoryStatus{};
  }
  std::uint32_t records(const std::shared_ptr<HistoryState>& state) { return status(state).record_count; }
  // The collector asleep in its 15-second wait.
  bool waiting() { return time->wait_for_pending(computer_history::collection_period, 10s); }
  void one_period() {
    ASSERT_TRUE(waiting());
    time->advance(computer_history::collection_period);
  }
  ComputerHistoryPreferences saved() {
    auto p = computer_history_store::read_preferences(store_dir, "own.app");
    EXPECT_TRUE(p) << p.error();
    return p ? *p : ComputerHistoryPreferences{};
  }
  std::expected<computer_history::ComputerHistoryStatus, std::string> change(
      const std::shared_ptr<HistoryState>& state, std::optional<ComputerHistoryPreferences> p, bool clear) {
    auto r = runtime::block_on(rt, computer_history::apply_change(state, std::move(p), clear));
    if (!r) {
      ADD_FAILURE() << r.error().message;
      return std::unexpected(std::string("did not complete"));
    }
    EXPECT_TRUE(*r) << r->error();
    return *r;
  }

  runtime::Runtime rt{runtime::Options{.workers = 2, .blocking_threads = 4}};
  std::shared_ptr<runtime::VirtualTime> time = std::make_shared<runtime::VirtualTime>();
  runtime::ScopedDefaultTime scoped_time{time};
  fwtest::TempDir tmp;
  std::optional<testrig::App> app;
  framework::AppHandle handle;
  std::shared_ptr<os::desktop::MemoryDesktop> desk = std::make_shared<os::desktop::MemoryDesktop>();
  os::desktop::ScopedBackend scoped_desk{desk};
  std::string editor;
  fs::path system_dir = tmp.path / "Windows" / "System32";
  fs::path helper_dir = system_dir / "WindowsPowerShell" / "v1.0";
  fs::path store_dir;
  computer_history::HistoryLifecycle lifecycle;
};

TEST_F(Collector, RecordsEveryPeriodPausesAndResumes) {
  ASSERT_TRUE(runtime::block_on(rt, computer_history::restore_collection(handle, lifecycle)).value());
  auto state = attach();
  ASSERT_EQ(attach(), state) << "the same student and folder keep their state";
  EXPECT_TRUE(state->collecting);
  EXPECT_EQ(records(state), 0u);

  one_period();
  ASSERT_TRUE(eventually([&] { return records(state) == 1; }));
  auto s = status(state);
  EXPECT_EQ(s.last_recorded_at, computer_history::now_ms());
  EXPECT_EQ(s.error, std::nullopt);
  ASSERT_TRUE(runtime::block_on(rt, computer_history::restore_collection(handle, lifecycle)).value())
      << "a restore while collecting changes nothing";

  // The same text again within five minutes is a repeat: nothing new, the last time kept.
  one_period();
  ASSERT_TRUE(waiting());
  EXPECT_EQ(status(state).record_count, 1u);
  EXPECT_EQ(status(state).last_recorded_at, s.last_recorded_at);

  // The pause returns without the period passing: the waiting collector wakes and ends.
  auto paused = change(state, std::nullopt, false);
  ASSERT_TRUE(paused);
  EXPECT_FALSE(paused->collecting);
  EXPECT_FALSE(paused->preferences.enabled);
  EXPECT_FALSE(saved().enabled);
  EXPECT_EQ(saved().allowed_apps, enabled().allowed_apps);

  behave(R"(output 0
{"text":"Chapter two","truncated":true})");
  auto resumed = change(state, enabled(), false);
  ASSERT_TRUE(resumed);
  EXPECT_TRUE(resumed->collecting);
  one_period();
  ASSERT_TRUE(eventually([&] { return records(state) == 2; }));

  {
    computer_history::policy::ComputerHistoryQuery q;
    q.search = "CHAPTER TWO";
    auto page = computer_history::search_step(state, q);
    ASSERT_TRUE(page) << page.error();
    ASSERT_EQ(page->records.size(), 1u);
    EXPECT_EQ(page->records[0].bundle_id, editor);
    EXPECT_TRUE(page->records[0].truncated);
  }

  auto cleared = change(state, std::nullopt, true);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->record_count, 0u);
  EXPECT_EQ(cleared->last_recorded_at, std::nullopt);
  EXPECT_FALSE(cleared->collecting);
  EXPECT_EQ(cleared->preferences.allowed_apps, enabled().allowed_apps);
}

TEST_F(Collector, ABusyComputerActionCostsOneRound) {
  ASSERT_TRUE(runtime::block_on(rt, computer_history::restore_collection(handle, lifecycle)).value());
  auto state = attach();
  {
    auto held = computer::try_action_lock();
    ASSERT_TRUE(held);
    one_period();
    ASSERT_TRUE(waiting()) << "the collector goes on to its next round";
    EXPECT_EQ(records(state), 0u);
  }
  time->advance(computer_history::collection_period);
  ASSERT_TRUE(eventually([&] { return records(state) == 1; }));
  EXPECT_EQ(status(state).error, std::nullopt);
}

TEST_F(Collector, ASignOutWhileWaitingEndsTheCollectorQuietly) {
  ASSERT_TRUE(runtime::block_on(rt, computer_history::restore_collection(handle, lifecycle)).value());
  auto state = attach();
  ASSERT_TRUE(waiting());
  sign_out();
  time->advance(computer_history::collection_period);
  ASSERT_TRUE(eventually([&] { return !state->collecting; }));
  EXPECT_TRUE(saved().enabled) << "a sign-out turns nothing off";
  EXPECT_EQ(*state->status_error.lock_ignoring_poison(), std::nullopt);
  EXPECT_FALSE(fs::exists(helper_dir / "ready")) << "nothing was captured";
  EXPECT_EQ(computer_history::collect_status(state).error(), "LYCEO_SIGNED_OUT");
}

TEST_F(Collector, ASignOutDuringTheCaptureStopsTheHelperAndRecordsNothing) {
  ASSERT_TRUE(runtime::block_on(rt, computer_history::restore_collection(handle, lifecycle)).value());
  auto state = attach();
  behave("hang 0\n");
  one_period();
  ASSERT_TRUE(eventually([&] { return fs::exists(helper_dir / "ready"); }));
  sign_out();
  ASSERT_TRUE(eventually([&] { return !state->collecting; }));
  std::ifstream pid_file(helper_dir / "pid");
  int pid = 0;
  pid_file >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; })) << "the helper was stopped";
  EXPECT_EQ(*state->status_error.lock_ignoring_poison(), std::nullopt);
  EXPECT_TRUE(saved().enabled);
  EXPECT_EQ(computer_history_store::count_records(store_dir, computer_history::now_ms(), 7), 0u);
}

TEST_F(Collector, AStoreFailureTurnsCollectionOffWithItsSentence) {
  ASSERT_TRUE(runtime::block_on(rt, computer_history::restore_collection(handle, lifecycle)).value());
  auto state = attach();
  ASSERT_TRUE(computer_history_store::count_records(store_dir, computer_history::now_ms(), 7));
  const fs::path second = tmp.path / "second-name";
  ASSERT_EQ(::link((store_dir / "history.sqlite3").c_str(), second.c_str()), 0);
  one_period();
  ASSERT_TRUE(eventually([&] { return !state->collecting; }));
  EXPECT_EQ(*state->status_error.lock_ignoring_poison(), std::string(computer_history_store::files_text));
  EXPECT_FALSE(saved().enabled);
  EXPECT_EQ(saved().allowed_apps, enabled().allowed_apps);
  fs::remove(second);
  auto s = status(state);
  EXPECT_FALSE(s.collecting);
  EXPECT_EQ(s.error, std::string(computer_history_store::files_text));

  // A restore after the collector ended by itself takes its handle; with collection off it starts none.
  ASSERT_TRUE(runtime::block_on(rt, computer_history::restore_collection(handle, lifecycle)).value());
  EXPECT_FALSE(state->collecting);
  EXPECT_FALSE(state->collector.lock_ignoring_poison()->has_value());
}

TEST_F(Collector, AnotherStudentGetsANewStateAndTheOldCollectorEnds) {
  ASSERT_TRUE(runtime::block_on(rt, computer_history::restore_collection(handle, lifecycle)).value());
  auto first = attach();
  ASSERT_TRUE(waiting());
  const std::uint64_t before = first->generation.load();
  sign_out();
  sign_in();
  auto second = attach();
  ASSERT_NE(second, first);
  EXPECT_EQ(first->generation.load(), before + 1);
  ASSERT_TRUE(eventually([&] { return !first->collecting; })) << "woken by the raised generation";
  EXPECT_TRUE(first->collector.lock_ignoring_poison()->has_value()) << "its handle stays in the old state";
}

}  // namespace
