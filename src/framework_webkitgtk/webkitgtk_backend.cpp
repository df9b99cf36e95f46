// The backend the framework's driver talks to: WebkitGtkBackend hands each call to the engine
// (engine.hpp and the engine_*.cpp files), and to the headless driver where one runs beside it.

#include "framework_webkitgtk/webkitgtk_backend.hpp"

#include <gtk/gtk.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>
#include <utility>

#include <fmt/core.h>

#include "base/files.hpp"
#include "framework/driver_client.hpp"
#include "framework/guarded.hpp"
#include "framework/headless.hpp"
#include "framework/window_extras.hpp"
#include "framework_webkitgtk/downloads.hpp"
#include "framework_webkitgtk/engine.hpp"
#include "framework_webkitgtk/gtk_clipboard.hpp"
#include "framework_webkitgtk/page_bridge.hpp"
#include "framework_webkitgtk/page_envelope.hpp"
#include "framework_webkitgtk/webview_capture.hpp"
#include "wire/json.hpp"

namespace framework_webkitgtk {

using framework::Json;

std::expected<void, std::string> open_display(const framework::EnvLookup& given) {
  const framework::EnvLookup env = given ? given : framework::process_env();
  auto x11 = env("DISPLAY");
  auto wayland = env("WAYLAND_DISPLAY");
  if ((!x11 || x11->empty()) && (!wayland || wayland->empty()))
    return std::unexpected("neither DISPLAY nor WAYLAND_DISPLAY is set");
  // GTK reads the process's own environment; a display named only in the given view is passed on.
  if (x11 && !x11->empty()) {
    const char* current = std::getenv("DISPLAY");
    if (!current || *x11 != current)
      g_setenv("DISPLAY", x11->c_str(), TRUE);
  }
  if (!gtk_init_check(nullptr, nullptr))
    return std::unexpected(
        fmt::format("GTK cannot open the display {}", x11 && !x11->empty() ? *x11 : wayland.value_or("")));
  return {};
}

std::string first_paint_line(std::string_view label, std::chrono::milliseconds since_start) {
  return fmt::format("first paint of {} after {} ms", label, since_start.count());
}

std::chrono::milliseconds since_process_start() {
  // Field 22 of /proc/self/stat is the start in clock ticks after boot, on the boot-time clock.
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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
  WebKitWebContext* context = context_for(webview.options.data_directory, webview.options.incognito);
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
  attach_downloads(view->web_view, std::move(downloads));
  g_signal_connect(view->web_view, "notify::is-web-process-responsive", G_CALLBACK(&Engine::on_responsive),
                   view.get());
  return view;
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
    return;
  auto win = windows_.find(webview->window_label);
  if (win == windows_.end())
    return;
  auto view = make_view(label, webview->window_label, *webview, true);
  GtkWidget* widget = GTK_WIDGET(view->web_view);
  gtk_widget_set_size_request(widget, int(webview->size.width), int(webview->size.height));
  gtk_fixed_put(GTK_FIXED(win->second->child_layer), widget, int(webview->position.x),
                int(webview->position.y));
  gtk_widget_set_visible(widget, webview->visible);
  EngineView& ref = *view;
  views_.emplace(label, std::move(view));
  load(ref, webview->url);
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

std::expected<EngineFolders, std::string> engine_profile_folders(const framework::PathResolver& paths,
                                                                 const std::filesystem::path& requested) {
  namespace fs = std::filesystem;
  auto config = paths.app_config_dir();
  auto cache = paths.app_cache_dir();
  if (!config || !cache)
    return std::unexpected(config ? cache.error() : config.error());
  // Below which of our folders the profile goes, and under what relative path.
  fs::path root = *config;
  fs::path relative;
  const fs::path wanted = requested.lexically_normal();
  for (auto own : {paths.app_config_dir(), paths.app_data_dir(), paths.app_local_data_dir()}) {
    if (!own)
      continue;
    const fs::path inside = wanted.lexically_relative(own->lexically_normal());
    if (!inside.empty() && inside != "." && *inside.begin() != "..") {
      root = *own;
      relative = inside;
      break;
    }
  }
  if (relative.empty()) {
    std::string name = wanted.filename().string();
    if (name.empty() || name == "." || name == "..")
      name = "profile";
    relative = name;
  }
  if (auto made = base::create_private_dirs_below(root, relative); !made)
    return std::unexpected(made.error().message);
  if (auto made = base::create_private_dirs_below(*cache, relative); !made)
    return std::unexpected(made.error().message);
  return EngineFolders{root / relative, *cache / relative};
}

// A private webview keeps nothing: it gets an engine context of its own that writes no data.
WebKitWebContext* Engine::context_for(std::optional<std::filesystem::path> folder, bool incognito) {
  if (incognito)
    folder.reset();
  const std::string key = incognito ? std::string("\n(private)") : folder ? folder->string() : std::string();
  if (auto it = contexts_.find(key); it != contexts_.end())
    return it->second;
  WebKitWebsiteDataManager* data = nullptr;
  std::optional<EngineFolders> folders;
  if (folder) {
    auto core = host();
    auto found =
        core ? engine_profile_folders(core->path_resolver(), *folder)
             : std::expected<EngineFolders, std::string>(std::unexpected("the application has ended"));
    if (found)
      folders = std::move(*found);
    else
      log(fmt::format("the engine keeps nothing for {}: its folder cannot be made private: {}",
                      folder->string(), found.error()));
  }
  if (folders) {
    const std::string base = folders->data.string();
    const std::string cache = folders->cache.string();
    data = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                           cache.c_str(), nullptr);
  } else {
    data = webkit_website_data_manager_new_ephemeral();
  }
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  // The engine's network process writes what pages keep (storage, databases, caches, the HSTS
  // list): it starts here, with an owner-only umask that it keeps for its life, whatever the
  // program's own.
  {
    const mode_t before = ::umask(077);
    webkit_web_context_prefetch_dns(context, "localhost");
    ::umask(before);
  }
  g_object_unref(data);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  std::set<std::string> names{std::string(kEngineAppScheme)};
  if (auto core = host())
    names.merge(core->scheme_names());
  for (const auto& name : names) {
    webkit_web_context_register_uri_scheme(context, name.c_str(), &Engine::on_scheme_request, this, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
  }
  // Only pages of our own scheme may show our pages: no other page can frame or open them.
  webkit_security_manager_register_uri_scheme_as_display_isolated(security,
                                                                  std::string(kEngineAppScheme).c_str());
  contexts_.emplace(key, context);
  return context;
}

using framework::Json;

void Engine::run_script(std::string_view webview, std::string script) {
  auto self = shared_from_this();
  on_gtk([self, label = std::string(webview), script = std::move(script)] {
    auto it = self->views_.find(label);
    if (it == self->views_.end())
      return;
    webkit_web_view_evaluate_javascript(it->second->web_view, script.c_str(), gssize(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  });
}

void Engine::evaluate(std::string_view webview, std::string_view script, framework::ScriptCompletion done) {
  auto self = shared_from_this();
  auto call = std::make_shared<framework::ScriptCompletion>(std::move(done));
  on_gtk([self, label = std::string(webview), script = std::string(script), call] {
    auto it = self->views_.find(label);
    if (it == self->views_.end())
      return;  // the page went away: the completion is dropped uncalled
    auto* pending = new EvalCall{std::move(*call)};
    webkit_web_view_evaluate_javascript(it->second->web_view, script.c_str(), gssize(script.size()), nullptr,
                                        nullptr, nullptr, &Engine::on_evaluated, pending);
  });
}

void Engine::page_event(const framework::Event& event) {
  std::string name_json;
  wire::append_string(name_json, event.name);
  std::string payload =
      !event.source && !event.payload_json.empty() ? event.payload_json : wire::write(event.payload);
  std::string text = event_message(name_json, payload);
  auto self = shared_from_this();
  on_gtk([self, target = event.target, text = std::move(text)] {
    for (auto& [label, view] : self->views_) {
      if (target && *target != label && *target != view->window_label)
        continue;
      // Events are the program's own: only pages of our origin hear them. The page's isolated world
      // checks again where the event arrives, since the engine may have moved on meanwhile.
      if (!framework::is_app_origin(from_engine_url(current_uri(*view))))
        continue;
      self->deliver(*view, "event", "", text);
    }
  });
}

// A message for the channel that the document `mark` of `webview` made. It reaches that document
// only: once the webview shows another (a navigation, a reload) the channel is closed and the
// message dropped, and the document's isolated world checks the mark again where it arrives.
void Engine::channel_json(std::string_view webview, std::string_view mark, std::uint64_t channel,
                          const std::string& message) {
  auto self = shared_from_this();
  on_gtk([self, label = std::string(webview), mark = std::string(mark),
          text = channel_message(channel, message)] {
    auto it = self->views_.find(label);
    if (it == self->views_.end() || mark.empty() || it->second->document != mark)
      return;
    self->deliver(*it->second, "channel", mark, text);
  });
}

// Hands `text` to the page in `view` through its main frame's isolated world (delivery_function).
void Engine::deliver(EngineView& view, const char* kind, const std::string& mark, const std::string& text) {
  // Texts that GLib cannot carry are written by no writer of ours; they are dropped, not cut short.
  if (!g_utf8_validate(text.data(), gssize(text.size()), nullptr)) {
    log(fmt::format("a message for {} is not UTF-8 and was dropped", view.label));
    return;
  }
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&args, "{sv}", "kind", g_variant_new_string(kind));
  g_variant_builder_add(&args, "{sv}", "mark", g_variant_new_string(mark.c_str()));
  g_variant_builder_add(&args, "{sv}", "text", g_variant_new_string(text.c_str()));
  const std::string_view body = delivery_function();
  const std::string world(kBridgeWorld);
  webkit_web_view_call_async_javascript_function(view.web_view, body.data(), gssize(body.size()),
                                                 g_variant_builder_end(&args), world.c_str(), nullptr,
                                                 nullptr, nullptr, nullptr);
}

std::string Engine::current_uri(const EngineView& view) {
  const char* uri = webkit_web_view_get_uri(view.web_view);
  return uri ? std::string(uri) : std::string();
}

void Engine::on_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<EvalCall> call(static_cast<EvalCall*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!value) {
    std::string message = error && error->message ? error->message : "the page could not run the script";
    if (error)
      g_error_free(error);
    call->done(std::unexpected(std::move(message)));
    return;
  }
  std::string text = "null";
  if (!jsc_value_is_undefined(value)) {
    if (char* encoded = jsc_value_to_json(value, 0)) {
      text = encoded;
      g_free(encoded);
    }
  }
  g_object_unref(value);
  call->done(std::move(text));
}

// A request of a page, forwarded by its frame's isolated world: {top, origin, href, document, body}.
gboolean Engine::on_page_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                 gpointer data) {
  auto* view = static_cast<EngineView*>(data);
  auto core = view->engine->host();
  char* raw = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  std::string text = raw ? raw : "";
  g_free(raw);
  auto decoded =
      core ? decode_page_request(text)
           : std::expected<PageRequest, std::string>(std::unexpected(std::string(kMalformedRequest)));
  if (!decoded) {
    webkit_script_message_reply_return_error_message(reply, decoded.error().c_str());
    return TRUE;
  }
  PageRequest& request = *decoded;
  const bool top = request.top;
  // The main frame's document, as its own isolated world names it: what the program sends back to
  // this document (a channel's messages) is addressed to that mark.
  if (top && !request.document.empty() &&
      std::find(view->ended_documents.begin(), view->ended_documents.end(), request.document) ==
          view->ended_documents.end())
    view->document = request.document;
  // A frame inside the page is judged by its own origin; the page's own document by its address,
  // which the record follows from the moment the engine commits it.
  std::string frame_origin;
  if (!top) {
    frame_origin = frame_origin_of(request.origin, request.href).value_or("null");
  }
  if (request.kind == PageRequest::Kind::emit) {
    // Events from pages reach the program's own listeners: only our own frames may raise them.
    const std::string caller = top ? from_engine_url(current_uri(*view)) : frame_origin;
    if (framework::is_app_origin(caller)) {
      core->handle().emit_from_page(view->label, request.event, std::move(request.payload),
                                    std::move(request.target), std::move(request.payload_text));
    }
    JSCValue* empty = jsc_value_new_string(jsc_value_get_context(value), "");
    webkit_script_message_reply_return_value(reply, empty);
    g_object_unref(empty);
    return TRUE;
  }
  const std::string id_text = request.id_json;
  auto pending = std::make_shared<PendingReply>();
  pending->reply = webkit_script_message_reply_ref(reply);
  pending->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  std::weak_ptr<Engine> weak = view->engine->weak_from_this();
  auto answer = [weak, pending, id_text](bool ok, std::string value_json) {
    std::string line =
        "{\"id\":" + id_text + ",\"ok\":" + (ok ? "true" : "false") + ",\"value\":" + value_json + "}";
    auto engine = weak.lock();
    if (!engine)
      return;
    engine->on_gtk([pending, line = std::move(line)] {
      if (!pending->reply)
        return;
      JSCValue* answer_value = jsc_value_new_string(pending->context, line.c_str());
      webkit_script_message_reply_return_value(pending->reply, answer_value);
      g_object_unref(answer_value);
      // Both go here, on the GTK thread, not wherever the last copy of the answer ends.
      webkit_script_message_reply_unref(std::exchange(pending->reply, nullptr));
      g_object_unref(std::exchange(pending->context, nullptr));
    });
  };
  framework::InvokeResolver resolver([answer](bool ok, Json value) { answer(ok, wire::write(value)); },
                                     [answer](std::string json_text) { answer(true, std::move(json_text)); });
  if (request.bytes || request.bytes_not_text) {
    auto decoded_bytes =
        request.bytes
            ? framework::driver_bytes_from_text(*request.bytes)
            : std::expected<std::vector<std::uint8_t>, std::string>(std::unexpected("expected a string"));
    if (!decoded_bytes) {
      resolver.reject("invalid bytes: " + decoded_bytes.error());
      return TRUE;
    }
    core->invoke_bytes_from_webview(view->label, std::move(request.command), std::move(*decoded_bytes),
                                    std::move(resolver), std::move(frame_origin),
                                    std::move(request.document));
  } else {
    core->invoke_from_webview(view->label, std::move(request.command), std::move(request.args),
                              std::move(resolver), std::move(frame_origin), std::move(request.document));
  }
  return TRUE;
}

void Engine::capture(std::string_view webview, framework::CaptureCompletion done) {
  auto self = shared_from_this();
  auto shared = std::make_shared<framework::CaptureCompletion>(std::move(done));
  on_gtk([self, label = std::string(webview), shared] {
    auto it = self->views_.find(label);
    if (it == self->views_.end())
      return;  // the page went away: the completion is dropped uncalled
    capture_webview_png(it->second->web_view, std::move(*shared));
  });
}

// stop() has ended the scheme workers; this is for a backend that never got to stop.
Engine::~Engine() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(scheme_mutex_);
    scheme_stopping_ = true;
    workers.swap(scheme_workers_);
  }
  scheme_cv_.notify_all();
  for (auto& worker : workers)
    if (worker.joinable())
      worker.join();
}

void Engine::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* engine = static_cast<Engine*>(data);
  auto core = engine->host();
  if (!core || engine->schemes_stopping()) {
    finish_scheme_error(request, G_IO_ERROR_CLOSED, kSchemeEnded);
    return;
  }
  framework::SchemeRequest scheme_request;
  scheme_request.url = webkit_uri_scheme_request_get_uri(request);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  scheme_request.method = method ? method : "GET";
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, headers);
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&iter, &name, &value))
      scheme_request.headers.emplace_back(name, value);
  }
  if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
    char buffer[16384];
    gssize n = 0;
    while ((n = g_input_stream_read(body, buffer, sizeof buffer, nullptr, nullptr)) > 0)
      scheme_request.body.append(buffer, std::size_t(n));
    g_object_unref(body);
  }
  if (WebKitWebView* source = webkit_uri_scheme_request_get_web_view(request))
    for (auto& [label, view] : engine->views_)
      if (view->web_view == source)
        scheme_request.webview_label = label;
  core.reset();  // the workers take the core for each request themselves
  engine->queue_scheme_request(request, std::move(scheme_request));
}

bool Engine::schemes_stopping() {
  std::lock_guard lock(scheme_mutex_);
  return scheme_stopping_;
}

// GTK thread.
void Engine::queue_scheme_request(WebKitURISchemeRequest* request, framework::SchemeRequest scheme_request) {
  g_object_ref(request);
  bool unserved = false;
  {
    std::lock_guard lock(scheme_mutex_);
    if (scheme_stopping_) {
      unserved = true;
    } else {
      scheme_queue_.push_back({request, std::move(scheme_request)});
      if (scheme_idle_ == 0 && scheme_workers_.size() < kSchemeWorkers) {
        try {
          scheme_workers_.emplace_back([this] { serve_scheme_requests(); });
        } catch (const std::system_error&) {
          // No thread to be had now: the ones there serve it, and without any it is answered here.
          if (scheme_workers_.empty()) {
            scheme_queue_.pop_back();
            unserved = true;
          }
        }
      }
    }
  }
  if (unserved) {
    finish_scheme_error(request, G_IO_ERROR_FAILED, kSchemeUnserved);
    g_object_unref(request);
    return;
  }
  scheme_cv_.notify_one();
}

// A worker thread: serves queued requests until the backend stops.
void Engine::serve_scheme_requests() {
  for (;;) {
    SchemeJob job;
    {
      std::unique_lock lock(scheme_mutex_);
      ++scheme_idle_;
      scheme_cv_.wait(lock, [&] { return scheme_stopping_ || !scheme_queue_.empty(); });
      --scheme_idle_;
      if (scheme_queue_.empty())
        return;
      job = std::move(scheme_queue_.front());
      scheme_queue_.pop_front();
    }
    std::optional<framework::SchemeResponse> response;
    if (auto core = host_.lock())
      framework::detail::guarded("a scheme handler",
                                 [&] { response = core->fetch_scheme(job.scheme_request); });
    bool schedule_answers = false;
    {
      std::lock_guard lock(scheme_mutex_);
      scheme_answers_.push_back({job.request, std::move(response)});
      if (!scheme_answers_scheduled_ && !scheme_stopping_)
        schedule_answers = scheme_answers_scheduled_ = true;
    }
    if (schedule_answers)
      schedule(&Engine::finish_scheme_answers);
  }
}

// GTK thread: the answers the workers made, handed to the engine.
void Engine::finish_scheme_answers() {
  std::deque<SchemeAnswer> answers;
  {
    std::lock_guard lock(scheme_mutex_);
    answers.swap(scheme_answers_);
    scheme_answers_scheduled_ = false;
  }
  for (auto& answer : answers)
    finish_scheme(answer.request, std::move(answer.response));
}

// GTK thread, as the backend stops: requests not started yet are answered with an error, the ones
// being served are waited for and answered, and every worker has ended on return.
void Engine::stop_scheme_workers() {
  std::deque<SchemeJob> unstarted;
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(scheme_mutex_);
    scheme_stopping_ = true;
    unstarted.swap(scheme_queue_);
    workers.swap(scheme_workers_);
  }
  scheme_cv_.notify_all();
  for (auto& job : unstarted) {
    finish_scheme_error(job.request, G_IO_ERROR_CLOSED, kSchemeEnded);
    g_object_unref(job.request);
  }
  for (auto& worker : workers)
    if (worker.joinable())
      worker.join();
  finish_scheme_answers();
}

void Engine::finish_scheme_error(WebKitURISchemeRequest* request, int code, const char* message) {
  GError* error = g_error_new_literal(G_IO_ERROR, code, message);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void Engine::finish_scheme(WebKitURISchemeRequest* request,
                           std::optional<framework::SchemeResponse> response) {
  if (!response) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no scheme serves this URL");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    g_object_unref(request);
    return;
  }
  auto* body = new std::string(std::move(response->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* out = webkit_uri_scheme_response_new(stream, gint64(g_bytes_get_size(bytes)));
  g_bytes_unref(bytes);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(out, guint(response->status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response->headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
      webkit_uri_scheme_response_set_content_type(out, value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(out, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, out);
  g_object_unref(out);
  g_object_unref(request);
}

namespace {

// With BREVARO_DRIVER_SOCKET set, the headless driver runs beside the engine: tests and a developer
// can list the windows, make calls, fetch from our schemes and quit as they do headless, and its
// subscribers hear the same notices. Scripts, captures and dialogs stay the engine's.
class WebkitGtkBackend final : public framework::Backend {
 public:
  explicit WebkitGtkBackend(BackendOptions options) : clipboard_wait_(options.clipboard_wait) {
    auto socket = options.env ? options.env(framework::kDriverSocketVariable) : std::nullopt;
    if (socket && !socket->empty())
      driver_ = framework::make_headless_backend(options.env);
    engine_ = std::make_shared<Engine>(std::move(options));
  }
  ~WebkitGtkBackend() override { engine_->stop(); }

  void attach(framework::AppHandle app) override {
    if (driver_)
      driver_->attach(app);
    engine_->attach(std::move(app));
  }
  void start() override {
    engine_->start();
    if (driver_)
      driver_->start();
  }
  void stop() override {
    if (driver_)
      driver_->stop();
    engine_->stop();
  }
  std::optional<std::expected<void, std::string>> open_url(std::string_view url) override {
    // While a driver is attached it plays the desktop's browser, as it does headless.
    return driver_ ? driver_->open_url(url) : std::nullopt;
  }
  bool runs_main_loop() const override { return true; }
  void run_main_loop(std::function<bool()> run_jobs) override { engine_->run_loop(std::move(run_jobs)); }
  void wake_main_loop() override { engine_->wake(); }
  void window_notice(const framework::WindowNotice& notice) override {
    if (driver_)
      driver_->window_notice(notice);
    engine_->window_notice(notice);
  }
  void window_changed(std::string_view label) override { engine_->window_changed(label); }
  void webview_changed(std::string_view label) override { engine_->webview_changed(label); }
  void page_event(const framework::Event& event) override {
    if (driver_)
      driver_->page_event(event);
    engine_->page_event(event);
  }
  void eval(std::string_view webview, std::string_view script) override {
    if (driver_)
      driver_->eval(webview, script);
    engine_->run_script(webview, std::string(script));
  }
  void evaluate(std::string_view webview, std::string_view script,
                framework::ScriptCompletion done) override {
    engine_->evaluate(webview, script, std::move(done));
  }
  void capture_preview(std::string_view webview, framework::CaptureCompletion done) override {
    engine_->capture(webview, std::move(done));
  }
  void channel_message(std::string_view webview, std::uint64_t channel, const Json& message) override {
    channel_json(webview, channel, wire::write(message));
  }
  void channel_json(std::string_view webview, std::uint64_t channel, const std::string& message) override {
    // A channel that names no document was made by no page of the engine: it reaches none.
    if (driver_)
      driver_->channel_json(webview, channel, message);
  }
  void document_channel_json(std::string_view webview, std::string_view document, std::uint64_t channel,
                             const std::string& message) override {
    // The page's delivery is queued first: whoever hears the driver's notice and then asks the page
    // finds the message handed over (or dropped) already.
    engine_->channel_json(webview, document, channel, message);
    if (driver_)
      driver_->channel_json(webview, channel, message);
  }
  void show_dialog(const framework::DialogRequest& request, framework::DialogAnswer answer) override {
    engine_->show_dialog(request, std::move(answer));
  }
  std::shared_ptr<framework::PlatformClipboard> clipboard() override {
    std::call_once(clipboard_once_, [this] { clipboard_ = make_gtk_clipboard(clipboard_wait_); });
    return clipboard_;
  }

 private:
  std::shared_ptr<Engine> engine_;
  std::shared_ptr<framework::Backend> driver_;
  std::chrono::milliseconds clipboard_wait_;
  std::once_flag clipboard_once_;
  std::shared_ptr<framework::PlatformClipboard> clipboard_;
};

}  // namespace

std::shared_ptr<framework::Backend> make_webkitgtk_backend(BackendOptions options) {
  return std::make_shared<WebkitGtkBackend>(std::move(options));
}

}  // namespace framework_webkitgtk
