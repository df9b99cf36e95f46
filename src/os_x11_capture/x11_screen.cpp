// Screen pixels and window titles over xcb.

#include "os_x11_capture/x11_screen.hpp"

#include <cstdlib>
#include <cstring>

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

std::uint8_t channel(std::uint32_t pixel, std::uint32_t mask) {
  const int shift = lowest_bit(mask);
  const int bits = mask_bits(mask);
  std::uint32_t v = (pixel & mask) >> shift;
  if (bits >= 8)
    return static_cast<std::uint8_t>(v >> (bits - 8));
  return static_cast<std::uint8_t>(bits == 0 ? 0 : (v * 255 + ((1u << bits) - 1) / 2) / ((1u << bits) - 1));
}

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

std::expected<RgbImage, std::string> X11Screen::grab(std::int32_t left, std::int32_t top, std::int32_t right,
                                                     std::int32_t bottom) {
  xcb_screen_t* screen = state_->screen;
  xcb_connection_t* c = state_->connection;
  if (right <= left || bottom <= top)
    return std::unexpected(std::string("empty rectangle"));
  // The root visual's masks say where each channel sits in a pixel.
  const xcb_visualtype_t* visual = nullptr;
  for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem > 0 && visual == nullptr;
       xcb_depth_next(&d)) {
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
      if (v.data->visual_id == screen->root_visual) {
        visual = v.data;
        break;
      }
    }
  }
  if (visual == nullptr || visual->_class != XCB_VISUAL_CLASS_TRUE_COLOR)
    return std::unexpected(std::string("the screen is not true colour"));
  int bits_per_pixel = 0;
  const xcb_setup_t* setup = xcb_get_setup(c);
  for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem > 0; xcb_format_next(&f)) {
    if (f.data->depth == screen->root_depth)
      bits_per_pixel = f.data->bits_per_pixel;
  }
  if (bits_per_pixel != 32 && bits_per_pixel != 24)
    return std::unexpected(std::string("unsupported pixel layout"));
  const bool lsb = setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
  const int bytes_per_pixel = bits_per_pixel / 8;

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
  const auto columns = static_cast<std::uint16_t>(x1 - x0);
  for (std::int32_t y = y0; y < y1; y += rows_per_request) {
    const auto rows = static_cast<std::uint16_t>(std::min(rows_per_request, y1 - y));
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_get_image_reply_t> r(xcb_get_image_reply(
        c,
        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, static_cast<std::int16_t>(x0),
                      static_cast<std::int16_t>(y), columns, rows, 0xffffffffu),
        &error));
    if (error != nullptr) {
      std::free(error);
      return std::unexpected(std::string("the X server refused the screen's pixels"));
    }
    if (!r)
      return std::unexpected(std::string("the X display closed"));
    const std::uint8_t* data = xcb_get_image_data(r.get());
    const int length = xcb_get_image_data_length(r.get());
    // Rows are padded to the format's scanline unit (32 bits on every server in use).
    const std::size_t stride = ((std::size_t{columns} * bits_per_pixel + 31) / 32) * 4;
    if (static_cast<std::size_t>(length) < stride * rows)
      return std::unexpected(std::string("short image reply"));
    for (std::uint16_t row = 0; row < rows; ++row) {
      const std::uint8_t* src = data + stride * row;
      std::uint8_t* dst = &image.pixels[(std::size_t(y + row - top) * width + std::size_t(x0 - left)) * 3];
      for (std::uint16_t col = 0; col < columns; ++col, src += bytes_per_pixel, dst += 3) {
        std::uint32_t pixel = 0;
        for (int b = 0; b < bytes_per_pixel; ++b) {
          const std::uint32_t byte = src[b];
          pixel |= lsb ? byte << (8 * b) : byte << (8 * (bytes_per_pixel - 1 - b));
        }
        dst[0] = channel(pixel, visual->red_mask);
        dst[1] = channel(pixel, visual->green_mask);
        dst[2] = channel(pixel, visual->blue_mask);
      }
    }
  }
  return image;
}

}  // namespace os::x11_capture
