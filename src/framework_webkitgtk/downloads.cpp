#include "framework_webkitgtk/downloads.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <expected>

#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "framework_webkitgtk/thread_umask.hpp"

namespace framework_webkitgtk {

namespace {

namespace fs = std::filesystem;

constexpr const char* kFallbackName = "download";
constexpr const char* kTrackedKey = "lyceo-download";

// One webview's hooks, alive while the webview is and, through its downloads, as long as one runs.
struct Attached {
  WebKitWebView* view = nullptr;  // not held: the webview's end detaches these hooks
  WebKitWebContext* context = nullptr;
  gulong started_handler = 0;
  std::shared_ptr<const DownloadHooks> hooks;
};

struct Tracked {
  std::shared_ptr<const DownloadHooks> hooks;
  std::string url;
  bool refused = false;
  bool failed = false;
  std::string why;         // the first reason the download failed
  fs::path destination;    // the name the file takes once whole
  fs::path partial;        // where the engine writes it meanwhile
  bool overwrite = false;  // whether the destination may be replaced (the framework chose it)

  void fail(std::string reason) {
    if (!failed)
      why = std::move(reason);
    failed = true;
  }
};

fs::path download_folder(const DownloadHooks& hooks) {
  if (!hooks.folder.empty())
    return hooks.folder;
  if (const char* desktop = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD))
    return desktop;
  return fs::path(g_get_home_dir()) / "Downloads";
}

// The server's name for the file, kept inside the folder whatever it says: only its last part, and
// never a name that means a folder.
std::string file_name_of(const gchar* suggested) {
  if (suggested == nullptr || *suggested == '\0')
    return kFallbackName;
  gchar* base = g_path_get_basename(suggested);
  std::string name(base);
  g_free(base);
  if (name.empty() || name == "." || name == ".." || name == G_DIR_SEPARATOR_S)
    return kFallbackName;
  return name;
}

bool anything_at(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The proposal: the name in the folder, or where a file of that name is there already the first free
// "name (N).ext", as a browser names a second download of one file.
fs::path free_path(const fs::path& folder, const std::string& name) {
  constexpr int kMostTries = 999;
  fs::path candidate = folder / name;
  const fs::path plain(name);
  const std::string stem = plain.stem().string(), extension = plain.extension().string();
  for (int n = 1; n <= kMostTries && anything_at(candidate); ++n)
    candidate = folder / (stem + " (" + std::to_string(n) + ")" + extension);
  return candidate;
}

// Whether the whole body arrived. The engine reports a transfer that the server broke off as
// finished; a body shorter than its declared length is a failed download. (A compressed body's length
// counts its compressed bytes, so those are taken as they come.)
bool complete(WebKitDownload* download) {
  WebKitURIResponse* response = webkit_download_get_response(download);
  if (response == nullptr)
    return true;
  const guint64 declared = webkit_uri_response_get_content_length(response);
  if (declared == 0)
    return true;
  if (SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response))
    if (const char* encoding = soup_message_headers_get_one(headers, "Content-Encoding");
        encoding != nullptr && g_ascii_strcasecmp(encoding, "identity") != 0)
      return true;
  return webkit_download_get_received_data_length(download) == declared;
}

std::string error_text(const std::error_code& ec) {
  return ec.message();
}

// The download folder, made (with the folders above it) when it is missing, as it always exists on
// the desktops the program was first made for. Only that folder: a place elsewhere that is missing
// is not made up here.
std::expected<void, std::string> ensure_folder(const fs::path& folder, const DownloadHooks& hooks) {
  std::error_code ec;
  if (fs::is_directory(folder, ec))
    return {};
  const auto same = [](const fs::path& a, const fs::path& b) {
    return (a / "").lexically_normal() == (b / "").lexically_normal();
  };
  if (!same(folder, download_folder(hooks)))
    return std::unexpected("the folder " + folder.string() + " does not exist");
  {
    const PersonUmask person(hooks.person_umask);
    fs::create_directories(folder, ec);
  }
  if (ec && !fs::is_directory(folder))
    return std::unexpected("the download folder " + folder.string() +
                           " could not be made: " + error_text(ec));
  return {};
}

// A hidden file of our own beside `destination`, made empty with the modes a new file gets.
std::expected<fs::path, std::string> make_partial(const fs::path& destination, std::optional<mode_t> person) {
  std::string name =
      (destination.parent_path() / ("." + destination.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0)
    return std::unexpected("no file could be made beside " + destination.string() + ": " +
                           error_text(std::error_code(errno, std::generic_category())));
  mode_t mask = 0;
  if (person) {
    mask = *person;
  } else {
    mask = ::umask(0);
    ::umask(mask);
  }
  (void)::fchmod(fd, 0666 & ~mask);
  ::close(fd);
  return fs::path(name);
}

bool is_empty_file(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
}

gboolean on_decide_destination(WebKitDownload* download, const gchar* suggested, gpointer data) {
  auto* tracked = static_cast<Tracked*>(data);
  const fs::path proposed = free_path(download_folder(*tracked->hooks), file_name_of(suggested));
  framework::DownloadEvent event;
  event.kind = framework::DownloadEvent::Kind::started;
  event.url = tracked->url;
  event.path = proposed;
  auto decided = tracked->hooks->decide
                     ? tracked->hooks->decide(std::move(event))
                     : std::expected<std::pair<framework::DownloadEvent, bool>, std::string>(
                           std::pair{framework::DownloadEvent{.path = proposed}, true});
  fs::path destination = proposed;
  if (decided && decided->first.path)
    destination = *decided->first.path;
  if (!decided || !decided->second || !destination.is_absolute() || !destination.has_filename()) {
    tracked->refused = true;
    webkit_download_cancel(download);
    return TRUE;
  }
  // The engine never writes over a file the user has, except where the framework chose the
  // destination itself (a name it reserved, or a place the user picked). Nor is it handed an existing
  // file it may not write over: it empties that file when it fails to open it. Such a download (a
  // file that appeared at the proposed name meanwhile) fails here instead.
  const bool overwrite = destination != proposed || is_empty_file(destination);
  tracked->destination = destination;
  tracked->overwrite = overwrite;
  if (!overwrite && anything_at(destination)) {
    tracked->fail("a file is already there");
    webkit_download_cancel(download);
    return TRUE;
  }
  std::expected<fs::path, std::string> partial = std::unexpected(std::string());
  if (auto folder = ensure_folder(destination.parent_path(), *tracked->hooks); !folder)
    partial = std::unexpected(folder.error());
  else
    partial = make_partial(destination, tracked->hooks->person_umask);
  if (!partial) {
    tracked->fail(partial.error());
    webkit_download_cancel(download);
    return TRUE;
  }
  tracked->partial = *partial;
  // The engine writes the file under a name of ours (made empty for it): a transfer that breaks off
  // never leaves a file that looks whole under the name the user will look for.
  webkit_download_set_allow_overwrite(download, TRUE);
  gchar* uri = g_filename_to_uri(tracked->partial.c_str(), nullptr, nullptr);
  if (uri == nullptr) {
    tracked->fail("the file name cannot be given to the engine");
    webkit_download_cancel(download);
    return TRUE;
  }
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

void on_failed(WebKitDownload*, GError* error, gpointer data) {
  auto* tracked = static_cast<Tracked*>(data);
  // A cancel of ours comes back as a failure; its own reason was noted already.
  tracked->fail(error != nullptr && error->message != nullptr ? error->message : "the engine gave no reason");
}

// The whole file takes its name: over the destination only where the framework chose it, otherwise
// only while nothing is there.
std::expected<void, std::string> move_into_place(const Tracked& tracked) {
  const unsigned flags = tracked.overwrite ? 0 : RENAME_NOREPLACE;
  if (::renameat2(AT_FDCWD, tracked.partial.c_str(), AT_FDCWD, tracked.destination.c_str(), flags) != 0) {
    const int err = errno;
    if (err == EEXIST)
      return std::unexpected("a file appeared at its name meanwhile");
    return std::unexpected("the file could not take its name: " +
                           error_text(std::error_code(err, std::generic_category())));
  }
  return {};
}

void on_finished(WebKitDownload* download, gpointer data) {
  auto* tracked = static_cast<Tracked*>(data);
  // A download the framework refused at its start was never its own to report.
  if (tracked->refused)
    return;
  if (!tracked->failed && !complete(download)) {
    WebKitURIResponse* response = webkit_download_get_response(download);
    tracked->fail("the transfer broke off after " +
                  std::to_string(webkit_download_get_received_data_length(download)) + " of " +
                  std::to_string(response ? webkit_uri_response_get_content_length(response) : 0) + " bytes");
  }
  if (!tracked->failed && !tracked->partial.empty())
    if (auto moved = move_into_place(*tracked); !moved)
      tracked->fail(moved.error());
  if (tracked->failed && !tracked->partial.empty()) {
    std::error_code ec;
    fs::remove(tracked->partial, ec);
  }
  if (tracked->failed && tracked->hooks->log)
    tracked->hooks->log("A download to " + tracked->destination.string() + " failed: " + tracked->why);
  if (!tracked->hooks->decide)
    return;
  framework::DownloadEvent event;
  event.kind = framework::DownloadEvent::Kind::finished;
  event.url = tracked->url;
  event.success = !tracked->failed;
  if (!tracked->destination.empty())
    event.path = tracked->destination;
  // The webview may be gone by now; nobody is left to tell then.
  (void)tracked->hooks->decide(std::move(event));
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* attached = static_cast<Attached*>(data);
  // The context is shared by every webview; each takes its own downloads.
  if (webkit_download_get_web_view(download) != attached->view)
    return;
  auto* tracked = new Tracked{.hooks = attached->hooks};
  if (WebKitURIRequest* request = webkit_download_get_request(download))
    if (const gchar* uri = webkit_uri_request_get_uri(request))
      tracked->url = uri;
  g_object_set_data_full(G_OBJECT(download), kTrackedKey, tracked,
                         [](gpointer p) { delete static_cast<Tracked*>(p); });
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), tracked);
  g_signal_connect(download, "failed", G_CALLBACK(on_failed), tracked);
  g_signal_connect(download, "finished", G_CALLBACK(on_finished), tracked);
}

// A response the engine cannot show as a page (an archive, a program, a document type it has no
// viewer for) is what a person expects to download, not to see dropped without a word.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
    return FALSE;
  auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  if (!webkit_response_policy_decision_is_main_frame_main_resource(response) ||
      webkit_response_policy_decision_is_mime_type_supported(response))
    return FALSE;
  webkit_policy_decision_download(decision);
  return TRUE;
}

void on_view_gone(gpointer data, GObject*) {
  std::unique_ptr<Attached> attached(static_cast<Attached*>(data));
  if (attached->context) {
    g_signal_handler_disconnect(attached->context, attached->started_handler);
    g_object_unref(attached->context);
  }
}

}  // namespace

void attach_downloads(WebKitWebView* view, DownloadHooks hooks) {
  auto* attached = new Attached;
  attached->view = view;
  attached->hooks = std::make_shared<const DownloadHooks>(std::move(hooks));
  attached->context = WEBKIT_WEB_CONTEXT(g_object_ref(webkit_web_view_get_context(view)));
  attached->started_handler =
      g_signal_connect(attached->context, "download-started", G_CALLBACK(on_download_started), attached);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_object_weak_ref(G_OBJECT(view), on_view_gone, attached);
}

}  // namespace framework_webkitgtk
