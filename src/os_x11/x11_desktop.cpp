// The X11 desktop backend: the window manager's window list and each window's properties, the
// session's lock, the active window and its activation.

#include "os_x11/x11_desktop.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <poll.h>
#include <unistd.h>

#include <xcb/res.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>
#include <xcb/xcb_icccm.h>
#include <xcb/xcbext.h>

#include "base/late_library.hpp"
#include "base/text.hpp"
#include "os_x11/login_session.hpp"

namespace os::x11 {

namespace {

namespace desk = os::desktop;

// The record of an X extension as its own library holds it: its requests use that record, and with it
// the connection's cache of the server's answer. Looked up by name rather than linked, so that the
// program can open the extension's library on its first call into it instead of at exec (app/lazy/);
// nullptr where the library cannot be opened (the reason is logged), which reads as an extension the
// server lacks.
xcb_extension_t* extension_record(base::late::Library library, const char* symbol) {
  return static_cast<xcb_extension_t*>(base::late::data_symbol(library, symbol));
}

// Longest property read, in 32-bit units: a title or a class list never comes near it, and a hostile
// client cannot make a query read without bound.
constexpr std::uint32_t max_property_units = 1u << 16;
// What a window's question reads of each of its titles, in 32-bit units: only whether the title is
// empty is asked there, and a window list asks it of every window (a client with huge titles would
// otherwise make every list read them whole). The capture reads the title itself, up to its own cap.
constexpr std::uint32_t title_prefix_units = 64;
// How deep a window may sit below the root before it is no desktop window of ours to answer for.
constexpr int max_depth = 32;
constexpr std::size_t max_class_chars = 256;
// The most windows a desktop is taken to have.
constexpr std::uint32_t max_windows = 4096;
// The EWMH desktop number of a window shown on every desktop.
constexpr std::uint32_t all_desktops = 0xFFFFFFFFu;
// A window without WM_STATE (no window manager has taken it on).
constexpr std::uint32_t no_client_state = 0xFFFFFFFFu;
// EWMH source indication of a request made for the user by a pager or task list, which window
// managers honour without the focus-stealing rules that apply to applications.
constexpr std::uint32_t source_pager = 2;
constexpr std::chrono::milliseconds activation_poll{5};

struct Freer {
  void operator()(void* p) const { std::free(p); }
};
// An answer of the server, freed with the C library as xcb allocates it.
template <typename T>
using Reply = std::unique_ptr<T, Freer>;

struct Property {
  bool exists = false;
  xcb_atom_t type = XCB_NONE;
  std::uint8_t format = 0;
  std::string bytes;

  std::vector<std::uint32_t> cards() const {
    std::vector<std::uint32_t> out;
    if (format != 32)
      return out;
    out.resize(bytes.size() / 4);
    if (!out.empty())
      std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
  }
  std::optional<std::uint32_t> card() const {
    auto all = cards();
    if (all.empty())
      return std::nullopt;
    return all.front();
  }
};

// The text of a property of type STRING or COMPOUND_TEXT, without its escape sequences (which only
// switch character sets), as Latin-1 bytes.
std::string without_escapes(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\x1b') {
      out.push_back(text[i]);
      continue;
    }
    ++i;
    while (i < text.size() && static_cast<unsigned char>(text[i]) >= 0x20 &&
           static_cast<unsigned char>(text[i]) <= 0x2f)
      ++i;
  }
  return out;
}

// Text from a property that ICCCM gives as Latin-1, unless the client wrote UTF-8 after all.
std::string latin1_or_utf8(std::string_view bytes) {
  if (base::utf8_valid(bytes))
    return std::string(bytes);
  std::string out;
  for (unsigned char c : bytes)
    base::utf8_append(out, static_cast<char32_t>(c));
  return out;
}

std::string host_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0)
    return {};
  return name;
}

// Whether a window's machine is this one: the same name, or the same first label (one side may be
// spelled with its domain).
bool same_machine(std::string_view window_machine, std::string_view here) {
  auto first_label = [](std::string_view name) { return name.substr(0, name.find('.')); };
  if (window_machine.empty() || here.empty())
    return true;
  return base::ascii_iequals(window_machine, here) ||
         base::ascii_iequals(first_label(window_machine), first_label(here));
}

// Why no connection was made, and whether trying again could ever make one: a Wayland session's X
// server stays what it is, while a server that is not up yet, or broke, may answer later.
struct NotReached {
  NotReached(std::string text, bool for_good = false) : why(std::move(text)), lasting(for_good) {}
  std::string why;
  bool lasting;
};

class Connection {
 public:
  static std::expected<std::unique_ptr<Connection>, NotReached> open(const std::string& display,
                                                                     std::chrono::milliseconds reply_wait) {
    // The X libraries are opened on first use: a missing one is a desktop that cannot be reached.
    for (auto library : {base::late::Library::xcb, base::late::Library::xcb_ewmh})
      if (auto why = base::late::unavailable(library))
        return std::unexpected(NotReached("the X desktop's libraries cannot be used: " + *why, true));
    int screen_number = 0;
    xcb_connection_t* c = xcb_connect(display.empty() ? nullptr : display.c_str(), &screen_number);
    const std::string named = display.empty() ? "the default X display" : "the X display " + display;
    if (!c || xcb_connection_has_error(c)) {
      if (c)
        xcb_disconnect(c);
      return std::unexpected(named + " cannot be reached");
    }
    auto out = std::unique_ptr<Connection>(new Connection(c, reply_wait));
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; it.rem && i < screen_number; ++i)
      xcb_screen_next(&it);
    if (!it.rem)
      return std::unexpected(named + " has no screen " + std::to_string(screen_number));
    out->root_ = it.data->root;
    // XWayland says what it is through an extension of its own: a Wayland session's X server, even
    // where the environment no longer names the session.
    const char xwayland[] = "XWAYLAND";
    auto* extension =
        xcb_query_extension_reply(c, xcb_query_extension(c, sizeof xwayland - 1, xwayland), nullptr);
    const bool under_wayland = extension && extension->present;
    std::free(extension);
    if (under_wayland)
      return std::unexpected(NotReached(named + " is the X server of a Wayland session (XWayland)", true));
    xcb_intern_atom_cookie_t* cookies = xcb_ewmh_init_atoms(c, &out->ewmh_);
    if (!xcb_ewmh_init_atoms_replies(&out->ewmh_, cookies, nullptr))
      return std::unexpected(named + " did not answer");
    out->ewmh_ready_ = true;
    out->wm_state_ = out->intern("WM_STATE");
    out->wm_take_focus_ = out->intern("WM_TAKE_FOCUS");
    out->saver_status_ = out->intern("_SCREENSAVER_STATUS");
    out->saver_lock_ = out->intern("LOCK");
    out->saver_blank_ = out->intern("BLANK");
    out->saver_version_ = out->intern("_SCREENSAVER_VERSION");
    out->wm_selection_ = out->intern(("WM_S" + std::to_string(screen_number)).c_str());
    out->resource_mask_ = xcb_get_setup(c)->resource_id_mask;
    xcb_extension_t* saver_id = extension_record(base::late::Library::xcb_screensaver, "xcb_screensaver_id");
    const xcb_query_extension_reply_t* saver = saver_id ? xcb_get_extension_data(c, saver_id) : nullptr;
    out->has_saver_ = saver && saver->present;
    // The server's record of which process each client is (X-Resource 1.2 and later).
    xcb_extension_t* res_id = extension_record(base::late::Library::xcb_res, "xcb_res_id");
    const xcb_query_extension_reply_t* res = res_id ? xcb_get_extension_data(c, res_id) : nullptr;
    if (res && res->present) {
      Reply<xcb_res_query_version_reply_t> version(
          xcb_res_query_version_reply(c, xcb_res_query_version(c, 1, 2), nullptr));
      out->has_client_ids_ = version && (version->server_major > 1 ||
                                         (version->server_major == 1 && version->server_minor >= 2));
    }
    if (xcb_connection_has_error(c))
      return std::unexpected(named + " closed the connection");
    return out;
  }

  ~Connection() {
    if (ewmh_ready_)
      xcb_ewmh_connection_wipe(&ewmh_);
    xcb_disconnect(c_);
  }

  // Broken, or given up on: the server let an answer wait past its deadline.
  bool broken() const { return stalled_ || xcb_connection_has_error(c_) != 0; }
  bool stalled() const { return stalled_; }

  // Events are never asked for, but the server may still send some; they are dropped so none pile up.
  void drain() {
    while (xcb_generic_event_t* e = xcb_poll_for_event(c_))
      std::free(e);
  }

  // The answer to the request of `sequence`, awaited until the deadline; none for an error, a
  // broken connection or a server that did not answer in time (the connection is then given up, as
  // a late answer could no longer be told from the next question's).
  void* await_raw(unsigned int sequence) {
    if (stalled_ || xcb_connection_has_error(c_))
      return nullptr;
    if (xcb_flush(c_) <= 0)
      return nullptr;
    const auto deadline = std::chrono::steady_clock::now() + reply_wait_;
    for (;;) {
      void* reply = nullptr;
      xcb_generic_error_t* error = nullptr;
      if (xcb_poll_for_reply(c_, sequence, &reply, &error)) {
        std::free(error);
        return reply;
      }
      if (xcb_connection_has_error(c_))
        return nullptr;
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        stalled_ = true;
        return nullptr;
      }
      pollfd readable{.fd = xcb_get_file_descriptor(c_), .events = POLLIN, .revents = 0};
      (void)::poll(&readable, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
    }
  }

  template <typename T, typename Cookie>
  Reply<T> await(Cookie cookie) {
    return Reply<T>(static_cast<T*>(await_raw(cookie.sequence)));
  }

  // Whether a request sent unanswered (a checked one) was carried out: a round trip behind it tells,
  // and its error (if any) has then arrived.
  bool carried_out(xcb_void_cookie_t cookie) {
    if (!await<xcb_get_input_focus_reply_t>(xcb_get_input_focus(c_)))
      return false;
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    if (!xcb_poll_for_reply(c_, cookie.sequence, &reply, &error))
      return false;
    std::free(reply);
    const bool ok = error == nullptr;
    std::free(error);
    return ok;
  }

  bool answers() { return await<xcb_get_input_focus_reply_t>(xcb_get_input_focus(c_)) != nullptr; }

  std::optional<xcb_window_t> input_focus() {
    auto focus = await<xcb_get_input_focus_reply_t>(xcb_get_input_focus(c_));
    if (!focus)
      return std::nullopt;
    return focus->focus;
  }

  xcb_get_property_cookie_t ask(xcb_window_t w, xcb_atom_t atom, std::uint32_t units = max_property_units) {
    return xcb_get_property(c_, 0, w, atom, XCB_GET_PROPERTY_TYPE_ANY, 0, units);
  }

  // None when the window is gone (or the connection failed); a property that is not set exists not.
  std::optional<Property> answer(xcb_get_property_cookie_t cookie, std::uint32_t* bytes_after = nullptr) {
    auto reply = await<xcb_get_property_reply_t>(cookie);
    if (!reply)
      return std::nullopt;
    Property out;
    out.type = reply->type;
    out.exists = reply->type != XCB_NONE;
    out.format = reply->format;
    const int length = xcb_get_property_value_length(reply.get());
    if (length > 0)
      out.bytes.assign(static_cast<const char*>(xcb_get_property_value(reply.get())),
                       static_cast<std::size_t>(length));
    if (bytes_after)
      *bytes_after = reply->bytes_after;
    return out;
  }

  // The last `units` 32-bit values of a list property (the whole list when it is shorter).
  std::optional<Property> tail(xcb_window_t w, xcb_atom_t atom, std::uint32_t units) {
    std::uint32_t after = 0;
    auto head = answer(ask(w, atom, units), &after);
    if (!head || after == 0 || head->format != 32)
      return head;
    const std::uint64_t total = (head->bytes.size() + after) / 4;
    const auto offset = static_cast<std::uint32_t>(total - units);
    return answer(xcb_get_property(c_, 0, w, atom, XCB_GET_PROPERTY_TYPE_ANY, offset, units));
  }

  std::optional<Property> property(xcb_window_t w, xcb_atom_t atom,
                                   std::uint32_t units = max_property_units) {
    return answer(ask(w, atom, units));
  }

  // The window manager that keeps the EWMH properties up to date, when one runs: the root names its
  // check window, and that window names itself (a window manager that exited leaves the root's
  // properties behind, but its window is gone).
  // Any client may write the root's properties, though: where a window manager holds the ICCCM
  // manager selection of the screen, the check window must be one of that client's own windows.
  bool window_manager() {
    auto owner_cookie = xcb_get_selection_owner(c_, wm_selection_);
    auto on_root = property(root_, ewmh_._NET_SUPPORTING_WM_CHECK, 1);
    auto owner = await<xcb_get_selection_owner_reply_t>(owner_cookie);
    if (!on_root || !on_root->card() || *on_root->card() == 0 || !owner)
      return false;
    const xcb_window_t check = *on_root->card();
    if (owner->owner != XCB_NONE && !same_client(owner->owner, check))
      return false;
    auto on_check = property(check, ewmh_._NET_SUPPORTING_WM_CHECK, 1);
    return on_check && on_check->card() == on_root->card();
  }

  // Whether two resources were made by the same client: the server gives each client a range of ids
  // of its own, the same bits above the mask.
  bool same_client(std::uint32_t a, std::uint32_t b) const {
    return (a & ~resource_mask_) == (b & ~resource_mask_);
  }

  bool supports(xcb_atom_t atom) {
    auto supported = property(root_, ewmh_._NET_SUPPORTED);
    if (!supported)
      return false;
    auto atoms = supported->cards();
    return std::find(atoms.begin(), atoms.end(), atom) != atoms.end();
  }

  struct Tree {
    xcb_window_t parent = XCB_NONE;
    std::vector<xcb_window_t> children;  // bottom to top
  };
  std::optional<Tree> tree(xcb_window_t w) {
    auto reply = await<xcb_query_tree_reply_t>(xcb_query_tree(c_, w));
    if (!reply)
      return std::nullopt;
    Tree out;
    out.parent = reply->parent;
    const xcb_window_t* children = xcb_query_tree_children(reply.get());
    out.children.assign(children, children + xcb_query_tree_children_length(reply.get()));
    return out;
  }

  bool exists(xcb_window_t w) {
    return await<xcb_get_window_attributes_reply_t>(xcb_get_window_attributes(c_, w)) != nullptr;
  }

  // The window's ancestor that is a child of the root (its frame, where a window manager put it in
  // one); none when it is gone.
  std::optional<xcb_window_t> top_of(xcb_window_t w) {
    xcb_window_t at = w;
    for (int depth = 0; depth < max_depth; ++depth) {
      auto t = tree(at);
      if (!t)
        return std::nullopt;
      if (t->parent == root_ || t->parent == XCB_NONE)
        return at;
      at = t->parent;
    }
    return std::nullopt;
  }

  bool has_wm_state(xcb_window_t w) {
    auto p = property(w, wm_state_, 2);
    return p && p->exists;
  }

  // The window that stands for `w` on the desktop: the application's client window it is or lies in
  // (the one with WM_STATE), else the top-level window it lies in. None when it is gone.
  std::optional<xcb_window_t> root_ancestor(xcb_window_t w) {
    xcb_window_t at = w;
    for (int depth = 0; depth < max_depth; ++depth) {
      if (at == root_)
        return at;
      if (has_wm_state(at))
        return at;
      auto t = tree(at);
      if (!t)
        return std::nullopt;
      if (t->parent == root_ || t->parent == XCB_NONE)
        return at;
      at = t->parent;
    }
    return std::nullopt;
  }

  // The client window inside a top-level window, for desktops whose window manager keeps no client
  // list (or when none runs: the top-level window is then the client).
  xcb_window_t client_in(xcb_window_t top) {
    if (has_wm_state(top))
      return top;
    std::vector<xcb_window_t> level{top};
    for (int depth = 0; depth < 2; ++depth) {
      std::vector<xcb_window_t> next;
      for (auto w : level) {
        auto t = tree(w);
        if (!t)
          continue;
        for (auto child : t->children) {
          if (has_wm_state(child))
            return child;
          next.push_back(child);
        }
      }
      level = std::move(next);
    }
    return top;
  }

  std::vector<desk::WindowHandle> top_level_windows() {
    std::vector<desk::WindowHandle> out;
    if (window_manager()) {
      // The front of the list only, as far as a desktop can hold: a client that made more windows
      // than that (or wrote a list of its own) must not make every list endless.
      if (auto stacking = tail(root_, ewmh_._NET_CLIENT_LIST_STACKING, max_windows);
          stacking && stacking->exists) {
        auto windows = stacking->cards();
        // The property runs bottom to top.
        for (auto it = windows.rbegin(); it != windows.rend(); ++it)
          if (*it != XCB_NONE)
            out.push_back(*it);
        return out;
      }
    }
    auto t = tree(root_);
    if (!t)
      return out;
    if (t->children.size() > max_windows)
      t->children.erase(t->children.begin(), t->children.end() - max_windows);
    std::vector<xcb_get_window_attributes_cookie_t> cookies;
    cookies.reserve(t->children.size());
    for (auto child : t->children)
      cookies.push_back(xcb_get_window_attributes(c_, child));
    std::vector<xcb_window_t> mapped;
    for (std::size_t i = 0; i < cookies.size(); ++i) {
      auto reply = await<xcb_get_window_attributes_reply_t>(cookies[i]);
      if (reply && reply->map_state != XCB_MAP_STATE_UNMAPPED)
        mapped.push_back(t->children[i]);
    }
    for (auto it = mapped.rbegin(); it != mapped.rend(); ++it)
      out.push_back(client_in(*it));
    return out;
  }

  std::optional<desk::WindowInfo> window(xcb_window_t w) {
    // Every question about the window goes out at once; then the answers are read in turn.
    auto attributes_cookie = xcb_get_window_attributes(c_, w);
    auto state_cookie = ask(w, wm_state_, 2);
    auto net_state_cookie = ask(w, ewmh_._NET_WM_STATE, 64);
    auto type_cookie = ask(w, ewmh_._NET_WM_WINDOW_TYPE, 64);
    auto hints_cookie = ask(w, XCB_ATOM_WM_HINTS, 9);
    auto protocols_cookie = ask(w, ewmh_.WM_PROTOCOLS, 64);
    auto transient_cookie = ask(w, XCB_ATOM_WM_TRANSIENT_FOR, 1);
    auto net_name_cookie = ask(w, ewmh_._NET_WM_NAME, title_prefix_units);
    auto name_cookie = ask(w, XCB_ATOM_WM_NAME, title_prefix_units);
    auto class_cookie = ask(w, XCB_ATOM_WM_CLASS, 1024);
    auto pid_cookie = ask(w, ewmh_._NET_WM_PID, 1);
    auto machine_cookie = ask(w, XCB_ATOM_WM_CLIENT_MACHINE, 256);
    auto desktop_cookie = ask(w, ewmh_._NET_WM_DESKTOP, 1);
    auto current_cookie = ask(root_, ewmh_._NET_CURRENT_DESKTOP, 1);
    auto clients_cookie = ask(root_, ewmh_._NET_CLIENT_LIST);
    // The process of the client that made the window, as the server knows it from the connection.
    xcb_res_client_id_spec_t spec{.client = w, .mask = XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    std::optional<xcb_res_query_client_ids_cookie_t> client_cookie;
    if (has_client_ids_)
      client_cookie = xcb_res_query_client_ids(c_, 1, &spec);

    auto attributes = await<xcb_get_window_attributes_reply_t>(attributes_cookie);
    const bool mapped = attributes && attributes->map_state != XCB_MAP_STATE_UNMAPPED;
    const bool override_redirect = attributes && attributes->override_redirect;
    const bool exists = attributes != nullptr;
    attributes.reset();
    const auto wm_state = answer(state_cookie);
    const auto net_state = answer(net_state_cookie);
    const auto type = answer(type_cookie);
    const auto hints = answer(hints_cookie);
    const auto protocols = answer(protocols_cookie);
    const auto transient = answer(transient_cookie);
    const auto net_name = answer(net_name_cookie);
    std::uint32_t name_after = 0;
    auto name = answer(name_cookie, &name_after);
    const auto class_names = answer(class_cookie);
    const auto pid = answer(pid_cookie);
    const auto machine = answer(machine_cookie);
    const auto desktop = answer(desktop_cookie);
    const auto current = answer(current_cookie);
    const auto clients = answer(clients_cookie);
    const auto client_pid = client_cookie ? local_pid(*client_cookie) : std::nullopt;
    if (!exists || !wm_state || !net_state || !type || !hints || !protocols || !transient || !net_name ||
        !name || !class_names || !pid || !machine || !desktop)
      return std::nullopt;

    desk::WindowInfo info;
    const auto states = net_state->cards();
    auto has_state = [&](xcb_atom_t atom) {
      return std::find(states.begin(), states.end(), atom) != states.end();
    };
    const std::uint32_t client_state =
        wm_state->exists ? wm_state->card().value_or(no_client_state) : no_client_state;
    // An application shows a window by mapping it; the window manager then keeps it mapped or, while
    // it is minimised or on another desktop, unmapped with its WM_STATE saying it is still shown.
    if (client_state != no_client_state)
      info.visible = client_state == XCB_ICCCM_WM_STATE_NORMAL || client_state == XCB_ICCCM_WM_STATE_ICONIC;
    else
      info.visible = mapped;

    // The root ancestor and the frame: the window's own ancestors up to the root's child. An
    // application's window is its own root ancestor: it has WM_STATE, or the window manager lists it
    // already (while it takes a new window on, the window sits in its frame before WM_STATE is set).
    const auto client_list = clients && clients->exists ? clients->cards() : std::vector<std::uint32_t>{};
    auto is_client = [&](xcb_window_t at) {
      return std::find(client_list.begin(), client_list.end(), at) != client_list.end() || has_wm_state(at);
    };
    xcb_window_t frame = w;
    std::optional<xcb_window_t> ancestor =
        wm_state->exists || std::find(client_list.begin(), client_list.end(), w) != client_list.end()
            ? std::optional(w)
            : std::nullopt;
    if (w == root_) {
      ancestor = w;
    } else {
      xcb_window_t at = w;
      bool reached_top = false;
      for (int depth = 0; depth < max_depth; ++depth) {
        auto t = tree(at);
        if (!t)
          return std::nullopt;
        if (t->parent == root_ || t->parent == XCB_NONE) {
          frame = at;
          reached_top = true;
          break;
        }
        at = t->parent;
        if (!ancestor && is_client(at))
          ancestor = at;
      }
      if (!reached_top)
        return std::nullopt;
      if (!ancestor)
        ancestor = frame;
    }
    info.root = *ancestor;

    if (transient->exists && transient->card() && *transient->card() != XCB_NONE)
      info.owner = *transient->card();

    // An application whose windows take no input (the input hint false, and no WM_TAKE_FOCUS to take
    // it itself) made windows that are never activated.
    const auto hint_values = hints->cards();
    const bool input_refused =
        hint_values.size() >= 2 && (hint_values[0] & XCB_ICCCM_WM_HINT_INPUT) != 0 && hint_values[1] == 0;
    const auto protocol_list = protocols->cards();
    const bool takes_focus =
        std::find(protocol_list.begin(), protocol_list.end(), wm_take_focus_) != protocol_list.end();
    info.no_activate = input_refused && !takes_focus;

    // Palettes, toolbars, menus, docks, splash screens and the like, windows that stay off the task
    // list, and windows that bypass the window manager: none of them is an application's own window.
    bool tool = override_redirect || w == root_ || has_state(ewmh_._NET_WM_STATE_SKIP_TASKBAR);
    for (auto t : type->cards()) {
      if (t == ewmh_._NET_WM_WINDOW_TYPE_NORMAL || t == ewmh_._NET_WM_WINDOW_TYPE_DIALOG)
        break;
      if (t == ewmh_._NET_WM_WINDOW_TYPE_UTILITY || t == ewmh_._NET_WM_WINDOW_TYPE_TOOLBAR ||
          t == ewmh_._NET_WM_WINDOW_TYPE_MENU || t == ewmh_._NET_WM_WINDOW_TYPE_DROPDOWN_MENU ||
          t == ewmh_._NET_WM_WINDOW_TYPE_POPUP_MENU || t == ewmh_._NET_WM_WINDOW_TYPE_TOOLTIP ||
          t == ewmh_._NET_WM_WINDOW_TYPE_NOTIFICATION || t == ewmh_._NET_WM_WINDOW_TYPE_COMBO ||
          t == ewmh_._NET_WM_WINDOW_TYPE_DND || t == ewmh_._NET_WM_WINDOW_TYPE_DOCK ||
          t == ewmh_._NET_WM_WINDOW_TYPE_DESKTOP || t == ewmh_._NET_WM_WINDOW_TYPE_SPLASH) {
        tool = true;
        break;
      }
    }
    info.tool_window = tool;

    // The length of the start of the title that was read: it is 0 exactly when the title is empty.
    // Only a legacy title whose start is nothing but escape sequences leaves that open, and is read
    // further.
    const auto name_length = [&](const Property& p) {
      return p.type == ewmh_.UTF8_STRING ? utf16_length(p.bytes, false)
                                         : utf16_length(without_escapes(p.bytes), true);
    };
    if (net_name->exists) {
      info.title_length = utf16_length(net_name->bytes, false);
    } else if (name->exists) {
      info.title_length = name_length(*name);
      if (info.title_length == 0 && name_after > 0 && name->bytes.find('\0') == std::string::npos) {
        name = property(w, XCB_ATOM_WM_NAME);
        if (!name)
          return std::nullopt;
        info.title_length = name->exists ? name_length(*name) : 0;
      }
    }

    if (class_names->exists) {
      // "instance\0class\0": the class names the application.
      const std::string_view all = class_names->bytes;
      const auto nul = all.find('\0');
      std::string_view cls = nul == std::string_view::npos ? std::string_view{} : all.substr(nul + 1);
      cls = cls.substr(0, cls.find('\0'));
      std::string text = latin1_or_utf8(cls);
      std::size_t chars = 0;
      std::size_t cut = 0;
      while (cut < text.size() && chars < max_class_chars) {
        auto one = base::utf8_decode_one(std::string_view(text).substr(cut));
        cut += one ? one->length : 1;
        ++chars;
      }
      text.resize(cut);
      info.class_name = std::move(text);
    }

    // The window's process is the one the server saw connect, never what the window claims: a
    // window that names another process (any client may write any number there), or one whose
    // client the server cannot name (a remote one, say), has none. A window whose machine is another
    // one (a client forwarded to this server) has none either, whatever process carries it here.
    const std::string machine_name =
        machine->exists ? latin1_or_utf8(machine->bytes.substr(0, machine->bytes.find('\0'))) : "";
    const bool claim_agrees = !pid->exists || (pid->card() && pid->card() == client_pid);
    if (client_pid && *client_pid != 0 && claim_agrees && same_machine(machine_name, host_name()))
      info.pid = *client_pid;

    // On another virtual desktop than the one shown, unless it is shown on all of them.
    // (A desktop that is not known counts as all of them.)
    const std::uint32_t on_desktop = desktop->exists ? desktop->card().value_or(all_desktops) : all_desktops;
    const std::uint32_t shown =
        current && current->exists ? current->card().value_or(all_desktops) : all_desktops;
    const bool elsewhere = on_desktop != all_desktops && shown != all_desktops && on_desktop != shown &&
                           !has_state(ewmh_._NET_WM_STATE_STICKY);
    info.cloaked = elsewhere;
    // Window managers mark the windows of the desktops not shown Iconic too; minimised is what the
    // window manager calls hidden, or Iconic where no other desktop explains it.
    info.minimized =
        has_state(ewmh_._NET_WM_STATE_HIDDEN) || (client_state == XCB_ICCCM_WM_STATE_ICONIC && !elsewhere);

    if (auto geometry = await<xcb_get_geometry_reply_t>(xcb_get_geometry(c_, frame))) {
      // A child of the root has its position in root coordinates; the frame's border is its own.
      const std::int32_t border = geometry->border_width;
      info.rect = desk::Rect{geometry->x, geometry->y, geometry->x + geometry->width + 2 * border,
                             geometry->y + geometry->height + 2 * border};
    }
    // Nothing keeps a window out of a capture on this system.
    info.display_affinity = 0;
    return info;
  }

  desk::WindowHandle foreground() {
    if (window_manager() && supports(ewmh_._NET_ACTIVE_WINDOW)) {
      auto active = property(root_, ewmh_._NET_ACTIVE_WINDOW, 1);
      if (!active || !active->exists || !active->card() || *active->card() == XCB_NONE)
        return 0;
      // Any client may write the root's record, so it is believed only where the keyboard focus,
      // which the window manager moves before it writes the record, lies in the same frame. (The
      // window manager may also not have seen yet that the active window was destroyed.)
      const xcb_window_t w = *active->card();
      const auto focus = input_focus();
      if (!focus || *focus == XCB_NONE || *focus == XCB_INPUT_FOCUS_POINTER_ROOT || *focus == root_)
        return 0;
      const auto active_top = top_of(w);
      return active_top && top_of(*focus) == active_top ? w : 0;
    }
    const auto focus = input_focus();
    if (!focus)
      return 0;
    const xcb_window_t w = *focus;
    if (w == XCB_NONE || w == XCB_INPUT_FOCUS_POINTER_ROOT || w == root_)
      return 0;
    return root_ancestor(w).value_or(0);
  }

  // Whether activation goes through the window manager (as a task list asks it), rather than by
  // raising and focusing the window directly.
  bool activates_through_window_manager() { return window_manager() && supports(ewmh_._NET_ACTIVE_WINDOW); }

  // Asks the window manager to make `w` the active one (in place of `current`); whether it did is
  // the caller's to see.
  bool ask_activation(xcb_window_t w, xcb_window_t current) {
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = w;
    message.type = ewmh_._NET_ACTIVE_WINDOW;
    message.data.data32[0] = source_pager;
    message.data.data32[1] = XCB_CURRENT_TIME;
    message.data.data32[2] = current;
    return carried_out(xcb_send_event_checked(
        c_, 0, root_, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
        reinterpret_cast<const char*>(&message)));
  }

  // Without a window manager the window is raised and given the keyboard directly.
  bool raise_and_focus(xcb_window_t w) {
    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
    if (!carried_out(xcb_configure_window_checked(c_, w, XCB_CONFIG_WINDOW_STACK_MODE, &above)))
      return false;
    return carried_out(xcb_set_input_focus_checked(c_, XCB_INPUT_FOCUS_PARENT, w, XCB_CURRENT_TIME));
  }

  // A question the window manager itself must answer, so that no activation is left queued with a
  // window manager that does not run: an unmapped window of ours, whose frame extents it is asked
  // for. None where it offers no such answer (the activation is then asked without it).
  std::optional<xcb_window_t> ping_window_manager() {
    if (!supports(ewmh_._NET_REQUEST_FRAME_EXTENTS))
      return std::nullopt;
    const xcb_window_t probe = xcb_generate_id(c_);
    auto made = xcb_create_window_checked(c_, XCB_COPY_FROM_PARENT, probe, root_, -100, -100, 1, 1, 0,
                                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
    if (!carried_out(made))
      return std::nullopt;
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = probe;
    message.type = ewmh_._NET_REQUEST_FRAME_EXTENTS;
    if (!carried_out(xcb_send_event_checked(
            c_, 0, root_, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
            reinterpret_cast<const char*>(&message)))) {
      end_ping(probe);
      return std::nullopt;
    }
    return probe;
  }
  bool ping_answered(xcb_window_t probe) {
    auto extents = property(probe, ewmh_._NET_FRAME_EXTENTS, 4);
    return extents && extents->exists;
  }
  void end_ping(xcb_window_t probe) {
    xcb_destroy_window(c_, probe);
    xcb_flush(c_);
  }

  // The name of the desktop that takes input: the user's own, the screen saver's while it runs, or
  // the log-on desktop while a screen locker holds the screen.
  std::string input_desktop() {
    if (auto status = property(root_, saver_status_, 1); status && status->exists) {
      // xscreensaver's own record: its first value says whether the screen is locked or blanked.
      // xscreensaver leaves it on the root when it ends, so it counts only while xscreensaver runs.
      if (auto first = status->card();
          first && (*first == saver_lock_ || *first == saver_blank_) && xscreensaver_runs())
        return *first == saver_lock_ ? "Winlogon" : "Screen-saver";
    }
    if (has_saver_) {
      auto info = await<xcb_screensaver_query_info_reply_t>(xcb_screensaver_query_info(c_, root_));
      if (info && (info->state == XCB_SCREENSAVER_STATE_ON || info->state == XCB_SCREENSAVER_STATE_CYCLE))
        return "Screen-saver";
    }
    return "Default";
  }

  // xscreensaver runs while its window, which names its version, is a child of the root.
  bool xscreensaver_runs() {
    auto t = tree(root_);
    if (!t)
      return false;
    std::vector<xcb_get_property_cookie_t> cookies;
    cookies.reserve(t->children.size());
    for (auto child : t->children)
      cookies.push_back(ask(child, saver_version_, 1));
    bool found = false;
    for (auto cookie : cookies) {
      auto version = answer(cookie);
      found = found || (version && version->exists);
    }
    return found;
  }

 private:
  Connection(xcb_connection_t* c, std::chrono::milliseconds reply_wait) : c_(c), reply_wait_(reply_wait) {}

  // The process behind a client, from the server's answer; none where it cannot name one.
  std::optional<std::uint32_t> local_pid(xcb_res_query_client_ids_cookie_t cookie) {
    auto reply = await<xcb_res_query_client_ids_reply_t>(cookie);
    if (!reply)
      return std::nullopt;
    for (auto it = xcb_res_query_client_ids_ids_iterator(reply.get()); it.rem;
         xcb_res_client_id_value_next(&it)) {
      if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) != 0 &&
          xcb_res_client_id_value_value_length(it.data) == 1)
        return *xcb_res_client_id_value_value(it.data);
    }
    return std::nullopt;
  }

  xcb_atom_t intern(const char* name) {
    xcb_generic_error_t* error = nullptr;
    auto* reply = xcb_intern_atom_reply(
        c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), &error);
    std::free(error);
    const xcb_atom_t atom = reply ? reply->atom : XCB_NONE;
    std::free(reply);
    return atom;
  }

  xcb_connection_t* c_;
  const std::chrono::milliseconds reply_wait_;
  bool stalled_ = false;
  xcb_window_t root_ = XCB_NONE;
  xcb_ewmh_connection_t ewmh_{};
  bool ewmh_ready_ = false;
  xcb_atom_t wm_state_ = XCB_NONE;
  xcb_atom_t wm_take_focus_ = XCB_NONE;
  xcb_atom_t saver_status_ = XCB_NONE;
  xcb_atom_t saver_lock_ = XCB_NONE;
  xcb_atom_t saver_blank_ = XCB_NONE;
  xcb_atom_t saver_version_ = XCB_NONE;
  xcb_atom_t wm_selection_ = XCB_NONE;
  std::uint32_t resource_mask_ = 0;
  bool has_saver_ = false;
  bool has_client_ids_ = false;
};

using Made = std::expected<std::unique_ptr<Connection>, NotReached>;

// An attempt to connect, on a thread of its own: one that takes too long is left to finish by
// itself (its connection, if it ever comes, is then closed at once).
std::future<Made> start_connecting(const std::string& display, std::chrono::milliseconds reply_wait) {
  auto promise = std::make_shared<std::promise<Made>>();
  std::future<Made> made = promise->get_future();
  std::thread([display, reply_wait, promise] {
    promise->set_value(Connection::open(display, reply_wait));
  }).detach();
  return made;
}

std::string did_not_answer(const std::string& display) {
  return (display.empty() ? "the default X display" : "the X display " + display) + " did not answer";
}

class X11Desktop final : public desk::DesktopBackend {
 public:
  X11Desktop(std::string display, Options options, std::unique_ptr<Connection> first)
      : display_(std::move(display)), options_(options), connection_(std::move(first)) {}
  // A desktop whose first connection is still being made: it answers as one that is not there until
  // that attempt (or a later one) succeeds.
  X11Desktop(std::string display, Options options, std::future<Made> first)
      : display_(std::move(display)), options_(options), pending_(std::move(first)) {}

  desk::ConnectState connect_state() override {
    std::lock_guard lock(mutex_);
    Connection* x = live();
    const bool answers = x && x->answers();
    settle();
    if (!answers)
      return desk::ConnectState::unknown;
    // Another user's session in front on the seat: this one is connected but not the active one.
    if (auto session = login_session(); session && !session->active)
      return desk::ConnectState::inactive;
    return desk::ConnectState::active;
  }

  std::expected<std::string, desk::InputDesktopError> input_desktop() override {
    std::lock_guard lock(mutex_);
    Connection* x = live();
    if (!x)
      return std::unexpected(desk::InputDesktopError::cannot_open);
    if (auto session = login_session(); session && session->locked)
      return std::string("Winlogon");
    std::string name = x->input_desktop();
    if (x->stalled()) {
      settle();
      return std::unexpected(desk::InputDesktopError::name_unreadable);
    }
    if (x->broken())
      return std::unexpected(desk::InputDesktopError::cannot_open);
    return name;
  }

  std::vector<desk::WindowHandle> top_level_windows() override {
    std::lock_guard lock(mutex_);
    Connection* x = live();
    auto out = x ? x->top_level_windows() : std::vector<desk::WindowHandle>{};
    if (x && x->stalled())
      out.clear();
    settle();
    return out;
  }

  std::optional<desk::WindowInfo> window(desk::WindowHandle handle) override {
    if (handle == 0 || handle > 0xFFFFFFFFu)
      return std::nullopt;
    std::lock_guard lock(mutex_);
    Connection* x = live();
    auto out = x ? x->window(static_cast<xcb_window_t>(handle)) : std::nullopt;
    if (x && x->stalled())
      out.reset();
    settle();
    return out;
  }

  desk::WindowHandle foreground_window() override {
    std::lock_guard lock(mutex_);
    Connection* x = live();
    auto out = x ? x->foreground() : 0;
    if (x && x->stalled())
      out = 0;
    settle();
    return out;
  }

  // The window manager acts on requests in its own time; the lock is let go between looks so that
  // other questions are answered meanwhile. A request it has not acted on when the wait ends is
  // taken back (the window that was in front is asked for again), so that no refused activation
  // takes effect later; and none is sent to a window manager that does not answer at all.
  bool set_foreground(desk::WindowHandle handle) override {
    if (handle == 0 || handle > 0xFFFFFFFFu)
      return false;
    const auto w = static_cast<xcb_window_t>(handle);
    const auto deadline = std::chrono::steady_clock::now() + options_.activation_wait;
    xcb_window_t previous = XCB_NONE;
    std::optional<xcb_window_t> probe;
    std::uint64_t asked_on = 0;
    {
      std::lock_guard lock(mutex_);
      Connection* x = live();
      if (!x || !x->exists(w)) {
        settle();
        return false;
      }
      if (!x->activates_through_window_manager()) {
        const bool done = x->raise_and_focus(w) && x->foreground() == handle;
        settle();
        return done;
      }
      previous = static_cast<xcb_window_t>(x->foreground());
      probe = x->ping_window_manager();
      asked_on = generation_;
      settle();
    }
    if (probe) {
      for (;;) {
        {
          std::lock_guard lock(mutex_);
          Connection* x = live();
          // The window went with a connection that was made again, and so did the question.
          if (!x || generation_ != asked_on) {
            settle();
            return false;
          }
          const bool answered = x->ping_answered(*probe);
          const bool late = std::chrono::steady_clock::now() >= deadline;
          if (answered || late)
            x->end_ping(*probe);
          settle();
          if (answered)
            break;
          if (late || generation_ != asked_on)
            return false;
        }
        std::this_thread::sleep_for(activation_poll);
      }
    }
    {
      std::lock_guard lock(mutex_);
      Connection* x = live();
      const bool asked = x && x->ask_activation(w, previous);
      asked_on = generation_;
      settle();
      if (!asked)
        return false;
    }
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        Connection* x = live();
        if (!x) {
          settle();
          return false;
        }
        if (x->foreground() == handle) {
          settle();
          return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
          if (generation_ == asked_on && previous != XCB_NONE && previous != w)
            (void)x->ask_activation(previous, w);
          settle();
          return false;
        }
        settle();
      }
      std::this_thread::sleep_for(activation_poll);
    }
  }

  desk::ProcessId current_pid() override { return static_cast<desk::ProcessId>(::getpid()); }

  std::expected<desk::ProcessInfo, desk::ProcessError> process(desk::ProcessId pid) override {
    return read_process(pid);
  }

  std::optional<std::string> canonical_path(const std::string& image_path) override {
    if (image_path.empty() || image_path.find('\0') != std::string::npos)
      return std::nullopt;
    std::error_code ec;
    auto path = std::filesystem::canonical(image_path, ec);
    if (ec)
      return std::nullopt;
    return path.string();
  }

 private:
  // The connection, made again when the last one broke (the server restarted, say); none while the
  // display cannot be reached.
  Connection* live() {
    if (connection_ && connection_->broken())
      connection_.reset();
    if (!connection_ && !refused_) {
      // One attempt at a time: while a server holds one without answering, later questions wait on
      // the same attempt rather than start more.
      const bool started_here = !pending_.valid();
      if (started_here)
        pending_ = start_connecting(display_, options_.reply_wait);
      const auto wait = started_here ? options_.connect_wait : std::chrono::milliseconds::zero();
      if (pending_.wait_for(wait) != std::future_status::ready)
        return nullptr;
      auto made = pending_.get();
      if (!made) {
        refused_ = made.error().lasting;
        return nullptr;
      }
      connection_ = std::move(*made);
      ++generation_;
    }
    if (!connection_)
      return nullptr;
    connection_->drain();
    return connection_.get();
  }

  // After a question: a connection whose server let an answer wait past its deadline is given up,
  // and a new one is asked for at once, so that the questions behind this one answer at once too
  // while the server stays silent, and the first one after it answers again finds it made.
  void settle() {
    if (!connection_ || !connection_->stalled())
      return;
    connection_.reset();
    if (!pending_.valid())
      pending_ = start_connecting(display_, options_.reply_wait);
  }

  std::optional<LoginSession> login_session() {
    return options_.ask_login_manager ? login_.session() : std::nullopt;
  }

  const std::string display_;
  const Options options_;
  LoginManager login_{options_.login_bus, options_.login_wait};
  std::mutex mutex_;  // the connection and its answers, one question at a time
  std::unique_ptr<Connection> connection_;
  std::uint64_t generation_ = 0;  // how many connections were made: a window of ours lives in one
  std::future<Made> pending_;     // the attempt to connect again, while one runs
  bool refused_ = false;          // the display turned out to be no desktop of ours: never tried again
};

}  // namespace

std::size_t utf16_length(std::string_view text, bool latin1) {
  // A title ends at its first NUL: text properties hold NUL-separated lists, and the title a window
  // shows (and its toolkit reports) is the first entry, as a Windows title is text up to its NUL.
  text = text.substr(0, text.find('\0'));
  return latin1 ? text.size() : base::utf16_length(text);
}

std::expected<std::string, std::string> session_display(const EnvLookup& env) {
  auto get = [&](std::string_view name) -> std::string {
    if (!env)
      return {};
    return env(name).value_or("");
  };
  if (!get("WAYLAND_DISPLAY").empty())
    return std::unexpected("the session is a Wayland session (WAYLAND_DISPLAY is set)");
  if (base::ascii_lower(get("XDG_SESSION_TYPE")) == "wayland")
    return std::unexpected("the session is a Wayland session (XDG_SESSION_TYPE is wayland)");
  std::string display = get("DISPLAY");
  if (display.empty())
    return std::unexpected("no X display is named (DISPLAY is not set)");
  return display;
}

std::expected<std::shared_ptr<desk::DesktopBackend>, std::string> connect_desktop(const std::string& display,
                                                                                  Options options) {
  auto connecting = start_connecting(display, options.reply_wait);
  if (connecting.wait_for(options.connect_wait) != std::future_status::ready)
    return std::unexpected(did_not_answer(display));
  auto first = connecting.get();
  if (!first)
    return std::unexpected(first.error().why);
  return std::make_shared<X11Desktop>(display, options, std::move(*first));
}

std::expected<std::shared_ptr<desk::DesktopBackend>, std::string> session_desktop(const EnvLookup& env,
                                                                                  Options options) {
  auto display = session_display(env);
  if (!display)
    return std::unexpected(display.error());
  auto connecting = start_connecting(*display, options.reply_wait);
  // A display that is slow to answer at the start (a loaded machine, a server still coming up) is
  // still the session's desktop: computer use waits for it rather than stay without one for the
  // whole run. What it answers in time (no server there, a Wayland session's server) is believed.
  if (connecting.wait_for(options.connect_wait) != std::future_status::ready)
    return std::make_shared<X11Desktop>(*display, options, std::move(connecting));
  auto first = connecting.get();
  if (!first)
    return std::unexpected(first.error().why);
  return std::make_shared<X11Desktop>(*display, options, std::move(*first));
}

}  // namespace os::x11
