#include "framework_webkitgtk/gtk_clipboard.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <gtk/gtk.h>

namespace framework_webkitgtk {

namespace {

// A blocking call from another thread waits a little longer than a read's own bound, for a main
// loop that no longer runs (the program on its way out).
constexpr auto kHopMargin = std::chrono::seconds(2);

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

// Runs `job` on the thread of GTK's main context: at once where the calling thread may own the
// context (it is GTK's thread, or no thread runs the loop), otherwise on GTK's thread while this one
// waits, within `wait`. For the writes, which GTK does without waiting for anybody.
template <typename T, typename Job>
std::optional<T> on_gtk_thread(Job job, std::chrono::steady_clock::duration wait) {
  GMainContext* context = g_main_context_default();
  if (g_main_context_acquire(context)) {
    std::optional<T> out(job());
    g_main_context_release(context);
    return out;
  }
  auto handoff = std::make_shared<Handoff<T>>();
  struct Call {
    Job job;
    std::shared_ptr<Handoff<T>> handoff;
  };
  g_main_context_invoke_full(
      context, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* c = static_cast<Call*>(data);
        c->handoff->put(c->job());
        return G_SOURCE_REMOVE;
      },
      new Call{std::move(job), handoff}, [](gpointer data) { delete static_cast<Call*>(data); });
  return handoff->take(wait);
}

// One read in flight, on GTK's thread: answered once, by GTK's callback or by the bound's timer,
// whichever comes first; the other finds it answered.
template <typename T>
struct Read {
  std::function<void(T)> answer;
  T unanswered;  // what the bound answers
  guint timer = 0;
  bool answered = false;

  void give(T value) {
    if (answered)
      return;
    answered = true;
    if (timer != 0)
      g_source_remove(std::exchange(timer, 0));
    auto a = std::move(answer);
    a(std::move(value));
  }
};

// Starts `start(read)` on GTK's thread (now, on that thread itself) with a timer that answers
// `unanswered` once `bound` has passed. GTK's own requests do not wait for the answer: they call back
// from the loop when the holder answered (or GTK gave up), so the loop goes on meanwhile.
template <typename T, typename Start>
void start_read(std::chrono::milliseconds bound, T unanswered, std::function<void(T)> answer, Start start) {
  auto read = std::make_shared<Read<T>>();
  read->answer = std::move(answer);
  read->unanswered = std::move(unanswered);
  struct Begin {
    std::shared_ptr<Read<T>> read;
    Start start;
    std::chrono::milliseconds bound;
  };
  g_main_context_invoke_full(
      g_main_context_default(), G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* b = static_cast<Begin*>(data);
        auto read = b->read;
        read->timer = g_timeout_add_full(
            G_PRIORITY_DEFAULT, guint(std::max<std::int64_t>(1, b->bound.count())),
            [](gpointer p) -> gboolean {
              auto& r = **static_cast<std::shared_ptr<Read<T>>*>(p);
              r.timer = 0;  // this source ends with the return
              r.give(std::move(r.unanswered));
              return G_SOURCE_REMOVE;
            },
            new std::shared_ptr<Read<T>>(read),
            [](gpointer p) { delete static_cast<std::shared_ptr<Read<T>>*>(p); });
        b->start(read);
        return G_SOURCE_REMOVE;
      },
      new Begin{std::move(read), std::move(start), bound},
      [](gpointer data) { delete static_cast<Begin*>(data); });
}

// A GTK callback's user data: the read it answers, kept until GTK calls back (it always does).
template <typename T>
gpointer hold(const std::shared_ptr<Read<T>>& read) {
  return new std::shared_ptr<Read<T>>(read);
}
template <typename T>
std::shared_ptr<Read<T>> release(gpointer data) {
  std::unique_ptr<std::shared_ptr<Read<T>>> held(static_cast<std::shared_ptr<Read<T>>*>(data));
  return std::move(*held);
}

// A blocking read: waits on this thread for the request's answer. On GTK's thread itself (a framework
// job, a GTK handler) it cannot wait without running GTK's loop inside the caller, so it answers
// `unanswered` at once; where no thread runs the loop, this thread turns it until the answer came.
template <typename T, typename Request>
T wait_for_read(std::chrono::milliseconds bound, T unanswered, Request request) {
  GMainContext* context = g_main_context_default();
  if (g_main_context_is_owner(context))
    return unanswered;
  auto handoff = std::make_shared<Handoff<T>>();
  if (g_main_context_acquire(context)) {
    bool done = false;
    T out = unanswered;
    request([&](T v) {
      out = std::move(v);
      done = true;
    });
    while (!done)
      g_main_context_iteration(context, TRUE);
    g_main_context_release(context);
    return out;
  }
  request([handoff](T v) { handoff->put(std::move(v)); });
  auto got = handoff->take(bound + kHopMargin);
  return got ? std::move(*got) : unanswered;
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

// The image formats the clipboard's holder may offer that this process can decode, PNG first.
std::optional<std::string> image_target(GdkAtom* targets, gint count) {
  std::optional<std::string> chosen;
  GSList* formats = gdk_pixbuf_get_formats();
  for (gint i = 0; i < count && chosen != std::string("image/png"); ++i) {
    gchar* name = gdk_atom_name(targets[i]);
    const std::string target = name ? name : "";
    g_free(name);
    if (!target.starts_with("image/"))
      continue;
    for (GSList* f = formats; f != nullptr; f = f->next) {
      gchar** types = gdk_pixbuf_format_get_mime_types(static_cast<GdkPixbufFormat*>(f->data));
      for (gchar** t = types; t && *t; ++t)
        if (target == *t && (!chosen || target == "image/png"))
          chosen = target;
      g_strfreev(types);
    }
  }
  g_slist_free(formats);
  return chosen;
}

// Decodes the holder's bytes, refusing an image of more than the most pixels before its pixels are
// made: the loader is told the size it will have, and a size of nothing ends the decoding there.
framework::ClipboardImageRead decode_image(const std::string& type, const guchar* bytes, gsize size) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_mime_type(type.c_str(), nullptr);
  if (loader == nullptr)
    return std::optional<framework::ClipboardImage>();
  bool too_large = false;
  g_signal_connect(loader, "size-prepared",
                   G_CALLBACK(+[](GdkPixbufLoader* l, gint width, gint height, gpointer flag) {
                     if (width <= 0 || height <= 0 ||
                         std::uint64_t(width) * std::uint64_t(height) > framework::kMostClipboardPixels) {
                       *static_cast<bool*>(flag) = true;
                       gdk_pixbuf_loader_set_size(l, 0, 0);
                     }
                   }),
                   &too_large);
  const bool written = gdk_pixbuf_loader_write(loader, bytes, size, nullptr);
  const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
  framework::ClipboardImageRead out = std::optional<framework::ClipboardImage>();
  if (too_large)
    out = std::unexpected(std::string(framework::kClipboardImageTooLarge));
  else if (written && closed)
    out = rgba_of(gdk_pixbuf_loader_get_pixbuf(loader));
  g_object_unref(loader);
  return out;
}

class DesktopClipboard final : public framework::PlatformClipboard {
 public:
  explicit DesktopClipboard(std::chrono::milliseconds wait) : wait_(wait) {}

  std::expected<void, std::string> write_text(std::string text) override {
    auto done = on_gtk_thread<bool>(
        [text = std::move(text)] {
          gtk_clipboard_set_text(desktop_clipboard(), text.data(), static_cast<gint>(text.size()));
          return true;
        },
        wait_ + kHopMargin);
    if (!done)
      return std::unexpected(std::string(kNoAnswer));
    return {};
  }

  std::optional<std::string> read_text() override {
    using Text = std::optional<std::string>;
    return wait_for_read<Text>(wait_, std::nullopt, [this](auto give) { request_text(std::move(give)); });
  }

  void request_text(std::function<void(std::optional<std::string>)> answer) override {
    using Text = std::optional<std::string>;
    start_read<Text>(wait_, std::nullopt, std::move(answer), [](const std::shared_ptr<Read<Text>>& read) {
      gtk_clipboard_request_text(
          desktop_clipboard(),
          [](GtkClipboard*, const gchar* text, gpointer data) {
            release<Text>(data)->give(text ? Text(text) : std::nullopt);
          },
          hold(read));
    });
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
        },
        wait_ + kHopMargin);
    if (!done)
      return std::unexpected(std::string(kNoAnswer));
    return *done;
  }

  std::optional<framework::ClipboardImage> read_image() override {
    auto got =
        wait_for_read<framework::ClipboardImageRead>(wait_, std::optional<framework::ClipboardImage>(),
                                                     [this](auto give) { request_image(std::move(give)); });
    return got ? std::move(*got) : std::nullopt;
  }

  // The holder is asked which formats it offers, then for the bytes of one this process decodes.
  void request_image(std::function<void(framework::ClipboardImageRead)> answer) override {
    using Image = framework::ClipboardImageRead;
    start_read<Image>(wait_, std::optional<framework::ClipboardImage>(), std::move(answer),
                      [](const std::shared_ptr<Read<Image>>& read) {
                        gtk_clipboard_request_targets(
                            desktop_clipboard(),
                            [](GtkClipboard* clipboard, GdkAtom* targets, gint count, gpointer data) {
                              auto read = release<Image>(data);
                              if (read->answered)
                                return;
                              const auto type = image_target(targets, count);
                              if (!type) {
                                read->give(std::optional<framework::ClipboardImage>());
                                return;
                              }
                              struct Contents {
                                std::shared_ptr<Read<Image>> read;
                                std::string type;
                              };
                              gtk_clipboard_request_contents(
                                  clipboard, gdk_atom_intern(type->c_str(), FALSE),
                                  [](GtkClipboard*, GtkSelectionData* selection, gpointer p) {
                                    std::unique_ptr<Contents> c(static_cast<Contents*>(p));
                                    if (c->read->answered)
                                      return;
                                    const gint length =
                                        selection ? gtk_selection_data_get_length(selection) : -1;
                                    if (length <= 0) {
                                      c->read->give(std::optional<framework::ClipboardImage>());
                                      return;
                                    }
                                    c->read->give(decode_image(
                                        c->type, gtk_selection_data_get_data(selection), gsize(length)));
                                  },
                                  new Contents{std::move(read), *type});
                            },
                            hold(read));
                      });
  }

  void clear() override {
    (void)on_gtk_thread<bool>(
        [] {
          // Holding the clipboard with nothing on offer empties it for every program, whichever held it.
          static const GtkTargetEntry kNothing[1] = {};
          gtk_clipboard_set_with_data(
              desktop_clipboard(), kNothing, 0, [](GtkClipboard*, GtkSelectionData*, guint, gpointer) {},
              [](GtkClipboard*, gpointer) {}, nullptr);
          return true;
        },
        wait_ + kHopMargin);
  }

 private:
  static constexpr std::string_view kNoAnswer = "the desktop's clipboard did not answer";
  static constexpr std::string_view kEmptyImage = "an empty image cannot go on the clipboard";
  static constexpr std::string_view kImageTooLarge = "the image is too large for the clipboard";

  const std::chrono::milliseconds wait_;
};

}  // namespace

std::shared_ptr<framework::PlatformClipboard> make_gtk_clipboard(std::chrono::milliseconds wait) {
  return std::make_shared<DesktopClipboard>(wait);
}

}  // namespace framework_webkitgtk
