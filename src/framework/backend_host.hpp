#pragma once
// What a backend may ask of the framework core: the one way back from a platform (the page engine,
// the headless driver) into the application. The core keeps the windows, webviews and their state
// and implements this; a backend takes it at attach (backend_host below) and keeps it weakly, since
// the core owns the backend and outlives what it hands the backend, never the other way round.
//
// The calls take the core's own locks only for as long as they read or change its records; none
// waits for the main thread, so any thread may make them unless its comment says otherwise.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.hpp"
#include "framework/monitors.hpp"
#include "framework/paths.hpp"

namespace framework {

// What the calls below answer for a window or webview that is not (or no longer) there.
inline constexpr std::string_view kWindowNotFound = "window not found";
inline constexpr std::string_view kWebviewNotFound = "webview not found";

class BackendHost {
 public:
  // What the platform reports of a window it shows (its bounds, its state, its focus), written into
  // the window's record under the core's lock: it answers the window event to deliver, if any. No
  // callback of the application runs while it does.
  using WindowStateChange = std::function<std::optional<WindowEvent>(WindowSnapshot& window)>;
  // The same for a webview's record (the address the engine really shows, say).
  using WebviewStateChange = std::function<void(WebviewSnapshot& webview)>;

  // --- the application

  // A handle on the application, for what the public API does (navigations, events from pages,
  // calls on the main thread). Any thread.
  virtual AppHandle handle() = 0;
  // The application's folders. Set at build and read-only afterwards: any thread.
  virtual const PathResolver& path_resolver() const = 0;
  // Asks the application to quit, as the user's quit does: the exit request runs on the main thread
  // as a job of its own, and its handlers may prevent it. Any thread; nothing once the loop ended.
  virtual void request_exit(std::optional<int> code) = 0;
  // The end of a run whose backend loop cannot return (its display went away under it): the exit
  // event, the windows and states closed, a restart if one was asked for; answers the exit code,
  // with which the backend then ends the process. Main thread only, after the loop stopped running
  // the framework's jobs; a second call answers the code at once.
  virtual int end_run() = 0;

  // --- windows and webviews

  // Copies of the records, none for a label that is not there. Any thread.
  virtual std::optional<WindowSnapshot> window_snapshot(std::string_view label) const = 0;
  virtual std::optional<WebviewSnapshot> webview_snapshot(std::string_view label) const = 0;
  // Every window in the order they were made, and every webview in its window's order.
  virtual std::vector<WindowSnapshot> window_snapshots() const = 0;
  virtual std::vector<WebviewSnapshot> webview_snapshots() const = 0;
  // The options a window was made with (what only its creation asks of the platform); none for a
  // window that is not there. A read: nothing is told to anyone. Any thread.
  virtual std::optional<WindowOptions> window_options(std::string_view label) const = 0;
  // Writes what the platform reports into a record, then tells the backend that the record changed
  // (window_changed, webview_changed) and delivers the window event on the main thread. Fails with
  // kWindowNotFound / kWebviewNotFound. Any thread.
  virtual std::expected<void, std::string> change_window_state(std::string_view label,
                                                               const WindowStateChange& change) = 0;
  virtual std::expected<void, std::string> change_webview_state(std::string_view label,
                                                                const WebviewStateChange& change) = 0;
  // The user asks to close a window (its close button): the close request's handlers run on the main
  // thread and the window is destroyed unless one keeps it open. Fails with kWindowNotFound. Any
  // thread.
  virtual std::expected<void, std::string> request_close(std::string_view label) = 0;

  // --- what a page does

  // Runs the webview's watchers of `what` on the main thread. Any thread.
  virtual void notify_watchers(std::string_view webview, WebviewWatch what) = 0;
  // A page's own events: each records what it must (the title) and calls the webview's hook on the
  // calling thread, which must be the main thread. They fail with kWebviewNotFound for a webview that
  // is gone.
  virtual std::expected<void, std::string> page_title_changed(std::string_view webview,
                                                              std::string title) = 0;
  virtual std::expected<void, std::string> page_load_event(std::string_view webview, PageLoadEvent event) = 0;
  virtual std::expected<void, std::string> page_new_window(std::string_view webview, std::string url) = 0;
  // Answers the event as the hook left it (a started download's destination replaced, say) and
  // whether the download goes ahead.
  virtual std::expected<std::pair<DownloadEvent, bool>, std::string> page_download(std::string_view webview,
                                                                                   DownloadEvent event) = 0;
  // A call from the page in `webview`, with its window and URL filled in from the record, judged and
  // routed as every call is; `resolver` answers once, on whichever thread the command ends. A call
  // from a frame inside the page names the frame's origin (empty for the top-level page); `document`
  // names the page's document where the backend knows it (see Backend::document_channel_json). A
  // webview that is gone is answered with an error. Any thread.
  virtual void invoke_from_webview(std::string_view webview, std::string command, Json args,
                                   InvokeResolver resolver, std::string frame_origin = {},
                                   std::string document = {}) = 0;
  // The same call with a raw byte payload in place of the argument object.
  virtual void invoke_bytes_from_webview(std::string_view webview, std::string command, InvokeBytes bytes,
                                         InvokeResolver resolver, std::string frame_origin = {},
                                         std::string document = {}) = 0;
  // A script evaluated for its value in a webview, by the backend's own engine (Backend::evaluate);
  // fails with kWebviewNotFound. Any thread; `done` is called where the engine answers.
  virtual std::expected<void, std::string> evaluate(std::string_view webview, std::string script,
                                                    ScriptGesture gesture, ScriptCompletion done) = 0;

  // --- schemes

  // The names of the custom schemes registered at build (the application's own asset scheme is not
  // among them). Any thread.
  virtual std::set<std::string> scheme_names() const = 0;
  // Serves a request to the application's origin or to a custom scheme; none when no scheme serves
  // the URL. A handler may take its time and may wait for the main thread, so a backend calls this
  // off the main thread. Once the application has ended no scheme answers.
  virtual std::optional<SchemeResponse> fetch_scheme(const SchemeRequest& request) = 0;

  // --- displays

  // The desktop's displays, the primary one first; and their replacement when the platform reports
  // others. Any thread.
  virtual std::vector<Monitor> monitors() const = 0;
  virtual void set_monitors(std::vector<Monitor> monitors) = 0;

 protected:
  virtual ~BackendHost() = default;
};

// The core behind `app`, as its backend sees it (for Backend::attach). Any thread.
std::shared_ptr<BackendHost> backend_host(const AppHandle& app);

}  // namespace framework
