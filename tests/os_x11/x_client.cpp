// The tests' own X client.

#include "os_x11/x_client.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <xcb/xcb.h>

namespace xtest {

namespace {

xcb_connection_t* conn(void* c) {
  return static_cast<xcb_connection_t*>(c);
}

}  // namespace

std::expected<Client, std::string> Client::connect(const std::string& display) {
  int screen = 0;
  xcb_connection_t* c = xcb_connect(display.c_str(), &screen);
  if (!c || xcb_connection_has_error(c)) {
    if (c)
      xcb_disconnect(c);
    return std::unexpected("cannot connect to " + display);
  }
  Client out;
  out.c_ = c;
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen && it.rem; ++i)
    xcb_screen_next(&it);
  out.root_ = it.data->root;
  return out;
}

Client::Client(Client&& other) noexcept : c_(other.c_), root_(other.root_) {
  other.c_ = nullptr;
}

Client::~Client() {
  if (c_)
    xcb_disconnect(conn(c_));
}

void Client::pause() {
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

std::uint32_t Client::atom(const std::string& name) {
  auto* reply = xcb_intern_atom_reply(
      conn(c_), xcb_intern_atom(conn(c_), 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr);
  const std::uint32_t a = reply ? reply->atom : 0;
  std::free(reply);
  return a;
}

void Client::sync() {
  std::free(xcb_get_input_focus_reply(conn(c_), xcb_get_input_focus(conn(c_)), nullptr));
}

void Client::set_property(std::uint32_t window, const std::string& property,
                          const std::vector<std::uint32_t>& cards, const std::string& type) {
  xcb_change_property(conn(c_), XCB_PROP_MODE_REPLACE, window, atom(property), atom(type), 32,
                      static_cast<std::uint32_t>(cards.size()), cards.data());
  sync();
}

void Client::set_text(std::uint32_t window, const std::string& property, const std::string& text,
                      const std::string& type) {
  xcb_change_property(conn(c_), XCB_PROP_MODE_REPLACE, window, atom(property), atom(type), 8,
                      static_cast<std::uint32_t>(text.size()), text.data());
  sync();
}

std::vector<std::uint32_t> Client::cards(std::uint32_t window, const std::string& property) {
  auto* reply = xcb_get_property_reply(
      conn(c_), xcb_get_property(conn(c_), 0, window, atom(property), XCB_GET_PROPERTY_TYPE_ANY, 0, 1u << 20),
      nullptr);
  std::vector<std::uint32_t> out;
  if (reply && reply->format == 32) {
    const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
    out.assign(v, v + xcb_get_property_value_length(reply) / 4);
  }
  std::free(reply);
  return out;
}

void Client::delete_property(std::uint32_t window, const std::string& property) {
  xcb_delete_property(conn(c_), window, atom(property));
  sync();
}

std::uint32_t Client::make(const NewWindow& want, bool map_it) {
  xcb_connection_t* c = conn(c_);
  const xcb_window_t w = xcb_generate_id(c);
  const std::uint32_t values[] = {want.background, want.override_redirect ? 1u : 0u};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, root_, want.x, want.y, want.width, want.height, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  auto text = [&](const char* property, const char* type, const std::string& value) {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom(property), atom(type), 8,
                        static_cast<std::uint32_t>(value.size()), value.data());
  };
  if (want.net_name)
    text("_NET_WM_NAME", "UTF8_STRING", *want.net_name);
  if (want.name)
    text("WM_NAME", "STRING", *want.name);
  if (!want.class_name.empty())
    text("WM_CLASS", "STRING", want.instance + std::string(1, '\0') + want.class_name + std::string(1, '\0'));
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  text("WM_CLIENT_MACHINE", "STRING", want.machine.value_or(host));
  auto cards = [&](const char* property, const char* type, std::vector<std::uint32_t> values) {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom(property), atom(type), 32,
                        static_cast<std::uint32_t>(values.size()), values.data());
  };
  if (want.pid)
    cards("_NET_WM_PID", "CARDINAL", {*want.pid});
  else if (want.own_pid)
    cards("_NET_WM_PID", "CARDINAL", {static_cast<std::uint32_t>(::getpid())});
  if (want.transient_for)
    cards("WM_TRANSIENT_FOR", "WINDOW", {want.transient_for});
  if (want.type)
    cards("_NET_WM_WINDOW_TYPE", "ATOM", {atom(*want.type)});
  if (!want.states.empty()) {
    std::vector<std::uint32_t> atoms;
    for (const auto& s : want.states)
      atoms.push_back(atom(s));
    cards("_NET_WM_STATE", "ATOM", atoms);
  }
  if (want.input)
    cards("WM_HINTS", "WM_HINTS", {1u, *want.input ? 1u : 0u, 0, 0, 0, 0, 0, 0, 0});
  std::vector<std::uint32_t> protocols{atom("WM_DELETE_WINDOW")};
  if (want.take_focus)
    protocols.push_back(atom("WM_TAKE_FOCUS"));
  cards("WM_PROTOCOLS", "ATOM", protocols);
  if (want.desktop)
    cards("_NET_WM_DESKTOP", "CARDINAL", {*want.desktop});
  if (map_it)
    xcb_map_window(c, w);
  sync();
  return w;
}

void Client::map(std::uint32_t window) {
  xcb_map_window(conn(c_), window);
  sync();
}

void Client::destroy(std::uint32_t window) {
  xcb_destroy_window(conn(c_), window);
  sync();
}

void Client::client_message(std::uint32_t window, const std::string& type, std::vector<std::uint32_t> data) {
  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = window;
  message.type = atom(type);
  for (std::size_t i = 0; i < data.size() && i < 5; ++i)
    message.data.data32[i] = data[i];
  xcb_send_event(conn(c_), 0, root_,
                 XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                 reinterpret_cast<const char*>(&message));
  sync();
}

void Client::iconify(std::uint32_t window) {
  client_message(window, "WM_CHANGE_STATE", {3});
}

void Client::move_to_desktop(std::uint32_t window, std::uint32_t desktop) {
  client_message(window, "_NET_WM_DESKTOP", {desktop, 2});
}

void Client::switch_desktop(std::uint32_t desktop) {
  client_message(root_, "_NET_CURRENT_DESKTOP", {desktop, 0});
}

void Client::activate(std::uint32_t window) {
  client_message(window, "_NET_ACTIVE_WINDOW", {2, 0, 0});
}

std::uint32_t Client::active_window() {
  auto* reply = xcb_get_property_reply(
      conn(c_), xcb_get_property(conn(c_), 0, root_, atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 0, 1),
      nullptr);
  std::uint32_t out = 0;
  if (reply && reply->format == 32 && xcb_get_property_value_length(reply) == 4)
    std::memcpy(&out, xcb_get_property_value(reply), 4);
  std::free(reply);
  return out;
}

void Client::screen_saver(bool on) {
  xcb_force_screen_saver(conn(c_), on ? XCB_SCREEN_SAVER_ACTIVE : XCB_SCREEN_SAVER_RESET);
  sync();
}

void Client::grab_server() {
  xcb_grab_server(conn(c_));
  sync();
}

void Client::ungrab_server() {
  xcb_ungrab_server(conn(c_));
  sync();
}

void Client::keep_across_exec() {
  const int fd = xcb_get_file_descriptor(conn(c_));
  ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) & ~FD_CLOEXEC);
}

bool Client::managed(std::uint32_t window) {
  auto* reply = xcb_get_property_reply(
      conn(c_), xcb_get_property(conn(c_), 0, window, atom("WM_STATE"), XCB_GET_PROPERTY_TYPE_ANY, 0, 2),
      nullptr);
  const bool out = reply && reply->type != XCB_NONE;
  std::free(reply);
  return out;
}

bool Client::window_manager_ready() {
  for (int attempt = 0; attempt < 20; ++attempt) {
    const auto probe = make({.net_name = "probe"});
    const bool ready = eventually([&] { return managed(probe); }, std::chrono::milliseconds(500));
    destroy(probe);
    if (ready)
      return true;
  }
  return false;
}

bool Client::window_manager_answers(std::chrono::milliseconds limit) {
  const auto probe = make({.net_name = "question"}, false);
  client_message(probe, "_NET_REQUEST_FRAME_EXTENTS", {});
  const bool answered = eventually([&] { return frame_extents(probe).has_value(); }, limit);
  destroy(probe);
  return answered;
}

Geometry Client::geometry(std::uint32_t window) {
  Geometry out;
  auto* g = xcb_get_geometry_reply(conn(c_), xcb_get_geometry(conn(c_), window), nullptr);
  auto* t = xcb_translate_coordinates_reply(
      conn(c_), xcb_translate_coordinates(conn(c_), window, root_, 0, 0), nullptr);
  if (g) {
    out.width = g->width;
    out.height = g->height;
  }
  if (t) {
    out.x = t->dst_x;
    out.y = t->dst_y;
  }
  std::free(g);
  std::free(t);
  return out;
}

std::optional<std::vector<std::uint32_t>> Client::frame_extents(std::uint32_t window) {
  auto* reply = xcb_get_property_reply(
      conn(c_), xcb_get_property(conn(c_), 0, window, atom("_NET_FRAME_EXTENTS"), XCB_ATOM_CARDINAL, 0, 4),
      nullptr);
  if (!reply)
    return std::nullopt;
  std::optional<std::vector<std::uint32_t>> out;
  if (reply->format == 32 && xcb_get_property_value_length(reply) == 16) {
    const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
    out = std::vector<std::uint32_t>(v, v + 4);
  }
  std::free(reply);
  return out;
}

extern "C" char** environ;

namespace {

// The window as arguments of the window-making program: "key=value" after a "window" mark.
std::vector<std::string> window_arguments(const NewWindow& w) {
  std::vector<std::string> out{"window"};
  auto add = [&](const char* key, const std::string& value) {
    out.push_back(std::string(key) + "=" + value);
  };
  if (w.net_name)
    add("net_name", *w.net_name);
  if (w.name)
    add("name", *w.name);
  add("instance", w.instance);
  add("class", w.class_name);
  if (w.pid)
    add("pid", std::to_string(*w.pid));
  if (w.own_pid)
    add("pid", "self");
  if (w.type)
    add("type", *w.type);
  if (w.transient_for)
    add("transient_for", std::to_string(w.transient_for));
  add("x", std::to_string(w.x));
  add("y", std::to_string(w.y));
  add("width", std::to_string(w.width));
  add("height", std::to_string(w.height));
  return out;
}

}  // namespace

std::expected<App, std::string> App::start(const std::string& display, const std::vector<NewWindow>& windows,
                                           const std::vector<std::string>& program) {
  std::vector<std::string> args{LYCEO_TEST_X_APP, display};
  for (const auto& w : windows)
    for (auto& a : window_arguments(w))
      args.push_back(std::move(a));
  args.emplace_back("--");
  args.insert(args.end(), program.begin(), program.end());
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0)
    return std::unexpected(std::string("no pipe"));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  App app;
  const int spawned = ::posix_spawn(&app.pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    app.pid_ = -1;
    return std::unexpected("cannot start " + args[0]);
  }
  // One id a line, then the end of its output (it closes it before it runs the program).
  std::string text;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    pollfd readable{.fd = out[0], .events = POLLIN, .revents = 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0)
      break;
    char buffer[256];
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  for (std::size_t at = 0; at < text.size();) {
    const auto nl = text.find('\n', at);
    if (nl == std::string::npos)
      break;
    app.windows_.push_back(static_cast<std::uint32_t>(std::stoul(text.substr(at, nl - at))));
    at = nl + 1;
  }
  // Its own executable no more: the program runs.
  std::error_code ec;
  const std::string self = std::filesystem::canonical(LYCEO_TEST_X_APP, ec).string();
  (void)Client::eventually([&] {
    char link[4096];
    const auto path = "/proc/" + std::to_string(app.pid_) + "/exe";
    const ssize_t n = ::readlink(path.c_str(), link, sizeof link);
    return n <= 0 || std::string(link, static_cast<std::size_t>(n)) != self;
  });
  if (app.windows_.size() != windows.size())
    return std::unexpected("the window-making program made " + std::to_string(app.windows_.size()) + " of " +
                           std::to_string(windows.size()) + " windows");
  return app;
}

App::App(App&& other) noexcept : pid_(other.pid_), windows_(std::move(other.windows_)) {
  other.pid_ = -1;
}

App::~App() {
  end();
}

void App::end() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

}  // namespace xtest
