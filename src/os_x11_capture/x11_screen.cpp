// Screen pixels and window titles over xcb.

#include "os_x11_capture/x11_screen.hpp"

#include <cstdlib>
#include <cstring>

#include <xcb/composite.h>
#include <xcb/xcb.h>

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
  std::optional<std::string> text_property(xcb_window_t w, xcb_atom_t property, xcb_atom_t type) {
    if (property == XCB_ATOM_NONE)
      return std::nullopt;
    Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, w, property, type, 0, 16384), nullptr));
    if (!r || r->type == XCB_ATOM_NONE || r->format != 8)
      return std::nullopt;
    const int length = xcb_get_property_value_length(r.get());
    return std::string(static_cast<const char*>(xcb_get_property_value(r.get())),
                       static_cast<std::size_t>(length));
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

std::optional<std::string> X11Screen::title(std::uint64_t window) {
  if (window == 0 || window > 0xffffffffu)
    return std::nullopt;
  const auto w = static_cast<xcb_window_t>(window);
  if (auto name = state_->text_property(w, state_->atom("_NET_WM_NAME"), state_->atom("UTF8_STRING")))
    return name;
  return state_->text_property(w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY);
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

std::expected<RgbImage, std::string> X11Screen::grab(std::int32_t left, std::int32_t top, std::int32_t right,
                                                     std::int32_t bottom) {
  xcb_screen_t* screen = state_->screen;
  xcb_connection_t* c = state_->connection;
  if (right <= left || bottom <= top)
    return std::unexpected(std::string("empty rectangle"));
  const auto width = static_cast<std::uint32_t>(right - left);
  const auto height = static_cast<std::uint32_t>(bottom - top);
  RgbImage image = filled_image(width, height);
  // Only the part on the screen can be read; the rest keeps the fill colour.
  const std::int32_t x0 = std::max<std::int32_t>(left, 0);
  const std::int32_t y0 = std::max<std::int32_t>(top, 0);
  const std::int32_t x1 = std::min<std::int32_t>(right, screen->width_in_pixels);
  const std::int32_t y1 = std::min<std::int32_t>(bottom, screen->height_in_pixels);
  if (x1 <= x0 || y1 <= y0)
    return image;
  auto read = read_pixels(c, screen->root, x0, y0, static_cast<std::uint16_t>(x1 - x0),
                          static_cast<std::uint16_t>(y1 - y0), visual_of(screen, screen->root_visual),
                          bits_per_pixel_of(c, screen->root_depth), image,
                          static_cast<std::uint32_t>(x0 - left), static_cast<std::uint32_t>(y0 - top));
  if (!read)
    return std::unexpected(read.error());
  return image;
}

std::optional<RgbImage> X11Screen::composited(std::uint64_t window, std::int32_t left, std::int32_t top,
                                              std::int32_t right, std::int32_t bottom) {
  xcb_connection_t* c = state_->connection;
  xcb_screen_t* screen = state_->screen;
  if (window == 0 || window > 0xffffffffu || right <= left || bottom <= top)
    return std::nullopt;
  const xcb_query_extension_reply_t* extension = xcb_get_extension_data(c, &xcb_composite_id);
  if (extension == nullptr || extension->present == 0)
    return std::nullopt;
  Reply<xcb_composite_query_version_reply_t> version(
      xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), nullptr));
  if (!version || (version->major_version == 0 && version->minor_version < 2))
    return std::nullopt;
  // The window's top-level ancestor (the window manager's frame, or the window itself) is the one a
  // compositor redirects; its pixmap holds the frame and the window whatever covers them.
  auto top_level = static_cast<xcb_window_t>(window);
  for (int depth = 0;; ++depth) {
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, top_level), nullptr));
    if (!tree || depth > 64)
      return std::nullopt;
    if (tree->parent == screen->root || tree->parent == XCB_WINDOW_NONE)
      break;
    top_level = tree->parent;
  }
  Reply<xcb_get_window_attributes_reply_t> attributes(
      xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, top_level), nullptr));
  Reply<xcb_get_geometry_reply_t> geometry(
      xcb_get_geometry_reply(c, xcb_get_geometry(c, top_level), nullptr));
  if (!attributes || !geometry || attributes->map_state != XCB_MAP_STATE_VIEWABLE)
    return std::nullopt;
  // The pixmap covers the border too, from the outer corner that the geometry's position names.
  const std::int32_t outer_right = geometry->x + geometry->width + 2 * geometry->border_width;
  const std::int32_t outer_bottom = geometry->y + geometry->height + 2 * geometry->border_width;
  if (left < geometry->x || top < geometry->y || right > outer_right || bottom > outer_bottom)
    return std::nullopt;
  const xcb_pixmap_t pixmap = xcb_generate_id(c);
  if (xcb_generic_error_t* error =
          xcb_request_check(c, xcb_composite_name_window_pixmap_checked(c, top_level, pixmap))) {
    // Not redirected: no compositor keeps the window's contents off the screen.
    std::free(error);
    return std::nullopt;
  }
  RgbImage image =
      filled_image(static_cast<std::uint32_t>(right - left), static_cast<std::uint32_t>(bottom - top));
  auto read =
      read_pixels(c, pixmap, left - geometry->x, top - geometry->y, static_cast<std::uint16_t>(right - left),
                  static_cast<std::uint16_t>(bottom - top), visual_of(screen, attributes->visual),
                  bits_per_pixel_of(c, geometry->depth), image, 0, 0);
  xcb_free_pixmap(c, pixmap);
  if (!read || is_blank(image))
    return std::nullopt;
  return image;
}

std::expected<RgbImage, std::string> X11Screen::grab_window(std::uint64_t window, std::int32_t left,
                                                            std::int32_t top, std::int32_t right,
                                                            std::int32_t bottom) {
  if (auto own = composited(window, left, top, right, bottom))
    return std::move(*own);
  return grab(left, top, right, bottom);
}

}  // namespace os::x11_capture
