#pragma once
// The engine's downloads in one webview, carried to the framework's download decisions.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <webkit2/webkit2.h>

#include "framework/app.hpp"

namespace framework_webkitgtk {

struct DownloadHooks {
  // Where the engine proposes to save a download (under the name the server suggests): the user's
  // download folder. Empty: the desktop's download folder.
  std::filesystem::path folder;
  // The framework's answer to each event (AppCore::page_download for the webview): the event as its
  // owner left it (a started download's destination replaced) and whether the download goes ahead.
  // An error (the webview is gone) cancels a started download. Called on the GTK main thread.
  std::function<std::expected<std::pair<framework::DownloadEvent, bool>, std::string>(
      framework::DownloadEvent)>
      decide;
  // Where a download that failed says why (one line); none: nowhere.
  std::function<void(std::string_view line)> log;
  // The person's umask, where the GTK thread has an owner-only one of its own (thread_umask.hpp):
  // the download and a download folder it makes are the person's and get their usual modes. None:
  // the process's umask is the person's.
  std::optional<mode_t> person_umask;
};

// From now on, for as long as `view` lives: each download the page starts asks `hooks.decide` for
// its destination and whether it goes ahead, and tells it when the download finished (written or
// failed). A response the engine cannot show in a page of `view`'s main frame is downloaded rather
// than dropped. The download folder is made when it is missing. The engine writes to a hidden name
// beside the destination, which takes the destination's name only once the whole file arrived; a
// download that failed leaves nothing behind and says why through `hooks.log`. Call on the GTK main
// thread.
void attach_downloads(WebKitWebView* view, DownloadHooks hooks);

}  // namespace framework_webkitgtk
