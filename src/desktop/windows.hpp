#pragma once
// The application's webview windows: the main window (the workbench, hidden until the front end has
// painted), the loading window, the sign-in window and additional workbench windows, with the
// browser-engine options they all share; the reveals that bring a window forward; and the bodies of
// `reveal_main_window` and `new_window`.
//
// Threads: window creation and every window request run on the main thread or are posted there by the
// framework, which never makes the caller wait for the main thread. The main window's reveal fallback
// and geometry saver are tasks of the async runtime; the only work they post to the main thread is the
// visibility query with its show and focus (fallback) and the window-state save (saver).

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "runtime/channels.hpp"
#include "runtime/runtime.hpp"

namespace ipc {
class CommandTable;
}

namespace windows {

// ---------------------------------------------------------------------------------------------------
// Labels, pages and fixed settings

inline constexpr std::string_view main_label = "main";
inline constexpr std::string_view loading_label = "loading";
// Additional workbench windows are "main-1", "main-2", ...
inline constexpr std::string_view additional_label_prefix = "main-";
// The sign-in window's label is config::kSignInWindowLabel, the one constant every place uses.
inline constexpr std::string_view sign_in_page = "/lyceo-sign-in.html";

inline constexpr std::string_view main_page = "/";
inline constexpr std::string_view loading_page = "/loading.html";
inline constexpr std::string_view window_title = "Brevaro Lyceo";

inline constexpr framework::Size main_min_size{960, 600};
inline constexpr framework::Size loading_size{640, 480};
inline constexpr framework::Size additional_size{1280, 800};
inline constexpr framework::Size additional_min_size{960, 600};
inline constexpr framework::Size sign_in_size{960, 680};
inline constexpr framework::Size sign_in_min_size{720, 560};

// The browser arguments every application window gets (one text, two arguments).
inline constexpr std::string_view browser_args =
    "--proxy-bypass-list=<-loopback> --disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection";
// The one browser profile all application windows share, inside the roaming configuration folder.
inline constexpr std::string_view profile_folder = "ZuvuzerAvivi";
inline constexpr std::string_view config_dir_missing_text = "Failed to get config dir";

// Handed to the main window's page in its main frame at every load; properties other scripts set on
// the object stay.
inline constexpr std::string_view main_init_script =
    "window.__ZUDUVODAZAD__ ?"
    "?= {};\n"
    "window.__ZUDUVODAZAD__.updaterEnabled = true;\n"
    "window.__ZUDUVODAZAD__.wsl = false;";

// The reveal texts, in the order the requests are tried.
inline constexpr std::string_view could_not_show_text = "Could not show Brevaro";
inline constexpr std::string_view could_not_restore_text = "Could not restore Brevaro";
inline constexpr std::string_view could_not_focus_text = "Could not focus Brevaro";

inline constexpr std::string_view create_failed_prefix = "Failed to create window: ";
inline constexpr std::string_view sign_in_create_failed_prefix = "Failed to create sign-in window: ";

inline constexpr std::string_view new_window_log_message =
    "new-window: creation failed; existing windows remain available";
inline constexpr std::string_view new_window_dialog_title = "Could not open a new window";
inline constexpr std::string_view new_window_dialog_button = "Continue";

// ---------------------------------------------------------------------------------------------------
// Timing and the main window's background tasks

// The main window appears this long after creation if the front end never asked for it.
inline constexpr std::chrono::milliseconds reveal_fallback_delay{3000};
// A move or resize is saved this long after it happened (and never more often).
inline constexpr std::chrono::milliseconds geometry_save_pause{200};

struct Settings {
  std::chrono::milliseconds reveal_fallback_delay = windows::reveal_fallback_delay;
  std::chrono::milliseconds geometry_save_pause = windows::geometry_save_pause;
  // Saves every window's size, position, maximised and full-screen state; empty: the window-state
  // facility's own save. Runs on the main thread; its errors are its own to ignore.
  std::function<void(const framework::AppHandle&)> save_window_state;
};

// Managed state: the runtime on which the main window's fallback and saver run, with their timing.
// Registered by the setup hook. Without it, the runtime of the calling thread is used; on a thread of
// no runtime the two tasks cannot start, which is logged.
struct WindowTasks {
  runtime::Runtime* runtime = nullptr;
  Settings settings;
};

// ---------------------------------------------------------------------------------------------------
// Building windows

// A window about to be built: the framework's label, page and options in one value.
struct WindowBuilder {
  std::string label;
  framework::WebviewUrl url;
  framework::WindowOptions options;

  WindowBuilder(std::string label, framework::WebviewUrl url)
      : label(std::move(label)), url(std::move(url)) {}
  std::expected<framework::Window, std::string> build(const framework::AppHandle& app) &&;
};

// Applies the options every application window shares: decorations, the workspace page-header hook
// (replacing an earlier hook), the browser arguments (replacing earlier ones) and the shared profile
// folder. A configuration folder that cannot be resolved is a broken installation: the program stops.
WindowBuilder webview_options(WindowBuilder builder, const framework::AppHandle& app, bool decorations);

// Lets pages of the application's own origin frame the workflow and plugins workspaces: on exactly
// those two index pages, served as "text/html", "frame-ancestors 'none'" becomes
// "frame-ancestors 'self'". Every other response is left as it is.
void workspace_page_headers(const framework::SchemeRequest& request,
                            std::vector<std::pair<std::string, std::string>>& headers);

// The main window: created hidden and maximised, with its reveal fallback and geometry saver. When
// "main" exists it is shown, unminimised and focused instead (failures ignored) and nothing else starts.
// A build failure is the framework's error, unchanged.
std::expected<void, std::string> create_main_window(const framework::AppHandle& app);
std::expected<void, std::string> create_main_window(const framework::AppHandle& app, runtime::Runtime* rt,
                                                    const Settings& settings);

// The loading window, centred at 640 x 480, not resizable, visible. A second one is refused by the
// framework (duplicate label) and that error is the answer.
std::expected<framework::Window, std::string> create_loading_window(const framework::AppHandle& app);

// The account-bound step of the window reopen: `create_main_window` with its error as display text.
// Takes no lock; its callers hold the shutdown and account transition locks.
std::expected<void, std::string> open_main_window_for_account(const framework::AppHandle& app);

// Opens the sign-in window, or shows, unminimises and focuses the one that is open (the reveal texts
// above on failure). A build failure answers "Failed to create sign-in window: " and the reason.
std::expected<void, std::string> open_sign_in_window(const framework::AppHandle& app);

// The main window's tasks (started by `create_main_window`; exposed for tests).
struct SaveRequest {};
runtime::Task<void> reveal_fallback(framework::Window main, std::chrono::milliseconds delay);
runtime::Task<void> debounced_window_task(framework::AppHandle app, runtime::Receiver<SaveRequest> events,
                                          Settings settings);

// ---------------------------------------------------------------------------------------------------
// Reveals and additional windows

// `reveal_main_window`: shows and focuses a hidden main window; nothing when it is missing, visible
// (a minimised window counts as visible) or its visibility cannot be read. Never fails.
void reveal_main_window(const framework::AppHandle& app);

// true: an application window ("main", else the sign-in window, else "loading") was shown,
// unminimised and focused, or the sign-in window was opened because initialisation is still running;
// false: no application window exists and initialisation has finished. Main thread only.
using RevealAnswer = std::expected<bool, std::string>;
RevealAnswer reveal_current_window(const framework::AppHandle& app);

// Opens the main window for the account whose binding key it was given, through the shutdown gate
// and the account gate: `open(key, operation)` answers the operation's answer or the gates' refusal.
using AccountBoundOpen = std::function<std::expected<void, std::string>(
    const std::string& binding_key, const std::function<std::expected<void, std::string>()>& operation)>;

// The two main-thread jobs of the window reopen (their posting and waits are the reopen's).
// Reveal job: the reveal answer.
RevealAnswer reveal_job(const framework::AppHandle& app);
// Restore job: reveals again; when nothing was there, opens the sign-in window without a binding key,
// else the main window through `open` with the key.
std::expected<void, std::string> restore_job(const framework::AppHandle& app,
                                             const std::optional<std::string>& binding_key,
                                             const AccountBoundOpen& open);

// The page path of an additional window: "/#noauto", or "/?openDir=<form-encoded folder>#noauto" for a
// folder that is not blank (the folder itself is not trimmed).
std::string app_url(const std::optional<std::string>& folder);

// Builds "main-N" with the next number of the process-wide counter (taken also when the build then
// fails). Blocking: run it on the blocking pool.
std::expected<void, std::string> create_new_window(const framework::AppHandle& app,
                                                   const std::optional<std::string>& folder);
// The next number `create_new_window` would take (for tests).
std::uint32_t peek_window_counter();

// `new_window`: creates the window on the blocking pool; a failure is logged, shown in a non-waiting
// error dialog and answered.
runtime::Task<std::expected<void, std::string>> new_window(framework::AppHandle app,
                                                           std::optional<std::string> folder);

// Installs the bodies of `reveal_main_window` and `new_window`.
void install_window_commands(ipc::CommandTable& table);

}  // namespace windows
