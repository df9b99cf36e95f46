#include "framework_webkitgtk/webview_capture.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <cairo.h>

namespace framework_webkitgtk {

namespace {

struct Capture {
  framework::CaptureCompletion done;
};

cairo_status_t append_bytes(void* closure, const unsigned char* data, unsigned int length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(closure);
  out->insert(out->end(), data, data + length);
  return CAIRO_STATUS_SUCCESS;
}

// The snapshot as a PNG file at the surface's own pixels, which are physical pixels: on a screen
// scaled by two a view of 400 x 300 gives 800 x 600.
framework::CaptureResult png_of(cairo_surface_t* surface) {
  std::vector<std::uint8_t> png;
  cairo_surface_flush(surface);
  cairo_status_t status;
  if (cairo_surface_get_type(surface) == CAIRO_SURFACE_TYPE_IMAGE) {
    status = cairo_surface_write_to_png_stream(surface, append_bytes, &png);
  } else {
    // A surface of the display rather than of memory is read through an image of its pixels.
    cairo_surface_t* image = cairo_surface_map_to_image(surface, nullptr);
    status = cairo_surface_write_to_png_stream(image, append_bytes, &png);
    cairo_surface_unmap_image(surface, image);
  }
  if (status != CAIRO_STATUS_SUCCESS)
    return std::unexpected(std::string("could not encode the capture: ") + cairo_status_to_string(status));
  return png;
}

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Capture> capture(static_cast<Capture*>(data));
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (surface == nullptr) {
    std::string text = error ? error->message : "the page could not be captured";
    if (error)
      g_error_free(error);
    capture->done(std::unexpected(std::move(text)));
    return;
  }
  framework::CaptureResult png = png_of(surface);
  cairo_surface_destroy(surface);
  capture->done(std::move(png));
}

}  // namespace

void capture_webview_png(WebKitWebView* view, framework::CaptureCompletion done) {
  // The visible area only, as the user sees it (a page with no background of its own on white).
  webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                               on_snapshot, new Capture{std::move(done)});
}

}  // namespace framework_webkitgtk
