#include "framework_webkitgtk/webview_capture.hpp"

#include "framework/backend.hpp"

namespace framework_webkitgtk {

void capture_webview_png(WebKitWebView* view, framework::CaptureCompletion done) {
  (void)view;
  done(std::unexpected(std::string(framework::kNoCaptureEngine)));
}

}  // namespace framework_webkitgtk
