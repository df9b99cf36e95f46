#pragma once
// The page events of a panel webview: which navigations may happen, new windows kept in the panel,
// downloads into the Downloads folder under names that stay in it, and page loads recorded in the
// registry. The framework calls every handler on the main thread, one event at a time.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/mutex.hpp"
#include "framework/app.hpp"

namespace browser_panel {

inline constexpr std::string_view open_tab_event = "browser-panel://open-tab";
inline constexpr std::string_view download_event = "browser-panel://download";
inline constexpr std::string_view download_finished_event = "browser-panel://download-finished";
inline constexpr std::string_view loaded_event = "browser-panel://loaded";

inline constexpr std::size_t download_name_limit = 180;  // characters
// File systems take names of at most 255 bytes, and a numbered copy adds up to 11 (" (1a2b3c4d)"):
// a name is cut to this many bytes as well, at a character boundary.
inline constexpr std::size_t download_name_byte_limit = 255 - 11;
inline constexpr std::string_view download_fallback_name = "download";
inline constexpr int download_counter_first = 2;
inline constexpr int download_counter_last = 999;

// The control epoch of an agent's open, held from the panel's creation until its first page finished
// loading at the URL its load event names; empty for a panel the user opened.
using PanelEpochGuard = std::shared_ptr<base::Mutex<std::optional<std::uint64_t>>>;
PanelEpochGuard make_epoch_guard(std::optional<std::uint64_t> epoch);

// Whether the panel may navigate to `url`: http, https and about only (never the shell's own hosts),
// and while the guard holds an epoch only when computer use is still at that epoch and neither paused
// nor reconnecting. A guard whose epoch computer use has left for good is emptied after refusing, so
// the panel does not refuse the user's own navigations for ever.
bool allow_navigation(const PanelEpochGuard& guard, const std::string& url);

// A page asks for a new window: an http(s) URL the policy accepts is loaded in the same panel and
// announced with "browser-panel://open-tab"; no window or popup opens.
void on_new_window(const framework::AppHandle& app, const std::string& label, const std::string& url);

// Downloads: a start is directed into the Downloads folder (the temporary folder when it has none)
// under `download_file_name` and announced; an end is announced. A download is never cancelled.
bool on_download(const framework::AppHandle& app, framework::DownloadEvent& event);

// A page load: records the committed URL and the loaded flag, empties the guard at the first matching
// finish, and announces a finish with "browser-panel://loaded".
void on_page_load(const framework::AppHandle& app, const PanelEpochGuard& guard, framework::Webview& webview,
                  const framework::PageLoadEvent& event);

// The file name of a download: the URL path's last segment, percent-decoded, with NUL, "/", "\" and
// leading dots removed and white space trimmed, at most 180 characters and 244 bytes (cut at a
// character boundary); "download" when nothing is left. It never names a folder or leaves the one it is
// joined to.
std::string download_file_name(std::string_view url);

// The path a download is written to: the name in `folder`, else "stem (n).ext" for the first n from 2
// to 999 that is free. The path is reserved by creating it exclusively, so two downloads never get the
// same file and an existing file is never handed out; when every numbered name is taken a random one
// is used.
std::filesystem::path download_path(const std::filesystem::path& folder, std::string_view name);

// The folder downloads go to.
std::filesystem::path downloads_folder(const framework::AppHandle& app);

// The document-title handler's target, owned by the result transport: records the page's title for
// the panel and reads the markers of evaluation results.
void on_title_changed(const framework::AppHandle& app, const std::string& label, const std::string& title);

}  // namespace browser_panel
