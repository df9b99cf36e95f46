#pragma once
// Our desktop-framework layer: the application builder and run loop, managed state, main-thread jobs,
// windows and webviews, events, the IPC entry and channels.
//
// Threads: `App::run` turns the calling thread into the main thread. Jobs posted from anywhere run on
// it in order. Window operations, `emit` and channel sends never wait for the main thread, so code that
// holds a lock the main thread may want can still call them. Native event listeners run on one event
// thread of their own, in emission order; window events (close requested, destroyed, ...) are delivered
// on the main thread.

#include <any>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "framework/paths.hpp"
#include "framework/state.hpp"

namespace framework {

using Json = boost::json::value;

namespace detail {
class AppCore;
}
class AppHandle;
class Backend;
class Window;
class Webview;

// The exit code with which a restart is requested; after the exit the process executes itself again.
inline constexpr int kRestartExitCode = 2147483647;

// The host under which the embedded front end is served (the Windows form of the asset scheme).
inline constexpr std::string_view kAppScheme = "app";
inline constexpr std::string_view kAppOrigin = "http://app.localhost";

// Whether a page URL (or a bare origin) is on the application's own origin: one of the two forms the
// front end is served under, "app://localhost" and "http://app.localhost", with no user info and no
// port. Nothing of ours serves "https://app.localhost", so a page there (a local server answering for
// that host, say) is someone else's. A written port counts even when it is the scheme's default: our
// pages are never addressed with one, so a page that has one came from elsewhere. Schemes and the http
// host are compared without regard to case, the host of the non-special "app" scheme exactly; text that
// does not read as one of these forms is not our origin. The access check, the SSH caller check and the
// main-app guard all decide with this one function.
bool is_app_origin(std::string_view url);

// ---------------------------------------------------------------------------------------------------
// URLs, window options

// A page: a path of the embedded front end ("/loading.html", "index.html") or an outside URL.
struct WebviewUrl {
  enum class Kind { app, external };
  Kind kind = Kind::app;
  std::string value;

  static WebviewUrl app(std::string path) { return {Kind::app, std::move(path)}; }
  static WebviewUrl external(std::string url) { return {Kind::external, std::move(url)}; }
  // The URL the webview shows: app paths under kAppOrigin (a leading "/" added when missing).
  std::string to_string() const;
};

enum class Theme { light, dark };

struct Size {
  double width = 0;
  double height = 0;
  bool operator==(const Size&) const = default;
};
struct Position {
  double x = 0;
  double y = 0;
  bool operator==(const Position&) const = default;
};

struct SchemeRequest;

// Sees each response of the application's own asset protocol in the webview after the framework built
// it, and may change its headers.
using WebResourceHook = std::function<void(const SchemeRequest& request,
                                           std::vector<std::pair<std::string, std::string>>& headers)>;

// What a page in a webview does that the webview's owner may handle: each hook runs on the main
// thread, one event at a time, and an empty one leaves the event to the framework's default.
struct PageLoadEvent {
  enum class Kind { started, finished };
  Kind kind = Kind::started;
  std::string url;
};
struct DownloadEvent {
  enum class Kind { started, finished };
  Kind kind = Kind::started;
  std::string url;
  // Started: the destination the engine proposes, which the hook may replace. Finished: the file the
  // download was written to, when there is one.
  std::optional<std::filesystem::path> path;
  bool success = false;  // finished only
};
struct WebviewHandlers {
  std::function<void(Webview&, const std::string& title)> title_changed;
  // A page asks for a new window. The request is always denied: no window or popup opens, and the
  // hook decides what becomes of the URL.
  std::function<void(Webview&, const std::string& url)> new_window;
  // False cancels the download; without a hook downloads go ahead to the proposed destination.
  std::function<bool(Webview&, DownloadEvent&)> download;
  std::function<void(Webview&, const PageLoadEvent&)> page_load;
};

// What a webview's watcher is told of (each watcher runs on the main thread).
enum class WebviewWatch {
  navigation_starting,  // the page is about to move to another document (a reload included)
  zoom_changed,         // the zoom factor took another value
};
using WatchToken = std::uint64_t;

// A capture of the whole visible webview as a PNG file, or the engine's error. Called at most once,
// on a thread of the backend's choosing; a page that goes away may drop it uncalled.
using CaptureResult = std::expected<std::vector<std::uint8_t>, std::string>;
using CaptureCompletion = std::move_only_function<void(CaptureResult)>;

// Settings of the web engine that backends may honour; the headless backend records them.
struct WebviewOptions {
  std::vector<std::string> initialization_scripts;  // run before the page's own scripts
  // Run before the page's own scripts in the main frame only (not in frames inside the page).
  std::vector<std::string> main_frame_initialization_scripts;
  // The framework's own handling of files dropped on the window; off lets drops reach the page as
  // ordinary HTML drag-and-drop.
  bool drag_drop_handler = true;
  WebResourceHook web_resource_hook;  // none when empty
  // Whether the engine may load browser extensions; unset leaves the engine's default.
  std::optional<bool> browser_extensions;
  std::string additional_browser_args;
  std::optional<std::filesystem::path> data_directory;
  std::optional<std::string> user_agent;
  bool devtools = false;
  bool zoom_hotkeys_enabled = false;
  bool incognito = false;
  bool transparent = false;
  bool focused = true;  // whether the webview takes keyboard focus when shown
  WebviewHandlers handlers;
};

struct WindowOptions {
  std::string title;
  std::optional<Size> inner_size;
  std::optional<Size> min_inner_size;
  std::optional<Size> max_inner_size;
  std::optional<Position> position;
  bool center = false;
  bool visible = true;
  bool focus = true;      // focused when shown
  bool focusable = true;  // false: never takes the keyboard focus, not even when clicked
  bool decorations = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool maximized = false;
  bool fullscreen = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool visible_on_all_workspaces = false;
  bool shadow = true;
  std::optional<Theme> theme;
  std::optional<std::string> parent;  // label of an owner window
  WebviewOptions webview;
};

// The default size of a window that names none.
inline constexpr Size kDefaultWindowSize{800, 600};

// A window's state as the backend keeps it (a snapshot; it may change right after it is read).
struct WindowSnapshot {
  std::string label;
  std::string title;
  std::string url;  // its own webview's URL
  bool visible = false;
  bool focused = false;
  bool minimized = false;
  bool maximized = false;
  bool fullscreen = false;
  bool decorations = true;
  bool resizable = true;
  // The restored bounds: maximising, minimising or going full screen leaves them as they were.
  Size size;
  std::optional<Size> min_inner_size;
  Position position;
  std::optional<Theme> theme;
  double zoom = 1.0;
  std::vector<std::string> webviews;  // its webviews' labels; the window's own first
};

// The web engine's own settings of a webview, which only a job on the main thread may change (the
// platform object behind the webview). The headless backend keeps them in the webview's record.
struct PlatformSettings {
  bool default_context_menus_enabled = true;  // the engine's built-in context menu
};

// A job on a webview's platform settings: the settings while the webview exists, else the error.
// It runs on the main thread under the framework's window lock: it reads and sets values (and may
// log), nothing else.
using PlatformJob = std::move_only_function<void(std::expected<PlatformSettings*, std::string>)>;

struct WebviewSnapshot {
  std::string label;
  std::string window_label;
  std::string url;
  bool visible = true;
  double zoom = 1.0;
  Position position;
  Size size;
  WebviewOptions options;
  std::vector<std::string> evaluated;  // scripts evaluated so far (the headless record)
  PlatformSettings platform;
  std::string title;  // the page's document title as the engine last reported it
};

// ---------------------------------------------------------------------------------------------------
// Events

using ListenerId = std::uint64_t;

struct Event {
  std::string name;
  Json payload;
  // Set by emit_to: the label of the window or webview it was sent to.
  std::optional<std::string> target;
  // Set for events a page emitted: the label of its webview.
  std::optional<std::string> source;
  // The payload as JSON text where the emitter has it: a typed emit's own encoding (its keys in
  // declared order), or the text a page sent (read as text, so a repeated key is still seen). Empty:
  // only `payload` is known.
  std::string payload_json;
};
using EventHandler = std::function<void(const Event&)>;

// A window event, delivered on the main thread.
class WindowEvent {
 public:
  enum class Kind { close_requested, destroyed, focused, resized, moved, theme_changed };
  explicit WindowEvent(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  // close_requested only: keeps the window open.
  void prevent_close() { prevented_ = true; }
  bool close_prevented() const { return prevented_; }
  bool focused = false;  // focused
  Size size;             // resized
  Position position;     // moved
  std::optional<Theme> theme;

 private:
  Kind kind_;
  bool prevented_ = false;
};
using WindowEventHandler = std::function<void(Window&, WindowEvent&)>;

// An event of the run loop.
class RunEvent {
 public:
  enum class Kind {
    ready,           // the loop is about to handle its first job (setup has run)
    exit_requested,  // an exit was asked for: `code()` is set for exit(code) and restart
    exit,            // the loop has ended; windows still exist, states are dropped right after
  };
  explicit RunEvent(Kind kind, std::optional<int> code = std::nullopt) : kind_(kind), code_(code) {}
  Kind kind() const { return kind_; }
  std::optional<int> code() const { return code_; }
  // exit_requested only: keeps the application running.
  void prevent_exit() { prevented_ = true; }
  bool exit_prevented() const { return prevented_; }

 private:
  Kind kind_;
  std::optional<int> code_;
  bool prevented_ = false;
};
using RunCallback = std::function<void(AppHandle&, RunEvent&)>;

// ---------------------------------------------------------------------------------------------------
// IPC

// A raw byte payload that a page sends in place of an argument object.
using InvokeBytes = std::vector<std::uint8_t>;

// One call from a page.
struct InvokeMessage {
  std::string command;  // the key as the page sent it; for a facility, the part after "plugin:NAME|"
  // The body as the page sent it, normally an object: a missing one becomes {}, and so does the body
  // of a bytes call. Commands read only the members of an object.
  Json args;
  std::string window_label;
  std::string webview_label;
  std::string url;  // the calling page's URL; the access check derives the origin from it
  // Set when the call's argument body is a raw byte payload; `args` is then the empty object.
  std::optional<InvokeBytes> bytes;
  // The origin of the frame that made the call ("https://example.com", "null" for an opaque one). A
  // framed page is judged by its own origin, never by the page that frames it; empty means the call
  // came from the top-level page, whose origin is that of `url`.
  std::string frame_origin;
  // The document that made the call, as its backend names it (empty where the backend has none): a
  // channel the call passes belongs to that document and reaches no other.
  std::string document;

  // What the caller is judged by: the calling frame's origin, or the page URL for the top-level page.
  std::string_view caller_origin() const {
    return frame_origin.empty() ? std::string_view(url) : frame_origin;
  }
};

// The answer to one call. Copies share one answer: the first resolve or reject wins. When the last
// copy goes unanswered (a job dropped at exit, a handler that forgot) the call is rejected with
// "the command ended without an answer", so a page never waits for ever.
class InvokeResolver {
 public:
  using Sink = std::function<void(bool ok, Json value)>;
  // Receives a value answer already written as JSON text (errors still come as values to `sink`).
  using TextSink = std::function<void(std::string json)>;
  explicit InvokeResolver(Sink sink);
  InvokeResolver(Sink sink, TextSink text_sink);
  void resolve(Json value) const;
  // An answer already encoded by its type (a command's typed result): written as it is where the
  // caller takes text, read back into a value otherwise.
  void resolve_json(std::string json) const;
  void reject(Json error) const;
  void reject(std::string_view error) const { reject(Json(error)); }
  void reject(const std::string& error) const { reject(Json(error)); }
  void reject(const char* error) const { reject(Json(error)); }
  bool answered() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// A channel argument: the page passes {"__channel": ID}; messages reach that page in send order. The
// channel belongs to the document that made the call: once that document is gone (its webview closed,
// or it navigated or reloaded) the channel is closed, and a message sent over it is dropped without
// an error, as for a page that went away.
class Channel {
 public:
  Channel() = default;
  std::uint64_t id() const { return id_; }
  const std::string& webview_label() const { return webview_; }
  void send(Json message) const;
  // A message already encoded by its type.
  void send_json(std::string message) const;
  explicit operator bool() const { return id_ != 0; }

  // Reads a channel argument; errors name what was wrong ("expected a channel object ...").
  // `document`: the calling document as the call names it (InvokeMessage::document).
  static std::expected<Channel, std::string> from_arg(const AppHandle& app, std::string_view webview_label,
                                                      const Json& value, std::string_view document = {});

 private:
  friend class detail::AppCore;
  std::weak_ptr<detail::AppCore> core_;
  std::string webview_;
  std::string document_;
  std::uint64_t id_ = 0;
};

class Invoke;

// Runs before every call: answers the grants the call carries, or the error the page receives
// (typically the JSON string "Command {} not allowed by ACL"). Called on the main thread.
using AccessCheck = std::function<std::expected<std::any, Json>(const InvokeMessage& call)>;
// The application's own commands: true when it took the call (and will answer it).
using InvokeHandler = std::function<bool(Invoke&)>;

// ---------------------------------------------------------------------------------------------------
// URI schemes

struct SchemeRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string webview_label;
};
struct SchemeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};
using SchemeHandler = std::function<SchemeResponse(AppHandle&, const SchemeRequest&)>;

// ---------------------------------------------------------------------------------------------------
// Plugins

class Plugin {
 public:
  virtual ~Plugin() = default;
  // The facility name under which its commands are called ("store" for "plugin:store|get").
  virtual std::string_view name() const = 0;
  // Called at build, in registration order, with the plugin's settings from the context (null when
  // none). A failure stops the build.
  virtual std::expected<void, std::string> initialize(AppHandle& app, const Json& settings);
  // Scripts to run in every page of the application's own origin before its scripts.
  virtual std::vector<std::string> init_scripts() const { return {}; }
  virtual void on_window_ready(Window& window);
  virtual void on_webview_ready(Webview& webview);
  virtual void on_window_event(Window& window, WindowEvent& event);
  virtual void on_event(AppHandle& app, RunEvent& event);
  // "plugin:NAME|CMD" calls, after the access check; `invoke.command()` is CMD. False when the plugin
  // has no such command.
  virtual bool on_invoke(Invoke& invoke);
};

// A facility that is only its name: it holds its place among the program's facilities, in their
// order, before it has commands, scripts or hooks of its own.
std::shared_ptr<Plugin> named_plugin(std::string name);

// ---------------------------------------------------------------------------------------------------
// The application context (built from the generated configuration)

struct WindowConfig {
  std::string label;
  WebviewUrl url;
  WindowOptions options;
  bool create = true;  // false: listed for reference, created by code later
};

struct Context {
  std::string identifier = "app.local";
  std::string product_name = "App";
  std::string version = "0.0.0";
  std::vector<WindowConfig> windows;                           // created at start when `create` is set
  boost::json::object plugin_settings;                         // keyed by plugin name
  std::optional<std::string> dev_url;                          // development builds only
  std::function<SchemeResponse(const SchemeRequest&)> assets;  // serves kAppScheme; 404 when empty
  AccessCheck access_check;                                    // may also be set on the builder
  std::vector<std::uint8_t> default_icon_rgba;                 // 16x16 RGBA
};

// ---------------------------------------------------------------------------------------------------
// Handles

enum class MainThreadError {
  loop_ended,  // the run loop has ended: nothing runs on the main thread any more
  dropped,     // the job was queued but the loop ended before it ran
};
std::string_view to_string(MainThreadError e);

using MainThreadJob = std::move_only_function<void()>;

// The answer to a script evaluated for its value: the engine's JSON encoding of the value, or the
// engine's error (the script threw, or the page could not run it).
using ScriptResult = std::expected<std::string, std::string>;
// Called at most once, on a thread of the backend's choosing. A page that never answers may drop it
// uncalled (when it goes away, say): a waiter must treat that as no answer.
using ScriptCompletion = std::move_only_function<void(ScriptResult)>;

// Whether a script the program runs in a page may carry the user's gesture. An engine counts what it
// is asked to evaluate as the user's own act, which opens gesture-gated powers (writing the desktop's
// clipboard, opening windows) to whatever page code the script reaches. Every evaluation says which it
// is; a page that is not ours never gets the gesture, whatever the caller said.
enum class ScriptGesture {
  withheld,  // none, in any page: a site's page, or a script that needs no gesture
  own_page,  // lent only while the webview's committed page is one of ours
};

// A cheap, copyable handle on the running application; usable from any thread.
class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}
  explicit operator bool() const { return static_cast<bool>(core_); }

  const Context& context() const;
  const PathResolver& path() const;

  // Managed state.
  StateRegistry& states() const;
  template <typename T>
  bool manage(T value) const {
    return states().manage<T>(std::move(value));
  }
  template <typename T, typename... Args>
  bool manage_with(Args&&... args) const {
    return states().manage_with<T>(std::forward<Args>(args)...);
  }
  template <typename T>
  std::shared_ptr<T> try_state() const {
    return states().try_state<T>();
  }
  template <typename T>
  T& state() const {
    return states().state<T>();
  }

  // Main-thread jobs. A job posted after the loop ended is refused; a queued job the loop never ran
  // is destroyed when the loop ends (which closes any answer channel it holds).
  std::expected<void, MainThreadError> run_on_main_thread(MainThreadJob job) const;
  bool is_main_thread() const;
  bool loop_ended() const;
  // How many jobs wait for the main thread (the one running is not counted): for diagnostics, and
  // for tests that must know a job is queued before they go on.
  std::size_t queued_main_thread_jobs() const;

  // Windows and webviews.
  std::expected<Window, std::string> create_window(std::string label, WebviewUrl url,
                                                   WindowOptions options = {}) const;
  std::optional<Window> get_window(std::string_view label) const;
  std::vector<Window> windows() const;
  std::optional<Webview> get_webview(std::string_view label) const;
  std::vector<Webview> webviews() const;

  // Events. `listen` sees every event of that name, whatever its target.
  void emit(std::string_view event, Json payload) const;
  // The same, with the payload's own encoding beside it (a typed event).
  void emit_encoded(std::string_view event, Json payload, std::string payload_json) const;
  void emit_to(std::string_view label, std::string_view event, Json payload) const;
  void emit_encoded_to(std::string_view label, std::string_view event, Json payload,
                       std::string payload_json) const;
  ListenerId listen(std::string event, EventHandler handler) const;
  ListenerId once(std::string event, EventHandler handler) const;
  void unlisten(ListenerId id) const;
  // An event emitted by the page in `webview_label`; reaches native listeners and the other pages.
  // `payload_json` is the text the page sent, when the transport has it.
  void emit_from_page(std::string_view webview_label, std::string_view event, Json payload,
                      std::optional<std::string> target = std::nullopt, std::string payload_json = {}) const;

  // The IPC entry: runs the access check, then routes "plugin:NAME|CMD" to the facility NAME and the
  // rest to the invoke handler, on the main thread. The call is answered through `resolver` (from any
  // thread, possibly later).
  void invoke(InvokeMessage call, InvokeResolver resolver) const;

  // URI schemes (the app's own scheme and the registered ones).
  std::optional<SchemeResponse> fetch_scheme(const SchemeRequest& request) const;

  // Exit and restart: raise exit-requested (which the run callback may prevent), then exit.
  void exit(int code) const;
  void request_restart() const;
  void restart() const { request_restart(); }
  // The user asked to quit (exit-requested without a code).
  void request_quit() const;

  Backend& backend() const;
  const std::vector<std::shared_ptr<Plugin>>& plugins() const;
  template <typename P>
  std::shared_ptr<P> plugin() const {
    for (auto& p : plugins())
      if (auto cast = std::dynamic_pointer_cast<P>(p))
        return cast;
    return nullptr;
  }

  detail::AppCore& core() const { return *core_; }
  const std::shared_ptr<detail::AppCore>& core_ptr() const { return core_; }

 private:
  std::shared_ptr<detail::AppCore> core_;
};

// One call as the invoke handler and the facilities receive it.
class Invoke {
 public:
  Invoke(AppHandle app, InvokeMessage message, InvokeResolver resolver, std::any grants = {});

  const InvokeMessage& message() const { return message_; }
  const std::string& command() const { return message_.command; }
  const Json& args() const { return message_.args; }
  // The raw byte payload of a call sent with one (null for a JSON call).
  const InvokeBytes* bytes() const { return message_.bytes ? &*message_.bytes : nullptr; }
  const InvokeResolver& resolver() const { return resolver_; }
  AppHandle& app() { return app_; }
  const AppHandle& app() const { return app_; }
  // What the access check allowed the call with (its applying grants), as the check returned it.
  const std::any& grants() const { return grants_; }

  // The channel argument `name` of this call.
  std::expected<Channel, std::string> channel(std::string_view name) const;

 private:
  AppHandle app_;
  InvokeMessage message_;
  InvokeResolver resolver_;
  std::any grants_;
};

// A window. Operations on a window that is gone answer "window not found".
class Window {
 public:
  Window(AppHandle app, std::string label) : app_(std::move(app)), label_(std::move(label)) {}
  const std::string& label() const { return label_; }
  const AppHandle& app() const { return app_; }
  bool exists() const;

  std::expected<WindowSnapshot, std::string> snapshot() const;
  std::expected<std::string, std::string> url() const;
  std::expected<bool, std::string> is_visible() const;
  std::expected<bool, std::string> is_focused() const;
  std::expected<bool, std::string> is_maximized() const;
  std::expected<bool, std::string> is_minimized() const;
  std::expected<bool, std::string> is_fullscreen() const;
  std::expected<Size, std::string> inner_size() const;
  std::expected<Position, std::string> outer_position() const;

  std::expected<void, std::string> show() const;
  std::expected<void, std::string> hide() const;
  std::expected<void, std::string> set_focus() const;
  std::expected<void, std::string> minimize() const;
  std::expected<void, std::string> unminimize() const;
  std::expected<void, std::string> maximize() const;
  std::expected<void, std::string> unmaximize() const;
  std::expected<void, std::string> toggle_maximize() const;
  std::expected<void, std::string> set_fullscreen(bool fullscreen) const;
  std::expected<void, std::string> center() const;
  std::expected<void, std::string> set_size(Size size) const;
  std::expected<void, std::string> set_position(Position position) const;
  std::expected<void, std::string> set_title(std::string title) const;
  std::expected<void, std::string> set_theme(std::optional<Theme> theme) const;
  std::expected<void, std::string> set_decorations(bool decorations) const;
  std::expected<void, std::string> start_dragging() const;
  // Evaluates a script in the window's own webview (without the user's gesture unless it says so).
  std::expected<void, std::string> eval(std::string script,
                                        ScriptGesture gesture = ScriptGesture::withheld) const;
  std::expected<void, std::string> navigate(WebviewUrl url) const;

  // The user's or the page's close: close-requested (preventable) on the main thread, then destroy.
  // Returns at once, from any thread.
  std::expected<void, std::string> request_close() const;
  // Destroys the window and its webviews without asking.
  std::expected<void, std::string> destroy() const;

  ListenerId on_window_event(WindowEventHandler handler) const;
  std::vector<Webview> webviews() const;
  std::expected<Webview, std::string> add_child_webview(std::string label, WebviewUrl url, Position position,
                                                        Size size, WebviewOptions options = {}) const;
  void emit(std::string_view event, Json payload) const { app_.emit_to(label_, event, std::move(payload)); }

 private:
  AppHandle app_;
  std::string label_;
};

class Webview {
 public:
  Webview(AppHandle app, std::string label) : app_(std::move(app)), label_(std::move(label)) {}
  const std::string& label() const { return label_; }
  const AppHandle& app() const { return app_; }
  bool exists() const;

  std::expected<WebviewSnapshot, std::string> snapshot() const;
  std::expected<std::string, std::string> window_label() const;
  std::expected<std::string, std::string> url() const;

  // Runs a script in the page (without the user's gesture unless it says so).
  std::expected<void, std::string> eval(std::string script,
                                        ScriptGesture gesture = ScriptGesture::withheld) const;
  // Evaluates a script for its value; the answer comes later through `done`. Fails at once (and drops
  // `done` uncalled) only when the webview is gone.
  std::expected<void, std::string> evaluate(std::string script, ScriptGesture gesture,
                                            ScriptCompletion done) const;
  std::expected<void, std::string> navigate(WebviewUrl url) const;
  // The same, answering whether the navigation went ahead (false: the navigation hook refused it).
  std::expected<bool, std::string> navigate_if_permitted(WebviewUrl url) const;
  std::expected<void, std::string> reload() const;
  std::expected<void, std::string> set_zoom(double factor) const;
  std::expected<void, std::string> show() const;
  std::expected<void, std::string> hide() const;
  std::expected<void, std::string> set_position(Position position) const;
  std::expected<void, std::string> set_size(Size size) const;
  // Closes a child webview (the window's own webview goes with its window).
  std::expected<void, std::string> close() const;
  // Posts `job` to the main thread with the webview's platform settings. Fails at once (and drops the
  // job unrun) only when the job cannot be posted: the loop has ended.
  std::expected<void, std::string> with_platform_settings(PlatformJob job) const;
  // Captures the visible webview as a PNG through the backend; the answer comes later through `done`.
  // Fails at once (and drops `done` uncalled) only when the webview is gone.
  std::expected<void, std::string> capture_preview(CaptureCompletion done) const;
  // Registers a watcher; the token removes it. Watchers go with their webview.
  std::expected<WatchToken, std::string> watch(WebviewWatch what, std::function<void()> watcher) const;
  // Removing a token that is not registered (removed already, its webview gone) changes nothing.
  void unwatch(WatchToken token) const;

 private:
  AppHandle app_;
  std::string label_;
};

// ---------------------------------------------------------------------------------------------------
// Builder and application

class App;

class AppBuilder {
 public:
  AppBuilder();
  ~AppBuilder();
  AppBuilder(AppBuilder&&) noexcept;
  AppBuilder& operator=(AppBuilder&&) noexcept;

  AppBuilder& plugin(std::shared_ptr<Plugin> plugin);
  AppBuilder& register_uri_scheme(std::string scheme, SchemeHandler handler);
  template <typename T>
  AppBuilder& manage(T value) {
    pending_states_.push_back([v = std::make_shared<T>(std::move(value))](StateRegistry& r) mutable {
      r.manage_shared<T>(std::move(v));
    });
    return *this;
  }
  AppBuilder& invoke_handler(InvokeHandler handler);
  AppBuilder& access_check(AccessCheck check);
  AppBuilder& setup(std::function<std::expected<void, std::string>(AppHandle&)> hook);
  AppBuilder& on_window_event(WindowEventHandler handler);
  AppBuilder& on_page_load(std::function<void(Webview&, const std::string& url)> handler);
  // The backend (the headless one when none is given).
  AppBuilder& backend(std::shared_ptr<Backend> backend);
  // For tests: do not execute the program again after a restart; `run_return` just answers the code.
  AppBuilder& reexec_on_restart(bool enabled);
  // For tests: the environment view the path resolver and the driver read.
  AppBuilder& env(EnvLookup env);

  // Initialises the plugins in order and answers the application, or the first plugin's failure.
  std::expected<App, std::string> build(Context context);

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
  std::vector<std::function<void(StateRegistry&)>> pending_states_;
};

class App {
 public:
  App(App&&) noexcept = default;
  App& operator=(App&&) noexcept = default;
  ~App();

  AppHandle& handle() { return handle_; }
  const AppHandle& handle() const { return handle_; }

  // Runs the setup hook and then the loop on the calling thread until the application exits; answers
  // the exit code. After a restart that nobody prevented the process executes itself again (unless
  // disabled on the builder).
  int run_return(RunCallback callback = {});
  // Like run_return, then ends the process with the exit code.
  [[noreturn]] void run(RunCallback callback = {});

 private:
  friend class AppBuilder;
  explicit App(AppHandle handle) : handle_(std::move(handle)) {}
  AppHandle handle_;
};

// Executes the current program again with its original arguments (through /proc/self/exe); answers
// only when that failed.
std::string reexec_self();

// This process's arguments as exec received them, program name first (read from /proc).
std::vector<std::string> command_line();

}  // namespace framework
