// The command bodies of computer use.

#include "computer/computer_commands.hpp"

#include <atomic>
#include <filesystem>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "computer/access_policy.hpp"
#include "computer/action_validation.hpp"
#include "computer/commands.hpp"
#include "computer/control_state.hpp"
#include "computer/desktop_windows.hpp"
#include "computer/main_app_guard.hpp"
#include "computer/preview.hpp"
#include "computer/window_capture.hpp"
#include "lyceo/session.hpp"
#include "runtime/runtime.hpp"
#include "startup/app_runtime.hpp"

namespace computer::capture {

namespace {
std::atomic<std::uint64_t> live_revision{0};
}  // namespace

base::Mutex<std::optional<std::string>>& live_scope_owner() {
  static base::Mutex<std::optional<std::string>> owner(base::LockRank::computer_live_scope);
  return owner;
}

std::uint64_t live_scope_revision() {
  return live_revision.load();
}

namespace testing {

void reset_live_scope() {
  auto& owner = live_scope_owner();
  owner.clear_poison();
  *owner.lock_ignoring_poison() = std::nullopt;
  live_revision.store(0);
}

void poison_live_scope() {
  auto guard = live_scope_owner().lock_ignoring_poison();
  guard.poison();
}

}  // namespace testing

}  // namespace computer::capture

namespace computer {

namespace {

using ipc::AppHandle;
using ipc::Cmd;
using ipc::Fallible;
using ipc::Webview;
using SessionCredential = decltype(lyceo::session::credential())::value_type;

template <class T>
Fallible<T> refusal(std::string_view sentence) {
  return std::unexpected(std::string(sentence));
}

// The check a blocking job repeats: the student it began for is still the one signed in.
policy::SessionCheck same_student(SessionCredential credential) {
  return [credential = std::move(credential)] { return lyceo::session::current_credential(credential); };
}

std::optional<std::uint64_t> epoch_value(const ipc::OptionalEpoch& epoch) {
  if (!epoch)
    return std::nullopt;
  return epoch->value;
}

// The file of the access preferences in the signed-in student's settings folder.
Fallible<std::filesystem::path> access_file() {
  auto dir = policy::capture_settings_dir();
  if (!dir)
    return std::unexpected(std::move(dir.error()));
  return *dir / std::string(policy::preferences_file);
}

// Runs `job` on the blocking pool; a job that ended without a result answers `incomplete`.
template <class F>
runtime::Task<decltype(std::declval<F>()())> on_blocking_pool(const AppHandle& app, F job,
                                                              std::string_view incomplete) {
  auto done = co_await runtime::spawn_blocking(startup::runtime_of(app), std::move(job));
  if (!done)
    co_return std::unexpected(std::string(incomplete));
  co_return std::move(*done);
}

ComputerStatus desktop_status() {
  const ComputerDesktopSession session = windows::desktop_session();
  const bool active = session == ComputerDesktopSession::Active;
  return ComputerStatus{.supported = true,
                        .control_supported = false,
                        .screen_recording = active,
                        .accessibility = active,
                        .consent_revision = status_consent_revision,
                        .desktop_session = session};
}

runtime::Task<Fallible<ComputerStatus>> status_command(Webview webview) {
  if (auto ok = policy::require_main_app(webview); !ok)
    co_return std::unexpected(std::move(ok.error()));
  co_return desktop_status();
}

runtime::Task<Fallible<control::ComputerControlStatus>> control_update(AppHandle app, Webview webview,
                                                                       bool paused) {
  if (auto ok = policy::require_main_app(webview); !ok)
    co_return std::unexpected(std::move(ok.error()));
  auto decide = [app, paused]() -> Fallible<control::ComputerControlStatus> {
    if (paused)
      return control::apply_update(app, control::Change::pause, std::nullopt);
    auto refused = control::check_resume_allowed(app);
    return std::unexpected(refused ? std::string(control::resume_disabled_text) : refused.error());
  };
  auto run = on_blocking_pool(app, std::move(decide), control_change_incomplete_text);
  co_return co_await std::move(run);
}

runtime::Task<Fallible<control::ComputerControlStatus>> control_status(AppHandle app, Webview webview) {
  if (auto ok = policy::require_main_app(webview); !ok)
    co_return std::unexpected(std::move(ok.error()));
  auto read = [app] { return control::load_status(app); };
  auto run = on_blocking_pool(app, std::move(read), control_status_incomplete_text);
  co_return co_await std::move(run);
}

runtime::Task<Fallible<std::vector<ComputerApplication>>> applications(AppHandle app, Webview webview) {
  if (auto ok = policy::require_main_app(webview); !ok)
    co_return std::unexpected(std::move(ok.error()));
  auto credential = lyceo::session::credential();
  if (!credential)
    co_return std::unexpected(std::move(credential.error()));
  auto list = [own = app.context().identifier, check = same_student(std::move(*credential))] {
    return collect_applications(own, check);
  };
  auto run = on_blocking_pool(app, std::move(list), applications_incomplete_text);
  co_return co_await std::move(run);
}

Fallible<policy::ComputerPreferences> preferences(Webview webview) {
  if (auto ok = policy::require_main_app(webview); !ok)
    return std::unexpected(std::move(ok.error()));
  auto file = access_file();
  if (!file)
    return std::unexpected(std::move(file.error()));
  return policy::read_access_settings(*file);
}

runtime::Task<Fallible<policy::ComputerPreferences>> update_preferences(AppHandle app, Webview webview,
                                                                        policy::ComputerPreferences next) {
  if (auto ok = policy::require_main_app(webview); !ok)
    co_return std::unexpected(std::move(ok.error()));
  auto credential = lyceo::session::credential();
  if (!credential)
    co_return std::unexpected(std::move(credential.error()));
  auto change = [app, next = std::move(next), check = same_student(std::move(*credential))] {
    return policy::update_preferences(app, next, check);
  };
  auto run = on_blocking_pool(app, std::move(change), settings_change_incomplete_text);
  co_return co_await std::move(run);
}

runtime::Task<Fallible<ComputerSnapshot>> snapshot(AppHandle app, Webview webview,
                                                   ComputerSnapshotInput input, ipc::OptionalEpoch expected) {
  if (auto ok = policy::require_main_app(webview); !ok)
    co_return std::unexpected(std::move(ok.error()));
  auto credential = lyceo::session::credential();
  if (!credential)
    co_return std::unexpected(std::move(credential.error()));
  // Bringing a window forward always needs a current epoch, even when the page sent none.
  std::optional<std::uint64_t> checked;
  if (expected || input.activate) {
    auto epoch = control::refresh_and_check_epoch(app, epoch_value(expected));
    if (!epoch)
      co_return std::unexpected(std::move(epoch.error()));
    checked = *epoch;
  }
  auto dir = policy::capture_settings_dir();
  if (!dir)
    co_return std::unexpected(std::move(dir.error()));
  std::string own = app.context().identifier;
  if (auto ok = policy::authorize_application(*dir / std::string(policy::preferences_file), own,
                                              input.bundle_id, policy::AccessFeature::appshots);
      !ok)
    co_return std::unexpected(std::move(ok.error()));
  SnapshotContext context{.session = same_student(std::move(*credential)),
                          .expected_epoch = checked,
                          .settings_dir = std::move(*dir),
                          .own_id = std::move(own),
                          .input = std::move(input)};
  auto capture = [context = std::move(context)] { return take_snapshot(context); };
  auto run = on_blocking_pool(app, std::move(capture), appshot_incomplete_text);
  co_return co_await std::move(run);
}

// The checks an inspection, an observation or an action shares after its own: the epoch, then the
// application's authorisation for control.
Fallible<void> control_checks(const AppHandle& app, const ipc::OptionalEpoch& expected,
                              std::string_view bundle_id) {
  if (auto epoch = control::refresh_and_check_epoch(app, epoch_value(expected)); !epoch)
    return std::unexpected(std::move(epoch.error()));
  auto file = access_file();
  if (!file)
    return std::unexpected(std::move(file.error()));
  return policy::authorize_application(*file, app.context().identifier, bundle_id,
                                       policy::AccessFeature::control);
}

runtime::Task<Fallible<ComputerInspection>> inspect(AppHandle app, Webview webview, std::string bundle_id,
                                                    ipc::OptionalEpoch expected) {
  if (auto ok = policy::require_main_app(webview); !ok)
    co_return std::unexpected(std::move(ok.error()));
  if (auto ok = control_checks(app, expected, bundle_id); !ok)
    co_return std::unexpected(std::move(ok.error()));
  co_return refusal<ComputerInspection>(inspection_unsupported_text);
}

runtime::Task<Fallible<ComputerObservation>> observe(AppHandle app, Webview webview, std::string bundle_id,
                                                     std::uint32_t timeout_ms, ipc::OptionalEpoch expected) {
  if (auto ok = policy::require_main_app(webview); !ok)
    co_return std::unexpected(std::move(ok.error()));
  if (timeout_ms < min_observation_ms || timeout_ms > max_observation_ms)
    co_return refusal<ComputerObservation>(observation_length_text);
  if (auto ok = control_checks(app, expected, bundle_id); !ok)
    co_return std::unexpected(std::move(ok.error()));
  co_return refusal<ComputerObservation>(observation_unsupported_text);
}

runtime::Task<Fallible<ComputerActionResult>> act(AppHandle app, Webview webview, std::string bundle_id,
                                                  ComputerAction action, ipc::OptionalEpoch expected) {
  if (auto ok = policy::require_main_app(webview); !ok)
    co_return std::unexpected(std::move(ok.error()));
  if (auto ok = validate_action(action); !ok)
    co_return std::unexpected(std::move(ok.error()));
  if (auto ok = control_checks(app, expected, bundle_id); !ok)
    co_return std::unexpected(std::move(ok.error()));
  co_return refusal<ComputerActionResult>(act_unsupported_text);
}

runtime::Task<Fallible<void>> cancel(AppHandle app, Webview webview, control::ComputerControlEpoch expected) {
  if (auto ok = policy::require_main_app(webview); !ok)
    co_return std::unexpected(std::move(ok.error()));
  auto withdraw = [app, epoch = expected.value]() -> Fallible<void> {
    auto updated = control::apply_update(app, control::Change::keep, epoch);
    if (!updated)
      return std::unexpected(std::move(updated.error()));
    return {};
  };
  auto run = on_blocking_pool(app, std::move(withdraw), cancel_incomplete_text);
  co_return co_await std::move(run);
}

runtime::Task<Fallible<std::vector<preview::ComputerPreviewEvent>>> preview_command(
    Webview webview, preview::ComputerPreviewPayload payload) {
  if (auto ok = policy::require_main_app(webview); !ok)
    co_return std::unexpected(std::move(ok.error()));
  if (auto refused = preview::validate_payload(payload))
    co_return std::unexpected(std::move(*refused));
  co_return refusal<std::vector<preview::ComputerPreviewEvent>>(preview_unsupported_text);
}

bool valid_live_owner(const std::string& owner) {
  return !owner.empty() && owner.size() <= capture::max_live_owner_bytes &&
         owner.find('\0') == std::string::npos;
}

runtime::Task<Fallible<capture::ComputerLiveStatus>> live(Webview webview, std::string action,
                                                          std::optional<std::string> bundle_id,
                                                          std::optional<std::uint32_t> window_id,
                                                          std::optional<std::string> owner) {
  (void)bundle_id;
  (void)window_id;
  using Live = capture::ComputerLiveStatus;
  if (auto ok = policy::require_main_app(webview); !ok)
    co_return std::unexpected(std::move(ok.error()));
  if (owner && !valid_live_owner(*owner))
    co_return refusal<Live>(capture::live_identity_text);
  static constexpr std::string_view actions[] = {"scope", "start", "follow", "status", "inspect", "stop"};
  if (std::find(std::begin(actions), std::end(actions), action) == std::end(actions))
    co_return refusal<Live>(capture::live_action_text);
  if (action == "scope") {
    auto guard = capture::live_scope_owner().lock();
    if (!guard)
      co_return refusal<Live>(capture::live_scope_busy_text);
    **guard = std::move(owner);
    capture::live_revision.fetch_add(1);
  }
  co_return refusal<Live>(capture::live_unsupported_text);
}

}  // namespace

void install_computer_commands(ipc::CommandTable& table) {
  table.set_body<Cmd::computer_status>(
      [](AppHandle, Webview webview) { return status_command(std::move(webview)); });
  table.set_body<Cmd::computer_refresh_permissions>(
      [](AppHandle, Webview webview) { return status_command(std::move(webview)); });
  table.set_body<Cmd::computer_request_permission>(
      [](AppHandle, Webview webview, ComputerPermissionKind) -> runtime::Task<Fallible<ComputerStatus>> {
        if (auto ok = policy::require_main_app(webview); !ok)
          co_return std::unexpected(std::move(ok.error()));
        co_return refusal<ComputerStatus>(permissions_unsupported_text);
      });
  table.set_body<Cmd::computer_open_permission_settings>(
      [](AppHandle, Webview webview, ComputerPermissionKind) -> runtime::Task<Fallible<void>> {
        if (auto ok = policy::require_main_app(webview); !ok)
          co_return std::unexpected(std::move(ok.error()));
        co_return refusal<void>(permission_settings_unsupported_text);
      });
  table.set_body<Cmd::computer_control_status>(
      [](AppHandle app, Webview webview) { return control_status(std::move(app), std::move(webview)); });
  table.set_body<Cmd::computer_control_update>([](AppHandle app, Webview webview, bool paused) {
    return control_update(std::move(app), std::move(webview), paused);
  });
  table.set_body<Cmd::computer_applications>(
      [](AppHandle app, Webview webview) { return applications(std::move(app), std::move(webview)); });
  table.set_body<Cmd::computer_preferences>(
      [](AppHandle, Webview webview) { return preferences(std::move(webview)); });
  table.set_body<Cmd::computer_update_preferences>(
      [](AppHandle app, Webview webview, policy::ComputerPreferences next) {
        return update_preferences(std::move(app), std::move(webview), std::move(next));
      });
  table.set_body<Cmd::computer_snapshot>(
      [](AppHandle app, Webview webview, ComputerSnapshotInput input, ipc::OptionalEpoch expected) {
        return snapshot(std::move(app), std::move(webview), std::move(input), std::move(expected));
      });
  table.set_body<Cmd::computer_inspect>(
      [](AppHandle app, Webview webview, std::string bundle_id, ipc::OptionalEpoch expected) {
        return inspect(std::move(app), std::move(webview), std::move(bundle_id), std::move(expected));
      });
  table.set_body<Cmd::computer_observe>([](AppHandle app, Webview webview, std::string bundle_id,
                                           std::uint32_t timeout_ms, ipc::OptionalEpoch expected) {
    return observe(std::move(app), std::move(webview), std::move(bundle_id), timeout_ms, std::move(expected));
  });
  table.set_body<Cmd::computer_live>(
      [](AppHandle, Webview webview, std::string action, std::optional<std::string> bundle_id,
         std::optional<std::uint32_t> window_id, std::optional<std::string> owner) {
        return live(std::move(webview), std::move(action), std::move(bundle_id), window_id, std::move(owner));
      });
  table.set_body<Cmd::computer_preview>(
      [](AppHandle, Webview webview, preview::ComputerPreviewPayload payload) {
        return preview_command(std::move(webview), std::move(payload));
      });
  table.set_body<Cmd::computer_act>([](AppHandle app, Webview webview, std::string bundle_id,
                                       ComputerAction action, ipc::OptionalEpoch expected) {
    return act(std::move(app), std::move(webview), std::move(bundle_id), std::move(action),
               std::move(expected));
  });
  table.set_body<Cmd::computer_cancel>(
      [](AppHandle app, Webview webview, control::ComputerControlEpoch expected) {
        return cancel(std::move(app), std::move(webview), expected);
      });
}

}  // namespace computer
