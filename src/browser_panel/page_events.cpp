// The page-event handlers of a panel webview and the naming of downloads.

#include "browser_panel/page_events.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <boost/json.hpp>

#include "base/random.hpp"
#include "base/text.hpp"
#include "browser_panel/browser_panel_url.hpp"
#include "browser_panel/panel_state.hpp"
#include "computer/control_state.hpp"
#include "logging/logging.hpp"
#include "net/url.hpp"

namespace browser_panel {

namespace {

constexpr std::string_view page_events_log_target = "browser_panel";
constexpr std::string_view committed_url_unavailable_text = "Browser committed URL was unavailable";

std::string path_text(const std::filesystem::path& path) {
  return base::utf8_lossy(path.native());
}

// Creates `path` exclusively: true when this call made it (and so owns the name).
enum class Reserve { made, exists, failed };
Reserve reserve_download_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd >= 0) {
    ::close(fd);
    return Reserve::made;
  }
  return errno == EEXIST ? Reserve::exists : Reserve::failed;
}

}  // namespace

PanelEpochGuard make_epoch_guard(std::optional<std::uint64_t> epoch) {
  return std::make_shared<base::Mutex<std::optional<std::uint64_t>>>(epoch);
}

bool allow_navigation(const PanelEpochGuard& guard, const std::string& url) {
  auto parsed = net::Url::parse(url);
  if (!parsed)
    return false;
  const std::string& scheme = parsed->scheme();
  if (scheme != "http" && scheme != "https" && scheme != "about")
    return false;
  if (browser_panel_url::names_shell_host(url))
    return false;
  if (!guard)
    return true;
  auto held = guard->lock();
  if (!held)
    return false;
  std::optional<std::uint64_t>& epoch = **held;
  if (!epoch)
    return true;
  const std::uint64_t word = computer::control::control_word().load();
  if (word == *epoch * 2)
    return true;
  // Computer use never comes back to an epoch it left: the agent's open is over, and the panel is the
  // user's from here on. This navigation, which the stale open may have started, is still refused.
  if (word / 2 != *epoch)
    epoch.reset();
  return false;
}

void on_new_window(const framework::AppHandle& app, const std::string& label, const std::string& url) {
  auto valid = browser_panel_url::validate_url(url);
  if (!valid)
    return;
  if (auto webview = app.get_webview(label)) {
    if (auto parsed = net::Url::parse(*valid))
      (void)webview->navigate(framework::WebviewUrl::external(parsed->href()));
  }
  app.emit(open_tab_event, boost::json::value(url));
}

std::filesystem::path downloads_folder(const framework::AppHandle& app) {
  if (auto folder = app.path().base(framework::BaseDirectory::download))
    return *folder;
  if (auto temp = app.path().temp_dir())
    return *temp;
  return std::filesystem::temp_directory_path();
}

bool on_download(const framework::AppHandle& app, framework::DownloadEvent& event) {
  if (event.kind == framework::DownloadEvent::Kind::started) {
    const std::filesystem::path path = download_path(downloads_folder(app), download_file_name(event.url));
    app.emit(download_event,
             boost::json::array{boost::json::value(event.url), boost::json::value(path_text(path))});
    event.path = path;
    return true;
  }
  boost::json::value path = nullptr;
  if (event.path) {
    path = boost::json::value(path_text(*event.path));
    // A failed download leaves no empty file behind under the name it had reserved.
    std::error_code ec;
    if (!event.success && std::filesystem::is_regular_file(*event.path, ec) &&
        std::filesystem::file_size(*event.path, ec) == 0 && !ec)
      std::filesystem::remove(*event.path, ec);
  }
  app.emit(download_finished_event, boost::json::array{boost::json::value(event.url), std::move(path),
                                                       boost::json::value(event.success)});
  return true;
}

void on_page_load(const framework::AppHandle& app, const PanelEpochGuard& guard, framework::Webview& webview,
                  const framework::PageLoadEvent& event) {
  const std::string event_url = browser_panel_url::serialized(event.url);
  auto current = webview.url();
  if (!current) {
    LOG_WARN_WITH(page_events_log_target, logging::fields("error", current.error()), "{}",
                  committed_url_unavailable_text);
    return;
  }
  const std::string committed = browser_panel_url::serialized(*current);
  const bool finished = event.kind == framework::PageLoadEvent::Kind::finished;
  if (finished && committed == event_url && guard) {
    if (auto held = guard->lock())
      (*held)->reset();
  }
  const auto state = app.try_state<BrowserPanelState>();
  if (!state)
    return;
  {
    auto registry = state->registry.lock();
    if (!registry)
      return;
    (*registry)->committed_urls[webview.label()] = committed;
    (*registry)->loaded[webview.label()] = finished;
  }
  if (finished)
    app.emit(loaded_event,
             boost::json::array{boost::json::value(webview.label()), boost::json::value(committed)});
}

std::string download_file_name(std::string_view url) {
  std::string segment;
  if (auto parsed = net::Url::parse(url); parsed && !parsed->has_opaque_path()) {
    const std::string& path = parsed->path();
    auto slash = path.rfind('/');
    segment = slash == std::string::npos ? path : path.substr(slash + 1);
  }
  std::string_view trimmed = base::trim(segment);
  std::string bytes;
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    if (trimmed[i] == '%' && i + 2 < trimmed.size()) {
      const int hi = base::hex_digit_value(trimmed[i + 1]);
      const int lo = base::hex_digit_value(trimmed[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(trimmed[i]);
  }
  std::string text = base::utf8_lossy(bytes);
  std::erase_if(text, [](char c) { return c == '\0' || c == '/' || c == '\\'; });
  std::string_view name = text;
  while (!name.empty() && name.front() == '.')
    name.remove_prefix(1);
  name = base::trim(name);
  if (name.empty())
    return std::string(download_fallback_name);
  std::string out;
  std::size_t chars = 0;
  while (!name.empty() && chars < download_name_limit) {
    auto decoded = base::utf8_decode_one(name);
    const std::size_t length = decoded ? decoded->length : 1;
    if (out.size() + length > download_name_byte_limit)
      break;
    out.append(name.substr(0, length));
    name.remove_prefix(length);
    ++chars;
  }
  return out;
}

std::filesystem::path download_path(const std::filesystem::path& folder, std::string_view name) {
  std::filesystem::path candidate = folder / std::string(name);
  Reserve first = reserve_download_file(candidate);
  if (first != Reserve::exists)
    return candidate;
  std::string_view stem = name;
  std::optional<std::string_view> extension;
  if (auto dot = name.rfind('.'); dot != std::string_view::npos && dot != 0) {
    stem = name.substr(0, dot);
    extension = name.substr(dot + 1);
  }
  auto numbered = [&](std::string_view counter) {
    std::string file = std::string(stem) + " (" + std::string(counter) + ")";
    if (extension)
      file += "." + std::string(*extension);
    return folder / file;
  };
  for (int n = download_counter_first; n <= download_counter_last; ++n) {
    candidate = numbered(std::to_string(n));
    if (reserve_download_file(candidate) != Reserve::exists)
      return candidate;
  }
  // Every numbered name is taken: a random one, never the path of a file that exists already.
  for (;;) {
    candidate = numbered(base::random_hex(8));
    if (reserve_download_file(candidate) != Reserve::exists)
      return candidate;
  }
}

}  // namespace browser_panel
