#include "framework_webkitgtk/gtk_clipboard.hpp"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <utility>

#include <gtk/gtk.h>

namespace framework_webkitgtk {

namespace {

// How long a call from another thread waits for GTK's thread (and, for a read, for the program that
// holds the clipboard) before it gives up. GTK gives up on a silent clipboard holder by itself; this
// bound is for a main loop that no longer runs (the program on its way out).
constexpr auto kClipboardWait = std::chrono::seconds(10);

GtkClipboard* desktop_clipboard() {
  return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
}

// A result handed from GTK's thread to the waiting one. Shared, so that an answer that comes after
// the wait gave up lands in memory that is still there.
template <typename T>
struct Handoff {
  std::mutex m;
  std::condition_variable cv;
  std::optional<T> value;

  void put(T v) {
    {
      std::lock_guard lock(m);
      value = std::move(v);
    }
    cv.notify_all();
  }
  std::optional<T> take(std::chrono::steady_clock::duration wait) {
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, wait, [&] { return value.has_value(); }))
      return std::nullopt;
    return std::move(value);
  }
};

// Runs a clipboard call on the thread of GTK's main context. When the calling thread may own the
// context (it is GTK's thread, or no thread runs the loop) `here()` runs at once: waiting for a hop
// would wait for this very thread, so a read there runs GTK's loop itself until the answer came.
// Otherwise `there(give)` runs on GTK's thread and calls `give` with the result, now or from a
// callback of GTK's, while this thread waits.
template <typename T, typename Here, typename There>
std::optional<T> on_gtk_thread(Here here, There there) {
  GMainContext* context = g_main_context_default();
  if (g_main_context_acquire(context)) {
    std::optional<T> out(here());
    g_main_context_release(context);
    return out;
  }
  auto handoff = std::make_shared<Handoff<T>>();
  struct Call {
    There there;
    std::shared_ptr<Handoff<T>> handoff;
  };
  g_main_context_invoke_full(
      context, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* c = static_cast<Call*>(data);
        c->there([h = c->handoff](T v) { h->put(std::move(v)); });
        return G_SOURCE_REMOVE;
      },
      new Call{std::move(there), handoff}, [](gpointer data) { delete static_cast<Call*>(data); });
  return handoff->take(kClipboardWait);
}

// For calls whose work is the same on either path.
template <typename T, typename Job>
std::optional<T> on_gtk_thread(Job job) {
  auto shared = std::make_shared<Job>(std::move(job));
  return on_gtk_thread<T>([shared] { return (*shared)(); }, [shared](auto give) { give((*shared)()); });
}

std::optional<framework::ClipboardImage> rgba_of(GdkPixbuf* pixbuf) {
  if (pixbuf == nullptr || gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB ||
      gdk_pixbuf_get_bits_per_sample(pixbuf) != 8)
    return std::nullopt;
  const int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf), stride = gdk_pixbuf_get_rowstride(pixbuf);
  const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  if (width <= 0 || height <= 0 || channels != (alpha ? 4 : 3))
    return std::nullopt;
  framework::ClipboardImage image;
  image.width = static_cast<std::uint32_t>(width);
  image.height = static_cast<std::uint32_t>(height);
  image.rgba.resize(std::size_t(width) * std::size_t(height) * 4);
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
  std::uint8_t* out = image.rgba.data();
  for (int y = 0; y < height; ++y) {
    const guint8* row = pixels + std::size_t(y) * std::size_t(stride);
    for (int x = 0; x < width; ++x, out += 4) {
      const guint8* p = row + std::size_t(x) * std::size_t(channels);
      out[0] = p[0];
      out[1] = p[1];
      out[2] = p[2];
      out[3] = alpha ? p[3] : 255;
    }
  }
  return image;
}

class DesktopClipboard final : public framework::PlatformClipboard {
 public:
  std::expected<void, std::string> write_text(std::string text) override {
    auto done = on_gtk_thread<bool>([text = std::move(text)] {
      gtk_clipboard_set_text(desktop_clipboard(), text.data(), static_cast<gint>(text.size()));
      return true;
    });
    if (!done)
      return std::unexpected(std::string(kNoAnswer));
    return {};
  }

  std::optional<std::string> read_text() override {
    using Text = std::optional<std::string>;
    auto got = on_gtk_thread<Text>(
        [] {
          gchar* text = gtk_clipboard_wait_for_text(desktop_clipboard());
          return take_text(text);
        },
        [](auto give) {
          using Give = decltype(give);
          gtk_clipboard_request_text(
              desktop_clipboard(),
              [](GtkClipboard*, const gchar* text, gpointer data) {
                std::unique_ptr<Give> g(static_cast<Give*>(data));
                (*g)(text ? Text(text) : std::nullopt);
              },
              new Give(std::move(give)));
        });
    return got ? std::move(*got) : std::nullopt;
  }

  std::expected<void, std::string> write_image(framework::ClipboardImage image) override {
    if (image.width == 0 || image.height == 0)
      return std::unexpected(std::string(kEmptyImage));
    auto done = on_gtk_thread<std::expected<void, std::string>>(
        [image = std::move(image)]() -> std::expected<void, std::string> {
          GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                             static_cast<int>(image.height));
          if (pixbuf == nullptr)
            return std::unexpected(std::string(kImageTooLarge));
          const std::size_t row_bytes = std::size_t(image.width) * 4;
          guint8* pixels = gdk_pixbuf_get_pixels(pixbuf);
          const auto stride = std::size_t(gdk_pixbuf_get_rowstride(pixbuf));
          for (std::uint32_t y = 0; y < image.height; ++y)
            std::memcpy(pixels + y * stride, image.rgba.data() + y * row_bytes, row_bytes);
          gtk_clipboard_set_image(desktop_clipboard(), pixbuf);
          g_object_unref(pixbuf);
          return {};
        });
    if (!done)
      return std::unexpected(std::string(kNoAnswer));
    return *done;
  }

  std::optional<framework::ClipboardImage> read_image() override {
    using Image = std::optional<framework::ClipboardImage>;
    auto got = on_gtk_thread<Image>(
        [] {
          GdkPixbuf* pixbuf = gtk_clipboard_wait_for_image(desktop_clipboard());
          Image out = rgba_of(pixbuf);
          if (pixbuf)
            g_object_unref(pixbuf);
          return out;
        },
        [](auto give) {
          using Give = decltype(give);
          gtk_clipboard_request_image(
              desktop_clipboard(),
              [](GtkClipboard*, GdkPixbuf* pixbuf, gpointer data) {
                std::unique_ptr<Give> g(static_cast<Give*>(data));
                (*g)(rgba_of(pixbuf));
              },
              new Give(std::move(give)));
        });
    return got ? std::move(*got) : std::nullopt;
  }

  void clear() override {
    (void)on_gtk_thread<bool>([] {
      // Holding the clipboard with nothing on offer empties it for every program, whichever held it.
      static const GtkTargetEntry kNothing[1] = {};
      gtk_clipboard_set_with_data(
          desktop_clipboard(), kNothing, 0, [](GtkClipboard*, GtkSelectionData*, guint, gpointer) {},
          [](GtkClipboard*, gpointer) {}, nullptr);
      return true;
    });
  }

 private:
  static constexpr std::string_view kNoAnswer = "the desktop's clipboard did not answer";
  static constexpr std::string_view kEmptyImage = "an empty image cannot go on the clipboard";
  static constexpr std::string_view kImageTooLarge = "the image is too large for the clipboard";

  static std::optional<std::string> take_text(gchar* text) {
    if (text == nullptr)
      return std::nullopt;
    std::string out(text);
    g_free(text);
    return out;
  }
};

}  // namespace

std::shared_ptr<framework::PlatformClipboard> make_gtk_clipboard() {
  return std::make_shared<DesktopClipboard>();
}

}  // namespace framework_webkitgtk
