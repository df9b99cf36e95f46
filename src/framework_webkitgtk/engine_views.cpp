// The engine's webviews: each made with its scripts, settings and downloads, loaded, moved and
// zoomed as its record says; the navigation policy that decides where a page may go; and the
// engine's signals of a page (loads, title, first paint, menus, new windows, a hung page process).

#include "framework_webkitgtk/engine.hpp"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <utility>

#include <fmt/core.h>

#include "base/files.hpp"
#include "framework/window_extras.hpp"
#include "framework_webkitgtk/downloads.hpp"
#include "framework_webkitgtk/page_bridge.hpp"

namespace framework_webkitgtk {

std::string first_paint_line(std::string_view label, std::chrono::milliseconds since_start) {
  return fmt::format("first paint of {} after {} ms", label, since_start.count());
}

std::chrono::milliseconds since_process_start() {
  // Field 22 of /proc/self/stat is the start in clock ticks after boot, on the boot-time clock.
  // Read through a close-on-exec descriptor (a stream's is not): the engine starts its processes
  // keeping every descriptor without the flag.
  const std::string stat = base::read_file_bounded("/proc/self/stat", 1u << 16).value_or("");
  auto close = stat.rfind(')');
  if (close == std::string::npos)
    return std::chrono::milliseconds(0);
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  unsigned long long start_ticks = 0;
  for (int i = 3; i <= 22 && rest >> field; ++i)
    if (i == 22)
      start_ticks = std::strtoull(field.c_str(), nullptr, 10);
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  const long ticks = sysconf(_SC_CLK_TCK);
  const long long now_ms = static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  const long long start_ms = ticks > 0 ? static_cast<long long>(start_ticks * 1000 / ticks) : now_ms;
  return std::chrono::milliseconds(std::max(0LL, now_ms - start_ms));
}

void Engine::webview_changed(std::string_view label) {
  auto self = shared_from_this();
  on_gtk([self, label = std::string(label)] { self->apply_webview(label); });
}

std::unique_ptr<EngineView> Engine::make_view(const std::string& label, const std::string& window,
                                              const framework::WebviewSnapshot& webview, bool child) {
  auto view = std::make_unique<EngineView>();
  view->engine = this;
  view->label = label;
  view->window_label = window;
  view->child = child;
  view->position = webview.position;
  view->size = webview.size;
  view->zoom = webview.zoom;
  view->visible = webview.visible;
  view->content_manager = webkit_user_content_manager_new();
  add_scripts(view->content_manager, webview.options);
  open_engine_random_device();
  WebKitWebContext* context = context_for(webview.options.data_directory, webview.options.incognito);
  mark_engine_files_close_on_exec();
  view->web_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                "user-content-manager", view->content_manager, nullptr));
  g_object_unref(view->content_manager);  // the view holds it
  WebKitSettings* settings = webkit_web_view_get_settings(view->web_view);
  webkit_settings_set_enable_developer_extras(settings, webview.options.devtools);
  // No page reads or writes the desktop's clipboard by itself: our pages use the clipboard facility,
  // whose commands the permission tables grant.
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
  if (webview.options.user_agent)
    webkit_settings_set_user_agent(settings, webview.options.user_agent->c_str());
  if (webview.zoom != 1.0)
    webkit_web_view_set_zoom_level(view->web_view, webview.zoom);
  if (webview.options.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view->web_view, &clear);
  }
  const std::string signal = "script-message-with-reply-received::" + std::string(kBridgeHandler);
  g_signal_connect(view->content_manager, signal.c_str(), G_CALLBACK(&Engine::on_page_message), view.get());
  g_signal_connect(view->web_view, "decide-policy", G_CALLBACK(&Engine::on_decide_policy), view.get());
  g_signal_connect(view->web_view, "load-changed", G_CALLBACK(&Engine::on_load_changed), view.get());
  g_signal_connect(view->web_view, "notify::title", G_CALLBACK(&Engine::on_title), view.get());
  g_signal_connect(view->web_view, "context-menu", G_CALLBACK(&Engine::on_context_menu), view.get());
  g_signal_connect(view->web_view, "create", G_CALLBACK(&Engine::on_create), view.get());
  g_signal_connect(view->web_view, "load-failed", G_CALLBACK(&Engine::on_load_failed), view.get());
  DownloadHooks downloads;
  // The engine proposes destinations in the download folder the program's own paths name.
  if (auto core = host_.lock())
    if (auto folder = core->path_resolver().base(framework::BaseDirectory::download))
      downloads.folder = *folder;
  downloads.decide = [weak = host_, label](framework::DownloadEvent event)
      -> std::expected<std::pair<framework::DownloadEvent, bool>, std::string> {
    auto core = weak.lock();
    if (!core)
      return std::unexpected(std::string(framework::kWebviewNotFound));
    return core->page_download(label, std::move(event));
  };
  downloads.log = [weak = weak_from_this()](std::string_view line) {
    if (auto engine = weak.lock())
      engine->log(line);
  };
  downloads.person_umask = person_umask_;
  attach_downloads(view->web_view, std::move(downloads));
  g_signal_connect(view->web_view, "notify::is-web-process-responsive", G_CALLBACK(&Engine::on_responsive),
                   view.get());
  g_signal_connect(view->web_view, "size-allocate", G_CALLBACK(&Engine::on_view_allocated), view.get());
  return view;
}

// The toolkit lays a window's own webview over the whole window and a child webview where its record
// says, at its size or larger (never below its natural minimum); what it allocated is what is shown.
void Engine::on_view_allocated(GtkWidget*, GdkRectangle* allocation, gpointer data) {
  auto* view = static_cast<EngineView*>(data);
  view->engine->set_view_shown(
      view->label,
      framework::ShownBounds{framework::Size{double(allocation->width), double(allocation->height)},
                             framework::Position{double(allocation->x), double(allocation->y)}});
}

void Engine::set_view_shown(const std::string& label, std::optional<framework::ShownBounds> bounds) {
  std::lock_guard lock(shown_mutex_);
  if (bounds)
    shown_views_[label] = *bounds;
  else
    shown_views_.erase(label);
}

std::optional<framework::ShownBounds> Engine::shown_view_bounds(std::string_view label) const {
  std::lock_guard lock(shown_mutex_);
  if (auto it = shown_views_.find(label); it != shown_views_.end())
    return it->second;
  return std::nullopt;
}

void Engine::add_scripts(WebKitUserContentManager* content, const framework::WebviewOptions& options) {
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content, std::string(kBridgeHandler).c_str(), std::string(kBridgeWorld).c_str());
  auto add = [content](std::string_view source, WebKitUserContentInjectedFrames frames, const char* world) {
    const std::string text(source);
    WebKitUserScript* script =
        world
            ? webkit_user_script_new_for_world(
                  text.c_str(), frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr)
            : webkit_user_script_new(text.c_str(), frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                     nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  };
  const std::string world(kBridgeWorld);
  add(isolated_world_script(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, world.c_str());
  add(page_world_script(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, nullptr);
  for (const auto& script : options.initialization_scripts)
    add(script, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, nullptr);
  for (const auto& script : options.main_frame_initialization_scripts)
    add(script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, nullptr);
}

void Engine::load(EngineView& view, const std::string& url) {
  view.loading = url;
  view.load_pending = true;
  view.own_start = true;
  // A page that no longer answers cannot be made to leave: its engine process is ended first.
  if (!webkit_web_view_get_is_web_process_responsive(view.web_view)) {
    log(fmt::format("{} does not respond; its page process is restarted", view.label));
    webkit_web_view_terminate_web_process(view.web_view);
  }
  mark_engine_files_close_on_exec();  // the load may start the page's and the network's processes
  webkit_web_view_load_uri(view.web_view, to_engine_url(url).c_str());
}

void Engine::navigated(const std::string& label, const std::string& url) {
  auto core = host();
  if (!core)
    return;
  if (auto it = views_.find(label); it != views_.end()) {
    load(*it->second, url);
    return;
  }
  // A webview we do not show yet: a child webview of a window that is.
  auto webview = core->webview_snapshot(label);
  if (!webview)
    return view_settled(label);
  auto win = windows_.find(webview->window_label);
  if (win == windows_.end())
    return view_settled(label);
  auto view = make_view(label, webview->window_label, *webview, true);
  GtkWidget* widget = GTK_WIDGET(view->web_view);
  gtk_widget_set_size_request(widget, int(webview->size.width), int(webview->size.height));
  gtk_fixed_put(GTK_FIXED(win->second->child_layer), widget, int(webview->position.x),
                int(webview->position.y));
  gtk_widget_set_visible(widget, webview->visible);
  EngineView& ref = *view;
  views_.emplace(label, std::move(view));
  load(ref, webview->url);
  view_settled(label);
}

void Engine::apply_webview(const std::string& label) {
  auto core = host();
  auto it = views_.find(label);
  if (!core || it == views_.end())
    return;
  auto webview = core->webview_snapshot(label);
  if (!webview)
    return;
  EngineView& view = *it->second;
  if (webview->zoom != view.zoom) {
    webkit_web_view_set_zoom_level(view.web_view, webview->zoom);
    view.zoom = webview->zoom;
  }
  if (!view.child)
    return;
  GtkWidget* widget = GTK_WIDGET(view.web_view);
  if (!(webview->position == view.position)) {
    if (auto win = windows_.find(view.window_label); win != windows_.end())
      gtk_fixed_move(GTK_FIXED(win->second->child_layer), widget, int(webview->position.x),
                     int(webview->position.y));
    view.position = webview->position;
  }
  if (!(webview->size == view.size)) {
    gtk_widget_set_size_request(widget, int(webview->size.width), int(webview->size.height));
    view.size = webview->size;
  }
  if (webview->visible != view.visible) {
    gtk_widget_set_visible(widget, webview->visible);
    view.visible = webview->visible;
  }
}

// The engine's signals of a webview, all on the GTK thread.

gboolean Engine::on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                 gpointer data) {
  auto* view = static_cast<EngineView*>(data);
  auto core = view->engine->host();
  auto snap = core ? core->webview_snapshot(view->label) : std::nullopt;
  // TRUE keeps the engine's own menu closed.
  return snap && !snap->platform.default_context_menus_enabled;
}

GtkWidget* Engine::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* view = static_cast<EngineView*>(data);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (auto core = view->engine->host(); core && uri)
    (void)core->page_new_window(view->label, from_engine_url(uri));
  return nullptr;  // no window or popup ever opens
}

gboolean Engine::on_decide_policy(WebKitWebView* web_view, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer data) {
  auto* view = static_cast<EngineView*>(data);
  auto core = view->engine->host();
  if (!core)
    return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    if (const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr)
      (void)core->page_new_window(view->label, from_engine_url(uri));
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
    return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* raw = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (!raw)
    return FALSE;
  const std::string url = from_engine_url(raw);
  // A link aimed at a named frame moves that frame, which loads what it loads. The frame name is the
  // link's target, so "_self", "_top" and "_parent" may move the page's own document: judged below.
  if (const char* target = webkit_navigation_action_get_frame_name(action)) {
    const std::string_view name(target);
    if (name != "_self" && name != "_top" && name != "_parent")
      return FALSE;
  }
  if (url == view->loading) {
    view->loading.clear();
    return FALSE;  // our own navigation, already allowed
  }
  if (!framework::navigation_permitted(core->handle(), view->label, url)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // "http://app.localhost/..." written in one of our pages is ours: it is loaded through the scheme
  // instead. Other pages may not open ours, as the scheme's registration says for its own form.
  if (framework::is_app_origin(url) && std::string_view(raw).starts_with("http")) {
    webkit_policy_decision_ignore(decision);
    const char* current = webkit_web_view_get_uri(web_view);
    if (current && framework::is_app_origin(from_engine_url(current))) {
      view->loading = url;
      webkit_web_view_load_uri(web_view, to_engine_url(url).c_str());
    }
    return TRUE;
  }
  return FALSE;
}

void Engine::on_load_changed(WebKitWebView* web_view, WebKitLoadEvent event, gpointer data) {
  auto* view = static_cast<EngineView*>(data);
  auto core = view->engine->host();
  if (!core)
    return;
  const char* raw = webkit_web_view_get_uri(web_view);
  const std::string url = from_engine_url(raw ? raw : "");
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      // The page's own moves (a link, a script, a reload of its own) are told to the watchers here,
      // where only the main document's loads arrive; ours were told when they were asked for.
      if (!std::exchange(view->own_start, false))
        core->notify_watchers(view->label, framework::WebviewWatch::navigation_starting);
      (void)core->page_load_event(view->label, {framework::PageLoadEvent::Kind::started, url});
      break;
    case WEBKIT_LOAD_COMMITTED: {
      view->load_pending = false;
      // What the view shows from here on: whether a script may carry a gesture is judged by it, not
      // by an address the engine is only on its way to.
      view->committed = url;
      // Another document: whatever the last one made (its channels) ends with it.
      if (!view->document.empty()) {
        view->ended_documents.push_back(std::exchange(view->document, std::string()));
        if (view->ended_documents.size() > 16)
          view->ended_documents.pop_front();
      }
      // The record follows the document the engine shows, before any of its scripts runs, so a
      // call from the page is judged by where the page really is.
      (void)core->change_webview_state(view->label,
                                       [&](framework::WebviewSnapshot& webview) { webview.url = url; });
      if (!view->child && !view->painted)
        view->engine->watch_first_paint(*view);
      break;
    }
    case WEBKIT_LOAD_FINISHED:
      (void)core->page_load_event(view->label, {framework::PageLoadEvent::Kind::finished, url});
      break;
    default:
      break;
  }
}

// A page busy for good (a script that never returns) cannot take a new load: once the engine finds
// its process unresponsive with a load of ours waiting, the process is ended and the load made
// again in a fresh one.
void Engine::on_responsive(WebKitWebView* web_view, GParamSpec*, gpointer data) {
  auto* view = static_cast<EngineView*>(data);
  if (webkit_web_view_get_is_web_process_responsive(web_view) || !view->load_pending || view->loading.empty())
    return;
  view->engine->log(fmt::format("{} does not respond; its page process is restarted", view->label));
  webkit_web_view_terminate_web_process(web_view);
  mark_engine_files_close_on_exec();
  webkit_web_view_load_uri(web_view, to_engine_url(view->loading).c_str());
}

gboolean Engine::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  auto* view = static_cast<EngineView*>(data);
  // A load that another one replaced, or that a decision stopped, is no failure.
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      g_error_matches(error, WEBKIT_POLICY_ERROR,
                      WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
    return FALSE;
  view->load_pending = false;
  view->engine->log(fmt::format("{} could not load {}: {}", view->label, uri ? uri : "",
                                error && error->message ? error->message : "unknown error"));
  return FALSE;
}

void Engine::watch_first_paint(EngineView& view) {
  view.painted = true;
  auto* logged = new EngineCall{weak_from_this(), [label = view.label](Engine& engine) {
                                  engine.log(first_paint_line(label, since_process_start()));
                                }};
  // Two animation frames after the document came: the first frame with it has been presented.
  static constexpr std::string_view kAfterPaint =
      "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return true;";
  const std::string world(kBridgeWorld);
  webkit_web_view_call_async_javascript_function(
      view.web_view, kAfterPaint.data(), gssize(kAfterPaint.size()), nullptr, world.c_str(), nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<EngineCall> logged(static_cast<EngineCall*>(data));
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value)
          g_object_unref(value);
        if (error) {
          g_error_free(error);
          return;
        }
        logged->run();
      },
      logged);
}

void Engine::on_title(WebKitWebView* web_view, GParamSpec*, gpointer data) {
  auto* view = static_cast<EngineView*>(data);
  const char* title = webkit_web_view_get_title(web_view);
  if (auto core = view->engine->host())
    (void)core->page_title_changed(view->label, title ? title : "");
}

}  // namespace framework_webkitgtk
