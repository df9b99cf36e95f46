// The floor of the engine benchmark: the least a WebKitGTK program does to show the sign-in page. One
// GTK window with one webview, the front-end folder served from disk through the same kind of custom
// scheme the program uses, and one line on standard output when the page has first been painted
// (two animation frames after the document came), timed from the process's start as the program
// times its own:
//
//   webkit_floor DIST_FOLDER [PAGE]        PAGE defaults to /lyceo-sign-in.html
//
// It runs until it is ended by a signal or its window is closed.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// The text the engine benchmark waits for; the program's own line has the same form.
constexpr const char* kFirstPaint = "first paint of lyceo-sign-in after %lld ms\n";

std::string dist;

// Milliseconds since this process started (field 22 of /proc/self/stat, in clock ticks after boot).
long long since_start_ms() {
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos)
    return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  unsigned long long start_ticks = 0;
  for (int i = 3; i <= 22 && rest >> field; ++i)
    if (i == 22)
      start_ticks = std::stoull(field);
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  const long ticks = sysconf(_SC_CLK_TCK);
  const long double start_s = static_cast<long double>(start_ticks) / ticks;
  const long double now_s = now.tv_sec + now.tv_nsec / 1e9L;
  return static_cast<long long>((now_s - start_s) * 1000);
}

const char* mime_of(const std::string& path) {
  auto ends = [&](const char* suffix) {
    const std::string s(suffix);
    return path.size() >= s.size() && path.compare(path.size() - s.size(), s.size(), s) == 0;
  };
  if (ends(".html"))
    return "text/html";
  if (ends(".js") || ends(".mjs"))
    return "text/javascript";
  if (ends(".css"))
    return "text/css";
  if (ends(".json") || ends(".webmanifest"))
    return "application/json";
  return "application/octet-stream";
}

void on_scheme(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/")
    path = "/index.html";
  // Only files under the folder: no way out of it through "..".
  if (path.find("..") != std::string::npos) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  gchar* contents = nullptr;
  gsize length = 0;
  const std::string file = dist + path;
  if (!g_file_get_contents(file.c_str(), &contents, &length, nullptr)) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(contents, static_cast<gssize>(length), g_free);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(length), mime_of(path));
  g_object_unref(stream);
}

void on_painted(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value)
    g_object_unref(value);
  if (error) {
    std::fprintf(stderr, "webkit_floor: %s\n", error->message);
    g_error_free(error);
    return;
  }
  std::printf(kFirstPaint, since_start_ms());
  std::fflush(stdout);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  static bool watched = false;
  if (event != WEBKIT_LOAD_COMMITTED || watched)
    return;
  watched = true;
  static const char kAfterPaint[] =
      "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return true;";
  webkit_web_view_call_async_javascript_function(view, kAfterPaint, sizeof kAfterPaint - 1, nullptr, nullptr,
                                                 nullptr, nullptr, on_painted, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: webkit_floor DIST_FOLDER [PAGE]\n");
    return 2;
  }
  dist = argv[1];
  const std::string page = argc > 2 ? argv[2] : "/lyceo-sign-in.html";
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "webkit_floor: no display\n");
    return 1;
  }
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(context, "app", on_scheme, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // The sign-in window's own size: the engine's memory and its first frame grow with the surface it
  // paints, so the floor shows the page as large as the program does.
  gtk_window_set_default_size(GTK_WINDOW(window), 960, 680);
  gtk_window_set_title(GTK_WINDOW(window), "Sign in");
  GtkWidget* view = webkit_web_view_new_with_context(context);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), ("app://localhost" + page).c_str());
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
