// The voice shortcut's state, file, notice, restore, reset and commands.

#include "voice/voice_shortcut_state.hpp"

#include "base/mutex.hpp"
#include "base/result.hpp"
#include "computer/main_app_guard.hpp"
#include "framework/main_thread_task.hpp"
#include "server/page_events.hpp"
#include "voice/shortcut_restore.hpp"
#include "voice/shortcut_support.hpp"

namespace voice_shortcut {
namespace {

using state::VoiceShortcutChoice;
using state::VoiceShortcutState;
using state::VoiceShortcutStatus;

// A leaf lock: nothing else is taken, and nothing is called, while it is held.
base::Mutex<VoiceShortcutState>& cell() {
  static base::Mutex<VoiceShortcutState> state;
  return state;
}

VoiceShortcutStatus status_of(const VoiceShortcutState& s) {
  return {.choice = s.choice, .registered = s.registered, .generation = s.generation, .error = s.error};
}

// A new generation: nothing registered, no press of the old one left.
void next_generation(VoiceShortcutState& s) {
  s.error.reset();
  s.generation += 1;
  s.registered = false;
  s.choice = VoiceShortcutChoice::None;
  s.pending.clear();
}

bool set_error(std::string_view error) {
  auto locked = cell().lock();
  if (!locked)
    return false;
  (*locked)->error = std::string(error);
  return true;
}

}  // namespace

namespace state {

bool take_press(VoiceShortcutState& s, const VoiceShortcutRequest& request, base::SteadyTime now) {
  return shortcut_support::take_press(s, request, now, press_lifetime,
                                      [&](const VoiceShortcutPress& p) { return p.token == request.token; });
}

}  // namespace state

std::expected<std::filesystem::path, std::string> settings_path(const framework::AppHandle& app) {
  return shortcut_support::settings_path(app, saved_file);
}

std::expected<VoiceShortcutChoice, std::string> load_choice(const framework::AppHandle& app) {
  auto path = settings_path(app);
  if (!path)
    return std::unexpected(std::move(path.error()));
  return shortcut_support::load_saved_choice(
      *path, VoiceShortcutChoice::None, [](std::string_view text) { return read_saved(text); },
      unreadable_text, invalid_text);
}

bool save_choice(const framework::AppHandle& app, VoiceShortcutChoice choice) {
  auto path = settings_path(app);
  return path && shortcut_support::save_file(*path, "voice-shortcut", saved_text(choice)).has_value();
}

std::expected<VoiceShortcutStatus, std::string> current_status() {
  auto locked = cell().lock();
  if (!locked)
    return base::fail(unavailable_text);
  return status_of(**locked);
}

std::expected<VoiceShortcutStatus, std::string> apply_choice(const framework::AppHandle& app,
                                                             VoiceShortcutChoice choice, bool save) {
  auto snapshot = current_status();
  if (!snapshot)
    return snapshot;
  if (choice != VoiceShortcutChoice::None) {
    if (snapshot->registered && snapshot->choice == choice)
      return snapshot;
    // Nothing can be registered here: the choice, the generation and the file stay as they were.
    if (!set_error(requires_macos_text))
      return base::fail(unavailable_text);
  } else {
    {
      auto locked = cell().lock();
      if (!locked)
        return base::fail(unavailable_text);
      next_generation(**locked);
    }
    if (save && !save_choice(app, VoiceShortcutChoice::None) && !set_error(not_saved_text))
      return base::fail(unavailable_text);
  }
  (void)notify_main_window(app);
  return current_status();
}

std::expected<void, std::string> notify_main_window(const framework::AppHandle& app) {
  auto snapshot = current_status();
  if (!snapshot)
    return base::fail(unavailable_text);
  auto sent = page_event::dispatch(
      app, "main", changed_event, ChangeNotice{snapshot->generation}, [](const framework::Window& main) {
        return computer::policy::require_main_app(framework::Webview(main.app(), main.label()));
      });
  if (sent)
    return {};
  switch (sent.error().kind) {
    case page_event::ErrorKind::no_window:
      return base::fail(shortcut_support::main_window_text);
    case page_event::ErrorKind::refused:
      return std::unexpected(std::move(sent.error().message));
    case page_event::ErrorKind::encoding:
      return base::fail(encode_text);
    case page_event::ErrorKind::posting:
      break;
  }
  return base::fail(not_received_text);
}

void restore_at_startup(const framework::AppHandle& app) {
  auto loaded = load_choice(app);
  if (loaded) {
    (void)apply_choice(app, *loaded, false);
    return;
  }
  (void)apply_choice(app, VoiceShortcutChoice::None, false);
  if (!set_error(loaded.error()))
    return;
  (void)notify_main_window(app);
}

std::expected<VoiceShortcutStatus, std::string> update_on_main_thread(const framework::AppHandle& app,
                                                                      VoiceShortcutChoice choice) {
  return apply_choice(app, choice, true);
}

void spawn_restore(const framework::AppHandle& app) {
  if (app.is_main_thread()) {
    restore_at_startup(app);
    return;
  }
  (void)app.run_on_main_thread([app] { restore_at_startup(app); });
}

void clear_registration() {
  auto locked = cell().lock();
  if (!locked)
    return;
  next_generation(**locked);
}

std::expected<VoiceShortcutStatus, std::string> status_command(const framework::Webview& webview) {
  if (auto allowed = computer::policy::require_main_app(webview); !allowed)
    return std::unexpected(std::move(allowed.error()));
  return current_status();
}

runtime::Task<std::expected<VoiceShortcutStatus, std::string>> update_command(framework::AppHandle app,
                                                                              framework::Webview webview,
                                                                              VoiceShortcutChoice choice) {
  if (auto allowed = computer::policy::require_main_app(webview); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  // Named first: a temporary in a co_await expression is not safe with this compiler.
  auto job = [app, choice] { return update_on_main_thread(app, choice); };
  auto answer = co_await framework::on_main_thread(app, std::move(job));
  if (!answer)
    co_return base::fail(answer.error() == framework::MainThreadError::loop_ended
                             ? shortcut_support::service_unavailable_text
                             : shortcut_support::service_closed_text);
  co_return std::move(*answer);
}

std::expected<bool, std::string> take_command(const framework::Webview& webview,
                                              const state::VoiceShortcutRequest& request) {
  if (auto allowed = computer::policy::require_main_app(webview); !allowed)
    return std::unexpected(std::move(allowed.error()));
  auto locked = cell().lock();
  if (!locked)
    return base::fail(unavailable_text);
  return state::take_press(**locked, request, std::chrono::steady_clock::now());
}

namespace testing {

void reset() {
  auto guard = cell().lock_ignoring_poison();
  *guard = VoiceShortcutState{};
  cell().clear_poison();
}

void with_state(const std::function<void(state::VoiceShortcutState&)>& change) {
  auto locked = cell().lock_ignoring_poison();
  change(*locked);
}

}  // namespace testing

}  // namespace voice_shortcut
