// The webview watchdog: the decision step as tables of observations, and the task itself over the real
// framework with a backend that plays the page, in virtual time (a watch of an hour runs in
// milliseconds).

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "framework/backend.hpp"
#include "logging/logging.hpp"
#include "recovery/webview_marks.hpp"
#include "recovery/webview_watchdog.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time_source.hpp"
#include "server/exit_handling.hpp"
#include "support/app_rig.hpp"

namespace {

namespace wr = webview_recovery;
using namespace std::chrono_literals;
using wr::Decision;
using wr::Duration;
using wr::Health;
using wr::Instant;

// ---------------------------------------------------------------------------------------------------
// The decision step

struct Obs {
  Duration at;  // since the tracker started
  Health health;
  std::optional<std::uint64_t> seq;
};

struct Made {
  Duration at;
  Decision decision;
  friend bool operator==(const Made&, const Made&) = default;
};

std::ostream& operator<<(std::ostream& os, const Made& m) {
  return os << std::chrono::duration_cast<std::chrono::seconds>(m.at).count() << "s "
            << wr::to_string(m.decision);
}

// Observations every `step` from `from` to `to` (both included).
std::vector<Obs> every(Duration from, Duration to, Health health, Duration step = 5s,
                       std::function<std::optional<std::uint64_t>(int)> seq = {}) {
  std::vector<Obs> out;
  int i = 0;
  for (Duration t = from; t <= to; t += step, ++i)
    out.push_back({t, health, seq ? seq(i) : std::nullopt});
  return out;
}

std::vector<Obs> join(std::initializer_list<std::vector<Obs>> parts) {
  std::vector<Obs> out;
  for (const auto& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Instant start = Instant{} + 1000h;

std::vector<Made> run(wr::Tracker& tracker, const std::vector<Obs>& observations) {
  std::vector<Made> made;
  for (const auto& o : observations)
    if (auto d = wr::observe(tracker, o.health, o.seq, start + o.at); d != Decision::none)
      made.push_back({o.at, d});
  return made;
}

TEST(WatchdogObserve, DecidesByTheEpisodeRules) {
  const auto counting = [](int i) { return std::optional<std::uint64_t>(i); };
  const auto stuck = [](int) { return std::optional<std::uint64_t>(1); };
  struct Case {
    const char* what;
    std::vector<Obs> observations;
    std::vector<Made> expected;
  };
  const std::vector<Case> cases = {
      {"ready on every probe", every(5s, 600s, Health::Ready), {}},
      {"stuck loading: bad after 30 s of slow period, reload on the next bad one, then the dialog",
       every(5s, 95s, Health::Loading),
       {{40s, Decision::reload}, {60s, Decision::ask}}},
      {"a blank page that keeps progressing is tolerated for 120 s",
       every(5s, 130s, Health::Blank, 5s, counting),
       {{130s, Decision::reload}}},
      {"a blank page whose progress stopped 15 s ago is bad at once",
       every(5s, 30s, Health::Blank, 5s, stuck),
       {{25s, Decision::reload}}},
      {"two unresponsive in a row after 15 s",
       join({every(5s, 20s, Health::Ready), every(25s, 30s, Health::Unresponsive)}),
       {{30s, Decision::reload}}},
      {"one unresponsive then ready: nothing",
       join({every(5s, 20s, Health::Ready), every(25s, 25s, Health::Unresponsive),
             every(30s, 90s, Health::Ready)}),
       {}},
      {"still bad after a reload: one dialog, reloads 60 s and 120 s apart, no fourth until ready, then a "
       "new episode",
       join({every(5s, 700s, Health::Unresponsive), every(705s, 705s, Health::Ready),
             every(710s, 715s, Health::Unresponsive)}),
       {{15s, Decision::reload},
        {35s, Decision::ask},
        {75s, Decision::reload},
        {195s, Decision::reload},
        {715s, Decision::reload}}},
      {"the pause chosen at a reload survives the end of its episode",
       join({every(5s, 15s, Health::Unresponsive), every(20s, 20s, Health::Ready),
             every(25s, 80s, Health::Unresponsive)}),
       {{15s, Decision::reload}, {75s, Decision::reload}}},
      {"loading after a reload raises the dialog 20 s after it",
       join({every(5s, 15s, Health::Unresponsive), every(20s, 40s, Health::Loading)}),
       {{15s, Decision::reload}, {35s, Decision::ask}}},
      {"a slow observation in between restarts the consecutive count",
       join({every(5s, 20s, Health::Ready), every(25s, 25s, Health::Unresponsive),
             every(30s, 30s, Health::Loading), every(35s, 40s, Health::Unresponsive)}),
       {{40s, Decision::reload}}},
  };
  for (const auto& c : cases) {
    wr::Tracker tracker(start, wr::Timings{});
    EXPECT_EQ(run(tracker, c.observations), c.expected) << c.what;
  }
}

TEST(WatchdogObserve, CountsOnlyObservedTime) {
  wr::Tracker tracker(start, wr::Timings{});
  EXPECT_EQ(run(tracker, every(5s, 10s, Health::Unresponsive)), std::vector<Made>{});
  // Hidden for an hour: the pause forgets the bad count and stops the clock.
  wr::pause(tracker);
  EXPECT_EQ(tracker.bad_count, 0);
  EXPECT_EQ(run(tracker, {{3610s, Health::Unresponsive, {}}}), std::vector<Made>{});
  EXPECT_EQ(tracker.clock, 10s);
  EXPECT_EQ(run(tracker, {{3615s, Health::Unresponsive, {}}}),
            (std::vector<Made>{{3615s, Decision::reload}}));
  EXPECT_EQ(tracker.clock, 15s);
  // A clock that goes backwards counts nothing.
  EXPECT_EQ(run(tracker, {{3000s, Health::Ready, {}}}), std::vector<Made>{});
  EXPECT_EQ(tracker.clock, 15s);
}

TEST(WatchdogObserve, ADialogReloadStartsAFreshEpisode) {
  wr::Tracker tracker(start, wr::Timings{});
  ASSERT_EQ(run(tracker, every(5s, 35s, Health::Unresponsive)),
            (std::vector<Made>{{15s, Decision::reload}, {35s, Decision::ask}}));
  wr::restart_for_dialog_reload(tracker, start + 37s);
  EXPECT_EQ(tracker.clock, 0s);
  EXPECT_EQ(tracker.backoff_step, 2);
  EXPECT_EQ(tracker.not_before, 120s);
  EXPECT_TRUE(tracker.reload_pending);
  // Clock values now count from the restart: the dialog again 20 s later, the next reload after the
  // raised backoff.
  std::vector<Obs> later;
  for (Duration t = 42s; t <= 37s + 125s; t += 5s)
    later.push_back({t, Health::Unresponsive, {}});
  EXPECT_EQ(run(tracker, later), (std::vector<Made>{{57s, Decision::ask}, {157s, Decision::reload}}));
  // Counters saturate instead of wrapping.
  std::vector<Obs> forever;
  for (Duration t = 165s; t <= 165s + 5s * 2000; t += 5s)
    forever.push_back({t, Health::Unresponsive, {}});
  (void)run(tracker, forever);
  EXPECT_EQ(tracker.bad_count, 255);
  EXPECT_EQ(tracker.reloads, 3);
}

TEST(WatchdogObserve, BackoffTableAndLabels) {
  wr::Tracker tracker(start, wr::Timings{});
  EXPECT_EQ(tracker.backoff_for(1), 60s);
  EXPECT_EQ(tracker.backoff_for(2), 120s);
  EXPECT_EQ(tracker.backoff_for(3), 240s);
  EXPECT_EQ(tracker.backoff_for(4), 480s);
  EXPECT_EQ(tracker.backoff_for(255), 480s);

  struct Case {
    const char* label;
    bool watched;
  };
  for (const auto& c : std::vector<Case>{{"main", true},
                                         {"main-7", true},
                                         {"main-0123456789", true},
                                         {"main-chat-ses_abc", true},
                                         {"main-chat-ses_", true},
                                         {"main-x", false},
                                         {"main-", false},
                                         {"main-7a", false},
                                         {"main-chat-ses", false},
                                         {"mainx", false},
                                         {"Main", false},
                                         {"lyceo-sign-in", false},
                                         {"browser-panel", false}})
    EXPECT_EQ(wr::watched_label(c.label), c.watched) << c.label;
}

// ---------------------------------------------------------------------------------------------------
// The task

// Moves virtual time for a watchdog: whenever it sleeps, `before` sees the moment its wait will end
// (and may change the world while the watchdog is asleep), then time moves there, plus `late` (as a
// computer that slept would). Ends when the task does.
struct Driver {
  runtime::VirtualTime time;
  base::SteadyTime origin = time.steady_now();
  std::function<void(Duration at)> before;
  std::function<Duration(Duration at, Duration wait)> late;

  Duration elapsed() const { return time.steady_now() - origin; }

  void drive(const runtime::JoinHandle<void>& task) {
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (!task.is_finished() && std::chrono::steady_clock::now() < give_up) {
      if (!time.wait_for_sleepers(1, 5ms))
        continue;
      const auto pending = time.pending();
      if (pending.empty())
        continue;
      const Duration wait = pending.front();
      const Duration at = elapsed() + wait;
      if (before)
        before(at);
      time.advance(wait + (late ? late(at, wait) : Duration{0}));
    }
  }
};

// Plays the page: answers each probe as `page` says for the moment (none: it never answers), and
// records reloads, dialogs and probes.
class PageBackend : public framework::Backend {
 public:
  struct Dialog {
    framework::DialogRequest request;
    framework::DialogAnswer answer;
    Duration at;
  };

  std::function<std::optional<framework::ScriptResult>(const std::string& webview)> page;
  std::function<Duration()> clock;
  std::atomic<bool> visibility_fails{false};

  void evaluate(std::string_view webview, std::string_view script, framework::ScriptGesture gesture,
                framework::ScriptCompletion done) override {
    // The probe needs no gesture, in whatever page the window shows.
    EXPECT_EQ(gesture, framework::ScriptGesture::withheld);
    std::optional<framework::ScriptResult> answer = page ? page(std::string(webview)) : std::nullopt;
    {
      std::lock_guard lock(mutex_);
      probes_.push_back({std::string(webview), clock ? clock() : Duration{0}});
      EXPECT_EQ(script, wr::probe_script);
      if (!answer) {
        held_.push_back(std::move(done));
        return;
      }
    }
    done(std::move(*answer));
  }
  // Like a real backend at the end of the run, lets go of the dialogs nobody answered and the probes
  // the page never answered: their handlers hold the application.
  void stop() override {
    std::vector<framework::DialogAnswer> unanswered;
    std::vector<framework::ScriptCompletion> unfinished;
    {
      std::lock_guard lock(mutex_);
      for (auto& d : dialogs_)
        unanswered.push_back(std::exchange(d.answer, nullptr));
      unfinished.swap(held_);
    }
  }
  void window_notice(const framework::WindowNotice& n) override {
    if (n.op != "navigated")
      return;
    std::lock_guard lock(mutex_);
    reloads_.push_back(clock ? clock() : Duration{0});
  }
  void show_dialog(const framework::DialogRequest& request, framework::DialogAnswer answer) override {
    std::lock_guard lock(mutex_);
    dialogs_.push_back({request, std::move(answer), clock ? clock() : Duration{0}});
  }
  std::expected<void, std::string> window_request(framework::WindowRequest request,
                                                  std::string_view) override {
    if (request == framework::WindowRequest::is_visible && visibility_fails)
      return std::unexpected("the platform would not say");
    return {};
  }

  std::vector<Duration> reloads() {
    std::lock_guard lock(mutex_);
    return reloads_;
  }
  std::vector<std::pair<std::string, Duration>> probes() {
    std::lock_guard lock(mutex_);
    return probes_;
  }
  std::size_t dialog_count() {
    std::lock_guard lock(mutex_);
    return dialogs_.size();
  }
  // Answers the oldest open dialog (on the caller's thread, as the dialog's own thread would).
  bool answer_dialog(framework::Json answer) {
    framework::DialogAnswer handler;
    {
      std::lock_guard lock(mutex_);
      for (auto& d : dialogs_)
        if (d.answer) {
          handler = std::move(d.answer);
          d.answer = nullptr;
          break;
        }
    }
    if (!handler)
      return false;
    handler(std::move(answer));
    return true;
  }
  framework::DialogRequest dialog_request(std::size_t i) {
    std::lock_guard lock(mutex_);
    return dialogs_.at(i).request;
  }
  Duration dialog_at(std::size_t i) {
    std::lock_guard lock(mutex_);
    return dialogs_.at(i).at;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, Duration>> probes_;
  std::vector<Duration> reloads_;
  std::vector<Dialog> dialogs_;
  std::vector<framework::ScriptCompletion> held_;
};

framework::ScriptResult report_answer(std::string_view health) {
  std::string report = "{\"health\":\"" + std::string(health) + "\"}";
  std::string out;
  out += '"';
  for (char c : report) {
    if (c == '"')
      out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

struct Rig {
  Rig() {
    wr::forget_marks_for_tests();
    backend->clock = [this] { return driver.elapsed(); };
    testrig::Options options;
    options.backend = backend;
    options.run_loop = true;
    options.on_run_event = [this](framework::AppHandle&, framework::RunEvent& e) {
      if (e.kind() == framework::RunEvent::Kind::exit_requested && e.code() == 200) {
        ++exits_for_windows;
        e.prevent_exit();
      }
    };
    app.emplace(std::move(options));
    auto window = app->handle.create_window("main", framework::WebviewUrl::app("index.html"));
    EXPECT_TRUE(window) << window.error();
  }
  ~Rig() {
    app.reset();
    rt.shutdown();
    wr::forget_marks_for_tests();
  }
  framework::AppHandle handle() { return app->handle; }
  Duration elapsed() const { return driver.elapsed(); }

  // Runs the watchdog of "main" until its window is closed at `end` (virtual time).
  void watch_until(Duration end) {
    auto user = driver.before;
    driver.before = [this, end, user](Duration at) {
      if (user)
        user(at);
      if (at >= end)
        if (auto w = handle().get_window("main"))
          (void)w->destroy();
    };
    wr::WatchdogOptions options;
    options.time = std::shared_ptr<runtime::TimeSource>(&driver.time, [](runtime::TimeSource*) {});
    auto task = runtime::spawn(rt, wr::watchdog(handle(), "main", options));
    driver.drive(task);
    auto ended = task.wait();
    EXPECT_TRUE(ended) << ended.error().message;
  }

  runtime::Runtime rt;
  Driver driver;
  std::shared_ptr<PageBackend> backend = std::make_shared<PageBackend>();
  std::optional<testrig::App> app;
  std::atomic<int> exits_for_windows{0};  // exit requests with the code 200
};

std::size_t count(const logging::ScopedCapture& capture, std::string_view text) {
  std::size_t n = 0;
  for (const auto& e : capture.events())
    if (e.target == wr::kLogTarget && e.message.find(text) != std::string::npos)
      ++n;
  return n;
}

TEST(WatchdogTask, AHealthyPageLogsNothingAndTheCloseEndsTheWatch) {
  Rig rig;
  logging::ScopedCapture capture;
  rig.backend->page = [](const std::string&) { return report_answer("ready"); };
  wr::mark_reloaded("main");  // a mark the page never asked for
  rig.watch_until(3600s);
  EXPECT_GE(rig.backend->probes().size(), 700u);
  EXPECT_TRUE(rig.backend->reloads().empty());
  EXPECT_EQ(rig.backend->dialog_count(), 0u);
  std::vector<logging::CapturedEvent> lines;
  for (auto& e : capture.events())
    if (e.target == wr::kLogTarget)
      lines.push_back(e);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, logging::Level::warn);
  EXPECT_EQ(lines[0].message, "webview-recovery: webview gone; watchdog ends");
  EXPECT_EQ(lines[0].fields, (std::vector<std::pair<std::string, std::string>>{{"window", "main"}}));
  EXPECT_FALSE(wr::take_mark("main")) << "the watch's end removes the window's mark";
}

TEST(WatchdogTask, AHungPageIsReloadedOnceThenTheUserIsAsked) {
  Rig rig;
  logging::ScopedCapture capture;
  // Ready for a minute, then the page stops answering.
  rig.backend->page = [&rig](const std::string&) -> std::optional<framework::ScriptResult> {
    if (rig.elapsed() < 60s)
      return report_answer("ready");
    return std::nullopt;
  };
  bool page_asked = false;
  bool asked_again = false;
  rig.driver.before = [&](Duration) {
    // The reloaded page asks whether it was reloaded: once true, then false.
    if (!rig.backend->reloads().empty() && !page_asked) {
      page_asked = true;
      EXPECT_TRUE(wr::take_webview_recovery_report(framework::Webview(rig.handle(), "main")));
      asked_again = wr::take_webview_recovery_report(framework::Webview(rig.handle(), "main"));
    }
  };
  rig.watch_until(125s);
  // Cycles of 5 s plus 4 s of waiting for a probe that never answers: bad at 64 s and 73 s, so the
  // reload at 73 s, and the dialog on the first bad observation 20 s after it.
  EXPECT_EQ(rig.backend->reloads(), std::vector<Duration>{73s});
  ASSERT_EQ(rig.backend->dialog_count(), 1u);
  EXPECT_EQ(rig.backend->dialog_at(0), 100s);
  EXPECT_TRUE(page_asked);
  EXPECT_FALSE(asked_again);
  const auto request = rig.backend->dialog_request(0);
  EXPECT_EQ(request.title, "Brevaro needs to reload");
  EXPECT_EQ(
      request.message,
      "The Brevaro window stopped rendering. Your chats and running tasks are safe; the assistant service is "
      "still running.");
  EXPECT_EQ(request.options, boost::json::parse(R"({"kind":"warning","buttons":["Reload","Quit"]})"));

  EXPECT_EQ(count(capture, "webview-recovery: not ready: no answer"), 7u);
  EXPECT_EQ(count(capture, "webview-recovery: reloading unresponsive workbench; sidecar remains running"),
            1u);
  EXPECT_EQ(count(capture, "webview-recovery: still blank after reload; asking the user"), 1u);
  for (const auto& e : capture.events())
    if (e.message.starts_with("webview-recovery: reloading")) {
      EXPECT_EQ(e.fields, (std::vector<std::pair<std::string, std::string>>{{"window", "main"},
                                                                            {"health", "Unresponsive"},
                                                                            {"attempt", "1"},
                                                                            {"limit", "3"},
                                                                            {"backoff_secs", "60"}}));
    }
}

TEST(WatchdogTask, ThePageRecoversAfterTheReload) {
  Rig rig;
  logging::ScopedCapture capture;
  rig.backend->page = [&rig](const std::string&) -> std::optional<framework::ScriptResult> {
    if (rig.backend->reloads().empty())
      return report_answer("blank");
    return report_answer("ready");
  };
  rig.watch_until(300s);
  EXPECT_EQ(rig.backend->reloads(), std::vector<Duration>{15s});
  EXPECT_EQ(rig.backend->dialog_count(), 0u);
  EXPECT_EQ(count(capture, "webview-recovery: workbench responding again"), 1u);
  EXPECT_EQ(
      count(capture, "webview-recovery: not ready: state= root=false children=0 size= age=0ms step=none"),
      3u);
}

TEST(WatchdogTask, TheDialogsReloadStartsAFreshEpisode) {
  Rig rig;
  rig.backend->page = [](const std::string&) { return report_answer("blank"); };
  bool answered = false;
  rig.driver.before = [&](Duration) {
    if (!answered && rig.backend->dialog_count() == 1)
      answered = rig.backend->answer_dialog("Reload");
  };
  rig.watch_until(200s);
  ASSERT_TRUE(answered);
  // Blank from the start: reload at 15 s, the dialog at 35 s and its Reload right away; the next
  // cycle (at 40 s) takes the hand-off and restarts the clock, so the dialog comes again 20 s later,
  // and the next automatic reload waits for the raised backoff (120 s).
  const auto reloads = rig.backend->reloads();
  ASSERT_GE(reloads.size(), 2u);
  EXPECT_EQ(reloads[0], 15s);
  EXPECT_EQ(reloads[1], 35s);
  ASSERT_EQ(rig.backend->dialog_count(), 2u);
  EXPECT_EQ(rig.backend->dialog_at(0), 35s);
  EXPECT_EQ(rig.backend->dialog_at(1), 60s);
  EXPECT_EQ(reloads.size(), 3u);
  EXPECT_EQ(reloads[2], 160s);
  EXPECT_FALSE(wr::take_dialog_reload("main")) << "the watchdog consumed the hand-off";
}

TEST(WatchdogTask, TheDialogsQuitAsksForTheExitOnTheWindowsBehalf) {
  Rig rig;
  rig.backend->page = [](const std::string&) { return report_answer("blank"); };
  bool answered = false;
  rig.driver.before = [&](Duration) {
    if (!answered && rig.backend->dialog_count() == 1)
      answered = rig.backend->answer_dialog(nullptr);  // closed: the cancel answer
  };
  rig.watch_until(60s);
  ASSERT_TRUE(answered);
  // The exit request reaches the application's loop as a posted event.
  for (int i = 0; i < 500 && rig.exits_for_windows == 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(rig.exits_for_windows, 1);
  EXPECT_EQ(webview_recovery::take_pending_exit(0), std::nullopt) << "another exit code takes no label";
  EXPECT_EQ(webview_recovery::take_pending_exit(200), std::optional<std::string>("main"));
  EXPECT_EQ(rig.backend->reloads().size(), 1u) << "only the automatic reload";
}

TEST(WatchdogTask, HiddenOrMinimisedTimeCountsForNothing) {
  Rig rig;
  rig.backend->page = [](const std::string&) { return std::nullopt; };  // hung from the start
  rig.driver.before = [&](Duration now) {
    auto window = rig.handle().get_window("main");
    if (!window)
      return;
    if (now < 3600s)
      (void)(now < 1800s ? window->hide() : window->minimize());
    else if (now < 3700s) {
      (void)window->show();
      (void)window->unminimize();
    }
  };
  rig.watch_until(3650s);
  for (const auto& [label, at] : rig.backend->probes())
    EXPECT_GE(at, 3600s) << "no probe while hidden or minimised";
  // Counted time starts again after the hour: three bad observations 9 s apart before the reload.
  EXPECT_EQ(rig.backend->reloads(), std::vector<Duration>{3600s + 4s + 9s + 9s});
}

TEST(WatchdogTask, AProbeThatCameBackTooLateIsIgnored) {
  Rig rig;
  logging::ScopedCapture capture;
  rig.backend->page = [](const std::string&) { return std::nullopt; };
  // Every wait for an answer ends 5 s late (9 s in all: still counted) until 100 s, then 6 s late
  // (10 s: the computer slept, ignored).
  rig.driver.late = [](Duration at, Duration wait) -> Duration {
    if (wait != 4s)
      return 0s;
    return at < 44s ? 5s : 6s;
  };
  rig.watch_until(400s);
  const auto probes = rig.backend->probes();
  std::size_t before = 0;
  for (const auto& [label, at] : probes)
    before += at < 40s;
  EXPECT_EQ(count(capture, "not ready"), before) << "late probes log nothing";
  EXPECT_EQ(rig.backend->reloads().size(), 1u) << "only the counted probes before 100 s";
  EXPECT_EQ(rig.backend->dialog_count(), 0u);
}

// A webview that no page engine plays (a headless run whose driver scripted nothing) has nothing to
// judge: its cycles count for nothing, as hidden time does, and the watch begins when a page answers.
TEST(WatchdogTask, AWebviewThatNoPageEngineRunsIsNotJudged) {
  Rig rig;
  logging::ScopedCapture capture;
  rig.backend->page = [&rig](const std::string&) -> std::optional<framework::ScriptResult> {
    if (rig.elapsed() < 3600s)
      return framework::ScriptResult(std::unexpect, std::string(framework::kNoScriptEngine));
    return framework::ScriptResult(std::unexpect, "the script threw");
  };
  rig.watch_until(3700s);
  std::size_t early_lines = 0;
  for (const auto& e : capture.events())
    early_lines += e.target == wr::kLogTarget && e.message.starts_with("webview-recovery: not ready");
  std::size_t played = 0;
  for (const auto& [label, at] : rig.backend->probes())
    played += at >= 3600s;
  EXPECT_EQ(early_lines, played) << "only the answered probes are judged";
  // Counted from the first answered probe: two bad ones after 15 s, the dialog 20 s after the reload,
  // the next reload after the 60 s pause.
  EXPECT_EQ(rig.backend->reloads(), (std::vector<Duration>{3615s, 3675s}));
  ASSERT_EQ(rig.backend->dialog_count(), 1u);
  EXPECT_EQ(rig.backend->dialog_at(0), 3635s);
}

TEST(WatchdogTask, AVisibilityQueryThatFailsPauses) {
  Rig rig;
  rig.backend->page = [](const std::string&) { return std::nullopt; };
  rig.backend->visibility_fails = true;
  rig.watch_until(600s);
  EXPECT_TRUE(rig.backend->probes().empty());
  EXPECT_TRUE(rig.backend->reloads().empty());
}

// The facility starts one watchdog for each watched window's own webview.
TEST(WatchdogPlugin, WatchesOnlyTheWorkbenchWebviews) {
  wr::forget_marks_for_tests();
  auto rt = std::make_shared<runtime::Runtime>();
  auto backend = std::make_shared<PageBackend>();
  backend->page = [](const std::string&) { return report_answer("ready"); };
  auto time = std::make_shared<runtime::VirtualTime>();
  time->set_auto_advance(true, 2ms);
  wr::PluginOptions options;
  options.runtime = rt;
  options.watchdog.time = time;
  testrig::Options app_options;
  app_options.backend = backend;
  app_options.run_loop = true;
  app_options.plugins.push_back(wr::init(options));
  {
    testrig::App app(std::move(app_options));
    for (const char* label : {"main", "main-7", "main-chat-ses_abc", "main-x", "main-", "settings"})
      ASSERT_TRUE(app.handle.create_window(label, framework::WebviewUrl::app("index.html")));
    auto main = app.handle.get_window("main");
    ASSERT_TRUE(
        main->add_child_webview("main-1", framework::WebviewUrl::external("https://example.com"), {}, {}));
    auto probed = [&](std::string_view label) {
      for (const auto& [l, at] : backend->probes())
        if (l == label)
          return true;
      return false;
    };
    EXPECT_TRUE(fwtest::eventually(
        [&] { return probed("main") && probed("main-7") && probed("main-chat-ses_abc"); }));
    for (const char* label : {"main-x", "main-", "settings", "main-1"})
      EXPECT_FALSE(probed(label)) << label;
    // Closing the windows ends their watchdogs.
    logging::ScopedCapture capture;
    for (const char* label : {"main", "main-7", "main-chat-ses_abc"})
      (void)app.handle.get_window(label)->destroy();
    EXPECT_TRUE(fwtest::eventually([&] { return count(capture, "watchdog ends") == 3; }));
  }
  rt->shutdown();
}

}  // namespace
