#pragma once
// A webview's visible area as a PNG file, for `Backend::capture_preview`.

#include <webkit2/webkit2.h>

#include "framework/app.hpp"

namespace framework_webkitgtk {

// Snapshots what `view` shows (its visible area, in physical pixels) and answers `done` once, on the
// GTK main thread, with the PNG file's bytes or the engine's error. Call on the GTK main thread.
void capture_webview_png(WebKitWebView* view, framework::CaptureCompletion done);

}  // namespace framework_webkitgtk
