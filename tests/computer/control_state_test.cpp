// The control state against real files in a temporary data folder: the file's cases, the epoch
// checks and the control word, pauses and cancels (also when the file cannot be written), the
// synchronisation hooks and what each change sends to the pages and the browser panels.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/serialize.hpp>

#include "computer/control_state.hpp"
#include "computer/control_sync.hpp"
#include "local_service/server_state.hpp"
#include "runtime/channels.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time_source.hpp"
#include "startup/app_runtime.hpp"
#include "support/app_rig.hpp"

namespace {

namespace fs = std::filesystem;
using namespace computer::control;
namespace ctl = computer::control;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Every event the pages would see, in order, as "name payload". The record outlives the test's own
// view of it: a late announcement may still be delivered after the test body ends.
class Events {
 public:
  explicit Events(const framework::AppHandle& app) {
    for (auto name : {state_event, sync_error_event})
      app.listen(std::string(name), [record = record_, name](const framework::Event& e) {
        std::lock_guard lock(record->mutex);
        record->seen.push_back(std::string(name) + " " + boost::json::serialize(e.payload));
      });
  }
  std::vector<std::string> take() {
    // Listeners run on the event thread; give it the events sent so far.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard lock(record_->mutex);
    return std::exchange(record_->seen, {});
  }

 private:
  struct Record {
    std::mutex mutex;
    std::vector<std::string> seen;
  };
  std::shared_ptr<Record> record_ = std::make_shared<Record>();
};

// "ok", or the refusal's sentence.
template <typename T>
std::string refusal(const std::expected<T, std::string>& r) {
  return r ? "ok" : r.error();
}

class Control : public ::testing::Test {
 protected:
  Control() {
    ctl::testing::reset();
    app.handle.manage(startup::AppRuntime{&rt});
    // Each announcement's confirmation task waits for a local service that never becomes ready, on a
    // clock that does not move: these tests drive the state and its hooks by hand.
    app.handle.manage_with<server::ServerState>(parked.receiver);
    app.handle.manage(computer::broker::SyncTime{std::make_shared<runtime::VirtualTime>()});
    file = *settings_path(app.handle);
  }
  ~Control() override { ctl::testing::reset(); }

  std::vector<std::string> panel_scripts() {
    auto panel = app.handle.get_webview("bv-browser-panel-1");
    return panel ? panel->snapshot()->evaluated : std::vector<std::string>{};
  }
  void add_panel() {
    auto main = app.handle.create_window("main", framework::WebviewUrl::app("/index.html"));
    ASSERT_TRUE(main);
    ASSERT_TRUE(main->add_child_webview("bv-browser-panel-1",
                                        framework::WebviewUrl::external("https://a.example/"), {}, {}));
  }

  // Outlives the runtime, so no waiting task sees its sender go.
  runtime::SharedOneShotPair<server::ConnectionOutcome> parked =
      runtime::shared_oneshot<server::ConnectionOutcome>();
  runtime::Runtime rt;
  testrig::App app;
  fs::path file;
};

TEST_F(Control, FileCases) {
  struct Case {
    std::string content;  // "<none>": no file
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"<none>", R"(ok {"paused":false,"epoch":0,"error":null})"},
      {R"({"paused":true,"epoch":12,"error":null})", R"(ok {"paused":true,"epoch":12,"error":null})"},
      {R"([true, 5])", R"(ok {"paused":true,"epoch":5,"error":null})"},
      {" {\"epoch\":3,\"paused\":false,\"error\":\"old note\"}\n",
       R"(ok {"paused":false,"epoch":3,"error":"old note"})"},
      {R"({"paused":false,"epoch":9007199254740991})",
       R"(ok {"paused":false,"epoch":9007199254740991,"error":null})"},
      {R"({"paused":false,"epoch":9007199254740992})", std::string(invalid_generation_text)},
      {R"({"paused":false,"epoch":1,"extra":true})", std::string(invalid_text)},
      {R"({"paused":false})", std::string(invalid_text)},
      {R"({"paused":false,"epoch":-1})", std::string(invalid_text)},
      {R"({"paused":false,"epoch":1.0})", std::string(invalid_text)},
      {R"({"paused":false,"paused":true,"epoch":1})", std::string(invalid_text)},
      {R"({"paused":false,"epoch":1} x)", std::string(invalid_text)},
      {R"([true])", std::string(invalid_text)},
      {"", std::string(invalid_text)},
      {R"({"paused":false,"epoch":1,"error":")" + std::string(1000, 'x') + R"("})",
       std::string(cannot_read_text)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.substr(0, 60));
    ctl::testing::reset();
    fs::remove_all(file.parent_path());
    if (c.content != "<none>")
      write(file, c.content);
    auto status = load_status(app.handle);
    EXPECT_EQ(status ? "ok " + wire::to_json(*status) : status.error(), c.expected);
    if (c.content == "<none>") {
      EXPECT_FALSE(fs::exists(file)) << "reading creates no file";
    }
    if (!status) {
      EXPECT_EQ(control_word().load(), 1u) << "input stays disabled";
    }
  }
  // 1024 bytes are read, 1025 are not.
  std::string exact = R"({"paused":false,"epoch":1,"error":")";
  exact += std::string(1024 - exact.size() - 2, 'y') + "\"}";
  ASSERT_EQ(exact.size(), 1024u);
  for (auto [content, ok] : {std::pair{exact, true}, std::pair{exact + " ", false}}) {
    ctl::testing::reset();
    write(file, content);
    auto status = load_status(app.handle);
    EXPECT_EQ(status.has_value(), ok) << content.size();
    if (!ok) {
      EXPECT_EQ(status.error(), cannot_read_text);
    }
  }
}

TEST_F(Control, EpochChecksAndTheControlWord) {
  EXPECT_EQ(control_word().load(), 1u) << "disabled before the first load";
  EXPECT_FALSE(input_allowed_for(0));
  write(file, R"({"paused":false,"epoch":4})");
  EXPECT_EQ(refresh_and_check_epoch(app.handle, std::nullopt), 4u);
  EXPECT_EQ(control_word().load(), 8u);
  EXPECT_TRUE(input_allowed_for(4));
  EXPECT_FALSE(input_allowed_for(3));
  EXPECT_TRUE(check_epoch(4));
  EXPECT_EQ(check_epoch(3).error(), changed_text);
  // The file is read once a run: a later change by someone else is not seen.
  write(file, R"({"paused":true,"epoch":40})");
  EXPECT_EQ(load_status(app.handle)->epoch, 4u);

  {
    auto held = lock_for_action(4);
    ASSERT_TRUE(held);
    (*held)->reconnecting = true;  // as a failed synchronisation would
  }
  EXPECT_EQ(check_epoch(4).error(), reconnecting_text);
  EXPECT_EQ(refresh_and_check_epoch(app.handle, std::nullopt).error(), reconnecting_text);
  EXPECT_EQ(control_word().load(), 9u);
  {
    auto held = lock_state();
    (*held)->paused = true;
  }
  // The pause sentence wins over both others.
  EXPECT_EQ(check_epoch(3).error(), paused_text);
  EXPECT_EQ(lock_for_action(4).error(), paused_text);

  ctl::testing::poison();
  EXPECT_EQ(check_epoch(4).error(), unavailable_text);
  EXPECT_EQ(load_status(app.handle).error(), unavailable_text);
  EXPECT_EQ(refresh_and_check_epoch(app.handle, 4).error(), unavailable_text);
  EXPECT_EQ(apply_update(app.handle, Change::pause, std::nullopt).error(), unavailable_text);
}

TEST_F(Control, PauseAndCancelMoveTheEpochAndRewriteTheFile) {
  add_panel();
  Events events(app.handle);
  auto first = apply_update(app.handle, Change::pause, std::nullopt);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(wire::to_json(*first), R"({"paused":true,"epoch":1,"error":null})");
  EXPECT_EQ(read(file), R"({"paused":true,"epoch":1,"error":null})");
  auto second = apply_update(app.handle, Change::pause, std::nullopt);
  EXPECT_EQ(read(file), R"({"paused":true,"epoch":2,"error":null})");
  EXPECT_EQ(control_word().load(), 5u);
  // Each announced pause of the current epoch counts, and gets the live-sharing note.
  EXPECT_TRUE(fwtest::eventually([&] { return pause_ticket().load() == 2; }));
  EXPECT_TRUE(fwtest::eventually([&] { return load_status(app.handle)->error == live_refusal_text; }));
  auto seen = events.take();
  EXPECT_EQ(seen.front(), std::string(state_event) + R"( {"paused":true,"epoch":1,"error":null})");
  EXPECT_NE(std::find(seen.begin(), seen.end(),
                      std::string(sync_error_event) + " \"Live window sharing currently requires macOS\""),
            seen.end());
  EXPECT_EQ(panel_scripts(), (std::vector<std::string>{"window.__BV_AGENT__?.controlState(1, true)",
                                                       "window.__BV_AGENT__?.controlState(2, true)"}));

  // A cancel with an old epoch changes nothing and tells nobody.
  auto stale = apply_update(app.handle, Change::keep, 1);
  EXPECT_EQ(stale->epoch, 2u);
  EXPECT_EQ(read(file), R"({"paused":true,"epoch":2,"error":null})");
  EXPECT_TRUE(events.take().empty());
  // With the current one it moves on and keeps the switch.
  auto cancelled = apply_update(app.handle, Change::keep, 2);
  EXPECT_EQ(wire::to_json(*cancelled), R"({"paused":true,"epoch":3,"error":null})");
  EXPECT_EQ(read(file), R"({"paused":true,"epoch":3,"error":null})");

  // No temporary file is left beside it.
  std::size_t entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(file.parent_path()))
    ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(Control, APauseThatCannotBeSavedHoldsAndIsSavedLater) {
  ASSERT_TRUE(load_status(app.handle));
  fs::create_directories(file);  // the move over a folder fails
  Events events(app.handle);
  auto paused = apply_update(app.handle, Change::pause, std::nullopt);
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error(), replace_failed_text);
  EXPECT_EQ(check_epoch(1).error(), paused_text);
  EXPECT_EQ(control_word().load(), 3u);
  auto seen = events.take();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(),
            std::string(state_event) +
                R"( {"paused":true,"epoch":1,"error":"Could not replace computer control state"})");
  EXPECT_TRUE(fwtest::eventually([&] { return pause_ticket().load() == 1; }))
      << "a pause in force is announced";

  // Once the file can be written, the next status read writes the pause.
  fs::remove(file);
  auto status = load_status(app.handle);
  ASSERT_TRUE(status);
  EXPECT_EQ(read(file), R"({"paused":true,"epoch":1,"error":null})");
  // And a new process comes back paused.
  ctl::testing::reset();
  EXPECT_TRUE(load_status(app.handle)->paused);
}

TEST_F(Control, ACancelThatCannotBeSavedStillCancels) {
  ASSERT_TRUE(load_status(app.handle));
  fs::create_directories(file);
  auto cancelled = apply_update(app.handle, Change::keep, 0);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), replace_failed_text);
  EXPECT_EQ(check_epoch(0).error(), changed_text) << "the old epoch is refused";
  EXPECT_TRUE(check_epoch(1));
  EXPECT_EQ(load_status(app.handle)->error, replace_failed_text);
  fs::remove(file);
  // The confirmation of the new epoch writes the file that fell behind.
  auto guard = lock_state();
  auto confirmed = confirm_synced(**guard, file, 1);
  ASSERT_TRUE(confirmed);
  EXPECT_EQ(read(file), R"({"paused":false,"epoch":1,"error":null})");
}

TEST_F(Control, APauseAtTheSafeLimitStillPauses) {
  add_panel();
  write(file, R"({"paused":false,"epoch":9007199254740990})");
  EXPECT_EQ(apply_update(app.handle, Change::keep, std::nullopt)->epoch, 9007199254740991u);
  EXPECT_TRUE(check_epoch(9007199254740991u));
  // A cancel has no epoch left to move to and changes nothing.
  EXPECT_EQ(refusal(apply_update(app.handle, Change::keep, std::nullopt)), exhausted_text);
  EXPECT_FALSE(load_status(app.handle)->paused);

  // A pause answers that the generation is exhausted, yet takes effect: saved, input disabled for
  // the lock-free readers (the browser panels' agent), the action lock refused (no window is
  // raised), and the panels told.
  auto refused = apply_update(app.handle, Change::pause, std::nullopt);
  EXPECT_EQ(refused.error(), exhausted_text);
  EXPECT_EQ(read(file), R"({"paused":true,"epoch":9007199254740991,"error":null})");
  auto status = load_status(app.handle);
  EXPECT_TRUE(status->paused);
  EXPECT_EQ(status->epoch, 9007199254740991u);
  EXPECT_EQ(control_word().load(), 9007199254740991u * 2 + 1);
  EXPECT_FALSE(input_allowed_for(9007199254740991u));
  EXPECT_EQ(refusal(check_epoch(9007199254740991u)), paused_text);
  EXPECT_EQ(refusal(lock_for_action(9007199254740991u)), paused_text);
  const auto scripts = panel_scripts();
  ASSERT_FALSE(scripts.empty());
  EXPECT_EQ(scripts.back(), "window.__BV_AGENT__?.controlState(9007199254740991, true)");

  // The pause outlives the process.
  ctl::testing::reset();
  EXPECT_TRUE(load_status(app.handle)->paused);
  EXPECT_EQ(refusal(check_epoch(9007199254740991u)), paused_text);
}

TEST_F(Control, APauseAtTheSafeLimitThatCannotBeSavedStillPauses) {
  write(file, R"({"paused":false,"epoch":9007199254740991})");
  ASSERT_TRUE(load_status(app.handle));
  fs::remove(file);
  fs::create_directories(file);
  EXPECT_EQ(refusal(apply_update(app.handle, Change::pause, std::nullopt)), exhausted_text);
  EXPECT_EQ(refusal(check_epoch(9007199254740991u)), paused_text);
  // The file follows at the next read once it can be written.
  fs::remove(file);
  EXPECT_TRUE(load_status(app.handle)->paused);
  EXPECT_EQ(read(file), R"({"paused":true,"epoch":9007199254740991,"error":null})");
}

TEST_F(Control, SynchronisationHooks) {
  add_panel();
  write(file, R"({"paused":false,"epoch":7})");
  ASSERT_TRUE(load_status(app.handle));
  Events events(app.handle);
  const std::string s = "The local service did not answer";
  const std::string t = "The local service refused the state";

  // The first failure of the current epoch moves on, disables input and tells everyone.
  auto first = emit_state(app.handle, 7, s);
  ASSERT_TRUE(first);
  EXPECT_EQ(wire::to_json(*first),
            R"({"paused":false,"epoch":8,"error":"The local service did not answer"})");
  EXPECT_EQ(read(file), R"({"paused":false,"epoch":8,"error":null})");
  EXPECT_EQ(control_word().load(), 17u);
  EXPECT_EQ(check_epoch(8).error(), reconnecting_text);
  EXPECT_EQ(events.take(), (std::vector<std::string>{
                               std::string(state_event) + " " + wire::to_json(*first),
                               std::string(sync_error_event) + " \"" + s + "\"",
                           }));
  // The same sentence again for the new epoch: only the state event.
  EXPECT_EQ(emit_state(app.handle, 8, s)->epoch, 8u);
  EXPECT_EQ(events.take().size(), 1u);
  // Another sentence: both again.
  EXPECT_EQ(emit_state(app.handle, 8, t)->error, t);
  EXPECT_EQ(events.take().size(), 2u);
  // A failure of an older epoch changes nothing, answers nothing, but still shows the state.
  EXPECT_FALSE(emit_state(app.handle, 7, s));
  EXPECT_EQ(events.take(),
            (std::vector<std::string>{
                std::string(state_event) + " " +
                R"({"paused":false,"epoch":8,"error":"The local service refused the state"})"}));
  EXPECT_EQ(panel_scripts(), std::vector<std::string>(3, "window.__BV_AGENT__?.controlState(8, true)"));

  // Confirmations: an older epoch is stale; the current one clears the error and the flag.
  auto guard = lock_state();
  ASSERT_TRUE(guard);
  EXPECT_TRUE(std::holds_alternative<Stale>(*confirm_synced(**guard, file, 7)));
  write(file, "garbage");  // rewritten since reconnecting was set
  auto confirmed = confirm_synced(**guard, file, 8);
  ASSERT_TRUE(confirmed);
  EXPECT_EQ(wire::to_json(std::get<ComputerControlStatus>(*confirmed)),
            R"({"paused":false,"epoch":8,"error":null})");
  EXPECT_EQ(read(file), R"({"paused":false,"epoch":8,"error":null})");
  EXPECT_TRUE(epoch_error(**guard, 8));
  // Confirmed again without a failure in between: the file is left alone.
  write(file, R"({"paused":false,"epoch":8})");
  EXPECT_TRUE(confirm_synced(**guard, file, 8));
  EXPECT_EQ(read(file), R"({"paused":false,"epoch":8})");
}

TEST_F(Control, FirstFailureAtTheSafeLimitOnlyNotes) {
  write(file, R"({"paused":false,"epoch":9007199254740991})");
  ASSERT_TRUE(load_status(app.handle));
  EXPECT_FALSE(emit_state(app.handle, 9007199254740991u, "x"));
  auto status = load_status(app.handle);
  EXPECT_EQ(status->epoch, 9007199254740991u);
  EXPECT_EQ(status->error, exhausted_text);
  EXPECT_EQ(check_epoch(9007199254740991u).error(), reconnecting_text);
}

TEST_F(Control, ResumeIsRefused) {
  using computer::policy::ComputerPreferences;
  EXPECT_EQ(resume_refusal(ComputerPreferences{}), resume_disabled_text);
  EXPECT_EQ(resume_refusal(ComputerPreferences{.control_enabled = true}), resume_disabled_text);
  EXPECT_EQ(resume_refusal(ComputerPreferences{.control_enabled = true, .consent_revision = 1}),
            resume_unsupported_text);
  EXPECT_EQ(resume_refusal(ComputerPreferences{.control_enabled = true, .consent_revision = 2}),
            resume_disabled_text);
  EXPECT_EQ(resume_refusal(std::unexpected(std::string("LYCEO_SIGNED_OUT"))), "LYCEO_SIGNED_OUT");
  // Without a signed-in student the session's code answers, and nothing changes.
  EXPECT_EQ(check_resume_allowed(app.handle).error(), "LYCEO_UNAVAILABLE");
}

}  // namespace
