// Window contents and titles over xcb.

#include "os_x11_capture/x11_screen.hpp"

#include <cstdlib>
#include <cstring>

#include <poll.h>

#include <algorithm>
#include <span>
#include <vector>

#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include "base/text.hpp"

namespace os::x11_capture {

namespace {

template <typename T>
struct FreeReply {
  void operator()(T* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeReply<T>>;

// Rows asked of the server at once: a whole large window in one reply would need a reply of up to
// 128 MiB, which some servers refuse.
constexpr std::int32_t rows_per_request = 128;

// Longest title read, in 32-bit units (256 KiB): as much as the window list reads of a title, so both
// see the same one, and a client cannot make the helper read without bound. A longer title is
// matched by its start.
constexpr std::uint32_t max_title_units = 1u << 16;

int lowest_bit(std::uint32_t mask) {
  int n = 0;
  while (mask != 0 && (mask & 1u) == 0) {
    mask >>= 1;
    ++n;
  }
  return n;
}

int mask_bits(std::uint32_t mask) {
  int n = 0;
  for (; mask != 0; mask &= mask - 1)
    ++n;
  return n;
}

// One colour channel of a visual: where its bits sit, worked out once per image.
struct Channel {
  std::uint32_t mask;
  int shift;
  int bits;
  explicit Channel(std::uint32_t m) : mask(m), shift(lowest_bit(m)), bits(mask_bits(m)) {}
  std::uint8_t operator()(std::uint32_t pixel) const {
    std::uint32_t v = (pixel & mask) >> shift;
    if (bits >= 8)
      return static_cast<std::uint8_t>(v >> (bits - 8));
    return static_cast<std::uint8_t>(bits == 0 ? 0 : (v * 255 + ((1u << bits) - 1) / 2) / ((1u << bits) - 1));
  }
};

}  // namespace

struct X11Screen::State {
  xcb_connection_t* connection = nullptr;
  xcb_screen_t* screen = nullptr;
  ~State() {
    if (connection != nullptr)
      xcb_disconnect(connection);
  }
  xcb_atom_t atom(const char* name) {
    Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 1, static_cast<std::uint16_t>(std::strlen(name)), name),
        nullptr));
    return r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
  }
  // The property's text, `cut` when it is longer than `max_title_units` and only its start was read.
  std::optional<std::string> text_property(xcb_window_t w, xcb_atom_t property, xcb_atom_t type, bool& cut) {
    cut = false;
    if (property == XCB_ATOM_NONE)
      return std::nullopt;
    Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, w, property, type, 0, max_title_units), nullptr));
    if (!r || r->type == XCB_ATOM_NONE || r->format != 8)
      return std::nullopt;
    const int length = xcb_get_property_value_length(r.get());
    std::string text(static_cast<const char*>(xcb_get_property_value(r.get())),
                     static_cast<std::size_t>(length));
    if (r->bytes_after > 0) {
      cut = true;
      // The cut may fall inside a character: its first bytes are no part of the title's start.
      const std::size_t whole = base::utf8_valid_prefix(text);
      if (text.size() - whole < 4)
        text.resize(whole);
    }
    return text;
  }
};

X11Screen::X11Screen(std::unique_ptr<State> state) : state_(std::move(state)) {}
X11Screen::~X11Screen() = default;
X11Screen::X11Screen(X11Screen&&) noexcept = default;
X11Screen& X11Screen::operator=(X11Screen&&) noexcept = default;

std::expected<X11Screen, std::string> X11Screen::connect() {
  auto state = std::make_unique<State>();
  int preferred = 0;
  state->connection = xcb_connect(nullptr, &preferred);
  if (xcb_connection_has_error(state->connection) != 0)
    return std::unexpected(std::string("cannot connect to the X display"));
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(state->connection));
  for (int i = 0; it.rem > 0 && i < preferred; ++i)
    xcb_screen_next(&it);
  if (it.rem == 0)
    return std::unexpected(std::string("the X display has no screen"));
  state->screen = it.data;
  return X11Screen(std::move(state));
}

std::optional<X11Screen::Title> X11Screen::title(std::uint64_t window) {
  if (window == 0 || window > 0xffffffffu)
    return std::nullopt;
  const auto w = static_cast<xcb_window_t>(window);
  Title title;
  if (auto name =
          state_->text_property(w, state_->atom("_NET_WM_NAME"), state_->atom("UTF8_STRING"), title.cut))
    title.text = std::move(*name);
  else if (auto old = state_->text_property(w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, title.cut))
    title.text = std::move(*old);
  else
    return std::nullopt;
  return title;
}

namespace {

const xcb_visualtype_t* visual_of(xcb_screen_t* screen, xcb_visualid_t id) {
  for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem > 0; xcb_depth_next(&d)) {
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
      if (v.data->visual_id == id)
        return v.data;
    }
  }
  return nullptr;
}

int bits_per_pixel_of(xcb_connection_t* c, std::uint8_t depth) {
  for (auto f = xcb_setup_pixmap_formats_iterator(xcb_get_setup(c)); f.rem > 0; xcb_format_next(&f)) {
    if (f.data->depth == depth)
      return f.data->bits_per_pixel;
  }
  return 0;
}

// Copies the `columns` x `rows` block at (x, y) of `drawable` into `image` at (to_x, to_y), as RGB.
std::expected<void, std::string> read_pixels(xcb_connection_t* c, xcb_drawable_t drawable, std::int32_t x,
                                             std::int32_t y, std::uint16_t columns, std::uint16_t rows_total,
                                             const xcb_visualtype_t* visual, int bits_per_pixel,
                                             RgbImage& image, std::uint32_t to_x, std::uint32_t to_y) {
  if (visual == nullptr || visual->_class != XCB_VISUAL_CLASS_TRUE_COLOR)
    return std::unexpected(std::string("the window is not true colour"));
  if (bits_per_pixel != 32 && bits_per_pixel != 24)
    return std::unexpected(std::string("unsupported pixel layout"));
  const bool lsb = xcb_get_setup(c)->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
  const int bytes_per_pixel = bits_per_pixel / 8;
  for (std::int32_t done = 0; done < rows_total; done += rows_per_request) {
    const auto rows = static_cast<std::uint16_t>(std::min<std::int32_t>(rows_per_request, rows_total - done));
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_get_image_reply_t> r(xcb_get_image_reply(
        c,
        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, static_cast<std::int16_t>(x),
                      static_cast<std::int16_t>(y + done), columns, rows, 0xffffffffu),
        &error));
    if (error != nullptr) {
      std::free(error);
      return std::unexpected(std::string("the X server refused the pixels"));
    }
    if (!r)
      return std::unexpected(std::string("the X display closed"));
    const std::uint8_t* data = xcb_get_image_data(r.get());
    const int length = xcb_get_image_data_length(r.get());
    // Rows are padded to the format's scanline unit (32 bits on every server in use).
    const std::size_t stride = ((std::size_t{columns} * bits_per_pixel + 31) / 32) * 4;
    if (static_cast<std::size_t>(length) < stride * rows)
      return std::unexpected(std::string("short image reply"));
    const Channel red(visual->red_mask), green(visual->green_mask), blue(visual->blue_mask);
    for (std::uint16_t row = 0; row < rows; ++row) {
      const std::uint8_t* src = data + stride * row;
      std::uint8_t* dst = &image.pixels[((std::size_t{to_y} + done + row) * image.width + to_x) * 3];
      for (std::uint16_t col = 0; col < columns; ++col, src += bytes_per_pixel, dst += 3) {
        std::uint32_t pixel = 0;
        for (int b = 0; b < bytes_per_pixel; ++b) {
          const std::uint32_t byte = src[b];
          pixel |= lsb ? byte << (8 * b) : byte << (8 * (bytes_per_pixel - 1 - b));
        }
        dst[0] = red(pixel);
        dst[1] = green(pixel);
        dst[2] = blue(pixel);
      }
    }
  }
  return {};
}

}  // namespace

namespace {

// A region on the server (XFixes), freed with the value.
class Region {
 public:
  Region(xcb_connection_t* c, std::span<const xcb_rectangle_t> rects) : c_(c), id_(xcb_generate_id(c)) {
    xcb_xfixes_create_region(c_, id_, static_cast<std::uint32_t>(rects.size()), rects.data());
  }
  ~Region() { xcb_xfixes_destroy_region(c_, id_); }
  Region(const Region&) = delete;
  Region& operator=(const Region&) = delete;
  xcb_xfixes_region_t id() const { return id_; }

 private:
  xcb_connection_t* c_;
  xcb_xfixes_region_t id_;
};

bool extension_present(xcb_connection_t* c, xcb_extension_t* id) {
  const xcb_query_extension_reply_t* e = xcb_get_extension_data(c, id);
  return e != nullptr && e->present != 0;
}

xcb_rectangle_t rectangle(std::int64_t x, std::int64_t y, std::int64_t width, std::int64_t height) {
  // Clamped to what the protocol carries; the windows in question are far smaller.
  const auto coordinate = [](std::int64_t v) {
    return static_cast<std::int16_t>(std::clamp<std::int64_t>(v, INT16_MIN, INT16_MAX));
  };
  const auto extent = [](std::int64_t v) {
    return static_cast<std::uint16_t>(std::clamp<std::int64_t>(v, 0, UINT16_MAX));
  };
  return {coordinate(x), coordinate(y), extent(width), extent(height)};
}

}  // namespace

std::expected<RgbImage, std::string> X11Screen::grab_window(std::uint64_t window, std::int32_t left,
                                                            std::int32_t top, std::int32_t right,
                                                            std::int32_t bottom,
                                                            std::chrono::milliseconds repaint_wait) {
  xcb_connection_t* c = state_->connection;
  xcb_screen_t* screen = state_->screen;
  if (window == 0 || window > 0xffffffffu || right <= left || bottom <= top)
    return std::unexpected(std::string("no window to read"));
  if (!extension_present(c, &xcb_composite_id))
    return std::unexpected(std::string("the X server cannot redirect windows"));
  Reply<xcb_composite_query_version_reply_t> version(
      xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), nullptr));
  if (!version || (version->major_version == 0 && version->minor_version < 2))
    return std::unexpected(std::string("the X server cannot name a window's contents"));

  // The window's top-level ancestor (the window manager's frame, or the window itself) holds the
  // frame and the window; its siblings above it are what may cover it.
  auto top_level = static_cast<xcb_window_t>(window);
  std::vector<xcb_window_t> above;
  for (int depth = 0;; ++depth) {
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, top_level), nullptr));
    if (!tree || depth > 64)
      return std::unexpected(std::string("the window is gone"));
    if (tree->parent == screen->root || tree->parent == XCB_WINDOW_NONE) {
      Reply<xcb_query_tree_reply_t> root(xcb_query_tree_reply(c, xcb_query_tree(c, screen->root), nullptr));
      if (!root)
        return std::unexpected(std::string("the X display closed"));
      // Children come bottom first.
      const xcb_window_t* children = xcb_query_tree_children(root.get());
      const int count = xcb_query_tree_children_length(root.get());
      const auto at = std::find(children, children + count, top_level);
      if (at != children + count)
        above.assign(at + 1, children + count);
      break;
    }
    top_level = tree->parent;
  }
  Reply<xcb_get_window_attributes_reply_t> attributes(
      xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, top_level), nullptr));
  Reply<xcb_get_geometry_reply_t> geometry(
      xcb_get_geometry_reply(c, xcb_get_geometry(c, top_level), nullptr));
  if (!attributes || !geometry || attributes->map_state != XCB_MAP_STATE_VIEWABLE)
    return std::unexpected(std::string("the window is not shown"));
  // The contents cover the border too, from the outer corner that the geometry's position names.
  const std::int32_t border = geometry->border_width;
  const std::int32_t outer_right = geometry->x + geometry->width + 2 * border;
  const std::int32_t outer_bottom = geometry->y + geometry->height + 2 * border;
  if (left < geometry->x || top < geometry->y || right > outer_right || bottom > outer_bottom)
    return std::unexpected(std::string("the rectangle leaves the window's frame"));
  const xcb_visualtype_t* visual = visual_of(screen, attributes->visual);
  const int bits_per_pixel = bits_per_pixel_of(c, geometry->depth);
  const auto read = [&](xcb_pixmap_t pixmap) -> std::expected<RgbImage, std::string> {
    RgbImage image =
        filled_image(static_cast<std::uint32_t>(right - left), static_cast<std::uint32_t>(bottom - top));
    auto done = read_pixels(c, pixmap, left - geometry->x, top - geometry->y,
                            static_cast<std::uint16_t>(right - left),
                            static_cast<std::uint16_t>(bottom - top), visual, bits_per_pixel, image, 0, 0);
    if (!done)
      return std::unexpected(done.error());
    return image;
  };

  const xcb_pixmap_t pixmap = xcb_generate_id(c);
  if (xcb_generic_error_t* error =
          xcb_request_check(c, xcb_composite_name_window_pixmap_checked(c, top_level, pixmap))) {
    std::free(error);
  } else {
    // A compositor keeps the frame's contents off the screen: they are the window's own.
    auto image = read(pixmap);
    xcb_free_pixmap(c, pixmap);
    return image;
  }

  // No compositor: the frame gets contents of its own for the capture. The server starts them with
  // what the screen shows there, so every part that was covered (or beyond the screen's edge) is
  // read only once the window has drawn it again; the damage to the contents says when it has.
  if (!extension_present(c, &xcb_damage_id) || !extension_present(c, &xcb_xfixes_id))
    return std::unexpected(std::string("the X server cannot report what a window drew"));
  free(xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
  free(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 2, 0), nullptr));
  // Window coordinates (inside the border, which the server draws itself).
  const std::int64_t origin_x = std::int64_t{geometry->x} + border;
  const std::int64_t origin_y = std::int64_t{geometry->y} + border;
  const xcb_rectangle_t whole = rectangle(0, 0, geometry->width, geometry->height);
  const xcb_rectangle_t on_screen =
      rectangle(-origin_x, -origin_y, screen->width_in_pixels, screen->height_in_pixels);
  Region hidden(c, std::span(&whole, 1));
  Region shown(c, std::span(&whole, 1));
  Region screen_area(c, std::span(&on_screen, 1));
  xcb_xfixes_intersect_region(c, shown.id(), screen_area.id(), shown.id());
  for (const xcb_window_t sibling : above) {
    Reply<xcb_get_window_attributes_reply_t> a(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, sibling), nullptr));
    if (!a || a->map_state != XCB_MAP_STATE_VIEWABLE || a->_class == XCB_WINDOW_CLASS_INPUT_ONLY)
      continue;
    Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c, xcb_get_geometry(c, sibling), nullptr));
    if (!g)
      continue;
    const xcb_rectangle_t cover = rectangle(g->x - origin_x, g->y - origin_y, g->width + 2 * g->border_width,
                                            g->height + 2 * g->border_width);
    Region covered(c, std::span(&cover, 1));
    xcb_xfixes_subtract_region(c, shown.id(), covered.id(), shown.id());
  }
  xcb_xfixes_subtract_region(c, hidden.id(), shown.id(), hidden.id());

  const xcb_damage_damage_t damage = xcb_generate_id(c);
  xcb_damage_create(c, damage, top_level, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
  if (xcb_generic_error_t* error = xcb_request_check(
          c, xcb_composite_redirect_window_checked(c, top_level, XCB_COMPOSITE_REDIRECT_AUTOMATIC))) {
    std::free(error);
    xcb_damage_destroy(c, damage);
    return std::unexpected(std::string("the window's contents cannot be redirected"));
  }
  const auto undo = [&] {
    xcb_composite_unredirect_window(c, top_level, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    xcb_damage_destroy(c, damage);
    xcb_flush(c);
  };
  Region drawn(c, {});
  Region part(c, {});
  Region missing(c, {});
  const std::uint8_t damage_event =
      xcb_get_extension_data(c, &xcb_damage_id)->first_event + XCB_DAMAGE_NOTIFY;
  const auto deadline = std::chrono::steady_clock::now() + repaint_wait;
  for (;;) {
    xcb_damage_subtract(c, damage, XCB_XFIXES_REGION_NONE, part.id());
    xcb_xfixes_union_region(c, drawn.id(), part.id(), drawn.id());
    xcb_xfixes_subtract_region(c, hidden.id(), drawn.id(), missing.id());
    Reply<xcb_xfixes_fetch_region_reply_t> left_over(
        xcb_xfixes_fetch_region_reply(c, xcb_xfixes_fetch_region(c, missing.id()), nullptr));
    if (!left_over) {
      undo();
      return std::unexpected(std::string("the X display closed"));
    }
    if (xcb_xfixes_fetch_region_rectangles_length(left_over.get()) == 0)
      break;
    // Wait for the window to draw more.
    bool more = false;
    while (!more) {
      while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
        more = more || (event->response_type & 0x7f) == damage_event;
        std::free(event);
      }
      if (more)
        break;
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        undo();
        return std::unexpected(std::string("the window did not draw itself in time"));
      }
      pollfd p{.fd = xcb_get_file_descriptor(c), .events = POLLIN, .revents = 0};
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(wait, 1'000)));
      if (xcb_connection_has_error(c) != 0) {
        return std::unexpected(std::string("the X display closed"));
      }
    }
  }
  std::expected<RgbImage, std::string> image = std::unexpected(std::string("the window's contents are gone"));
  if (xcb_generic_error_t* error =
          xcb_request_check(c, xcb_composite_name_window_pixmap_checked(c, top_level, pixmap))) {
    std::free(error);
  } else {
    image = read(pixmap);
    xcb_free_pixmap(c, pixmap);
  }
  undo();
  return image;
}

}  // namespace os::x11_capture
