// The Daduvazo shortcut's state, file, prerequisites, notice, restores, reset and commands.

#include "voice/appshots_shortcut_state.hpp"

#include <thread>

#include "base/mutex.hpp"
#include "base/result.hpp"
#include "computer/access_policy.hpp"
#include "computer/desktop_windows.hpp"
#include "computer/main_app_guard.hpp"
#include "framework/main_thread_task.hpp"
#include "server/page_events.hpp"
#include "voice/shortcut_restore.hpp"
#include "voice/shortcut_support.hpp"

namespace appshots_shortcut {
namespace {

using state::AppshotsShortcutChoice;
using state::AppshotsShortcutState;
using state::AppshotsShortcutStatus;

// A leaf lock: nothing else is taken, and nothing is called, while it is held.
base::Mutex<AppshotsShortcutState>& cell() {
  static base::Mutex<AppshotsShortcutState> state;
  return state;
}

AppshotsShortcutStatus status_of(const AppshotsShortcutState& s) {
  return {.choice = s.choice, .registered = s.registered, .generation = s.generation, .error = s.error};
}

// A new generation: nothing registered, no press of the old one left. The choice is the caller's.
void next_generation(AppshotsShortcutState& s) {
  s.generation += 1;
  s.registered = false;
  s.pending.clear();
}

bool set_error(std::string_view error) {
  auto locked = cell().lock();
  if (!locked)
    return false;
  (*locked)->error = std::string(error);
  return true;
}

ComputerAccess access_of(const framework::AppHandle& app) {
  ComputerAccess access;
  if (const auto given = app.try_state<ComputerAccess>())
    access = *given;
  if (!access.load_access_settings)
    access.load_access_settings = [app] { return computer::policy::load_access_settings(app); };
  if (!access.desktop_session)
    access.desktop_session = [] { return computer::windows::desktop_session(); };
  if (!access.authorize_foreground_application)
    access.authorize_foreground_application = [](const framework::AppHandle& a) {
      return computer::policy::authorize_foreground_application(a);
    };
  return access;
}

// The desktop's questions wait on the X server, so the main thread (GTK's, with the page engine)
// never asks them: a job bound there is handed the session as read before it was sent.
thread_local std::optional<computer::ComputerDesktopSession> session_read_before;

template <class F>
auto with_session_read_first(const framework::AppHandle& app, F job) {
  return [session = access_of(app).desktop_session(), job = std::move(job)]() mutable {
    session_read_before = session;
    auto done = job();
    session_read_before.reset();
    return done;
  };
}

std::expected<void, std::string> require_main_webview(const framework::Window& main) {
  return computer::policy::require_main_app(framework::Webview(main.app(), main.label()));
}

void on_main_thread_now_or_later(const framework::AppHandle& app) {
  auto post = [app] {
    (void)app.run_on_main_thread(with_session_read_first(app, [app] {
      restore_at_startup(app);
      return true;
    }));
  };
  if (app.is_main_thread()) {
    std::thread(post).detach();
    return;
  }
  post();
}

template <class F>
runtime::Task<std::expected<AppshotsShortcutStatus, std::string>> run_job(framework::AppHandle app, F job) {
  auto answer = co_await framework::on_main_thread(app, std::move(job));
  if (!answer)
    co_return base::fail(answer.error() == framework::MainThreadError::loop_ended
                             ? shortcut_support::service_unavailable_text
                             : shortcut_support::service_closed_text);
  co_return std::move(*answer);
}

}  // namespace

namespace state {

bool take_press(AppshotsShortcutState& s, const AppshotsShortcutRequest& request, base::SteadyTime now) {
  return shortcut_support::take_press(s, request, now, press_lifetime, [&](const AppshotsShortcutPress& p) {
    return p.bundle_id == request.bundle_id && p.token == request.token;
  });
}

}  // namespace state

std::expected<std::filesystem::path, std::string> settings_path(const framework::AppHandle& app) {
  return shortcut_support::settings_path(app, saved_file);
}

std::expected<AppshotsShortcutChoice, std::string> load_choice(const framework::AppHandle& app) {
  auto path = settings_path(app);
  if (!path)
    return std::unexpected(std::move(path.error()));
  return shortcut_support::load_saved_choice(
      *path, AppshotsShortcutChoice::None, [](std::string_view text) { return read_saved(text); },
      unreadable_text, invalid_text);
}

std::expected<void, std::string> save_choice(const framework::AppHandle& app, AppshotsShortcutChoice choice) {
  auto path = settings_path(app);
  if (!path)
    return std::unexpected(std::move(path.error()));
  auto saved = shortcut_support::save_file(*path, "appshots-shortcut", saved_text(choice));
  if (!saved)
    return base::fail(saved.error() == shortcut_support::SaveFailure::no_folder && path->parent_path().empty()
                          ? shortcut_support::settings_dir_text
                          : not_saved_text);
  return {};
}

std::expected<void, std::string> check_prerequisites(const framework::AppHandle& app,
                                                     AppshotsShortcutChoice choice) {
  if (choice == AppshotsShortcutChoice::None)
    return {};
  const ComputerAccess access = access_of(app);
  auto prefs = access.load_access_settings();
  if (!prefs)
    return std::unexpected(std::move(prefs.error()));
  if (!prefs->appshots_enabled || (!prefs->all_apps && prefs->allowed_apps.empty()))
    return base::fail(enable_first_text);
  auto main = app.get_window("main");
  if (!main)
    return base::fail(shortcut_support::main_window_text);
  if (auto allowed = require_main_webview(*main); !allowed)
    return allowed;
  const computer::ComputerDesktopSession session =
      session_read_before ? *session_read_before : access.desktop_session();
  if (prefs->consent_revision != 1)
    return base::fail(review_access_text);
  if (session != computer::ComputerDesktopSession::Active)
    return base::fail(inactive_desktop_text);
  return {};
}

std::expected<AppshotsShortcutStatus, std::string> current_status() {
  auto locked = cell().lock();
  if (!locked)
    return base::fail(unavailable_text);
  return status_of(**locked);
}

std::expected<AppshotsShortcutStatus, std::string> apply_choice(const framework::AppHandle& app,
                                                                AppshotsShortcutChoice choice) {
  std::uint32_t generation = 0;
  {
    auto locked = cell().lock();
    if (!locked)
      return base::fail(unavailable_text);
    AppshotsShortcutState& s = **locked;
    next_generation(s);
    s.choice = choice;
    s.error.reset();
    generation = s.generation;
  }
  std::optional<std::string> outcome;
  if (auto ready = check_prerequisites(app, choice); !ready)
    outcome = std::move(ready.error());
  else if (choice != AppshotsShortcutChoice::None)
    outcome = std::string(requires_macos_text);
  {
    auto locked = cell().lock();
    if (!locked)
      return base::fail(unavailable_text);
    AppshotsShortcutState& s = **locked;
    // A later change ran in between: its state stands.
    if (s.generation == generation) {
      s.registered = choice != AppshotsShortcutChoice::None && !outcome;
      s.error = std::move(outcome);
    }
  }
  (void)notify_main_window(app);
  return current_status();
}

std::expected<void, std::string> notify_main_window(const framework::AppHandle& app) {
  auto snapshot = current_status();
  if (!snapshot)
    return base::fail(unavailable_text);
  auto sent = page_event::dispatch(app, "main", changed_event, ChangeNotice{snapshot->generation},
                                   require_main_webview);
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
    (void)apply_choice(app, *loaded);
    return;
  }
  (void)apply_choice(app, AppshotsShortcutChoice::None);
  if (!set_error(loaded.error()))
    return;
  (void)notify_main_window(app);
}

std::expected<AppshotsShortcutStatus, std::string> status_on_main_thread(const framework::AppHandle& app) {
  auto snapshot = current_status();
  if (!snapshot)
    return snapshot;
  if (snapshot->registered) {
    if (auto ready = check_prerequisites(app, snapshot->choice); !ready) {
      {
        auto locked = cell().lock();
        if (!locked)
          return base::fail(unavailable_text);
        next_generation(**locked);
        (*locked)->error = std::move(ready.error());
      }
      (void)notify_main_window(app);
    }
  }
  return current_status();
}

std::expected<AppshotsShortcutStatus, std::string> update_on_main_thread(const framework::AppHandle& app,
                                                                         AppshotsShortcutChoice choice) {
  if (choice != AppshotsShortcutChoice::None) {
    if (auto saved = save_choice(app, choice); !saved)
      return std::unexpected(std::move(saved.error()));
    return apply_choice(app, choice);
  }
  if (auto applied = apply_choice(app, choice); !applied)
    return applied;
  if (save_choice(app, choice))
    return current_status();
  if (!set_error(off_not_saved_text))
    return base::fail(unavailable_text);
  (void)notify_main_window(app);
  return current_status();
}

void spawn_restore(const framework::AppHandle& app) {
  on_main_thread_now_or_later(app);
}

void reload_after_access_change(const framework::AppHandle& app) {
  on_main_thread_now_or_later(app);
}

void clear_registration() {
  auto locked = cell().lock();
  if (!locked)
    return;
  next_generation(**locked);
  (*locked)->error.reset();
}

runtime::Task<std::expected<AppshotsShortcutStatus, std::string>> status_command(framework::AppHandle app,
                                                                                 framework::Webview webview) {
  if (auto allowed = computer::policy::require_main_app(webview); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  // Named first: a temporary in a co_await expression is not safe with this compiler.
  auto job = with_session_read_first(app, [app] { return status_on_main_thread(app); });
  auto answer = co_await run_job(app, std::move(job));
  co_return answer;
}

runtime::Task<std::expected<AppshotsShortcutStatus, std::string>> update_command(
    framework::AppHandle app, framework::Webview webview, AppshotsShortcutChoice choice) {
  if (auto allowed = computer::policy::require_main_app(webview); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  auto job = with_session_read_first(app, [app, choice] { return update_on_main_thread(app, choice); });
  auto answer = co_await run_job(app, std::move(job));
  co_return answer;
}

std::expected<bool, std::string> take_command(const framework::AppHandle& app,
                                              const framework::Webview& webview,
                                              const state::AppshotsShortcutRequest& request) {
  if (auto allowed = computer::policy::require_main_app(webview); !allowed)
    return std::unexpected(std::move(allowed.error()));
  bool taken = false;
  {
    auto locked = cell().lock();
    if (!locked)
      return base::fail(unavailable_text);
    taken = state::take_press(**locked, request, std::chrono::steady_clock::now());
  }
  if (!taken)
    return false;
  // The press stays consumed whatever the check in front answers.
  auto front = access_of(app).authorize_foreground_application(app);
  if (!front)
    return std::unexpected(std::move(front.error()));
  if (front->bundle_id != request.bundle_id)
    return base::fail(app_changed_text);
  return true;
}

namespace testing {

void reset() {
  auto guard = cell().lock_ignoring_poison();
  *guard = AppshotsShortcutState{};
  cell().clear_poison();
}

void with_state(const std::function<void(state::AppshotsShortcutState&)>& change) {
  auto locked = cell().lock_ignoring_poison();
  change(*locked);
}

}  // namespace testing

}  // namespace appshots_shortcut
