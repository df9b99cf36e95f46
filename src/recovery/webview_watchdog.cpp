#include "recovery/webview_watchdog.hpp"

#include <algorithm>
#include <limits>

#include <boost/json.hpp>

#include "framework/backend.hpp"
#include "logging/logging.hpp"
#include "recovery/recovery_dev_speed.hpp"
#include "runtime/channels.hpp"
#include "server/shutdown_state.hpp"

namespace webview_recovery {

namespace {

std::uint8_t saturating_inc(std::uint8_t v) {
  return v == std::numeric_limits<std::uint8_t>::max() ? v : static_cast<std::uint8_t>(v + 1);
}

}  // namespace

Timings Timings::divided_by(unsigned factor) const {
  const auto f = static_cast<Duration::rep>(std::max(factor, 1u));
  Timings t = *this;
  for (Duration* d : {&t.cycle, &t.probe_limit, &t.discard_after, &t.first_reload, &t.progress_window,
                      &t.loading_limit, &t.progressing_blank_limit, &t.dialog_after})
    *d /= f;
  for (auto& d : t.backoff)
    d /= f;
  return t;
}

std::string_view to_string(Decision decision) {
  switch (decision) {
    case Decision::none:
      return "none";
    case Decision::reload:
      return "reload";
    case Decision::ask:
      return "ask";
  }
  return "none";
}

Tracker::Tracker(Instant start, Timings t)
    : timings(std::move(t)), last_instant(start), not_before(timings.first_reload) {}

Duration Tracker::backoff_for(std::uint8_t step) const {
  const std::size_t index = step == 0 ? 0 : std::min<std::size_t>(step, timings.backoff.size()) - 1;
  return timings.backoff[index];
}

Decision observe(Tracker& tr, Health health, std::optional<std::uint64_t> seq, Instant now) {
  // 1. Count the time since the previous counted observation (none after a pause).
  if (tr.last_instant && now > *tr.last_instant)
    tr.clock += now - *tr.last_instant;
  tr.last_instant = now;
  const Duration t = tr.clock;

  // 2. Boot progress.
  if (seq && (!tr.progress || *tr.progress != *seq)) {
    tr.progress = seq;
    tr.progress_at = t;
  }

  // 3. A ready page ends the episode; the pause chosen at the last reload still holds.
  if (health == Health::Ready) {
    tr.bad_since.reset();
    tr.last_reload.reset();
    tr.reload_pending = false;
    tr.asked = false;
    tr.bad_count = 0;
    tr.backoff_step = 0;
    tr.reloads = 0;
    return Decision::none;
  }

  // 4, 5. A slow page (loading, or blank but still making progress) is tolerated for a while.
  bool bad = true;
  std::optional<Duration> slow_limit;
  bool reload_rule = false;
  if (health == Health::Loading) {
    slow_limit = tr.timings.loading_limit;
    reload_rule = true;
  } else if (health == Health::Blank && tr.progress_at && t < *tr.progress_at + tr.timings.progress_window) {
    slow_limit = tr.timings.progressing_blank_limit;
  } else {
    tr.bad_since.reset();
  }
  if (slow_limit) {
    if (!tr.bad_since)
      tr.bad_since = t;
    if (t >= *tr.bad_since + *slow_limit)
      bad = true;
    else if (reload_rule && tr.last_reload && t >= *tr.last_reload + tr.timings.dialog_after)
      bad = true;
    else
      bad = false;
    if (!bad) {
      tr.bad_count = 0;
      return Decision::none;
    }
  }

  // 6. A bad observation.
  tr.bad_count = saturating_inc(tr.bad_count);
  if (tr.last_reload && !tr.asked && t >= *tr.last_reload + tr.timings.dialog_after) {
    tr.asked = true;
    return Decision::ask;
  }
  if (tr.bad_count < 2 || t < tr.not_before || tr.reloads >= reload_limit)
    return Decision::none;
  tr.bad_count = 0;
  ++tr.reloads;
  tr.backoff_step = saturating_inc(tr.backoff_step);
  tr.not_before = t + tr.backoff_for(tr.backoff_step);
  tr.reload_pending = true;
  tr.last_reload = t;
  return Decision::reload;
}

void pause(Tracker& tr) {
  tr.bad_count = 0;
  tr.bad_since.reset();
  tr.last_instant.reset();
}

void restart_for_dialog_reload(Tracker& tr, Instant now) {
  tr.clock = Duration{0};
  tr.last_instant = now;
  tr.progress.reset();
  tr.progress_at.reset();
  tr.bad_since.reset();
  tr.asked = false;
  tr.bad_count = 0;
  tr.reloads = 0;
  tr.backoff_step = saturating_inc(tr.backoff_step);
  tr.not_before = tr.backoff_for(tr.backoff_step);
  tr.reload_pending = true;
  tr.last_reload = Duration{0};
}

bool watched_label(std::string_view label) {
  if (label == "main")
    return true;
  if (!label.starts_with("main-"))
    return false;
  const std::string_view rest = label.substr(5);
  if (!rest.empty() && std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return true;
  return rest.starts_with("chat-ses_");
}

namespace {

// A query that fails counts as the answer that pauses the watchdog.
bool showing(const framework::Window& window) {
  auto visible = window.is_visible();
  if (!visible || !*visible)
    return false;
  auto minimized = window.is_minimized();
  return minimized && !*minimized;
}
bool minimized(const framework::Window& window) {
  auto m = window.is_minimized();
  return !m || *m;
}

const ProbeOutcome no_answer{Health::Unresponsive, std::nullopt};

// Evaluates the probe in the page and waits for its outcome for at most `limit`. A request that
// cannot be made, an answer that never comes and a page that drops the request are all no answer.
// Nothing when no page engine plays the webview at all (a headless run whose driver has not scripted
// the page): there is no page to judge, so the cycle counts for nothing, as while the window is hidden.
runtime::Task<std::optional<ProbeOutcome>> probe(framework::Webview webview, Duration limit,
                                                 std::shared_ptr<runtime::TimeSource> time) {
  auto channel = runtime::oneshot<std::optional<ProbeOutcome>>();
  framework::ScriptCompletion done = [sender =
                                          std::move(channel.sender)](framework::ScriptResult result) mutable {
    if (!result && result.error() == framework::kNoScriptEngine)
      (void)sender.send(std::nullopt);
    else
      (void)sender.send(outcome_of_evaluation(result));
  };
  if (auto requested =
          webview.evaluate(std::string(probe_script), framework::ScriptGesture::withheld, std::move(done));
      !requested)
    co_return no_answer;
  auto receiving = channel.receiver.recv();
  auto received = co_await runtime::timeout(*time, limit, std::move(receiving));
  if (received && *received)
    co_return std::move(**received);
  co_return no_answer;
}

std::uint64_t whole_seconds_until(Duration from, Duration to) {
  if (to <= from)
    return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(to - from).count());
}

}  // namespace

void show_recovery_dialog(const framework::AppHandle& app, const framework::Webview& webview) {
  framework::DialogRequest request;
  request.kind = "message";
  request.title = std::string(dialog_title);
  request.message = std::string(dialog_message);
  request.options =
      boost::json::object{{"kind", "warning"}, {"buttons", boost::json::array{reload_button, quit_button}}};
  framework::DialogAnswer answer = [app, webview](framework::Json given) {
    on_dialog_answer(given, webview, app);
  };
  if (const auto& hook = task_shutdown::quit_hooks(app).show_dialog)
    hook(app, request, std::move(answer));
  else
    app.backend().show_dialog(request, std::move(answer));
}

runtime::Task<void> watchdog(framework::AppHandle app, std::string label, WatchdogOptions options) {
  const Timings& timings = options.timings;
  const std::shared_ptr<runtime::TimeSource> time = runtime::time_or_default(options.time);
  Tracker tracker(time->steady_now(), timings);
  for (;;) {
    co_await time->sleep(timings.cycle);

    auto webview = app.get_webview(label);
    if (!webview) {
      (void)take_mark(label);
      LOG_WARN_WITH(kLogTarget, logging::fields("window", label),
                    "webview-recovery: webview gone; watchdog ends");
      co_return;
    }
    auto window_label = webview->window_label();
    auto window = window_label ? app.get_window(*window_label) : std::nullopt;

    // A reload the user chose in a dialog starts a fresh episode, even while the window is hidden.
    if (take_dialog_reload(label))
      restart_for_dialog_reload(tracker, time->steady_now());

    if (!window || !showing(*window)) {
      pause(tracker);
      continue;
    }

    const Instant started = time->steady_now();
    auto probing = probe(*webview, timings.probe_limit, time);
    std::optional<ProbeOutcome> answered = co_await std::move(probing);
    if (!answered || time->steady_now() - started > timings.discard_after || minimized(*window)) {
      pause(tracker);
      continue;
    }
    ProbeOutcome outcome = std::move(*answered);

    const std::string_view health = to_string(outcome.health);
    if (outcome.health != Health::Ready) {
      const std::string text = outcome.report ? format_report(*outcome.report) : std::string("no answer");
      LOG_INFO_WITH(kLogTarget, logging::fields("window", label, "health", health),
                    "webview-recovery: not ready: {}", text);
    }
    const bool recovered = outcome.health == Health::Ready && tracker.reload_pending;
    const std::optional<std::uint64_t> seq = outcome.report ? outcome.report->seq : std::nullopt;
    const Decision decision = observe(tracker, outcome.health, seq, time->steady_now());
    if (recovered)
      LOG_INFO_WITH(kLogTarget, logging::fields("window", label),
                    "webview-recovery: workbench responding again");

    if (decision == Decision::reload) {
      LOG_WARN_WITH(kLogTarget,
                    logging::fields("window", label, "health", health, "attempt", unsigned(tracker.reloads),
                                    "limit", unsigned(reload_limit), "backoff_secs",
                                    whole_seconds_until(tracker.clock, tracker.not_before)),
                    "webview-recovery: reloading unresponsive workbench; sidecar remains running");
      mark_reloaded(label);
      if (auto reloaded = webview->reload(); !reloaded) {
        (void)take_mark(label);
        LOG_ERROR_WITH(kLogTarget, logging::fields("error", reloaded.error()),
                       "webview-recovery: reload failed");
      }
    } else if (decision == Decision::ask) {
      LOG_ERROR_WITH(kLogTarget, logging::fields("window", label, "health", health),
                     "webview-recovery: still blank after reload; asking the user");
      show_recovery_dialog(app, *webview);
    }
  }
}

Timings timings_from_env(const framework::EnvLookup& env) {
  const Timings timings;
  const std::optional<unsigned> factor = recovery::development_speed(env, kSpeedVariable);
  return factor ? timings.divided_by(*factor) : timings;
}

namespace {

class WebviewRecoveryPlugin final : public framework::Plugin {
 public:
  explicit WebviewRecoveryPlugin(PluginOptions options) : options_(std::move(options)) {}

  std::string_view name() const override { return "webview-recovery"; }

  std::expected<void, std::string> initialize(framework::AppHandle& app, const framework::Json&) override {
    task_shutdown::QuitHooks hooks;
    hooks.show_native_recovery_page = [open = options_.open_sign_in_window](const framework::AppHandle& a) {
      show_native_recovery_page(a, open);
    };
    hooks.reload_window = [](const framework::AppHandle& a, const std::string& label) {
      if (auto webview = a.get_webview(label))
        reload_from_dialog(*webview);
    };
    (void)app.manage(std::move(hooks));
    return {};
  }

  void on_webview_ready(framework::Webview& webview) override {
    const std::string& label = webview.label();
    if (!watched_label(label))
      return;
    // Only a window's own webview: a child webview inside it (a browser panel) is not the workbench.
    auto window_label = webview.window_label();
    if (!window_label || *window_label != label)
      return;
    auto& rt = options_.runtime;
    if (!rt || rt->is_shut_down())
      return;
    (void)runtime::spawn(*rt, watchdog(webview.app(), label, options_.watchdog));
  }

 private:
  PluginOptions options_;
};

}  // namespace

std::shared_ptr<framework::Plugin> init(PluginOptions options) {
  return std::make_shared<WebviewRecoveryPlugin>(std::move(options));
}

}  // namespace webview_recovery
