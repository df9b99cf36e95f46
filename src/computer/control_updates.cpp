// Changes of the control state and who is told about them: the front end (two events), the agent
// script of every browser panel, and the local service through one synchronisation task per
// announcement.

#include <fmt/format.h>
#include <boost/json/value.hpp>

#include "base/result.hpp"
#include "computer/access_policy.hpp"
#include "computer/control_state.hpp"
#include "computer/control_sync.hpp"
#include "ipc/events.hpp"
#include "startup/app_runtime.hpp"
#include "wire/wire.hpp"

namespace computer::control {

namespace {

// Browser panels are child webviews labelled "bv-browser-panel...".
constexpr std::string_view panel_label_prefix = "bv-browser-panel";

}  // namespace

void emit_status_event(const framework::AppHandle& app, const ComputerControlStatus& status) {
  (void)ipc::emit_record(app, state_event, status);
}

void emit_sync_error_event(const framework::AppHandle& app, std::string_view sentence) {
  app.emit(sync_error_event, boost::json::value(boost::json::string_view(sentence.data(), sentence.size())));
}

void broadcast_control_state(const framework::AppHandle& app, bool input_disabled, std::uint64_t epoch) {
  const std::string script =
      fmt::format("window.__BV_AGENT__?.controlState({}, {})", epoch, input_disabled ? "true" : "false");
  for (const auto& webview : app.webviews()) {
    if (webview.label().starts_with(panel_label_prefix))
      (void)webview.eval(script);
  }
}

std::expected<ComputerControlStatus, std::string> apply_update(const framework::AppHandle& app, Change change,
                                                               std::optional<std::uint64_t> expected) {
  auto guard = lock_state();
  if (!guard)
    return std::unexpected(guard.error());
  ControlState& state = **guard;
  auto path = settings_path(app);
  if (!path)
    return std::unexpected(path.error());
  if (auto loaded = load_settings(state, *path); !loaded)
    return std::unexpected(loaded.error());
  const bool paused = change == Change::pause ? true : state.paused;
  if (expected && *expected != state.epoch) {
    publish_control_word(state);
    return state.status();
  }
  const std::uint64_t before = state.epoch;
  auto advanced = advance_generation(state, *path, paused);
  publish_control_word(state);
  if (!advanced)
    state.error = advanced.error();
  const ComputerControlStatus snapshot = state.status();
  // An exhausted generation moved no epoch (a pause still took effect); a failed save moved the
  // epoch in memory all the same.
  const bool moved = state.epoch != before;
  guard->unlock();

  emit_status_event(app, snapshot);
  if (moved || (!advanced && snapshot.paused))
    announce_state(app, snapshot);
  if (!advanced)
    return std::unexpected(advanced.error());
  return snapshot;
}

std::string resume_refusal(const std::expected<policy::ComputerPreferences, std::string>& saved) {
  if (!saved)
    return saved.error();
  if (saved->control_enabled && saved->consent_revision == policy::accepted_consent_revision)
    return std::string(resume_unsupported_text);
  return std::string(resume_disabled_text);
}

std::expected<void, std::string> check_resume_allowed(const framework::AppHandle& app) {
  return std::unexpected(resume_refusal(policy::load_access_settings(app)));
}

std::expected<void, std::string> invalidate_actions(const framework::AppHandle& app) {
  auto r = apply_update(app, Change::keep, std::nullopt);
  if (!r)
    return std::unexpected(r.error());
  return {};
}

void announce_state(const framework::AppHandle& app, const ComputerControlStatus& status) {
  bool disabled = true;
  if (auto guard = lock_state())
    disabled = (*guard)->input_disabled();
  broadcast_control_state(app, disabled, status.epoch);

  runtime::Runtime& rt = startup::runtime_of(app);
  if (status.paused) {
    bool counted = false;
    if (auto guard = lock_state()) {
      if (status.epoch == (*guard)->epoch && (*guard)->input_disabled()) {
        pause_ticket().fetch_add(1);
        counted = true;
      }
    }
    // Recorded before the confirmation starts, so a confirmation always comes after it and clears
    // it: run on its own, the note could land after the confirmation and stay as the error.
    if (counted)
      record_live_refusal(app, status.epoch);
  }
  runtime::spawn(rt, broker::sync_control(app, status));
}

void record_live_refusal(const framework::AppHandle& app, std::uint64_t epoch) {
  auto guard = lock_state();
  if (!guard)
    return;
  if ((*guard)->epoch != epoch)
    return;
  (*guard)->error = std::string(live_refusal_text);
  const ComputerControlStatus snapshot = (*guard)->status();
  guard->unlock();
  emit_status_event(app, snapshot);
  emit_sync_error_event(app, live_refusal_text);
}

std::optional<ComputerControlStatus> emit_state(const framework::AppHandle& app, std::uint64_t epoch,
                                                std::string_view sentence) {
  auto guard = lock_state();
  if (!guard)
    return std::nullopt;
  ControlState& state = **guard;
  const bool send_error = !(state.reconnecting && state.error == sentence);
  auto path = settings_path(app);
  if (!path)
    return std::nullopt;
  std::optional<ComputerControlStatus> snapshot;
  if (epoch == state.epoch) {
    bool exhausted = false;
    if (!state.reconnecting) {
      state.reconnecting = true;
      if (state.epoch >= max_safe_epoch) {
        state.error = std::string(exhausted_text);
        exhausted = true;
      } else {
        state.error.reset();
        state.epoch += 1;
        // The first failure of an epoch cancels what is under way; the file follows when it can.
        state.file_behind = !save_state(*path, state.status()).has_value();
      }
    }
    if (!exhausted) {
      state.error = std::string(sentence);
      snapshot = state.status();
    }
  }
  publish_control_word(state);
  emit_status_event(app, state.status());
  guard->unlock();
  if (snapshot) {
    broadcast_control_state(app, true, snapshot->epoch);
    if (send_error)
      emit_sync_error_event(app, sentence);
  }
  return snapshot;
}

std::expected<std::variant<ComputerControlStatus, Stale>, std::string> confirm_synced(
    ControlState& state, const std::filesystem::path& path, std::uint64_t epoch) {
  if (epoch != state.epoch)
    return Stale{};
  const ComputerControlStatus confirmed{.paused = state.paused, .epoch = epoch};
  if (state.reconnecting || state.file_behind) {
    if (auto saved = save_state(path, confirmed); !saved)
      return std::unexpected(saved.error());
    state.file_behind = false;
  }
  state.error.reset();
  state.reconnecting = false;
  return state.status();
}

}  // namespace computer::control
