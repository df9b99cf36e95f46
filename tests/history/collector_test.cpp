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
#include <utility>
#include <vector>

#include "base/random.hpp"
#include "computer/access_policy.hpp"
#include "computer/desktop_windows.hpp"
#include "computer/window_capture.hpp"
#include "history/history_commands.hpp"
#include "history/history_lifecycle.hpp"
#include "history/history_store.hpp"
#include "lyceo/session.hpp"
#include "os/capture_helper.hpp"
#include "os/desktop.hpp"
#include "runtime/time_source.hpp"
#include "support/processes.hpp"
#include "support/server_rig.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using computer_history::ComputerHistoryPreferences;
using computer_history::HistoryState;

// How long a test waits for what the collector does in real time (a capture by a child process, a
// store write, the end of its task): on a loaded machine a round may take many seconds, and a
// collector that never gets there fails just the same.
constexpr auto patience = 60s;

void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

class Collector : public ::testing::Test {
 protected:
  Collector() {
    for (auto name : {"shell-app", "editor"})
      write_text(rig.dir() / "bin" / name, "");
    desk->set_current_pid(100);
    desk->add_process(100, {.image_path = (rig.dir() / "bin" / "shell-app").string(), .created = 1});
    desk->add_process(200, {.image_path = (rig.dir() / "bin" / "editor").string(), .created = 2});
    desk->add_window(10, os::desktop::WindowInfo{.visible = true,
                                                 .title_length = 6,
                                                 .class_name = "AppWindow",
                                                 .cloaked = false,
                                                 .rect = os::desktop::Rect{100, 50, 900, 650},
                                                 .pid = 200,
                                                 .display_affinity = 0});
    desk->set_foreground_window(10);
    editor = computer::windows::bundle_id_for(fs::canonical(rig.dir() / "bin" / "editor").string());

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
  bool waiting() { return time->wait_for_pending(computer_history::collection_period, patience); }
  void one_period() {
    ASSERT_TRUE(waiting());
    time->advance(computer_history::collection_period);
  }
  ComputerHistoryPreferences saved() {
    auto p = computer_history_store::read_preferences(store_dir, handle.context().identifier);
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

  std::shared_ptr<runtime::VirtualTime> time = std::make_shared<runtime::VirtualTime>();
  runtime::ScopedDefaultTime scoped_time{time};
  std::shared_ptr<os::desktop::MemoryDesktop> desk = std::make_shared<os::desktop::MemoryDesktop>();
  os::desktop::ScopedBackend scoped_desk{desk};
  computer_history::HistoryLifecycle lifecycle;
  // A signed-in student's application; the collector starts no local service.
  srvtest::Rig rig{srvtest::RigOptions{.register_server = false}};
  framework::AppHandle& handle = rig.handle;
  runtime::Runtime& rt = rig.rt();
  std::string editor;
  fs::path system_dir = rig.dir() / "Windows" / "System32";
  fs::path helper_dir = system_dir / "WindowsPowerShell" / "v1.0";
  fs::path store_dir;
};

TEST_F(Collector, RecordsEveryPeriodPausesAndResumes) {
  ASSERT_TRUE(runtime::block_on(rt, computer_history::restore_collection(handle, lifecycle)).value());
  auto state = attach();
  ASSERT_EQ(attach(), state) << "the same student and folder keep their state";
  EXPECT_TRUE(state->collecting);
  EXPECT_EQ(records(state), 0u);

  one_period();
  ASSERT_TRUE(fwtest::eventually([&] { return records(state) == 1; }, patience));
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
  ASSERT_TRUE(fwtest::eventually([&] { return records(state) == 2; }, patience));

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

// A record dated a day ahead (stored while the clock was a day fast, and set right since) would stay
// the newest: every collection would find the unchanged window no repeat of it and store it again.
// Records dated more than a minute ahead go before the repeat look-up.
TEST_F(Collector, ARecordDatedAheadGoesAndAnUnchangedWindowIsStoredOnce) {
  const std::int64_t ahead = computer_history::now_ms() + computer_history_store::day_ms;
  ASSERT_EQ(computer_history_store::append_record(store_dir,
                                                  {.id = base::uuid_v4(),
                                                   .captured_at = ahead,
                                                   .bundle_id = editor,
                                                   .application = "editor",
                                                   .text = "Written while the clock was fast"},
                                                  ahead, 7, nullptr, nullptr),
            true);
  ASSERT_TRUE(runtime::block_on(rt, computer_history::restore_collection(handle, lifecycle)).value());
  auto state = attach();
  one_period();
  ASSERT_TRUE(fwtest::eventually([&] { return status(state).last_recorded_at.has_value(); }, patience));
  for (int period = 0; period < 3; ++period)
    one_period();
  ASSERT_TRUE(waiting());
  computer_history::policy::ComputerHistoryQuery everything;
  everything.limit = 100;
  auto page = computer_history::search_step(state, everything);
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ(page->records.size(), 1u);
  EXPECT_EQ(page->records[0].text, "Chapter one");
  EXPECT_EQ(page->records[0].captured_at, status(state).last_recorded_at);
}

// The collector, the status and the search use the state's one connection to the database, open from
// the first of them until collection stops at quit (or before a sign-out locks the storage); the
// clear replaces the files under it and keeps a connection to the new ones.
TEST_F(Collector, TheStatesStoreKeepsOneConnectionUntilCollectionStops) {
  const fs::path db = store_dir / "history.sqlite3";
  ASSERT_TRUE(runtime::block_on(rt, computer_history::restore_collection(handle, lifecycle)).value());
  auto state = attach();
  EXPECT_EQ(records(state), 0u);
  EXPECT_EQ(proctest::open_descriptors(db), 1) << "the status left the database open";
  one_period();
  ASSERT_TRUE(fwtest::eventually([&] { return records(state) == 1; }, patience));
  computer_history::policy::ComputerHistoryQuery q;
  q.search = "chapter";
  auto page = computer_history::search_step(state, q);
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->records.size(), 1u);
  EXPECT_EQ(proctest::open_descriptors(db), 1) << "the capture, the status and the search share it";
  auto cleared = change(state, std::nullopt, true);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->record_count, 0u);
  EXPECT_EQ(proctest::open_descriptors(db), 1);

  ASSERT_TRUE(runtime::block_on(rt, computer_history::stop_collection_at_exit(lifecycle)).value());
  EXPECT_EQ(proctest::open_descriptors(db), 0) << "closed with the collection";
  EXPECT_EQ(records(state), 0u);
  EXPECT_EQ(proctest::open_descriptors(db), 1) << "opened again by the next status";
  ASSERT_TRUE(runtime::block_on(rt, computer_history::stop_collection(lifecycle)).value());
  EXPECT_EQ(proctest::open_descriptors(db), 0);
}

TEST_F(Collector, WithoutReadablePreferencesNothingIsPrunedOrRewritten) {
  // The student keeps ninety days: records of a month ago and of yesterday.
  ComputerHistoryPreferences ninety = enabled();
  ninety.enabled = false;
  ninety.retention_days = 90;
  const fs::path file = store_dir / "preferences.json";
  const std::int64_t now = computer_history::now_ms();
  ASSERT_TRUE(computer_history_store::save_preferences(store_dir, ninety));
  for (const auto& [text, days] : {std::pair{"a month ago", 30}, std::pair{"yesterday", 1}})
    ASSERT_EQ(
        computer_history_store::append_record(store_dir,
                                              {.id = base::uuid_v4(),
                                               .captured_at = now - days * computer_history_store::day_ms,
                                               .bundle_id = editor,
                                               .application = "editor",
                                               .text = text},
                                              now, 90, nullptr, nullptr),
        true);

  struct Case {
    std::string name;
    std::function<void()> spoil;
    std::optional<std::string_view> error;  // none: the file is missing, which reads as the defaults
    std::function<bool()> untouched;
  };
  const std::vector<Case> cases = {
      {"missing", [&] { fs::remove(file); }, std::nullopt, [&] { return !fs::exists(file); }},
      {"not JSON", [&] { write_text(file, "{"); }, computer_history_store::preferences_invalid_text,
       [&] {
         std::ifstream in(file);
         return std::string(std::istreambuf_iterator<char>(in), {}) == "{";
       }},
      {"a folder", [&] { fs::create_directory(file); }, computer_history_store::preferences_unavailable_text,
       [&] { return fs::is_directory(file); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(file);
    c.spoil();
    auto state = attach();

    auto read = computer_history::collect_status(state);
    computer_history::policy::ComputerHistoryQuery query;
    query.limit = 100;
    auto page = computer_history::search_step(state, query);
    auto paused = runtime::block_on(rt, computer_history::apply_change(state, std::nullopt, false));
    ASSERT_TRUE(paused);
    if (c.error) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), *c.error);
      ASSERT_FALSE(page);
      EXPECT_EQ(page.error(), *c.error);
      ASSERT_FALSE(*paused) << "the pause reports the file's error";
      EXPECT_EQ(paused->error(), *c.error);
    } else {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(read->record_count, 2u);
      EXPECT_EQ(read->preferences.retention_days, 7u) << "the defaults are shown";
      ASSERT_TRUE(page) << page.error();
      EXPECT_EQ(page->records.size(), 2u);
      ASSERT_TRUE(*paused) << paused->error();
      EXPECT_EQ((*paused)->record_count, 2u);
      EXPECT_FALSE((*paused)->collecting);
    }
    EXPECT_TRUE(c.untouched()) << "no retention the student never set is written";

    // With the student's file back, both records are still there.
    fs::remove_all(file);
    ASSERT_TRUE(computer_history_store::save_preferences(store_dir, ninety));
    EXPECT_EQ(records(state), 2u);
  }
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
  ASSERT_TRUE(fwtest::eventually([&] { return records(state) == 1; }, patience));
  EXPECT_EQ(status(state).error, std::nullopt);
}

TEST_F(Collector, ASignOutWhileWaitingEndsTheCollectorQuietly) {
  ASSERT_TRUE(runtime::block_on(rt, computer_history::restore_collection(handle, lifecycle)).value());
  auto state = attach();
  ASSERT_TRUE(waiting());
  sign_out();
  time->advance(computer_history::collection_period);
  ASSERT_TRUE(fwtest::eventually([&] { return !state->collecting; }, patience));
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
  ASSERT_TRUE(fwtest::eventually([&] { return fs::exists(helper_dir / "ready"); }, patience));
  sign_out();
  ASSERT_TRUE(fwtest::eventually([&] { return !state->collecting; }, patience));
  std::ifstream pid_file(helper_dir / "pid");
  int pid = 0;
  pid_file >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(fwtest::eventually([&] { return ::kill(pid, 0) != 0; }, patience)) << "the helper was stopped";
  EXPECT_EQ(*state->status_error.lock_ignoring_poison(), std::nullopt);
  EXPECT_TRUE(saved().enabled);
  EXPECT_EQ(computer_history_store::count_records(store_dir, computer_history::now_ms(), 7), 0u);
}

TEST_F(Collector, AStoreFailureTurnsCollectionOffWithItsSentence) {
  ASSERT_TRUE(runtime::block_on(rt, computer_history::restore_collection(handle, lifecycle)).value());
  auto state = attach();
  ASSERT_TRUE(computer_history_store::count_records(store_dir, computer_history::now_ms(), 7));
  const fs::path second = rig.dir() / "second-name";
  ASSERT_EQ(::link((store_dir / "history.sqlite3").c_str(), second.c_str()), 0);
  one_period();
  ASSERT_TRUE(fwtest::eventually([&] { return !state->collecting; }, patience));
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
  rig.sign_in();
  auto second = attach();
  ASSERT_NE(second, first);
  EXPECT_EQ(first->generation.load(), before + 1);
  ASSERT_TRUE(fwtest::eventually([&] { return !first->collecting; }, patience))
      << "woken by the raised generation";
  EXPECT_TRUE(first->collector.lock_ignoring_poison()->has_value()) << "its handle stays in the old state";
}

}  // namespace
