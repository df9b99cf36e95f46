#include "framework_webkitgtk/downloads.hpp"

namespace framework_webkitgtk {

void attach_downloads(WebKitWebView* view, DownloadHooks hooks) {
  (void)view;
  (void)hooks;
}

}  // namespace framework_webkitgtk
