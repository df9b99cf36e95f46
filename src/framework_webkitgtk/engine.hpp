#pragma once
// The page engine's side of the backend, shared by the files that make it up (engine_*.cpp). Private
// to this folder: it carries the toolkit's and the engine's headers, which nothing outside may see.
//
// One Engine serves one application. Everything that touches the toolkit or the engine runs on the GTK
// thread (the application's main thread, whose loop GTK runs); the calls that may come from any
// thread hand their work over with on_gtk. The scheme workers are the one other kind of thread.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "framework/backend.hpp"
#include "framework/backend_host.hpp"
#include "framework/headless.hpp"
#include "framework_webkitgtk/webkitgtk_backend.hpp"

namespace framework_webkitgtk {

// The state of one GTK-side window as it was last applied to or reported by GTK, so that a change
// travelling back and forth between the record and the platform is applied once.
struct AppliedState {
  std::string title;
  framework::Size size;
  framework::Position position;
  std::optional<framework::Size> min_size;
  bool visible = false;
  bool focused = false;
  bool maximized = false;
  bool minimized = false;
  bool fullscreen = false;
  bool decorations = true;
  bool resizable = true;
};

class Engine;

// The engine's library opens files of its own in the program without close-on-exec (its random
// device; the kernel's memory figures under /proc and /sys, which its memory monitor reads), and the
// engine starts its processes keeping every descriptor without the flag: each process it starts would
// hold them. Marks the program's read-only descriptors of such files close-on-exec; called before
// anything that may start an engine process (engine_module.cpp).
void mark_engine_files_close_on_exec();
// The library opens its random device once, on first use, and keeps it: left to itself, it does so
// on a worker thread of the first web context, racing the start of that context's network process,
// which may inherit it before it can be marked. A script run in a context of the library's own
// (which seeds its generator) opens it on the calling thread instead. Called on the GTK thread (the
// library takes the thread of its first use for its main one) before the first web context.
void open_engine_random_device();

// One webview the engine shows: a window's own or a child webview over its window's page.
struct EngineView {
  Engine* engine = nullptr;
  std::string label;
  std::string window_label;
  WebKitWebView* web_view = nullptr;  // owned by its container
  WebKitUserContentManager* content_manager = nullptr;
  // The address we asked the engine to load last (framework form), so our own navigations are not
  // asked about again when the engine reports them.
  std::string loading;
  double zoom = 1.0;
  framework::Position position;
  framework::Size size;
  bool visible = true;
  bool child = false;
  bool painted = false;
  bool load_pending = false;  // a load of ours that the engine has not committed yet
  bool own_start = false;     // the next load start is ours (its watchers were told already)
  // The mark of the main frame's document as its isolated world sends it with its requests; cleared
  // when the engine commits another document, which closes every channel the old one made. The last
  // marks that ended stay known, so a late request of a document that has gone does not bring its
  // channels back.
  std::string document;
  std::deque<std::string> ended_documents;
  // The address of the document the engine last committed (framework form); empty before the first.
  std::string committed;
};

// One window the engine shows: a toplevel with its own webview and the layer its child webviews
// sit in.
struct EngineWindow {
  Engine* engine = nullptr;
  std::string label;
  GtkWidget* toplevel = nullptr;
  GtkWidget* overlay = nullptr;
  GtkWidget* child_layer = nullptr;  // the layer the child webviews sit in
  AppliedState applied;
  // What the window manager last said it shows, which lags behind what we asked for.
  bool shown_maximized = false;
  bool shown_fullscreen = false;
  // A size asked for while the window is shown maximised or full screen, asked for once the window
  // leaves that state (the window manager would restore the earlier size).
  std::optional<framework::Size> size_after_restore;
  bool destroying = false;
};

// An answer to one page request, kept until the program answers it.
struct PendingReply {
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;  // where the message came from: its answer is made there
  ~PendingReply() {
    if (reply)
      webkit_script_message_reply_unref(reply);
    if (context)
      g_object_unref(context);
  }
};

// A script evaluated for its value, on its way to the engine's answer.
struct EvalCall {
  framework::ScriptCompletion done;
};

// A call into the engine carried through a GLib callback. It holds the engine weakly: a call that
// comes after the engine has gone is dropped, and no queued call keeps the engine alive.
struct EngineCall {
  std::weak_ptr<Engine> engine;
  std::function<void(Engine&)> call;

  // Makes the call if the engine is still there.
  void run() const {
    if (auto held = engine.lock())
      call(*held);
  }
  // Makes it once on the GTK loop, at `priority`; any thread.
  static void post_idle(std::weak_ptr<Engine> engine, int priority, std::function<void(Engine&)> call);
};

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  // engine_loop.cpp: the GTK job queue and loop.
  explicit Engine(BackendOptions options);
  bool on_gtk(std::function<void()> fn);
  void wake();
  void start();
  void run_loop(std::function<bool()> run_jobs);
  void stop();
  void attach(framework::AppHandle app) { host_ = framework::backend_host(app); }
  // engine_schemes.cpp: the scheme workers of a backend that never got to stop are ended here.
  ~Engine();

  // engine_windows.cpp
  void window_notice(const framework::WindowNotice& notice);
  void window_changed(std::string_view label);
  void show_dialog(const framework::DialogRequest& request, framework::DialogAnswer answer);
  // Where the window is shown as the window manager last told it (maximised, full screen or not); none
  // before its first configuration. Any thread.
  std::optional<framework::ShownBounds> shown_bounds(std::string_view label) const;
  // Where a webview is shown inside its window, as the toolkit last allocated it.
  std::optional<framework::ShownBounds> shown_view_bounds(std::string_view label) const;

  // engine_views.cpp
  void webview_changed(std::string_view label);

  // engine_pages.cpp: what the program sends to pages and asks of them.
  void run_script(std::string_view webview, std::string script, framework::ScriptGesture gesture);
  void evaluate(std::string_view webview, std::string_view script, framework::ScriptGesture gesture,
                framework::ScriptCompletion done);
  void page_event(const framework::Event& event);
  void channel_json(std::string_view webview, std::string_view mark, std::uint64_t channel,
                    const std::string& message);
  void capture(std::string_view webview, framework::CaptureCompletion done);

 private:
  std::shared_ptr<framework::BackendHost> host() const { return host_.lock(); }
  void log(std::string_view line) const { options_.log(line); }

  // engine_loop.cpp: the framework's jobs on the GTK loop, the display going away, the screens.
  void schedule(void (Engine::*member)());
  void drain_gtk_jobs();
  void run_framework_jobs();
  void watch_display();
  void unwatch_display();
  [[noreturn]] void display_lost();
  [[noreturn]] void quit_without_display();
  void read_monitors();
  // How long the quit may take once the display is gone before the loop ends without it: a quit whose
  // checkpoint fails would ask the user, and nobody can answer now. Beyond the checkpoint's own limit.
  static constexpr auto kQuitWithoutDisplay = std::chrono::seconds(30);

  // engine_contexts.cpp: engine contexts, one per user-data folder, each with our schemes.
  WebKitWebContext* context_for(std::optional<std::filesystem::path> folder, bool incognito);

  // engine_windows.cpp: GTK windows and their signals.
  void create_window(const std::string& label);
  void set_size_hints(EngineWindow& win, const framework::Size& size);
  void apply_window(const std::string& label);
  void apply_window_state(EngineWindow& win, const framework::WindowSnapshot& snap);
  void closed(const std::string& label);
  void destroy_window(EngineWindow& win);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
  static gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer data);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data);
  static void focus_changed(EngineWindow* win, bool focused);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data);

  // engine_views.cpp: webviews, the navigation policy and the engine's signals of a page.
  std::unique_ptr<EngineView> make_view(const std::string& label, const std::string& window,
                                        const framework::WebviewSnapshot& webview, bool child);
  static void add_scripts(WebKitUserContentManager* content, const framework::WebviewOptions& options);
  void load(EngineView& view, const std::string& url);
  void navigated(const std::string& label, const std::string& url);
  void apply_webview(const std::string& label);
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                  gpointer data);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data);
  static gboolean on_decide_policy(WebKitWebView* web_view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data);
  static void on_load_changed(WebKitWebView* web_view, WebKitLoadEvent event, gpointer data);
  static void on_responsive(WebKitWebView* web_view, GParamSpec*, gpointer data);
  static void on_view_allocated(GtkWidget* widget, GdkRectangle* allocation, gpointer data);
  void set_view_shown(const std::string& label, std::optional<framework::ShownBounds> bounds);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data);
  void watch_first_paint(EngineView& view);
  static void on_title(WebKitWebView* web_view, GParamSpec*, gpointer data);

  // engine_pages.cpp: delivery to pages, evaluation and the pages' requests.
  void deliver(EngineView& view, const char* kind, const std::string& mark, const std::string& text);
  static std::string current_uri(const EngineView& view);
  // Whether a script that says `gesture` carries the engine's gesture in `view`: only one that may,
  // in a page of our own origin as the view last committed it.
  static bool lends_gesture(const EngineView& view, framework::ScriptGesture gesture);
  // Runs `script` in the page of `view` without a user gesture, through the page process's extension
  // (page_bridge.hpp); `done`, when given, has its value or its error.
  void run_without_gesture(EngineView& view, const std::string& script,
                           std::optional<framework::ScriptCompletion> done);
  static void on_page_answer(GObject* source, GAsyncResult* result, gpointer data);
  void with_view(const std::string& label, std::function<void(EngineView*)> call);
  void view_settled(const std::string& label);
  static void on_evaluated(GObject* source, GAsyncResult* result, gpointer data);
  static gboolean on_page_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer data);

  // engine_schemes.cpp: serving our schemes to the engine.
  // A handler may take its time (or ask the main thread for something), so requests are served on a
  // few threads of their own, in the order they came, and each answer is handed to the engine back on
  // the GTK thread. The threads are few whatever a page asks for at once (a gallery of images from a
  // slow handler waits its turn), and none outlives the backend: stop() joins them.
  static constexpr std::size_t kSchemeWorkers = 4;
  static constexpr const char* kSchemeEnded = "the application has ended";
  static constexpr const char* kSchemeUnserved = "no thread can serve this request";

  struct SchemeJob {
    WebKitURISchemeRequest* request = nullptr;  // referenced while queued or served
    framework::SchemeRequest scheme_request;
  };
  struct SchemeAnswer {
    WebKitURISchemeRequest* request = nullptr;
    std::optional<framework::SchemeResponse> response;
  };

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);
  bool schemes_stopping();
  void queue_scheme_request(WebKitURISchemeRequest* request, framework::SchemeRequest scheme_request);
  void serve_scheme_requests();
  void finish_scheme_answers();
  void stop_scheme_workers();
  static void finish_scheme_error(WebKitURISchemeRequest* request, int code, const char* message);
  static void finish_scheme(WebKitURISchemeRequest* request,
                            std::optional<framework::SchemeResponse> response);

  BackendOptions options_;
  std::weak_ptr<framework::BackendHost> host_;  // the framework core, which owns the backend
  std::mutex gtk_jobs_mutex_;                   // the GTK job queue; a leaf lock
  std::deque<std::function<void()>> gtk_jobs_;
  bool gtk_scheduled_ = false;
  bool stopped_ = false;
  std::atomic<bool> wake_pending_{false};
  std::function<bool()> run_jobs_;
  GMainLoop* main_loop_ = nullptr;
  // GTK thread only:
  std::map<std::string, std::unique_ptr<EngineWindow>, std::less<>> windows_;
  std::map<std::string, std::unique_ptr<EngineView>, std::less<>> views_;
  // The windows' shown bounds, written on the GTK thread and read from any (a leaf lock).
  mutable std::mutex shown_mutex_;
  std::map<std::string, framework::ShownBounds, std::less<>> shown_;
  std::map<std::string, framework::ShownBounds, std::less<>> shown_views_;
  void set_shown(const std::string& label, std::optional<framework::ShownBounds> bounds);
  // Calls about a webview whose creation has not reached this thread yet (see with_view).
  std::map<std::string, std::vector<std::function<void(EngineView*)>>, std::less<>> awaiting_view_;
  std::map<std::string, WebKitWebContext*> contexts_;
  // The display watched for its loss (GTK thread).
  GdkDisplay* display_ = nullptr;
  gulong closed_handler_ = 0;
  std::atomic<bool> display_lost_{false};
  // Set once the display is lost: wake-ups go to the quit's own wait, not to the toolkit's loop.
  std::atomic<bool> quiet_{false};
  std::mutex quiet_mutex_;
  std::condition_variable quiet_cv_;
  bool quiet_signal_ = false;
  std::thread::id gtk_thread_;
  // The person's umask while the GTK thread has an owner-only one of its own (GTK thread only).
  std::optional<mode_t> person_umask_;
  bool loop_ran_ = false;  // GTK thread only
  // The scheme workers: their queue, their answers and the threads (a leaf lock).
  std::mutex scheme_mutex_;
  std::condition_variable scheme_cv_;
  std::deque<SchemeJob> scheme_queue_;
  std::deque<SchemeAnswer> scheme_answers_;
  std::vector<std::thread> scheme_workers_;
  std::size_t scheme_idle_ = 0;
  bool scheme_stopping_ = false;
  bool scheme_answers_scheduled_ = false;
};

}  // namespace framework_webkitgtk
