#pragma once
// The application's shared core behind every AppHandle. Internal to the framework layer: backends
// reach it through BackendHost (backend_host.hpp), other code through AppHandle, Window and Webview.

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/core.h>

#include "framework/app.hpp"
#include "framework/backend.hpp"
#include "framework/backend_host.hpp"
#include "framework/guarded.hpp"
#include "framework/monitors.hpp"

namespace framework::detail {

// What the backends' calls answer for a window or webview that is not there (see backend_host.hpp).
using framework::kWebviewNotFound;
using framework::kWindowNotFound;

struct WindowRecord {
  WindowSnapshot snap;
  WindowOptions options;
  std::vector<std::pair<ListenerId, WindowEventHandler>> handlers;
};

struct Listener {
  ListenerId id;
  std::string event;
  EventHandler handler;
  bool once = false;
  std::atomic<bool> active{true};
  // Held while the handler runs, so that unlisten can wait for a call already under way.
  std::mutex running;
};

// The backends reach it through BackendHost only: the calls it implements are marked below.
class AppCore : public BackendHost, public std::enable_shared_from_this<AppCore> {
 public:
  AppCore(Context context, EnvLookup env);
  ~AppCore() override;

  AppHandle handle() override { return AppHandle(shared_from_this()); }
  const PathResolver& path_resolver() const override { return paths; }

  // Set once at build; read-only afterwards.
  Context context;
  PathResolver paths;
  StateRegistry states;
  std::vector<std::shared_ptr<Plugin>> plugins;
  // The custom schemes, given once at build.
  void set_schemes(std::map<std::string, SchemeHandler, std::less<>> schemes);
  InvokeHandler invoke_handler;
  AccessCheck access_check;
  std::function<std::expected<void, std::string>(AppHandle&)> setup;
  std::vector<WindowEventHandler> window_event_handlers;
  std::function<void(Webview&, const std::string&)> page_load;
  std::shared_ptr<Backend> backend;
  bool reexec_on_restart = true;
  EnvLookup env;

  // --- main loop
  std::expected<void, MainThreadError> post(MainThreadJob job);
  // Runs `fn` on the main thread: at once when called there, queued otherwise; when the loop has
  // ended it runs on the calling thread (nothing else runs on the main thread any more).
  void on_main(MainThreadJob fn);
  bool is_main_thread() const { return main_thread_.load() == std::this_thread::get_id(); }
  bool loop_ended() const;
  std::size_t queued_jobs() const;
  int run(RunCallback callback);
  // The end of a run once the loop no longer runs: the exit event, the windows and states closed, a
  // restart if one was asked for; answers the exit code. `run` calls it after the backend's loop
  // returns; a backend whose loop cannot return calls it itself, on the main thread, and then ends
  // the process with the code.
  int end_run() override;
  void request_exit(std::optional<int> code) override;
  // Ends without running (an App that was built but never run).
  void shutdown();

  // --- windows
  std::expected<Window, std::string> create_window(std::string label, WebviewUrl url, WindowOptions options);
  std::expected<Webview, std::string> create_child_webview(const std::string& window, std::string label,
                                                           WebviewUrl url, Position position, Size size,
                                                           WebviewOptions options);
  std::optional<WindowSnapshot> window_snapshot(std::string_view label) const override;
  std::optional<WebviewSnapshot> webview_snapshot(std::string_view label) const override;
  std::optional<WindowOptions> window_options(std::string_view label) const override;
  // What a call from the webview carries of it: its window's label and its URL (without copying the
  // scripts a snapshot holds).
  struct WebviewOrigin {
    std::string window_label;
    std::string url;
  };
  std::optional<WebviewOrigin> webview_origin(std::string_view label) const;
  std::vector<WindowSnapshot> window_snapshots() const override;
  std::vector<WebviewSnapshot> webview_snapshots() const override;
  // Changes a window's record under the registry lock; `change` answers the notice to send (op "" for
  // none) or an error. Window events are then delivered on the main thread.
  using WindowChange =
      std::function<std::expected<std::optional<WindowEvent>, std::string>(WindowRecord&, WindowNotice&)>;
  std::expected<void, std::string> change_window(std::string_view label, const WindowChange& change);
  using WebviewChange = std::function<std::expected<void, std::string>(WebviewSnapshot&, WindowNotice&)>;
  std::expected<void, std::string> change_webview(std::string_view label, const WebviewChange& change);
  // The backends' changes: the same, on the snapshot only and with no notice.
  std::expected<void, std::string> change_window_state(std::string_view label,
                                                       const WindowStateChange& change) override;
  std::expected<void, std::string> change_webview_state(std::string_view label,
                                                        const WebviewStateChange& change) override;
  std::expected<void, std::string> request_close(std::string_view label) override;
  std::expected<void, std::string> destroy_window(std::string_view label);
  std::expected<void, std::string> close_webview(std::string_view label);
  std::expected<void, std::string> eval(std::string_view webview, std::string script, ScriptGesture gesture);
  std::expected<void, std::string> evaluate(std::string_view webview, std::string script,
                                            ScriptGesture gesture, ScriptCompletion done) override;
  std::expected<void, std::string> capture_preview(std::string_view webview, CaptureCompletion done);
  // Watchers of a webview (see Webview::watch); `notify_watchers` runs those of `what` on the main
  // thread.
  std::expected<WatchToken, std::string> add_watcher(std::string_view webview, WebviewWatch what,
                                                     std::function<void()> watcher);
  void remove_watcher(WatchToken token);
  void notify_watchers(std::string_view webview, WebviewWatch what) override;
  // A page's own events, raised by the backend: each calls the webview's hook on the calling thread,
  // which is the main thread. They fail with "webview not found" for a webview that is gone.
  std::expected<void, std::string> page_title_changed(std::string_view webview, std::string title) override;
  std::expected<void, std::string> page_load_event(std::string_view webview, PageLoadEvent event) override;
  std::expected<void, std::string> page_new_window(std::string_view webview, std::string url) override;
  // Answers the event as the hook left it (a started download's destination replaced, say) and
  // whether the download goes ahead.
  std::expected<std::pair<DownloadEvent, bool>, std::string> page_download(std::string_view webview,
                                                                           DownloadEvent event) override;
  ListenerId add_window_handler(std::string_view label, WindowEventHandler handler);
  void deliver_window_event(const std::string& label, WindowEvent event);

  // --- displays
  std::vector<Monitor> monitors() const override;
  void set_monitors(std::vector<Monitor> monitors) override;

  // --- events
  void emit(Event event);
  ListenerId listen(std::string event, EventHandler handler, bool once);
  void unlisten(ListenerId id);

  // --- IPC
  void invoke(InvokeMessage call, InvokeResolver resolver);
  // A call from the page in `webview_label`: fills in its window and URL, then `invoke`. A call from a
  // frame inside that page names the frame's origin (empty for the top-level page).
  void invoke_from_webview(std::string_view webview_label, std::string command, Json args,
                           InvokeResolver resolver, std::string frame_origin = {},
                           std::string document = {}) override;
  // The same call with a raw byte payload in place of the argument object.
  void invoke_bytes_from_webview(std::string_view webview_label, std::string command, InvokeBytes bytes,
                                 InvokeResolver resolver, std::string frame_origin = {},
                                 std::string document = {}) override;
  void channel_send(std::string_view webview, std::string_view document, std::uint64_t id,
                    const Json& message);
  void channel_send_json(std::string_view webview, std::string_view document, std::uint64_t id,
                         const std::string& message);
  std::optional<SchemeResponse> fetch_scheme(const SchemeRequest& request) override;
  std::set<std::string> scheme_names() const override;

  ListenerId next_id() { return next_id_.fetch_add(1) + 1; }

 private:
  // Let go at the end under schemes_mutex_, while an engine's thread may still be fetching. A leaf
  // lock: a handler is copied out and called without it.
  std::map<std::string, SchemeHandler, std::less<>> schemes_;
  mutable std::mutex schemes_mutex_;

  void route(Invoke& invoke);
  bool core_facility(std::string_view facility, Invoke& invoke);
  void event_loop();
  // Runs the queued jobs until none is left; false once the application stops (a backend's own loop
  // then returns).
  bool run_queued_jobs();
  // Whether the backend's loop runs the jobs (set at run, read by the posters).
  std::atomic<bool> backend_loop_{false};
  // Ends the event thread; with `deliver_queued`, the events emitted before it are handed to their
  // listeners first (later emits are refused either way).
  void stop_event_thread(bool deliver_queued);
  void finish_plugins_and_states();
  std::atomic<bool> ending_{false};

  // Main loop. Lock order: loop_mutex_ is a leaf lock (no callback runs under it).
  mutable std::mutex loop_mutex_;
  std::condition_variable loop_cv_;
  std::deque<MainThreadJob> jobs_;
  // Whether jobs_ holds a job: written under loop_mutex_, read without it by the main thread while it
  // looks for the next job before sleeping.
  std::atomic<bool> jobs_queued_{false};
  enum class LoopState { not_started, running, ended } loop_state_ = LoopState::not_started;
  bool stop_ = false;
  int exit_code_ = 0;
  bool restart_ = false;
  std::atomic<std::thread::id> main_thread_{};
  RunCallback run_callback_;

  // Windows and webviews: a leaf lock, never held while a plugin, handler or backend is called.
  mutable std::mutex windows_mutex_;
  std::map<std::string, WindowRecord, std::less<>> windows_;
  std::vector<std::string> window_order_;
  std::map<std::string, WebviewSnapshot, std::less<>> webviews_;
  bool had_window_ = false;
  struct Watcher {
    WatchToken token;
    std::string webview;
    WebviewWatch what;
    std::shared_ptr<std::function<void()>> fn;
  };
  std::vector<Watcher> watchers_;  // under windows_mutex_
  void drop_watchers_locked(std::string_view webview);

  // Displays: a leaf lock.
  mutable std::mutex monitors_mutex_;
  std::vector<Monitor> monitors_{default_monitor()};

  // Events: listeners are matched when an event is emitted and called on the event thread.
  std::mutex listeners_mutex_;
  std::map<ListenerId, std::shared_ptr<Listener>> listeners_;
  std::mutex event_queue_mutex_;
  std::condition_variable event_cv_;
  std::deque<std::pair<Event, std::vector<std::shared_ptr<Listener>>>> event_queue_;
  bool event_stop_ = false;
  std::thread event_thread_;

  std::atomic<ListenerId> next_id_{0};
  std::atomic<bool> finished_{false};
};

// Validates a window or webview label (letters, digits, "-", "/", ":" and "_").
std::expected<void, std::string> check_label(std::string_view label);

}  // namespace framework::detail
