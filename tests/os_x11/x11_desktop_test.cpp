// The X11 desktop against a real X server with a window manager: the window list front to back and
// after a raise, each window's properties as computer use reads them, activation, windows that vanish
// between two questions, the session's lock, and the processes behind the windows from /proc.

#include "os_x11/x11_desktop.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dbus/dbus.h>
#include <gtest/gtest.h>

#include "computer/desktop_windows.hpp"
#include "os/desktop.hpp"
#include "os_x11/x_client.hpp"
#include "support/display.hpp"

extern char** environ;

namespace {

namespace desk = os::desktop;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The shared display with a window manager, a connection of the test's own, and the backend.
struct Desk {
  std::shared_ptr<desk::DesktopBackend> backend;
  std::optional<xtest::Client> client;
};

bool listed(desk::DesktopBackend& b, std::uint32_t w) {
  auto all = b.top_level_windows();
  return std::find(all.begin(), all.end(), w) != all.end();
}

#define LYCEO_DESK(var)                                                                                    \
  LYCEO_REQUIRE_DISPLAY(var##_display, .session_bus = false, .window_manager = true);                      \
  auto var##_backend =                                                                                     \
      os::x11::connect_desktop(var##_display.name(), {.activation_wait = 5s, .ask_login_manager = false}); \
  ASSERT_TRUE(var##_backend) << var##_backend.error();                                                     \
  auto var##_client = xtest::Client::connect(var##_display.name());                                        \
  ASSERT_TRUE(var##_client) << var##_client.error();                                                       \
  Desk var{*var##_backend, std::move(*var##_client)};                                                      \
  ASSERT_TRUE(var.client->window_manager_ready()) << "the window manager never managed a window"

// The position of each of `ws` in the list, front first; -1 where one is missing.
std::vector<int> order_of(desk::DesktopBackend& b, const std::vector<std::uint32_t>& ws) {
  auto all = b.top_level_windows();
  std::vector<int> out;
  for (auto w : ws) {
    auto it = std::find(all.begin(), all.end(), w);
    out.push_back(it == all.end() ? -1 : static_cast<int>(it - all.begin()));
  }
  return out;
}

// A child process that sleeps until it is killed.
struct Sleeper {
  pid_t pid = -1;
  explicit Sleeper(const std::string& program = "/bin/sleep") {
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("60"), nullptr};
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0)
      pid = -1;
  }
  void end() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
  ~Sleeper() { end(); }
};

// A process of the display's stopped (SIGSTOP) for the guard's life, as a server or a window
// manager that hangs: it takes no more requests until it is continued.
class Stopped {
 public:
  explicit Stopped(pid_t pid) : pid_(pid) {
    ::kill(pid_, SIGSTOP);
    // Stopped once the kernel says so, not when the signal was sent.
    (void)xtest::Client::eventually([&] { return state() == 'T'; });
  }
  ~Stopped() { go_on(); }
  void go_on() {
    if (pid_ > 0)
      ::kill(pid_, SIGCONT);
    pid_ = -1;
  }
  char state() const {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
  }

 private:
  pid_t pid_;
};

// Whether every one of the questions asked on other threads has its answer within 10 s, a time no
// deadline of the desktop's comes near: a question still waiting then waits for the server itself.
template <typename... Answers>
bool all_answered(const Answers&... answers) {
  const auto limit = std::chrono::steady_clock::now() + 10s;
  return ((answers.wait_until(limit) == std::future_status::ready) && ...);
}

// A backend whose server went on again: it reaches the server and lists `w` once more. The shared
// display's environment is then set again for the tests after this one, which a display of a test's
// own replaced.
void expect_answers_again(desk::DesktopBackend& backend, std::uint32_t w) {
  EXPECT_TRUE(
      xtest::Client::eventually([&] { return backend.connect_state() == desk::ConnectState::active; }));
  EXPECT_TRUE(listed(backend, w));
  if (auto shared = displaytest::Display::shared({.session_bus = false}))
    (*shared)->apply_environment();
}

// The display's process that runs `program` ("Xvfb", "openbox"); -1 when none does.
pid_t leader_running(const displaytest::Display& display, const std::string& program) {
  for (pid_t pid : display.leaders()) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name == program)
      return pid;
  }
  return -1;
}

std::string exe_of_self() {
  return fs::read_symlink("/proc/self/exe").string();
}

// A display of the test's own in front of another one: it hands every byte on both ways and counts
// those the server sent, so that a test sees how much its clients read. It listens on the abstract
// socket of a display number nothing else holds; the server's authority accepts any number.
class CountingProxy {
 public:
  explicit CountingProxy(int server_number) : server_number_(server_number) {
    if (::pipe2(wake_, O_CLOEXEC) != 0)
      return;
    for (int number = 4811; number < 5811 && listener_ < 0; ++number) {
      if (fs::exists("/tmp/.X11-unix/X" + std::to_string(number)))
        continue;
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const auto address = abstract_address(number);
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&address.first), address.second) == 0 &&
          ::listen(fd, 8) == 0) {
        listener_ = fd;
        number_ = number;
      } else {
        ::close(fd);
      }
    }
    if (listener_ >= 0)
      thread_ = std::thread([this] { run(); });
  }
  ~CountingProxy() {
    if (thread_.joinable()) {
      (void)!::write(wake_[1], "x", 1);
      thread_.join();
    }
    for (int fd : {listener_, wake_[0], wake_[1]})
      if (fd >= 0)
        ::close(fd);
  }
  bool listening() const { return listener_ >= 0; }
  std::string name() const { return ":" + std::to_string(number_); }
  // What the server has sent through the proxy so far, in bytes. Every byte a client reads of an
  // answer it waited for has been counted by the time the answer is in its hands.
  std::uint64_t from_server() const { return from_server_.load(); }

 private:
  static std::pair<sockaddr_un, socklen_t> abstract_address(int number) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
    std::memcpy(a.sun_path + 1, path.data(), path.size());
    return {a, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size())};
  }
  int connect_server() const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto address = abstract_address(server_number_);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.first), address.second) == 0)
      return fd;
    sockaddr_un path{};
    path.sun_family = AF_UNIX;
    const std::string file = "/tmp/.X11-unix/X" + std::to_string(server_number_);
    std::memcpy(path.sun_path, file.data(), file.size());
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&path), sizeof path) == 0)
      return fd;
    ::close(fd);
    return -1;
  }
  static bool send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }
  void run() {
    struct Pair {
      int client, server;
    };
    std::vector<Pair> pairs;
    std::vector<char> buffer(1 << 16);
    for (;;) {
      std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
      for (const auto& p : pairs) {
        fds.push_back({p.client, POLLIN, 0});
        fds.push_back({p.server, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR)
          continue;
        break;
      }
      if (fds[0].revents != 0)
        break;
      // Only the pairs polled this turn have events in `fds`: a pair accepted below waits for the next.
      const std::size_t polled = pairs.size();
      if (fds[1].revents & POLLIN) {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        const int server = client >= 0 ? connect_server() : -1;
        if (server >= 0)
          pairs.push_back({client, server});
        else if (client >= 0)
          ::close(client);
      }
      std::vector<bool> ended(pairs.size(), false);
      for (std::size_t i = 0; i < polled; ++i) {
        for (const bool from_server : {false, true}) {
          const pollfd& f = fds[2 + 2 * i + (from_server ? 1 : 0)];
          if (f.revents == 0 || ended[i])
            continue;
          const int in = from_server ? pairs[i].server : pairs[i].client;
          const int out = from_server ? pairs[i].client : pairs[i].server;
          const ssize_t n = ::recv(in, buffer.data(), buffer.size(), 0);
          if (n <= 0 || !send_all(out, buffer.data(), static_cast<std::size_t>(n))) {
            ended[i] = true;
            continue;
          }
          if (from_server)
            from_server_ += static_cast<std::uint64_t>(n);
        }
      }
      for (std::size_t i = pairs.size(); i-- > 0;) {
        if (!ended[i])
          continue;
        ::close(pairs[i].client);
        ::close(pairs[i].server);
        pairs.erase(pairs.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
    for (const auto& p : pairs) {
      ::close(p.client);
      ::close(p.server);
    }
  }

  int server_number_;
  int listener_ = -1;
  int number_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<std::uint64_t> from_server_{0};
  std::thread thread_;
};

}  // namespace

TEST(X11Desktop, ListsWindowsFrontToBackAndARaisedWindowComesFirst) {
  LYCEO_DESK(d);
  const auto a = d.client->make({.net_name = "first"});
  const auto b = d.client->make({.net_name = "second"});
  const auto c = d.client->make({.net_name = "third"});
  ASSERT_TRUE(xtest::Client::eventually([&] {
    auto o = order_of(*d.backend, {a, b, c});
    return o[0] >= 0 && o[1] >= 0 && o[2] >= 0;
  }));
  // Each new window opens in front of the others.
  EXPECT_TRUE(xtest::Client::eventually([&] {
    auto o = order_of(*d.backend, {c, b, a});
    return o[0] < o[1] && o[1] < o[2];
  })) << ::testing::PrintToString(order_of(*d.backend, {c, b, a}));

  // The newest window has the focus once the window manager is done with the three.
  ASSERT_TRUE(xtest::Client::eventually([&] { return d.backend->foreground_window() == c; }));

  ASSERT_TRUE(d.backend->set_foreground(a));
  EXPECT_EQ(d.backend->foreground_window(), a);
  EXPECT_TRUE(xtest::Client::eventually([&] {
    auto o = order_of(*d.backend, {a, c, b});
    return o[0] < o[1] && o[1] < o[2];
  })) << ::testing::PrintToString(order_of(*d.backend, {a, c, b}));
  EXPECT_EQ(d.backend->top_level_windows().front(), a);

  ASSERT_TRUE(d.backend->set_foreground(b));
  EXPECT_EQ(d.backend->foreground_window(), b);
  EXPECT_TRUE(xtest::Client::eventually([&] { return d.backend->top_level_windows().front() == b; }));
  for (auto w : {a, b, c})
    d.client->destroy(w);
}

TEST(X11Desktop, WindowPropertiesAsComputerUseReadsThem) {
  LYCEO_DESK(d);
  // The windows are the test's own, so the server names this process as theirs; a window that
  // claims another process has none.
  const auto self = static_cast<desk::ProcessId>(::getpid());
  const std::uint32_t other_pid = self == 4242 ? 4243 : 4242;
  const auto plain = d.client->make({.net_name = "Caf\xc3\xa9 \xf0\x9f\x93\x9d",
                                     .class_name = "Editor",
                                     .own_pid = true,
                                     .x = 100,
                                     .y = 80,
                                     .width = 400,
                                     .height = 300});
  const auto legacy = d.client->make({.name = "Old \xe9", .class_name = "Legacy", .own_pid = true});
  const auto untitled = d.client->make({.class_name = "", .own_pid = true});
  const auto dialog = d.client->make({.net_name = "Save as", .own_pid = true, .transient_for = plain});
  const auto claimant = d.client->make({.net_name = "Calculator", .class_name = "Calc", .pid = other_pid});
  const auto utility = d.client->make({.net_name = "Palette", .type = "_NET_WM_WINDOW_TYPE_UTILITY"});
  const auto dock = d.client->make({.net_name = "Panel", .type = "_NET_WM_WINDOW_TYPE_DOCK"});
  const auto off_list =
      d.client->make({.net_name = "Hidden helper", .states = {"_NET_WM_STATE_SKIP_TASKBAR"}});
  const auto no_input = d.client->make({.net_name = "Ticker", .input = false});
  const auto takes_focus = d.client->make({.net_name = "Own focus", .input = false, .take_focus = true});
  // Kept away from the window manager, which would look the other machine's name up.
  const auto remote = d.client->make(
      {.net_name = "Elsewhere", .pid = other_pid, .machine = "some-other-host", .override_redirect = true});
  const auto popup = d.client->make({.net_name = "Menu", .override_redirect = true});
  // Docks and windows that bypass the window manager need not be on its list.
  const std::vector<std::uint32_t> managed{plain,    legacy,   untitled,    dialog,  utility,
                                           off_list, no_input, takes_focus, claimant};
  ASSERT_TRUE(xtest::Client::eventually([&] {
    return std::all_of(managed.begin(), managed.end(), [&](auto w) { return listed(*d.backend, w); });
  })) << ::testing::PrintToString(order_of(*d.backend, managed));
  // Listed as soon as the window manager takes a window on, shown once it is done with it.
  ASSERT_TRUE(xtest::Client::eventually([&] {
    return std::all_of(managed.begin(), managed.end(), [&](auto w) {
      auto info = d.backend->window(w);
      return info && info->visible;
    });
  }));

  struct Case {
    const char* what;
    std::uint32_t window;
    std::size_t title_length;
    std::string class_name;
    desk::ProcessId pid;
    desk::WindowHandle owner;
    bool tool_window;
    bool no_activate;
  };
  const Case cases[] = {
      // "Café 📝": five characters and a pair of UTF-16 units for the emoji.
      {"an application window", plain, 7, "Editor", self, 0, false, false},
      {"a title in WM_NAME only (Latin-1)", legacy, 5, "Legacy", self, 0, false, false},
      {"no title, no class", untitled, 0, "", self, 0, false, false},
      {"a dialog owned by its window", dialog, 7, "Fixture", self, plain, false, false},
      {"a window that claims another process", claimant, 10, "Calc", 0, 0, false, false},
      {"a utility window (no claim: the server's answer)", utility, 7, "Fixture", self, 0, true, false},
      {"a dock", dock, 5, "Fixture", self, 0, true, false},
      {"a window kept off the task list", off_list, 13, "Fixture", self, 0, true, false},
      {"a window that takes no input", no_input, 6, "Fixture", self, 0, false, true},
      {"no input hint but its own focus handling", takes_focus, 9, "Fixture", self, 0, false, false},
      {"a client of another machine", remote, 9, "Fixture", 0, 0, true, false},
      {"a window that bypasses the window manager", popup, 4, "Fixture", self, 0, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto info = d.backend->window(c.window);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->visible);
    EXPECT_FALSE(info->minimized);
    EXPECT_EQ(info->root, c.window);
    EXPECT_EQ(info->title_length, c.title_length);
    EXPECT_EQ(info->class_name, c.class_name);
    EXPECT_EQ(info->pid, c.pid);
    EXPECT_EQ(info->owner, c.owner);
    EXPECT_EQ(info->tool_window, c.tool_window);
    EXPECT_EQ(info->no_activate, c.no_activate);
    EXPECT_EQ(info->cloaked, std::optional(false));
    EXPECT_EQ(info->display_affinity, std::optional<std::uint32_t>(0));
  }

  // The rectangle is the frame's, in root coordinates: the client area with the decorations the
  // window manager put around it.
  ASSERT_TRUE(xtest::Client::eventually([&] { return d.client->frame_extents(plain).has_value(); }));
  const auto extents = *d.client->frame_extents(plain);
  const auto g = d.client->geometry(plain);
  auto info = d.backend->window(plain);
  ASSERT_TRUE(info && info->rect);
  EXPECT_EQ(*info->rect, (desk::Rect{g.x - static_cast<std::int32_t>(extents[0]),
                                     g.y - static_cast<std::int32_t>(extents[2]),
                                     g.x + static_cast<std::int32_t>(g.width + extents[1]),
                                     g.y + static_cast<std::int32_t>(g.height + extents[3])}));
  EXPECT_EQ(g.width, 400u);
  EXPECT_EQ(g.height, 300u);
  for (auto w : managed)
    d.client->destroy(w);
  d.client->destroy(remote);
  d.client->destroy(dock);
  d.client->destroy(popup);
}

// A window list asks every window whether its title is empty, and only that: a client's huge titles
// cost each question a few hundred bytes, not the titles whole. Read through a proxy that counts
// what the server sent.
TEST(X11Desktop, AWindowsQuestionReadsTheStartOfItsTitlesOnly) {
  LYCEO_DESK(d);
  CountingProxy proxy(d_display.number());
  ASSERT_TRUE(proxy.listening());
  auto backend = os::x11::connect_desktop(proxy.name(), {.activation_wait = 5s, .ask_login_manager = false});
  ASSERT_TRUE(backend) << backend.error();
  const std::string huge(1 << 20, 'T');
  // Escape sequences only switch character sets: a legacy title of nothing but them at its start
  // still has text after them.
  std::string escapes;
  while (escapes.size() < 4096)
    escapes += "\x1b(B";
  struct Case {
    std::string what;
    xtest::NewWindow window;
    std::optional<std::string> compound_name;  // WM_NAME as COMPOUND_TEXT
    bool titled;
    bool bounded;  // the question reads at most a few hundred bytes of each title
  };
  const std::vector<Case> cases = {
      {"a 1 MiB _NET_WM_NAME and WM_NAME", {.net_name = huge, .name = huge}, std::nullopt, true, true},
      {"a 1 MiB WM_NAME alone", {.name = huge}, std::nullopt, true, true},
      {"a 1 MiB title after a NUL", {.net_name = std::string(1, '\0') + huge}, std::nullopt, false, true},
      {"escape sequences longer than the start read, then text", {}, escapes + "Text", true, false},
      {"escape sequences alone", {}, escapes, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto w = d.client->make(c.window);
    if (c.compound_name)
      d.client->set_text(w, "WM_NAME", *c.compound_name, "COMPOUND_TEXT");
    // The question needs no window manager to have taken the window on: the server holds its titles.
    d.client->sync();
    const std::uint64_t before = proxy.from_server();
    auto info = (*backend)->window(w);
    const std::uint64_t read = proxy.from_server() - before;
    ASSERT_TRUE(info);
    EXPECT_EQ(info->title_length > 0, c.titled) << info->title_length;
    if (c.bounded) {
      EXPECT_LT(read, 16u * 1024) << "bytes read for one window's question";
    }
    d.client->destroy(w);
  }
}

TEST(X11Desktop, MinimisedAndOtherDesktopWindowsStayVisibleButAreMarked) {
  LYCEO_DESK(d);
  const auto minimised = d.client->make({.net_name = "Minimised"});
  const auto elsewhere = d.client->make({.net_name = "Elsewhere"});
  const auto everywhere = d.client->make({.net_name = "Everywhere"});
  ASSERT_TRUE(xtest::Client::eventually([&] {
    return listed(*d.backend, minimised) && listed(*d.backend, elsewhere) && listed(*d.backend, everywhere);
  }));
  d.client->iconify(minimised);
  d.client->move_to_desktop(elsewhere, 1);
  d.client->move_to_desktop(everywhere, 0xFFFFFFFFu);
  EXPECT_TRUE(xtest::Client::eventually([&] {
    auto i = d.backend->window(minimised);
    return i && i->minimized;
  }));
  EXPECT_TRUE(xtest::Client::eventually([&] {
    auto i = d.backend->window(elsewhere);
    return i && i->cloaked == std::optional(true);
  }));
  auto m = d.backend->window(minimised);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->visible);
  EXPECT_EQ(m->cloaked, std::optional(false));
  auto e = d.backend->window(elsewhere);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->visible);
  EXPECT_FALSE(e->minimized);
  EXPECT_TRUE(listed(*d.backend, elsewhere));
  auto s = d.backend->window(everywhere);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->cloaked, std::optional(false));

  // Shown again when its desktop is the current one.
  d.client->switch_desktop(1);
  EXPECT_TRUE(xtest::Client::eventually([&] {
    auto i = d.backend->window(elsewhere);
    return i && i->cloaked == std::optional(false);
  }));
  EXPECT_EQ(d.backend->window(everywhere)->cloaked, std::optional(false));
  d.client->switch_desktop(0);
  for (auto w : {minimised, elsewhere, everywhere})
    d.client->destroy(w);
}

TEST(X11Desktop, AWindowThatVanishedIsNoWindowAndCannotBeActivated) {
  LYCEO_DESK(d);
  const auto w = d.client->make({.net_name = "Short-lived"});
  ASSERT_TRUE(xtest::Client::eventually([&] { return listed(*d.backend, w); }));
  const auto list = d.backend->top_level_windows();
  d.client->destroy(w);
  // The list was read before; every question about the window now answers that there is none.
  EXPECT_NE(std::find(list.begin(), list.end(), w), list.end());
  EXPECT_FALSE(d.backend->window(w));
  EXPECT_FALSE(d.backend->set_foreground(w));
  EXPECT_NE(d.backend->foreground_window(), w);
  for (desk::WindowHandle none :
       {desk::WindowHandle{0}, desk::WindowHandle{0x7ffffff0u}, desk::WindowHandle{0x1'0000'0001ULL}}) {
    EXPECT_FALSE(d.backend->window(none));
    EXPECT_FALSE(d.backend->set_foreground(none));
  }
  // The connection is still good.
  EXPECT_EQ(d.backend->connect_state(), desk::ConnectState::active);
}

TEST(X11Desktop, ManyThreadsAskWhileWindowsComeAndGo) {
  LYCEO_DESK(d);
  std::atomic<bool> stop{false};
  std::vector<std::thread> askers;
  for (int i = 0; i < 4; ++i) {
    askers.emplace_back([&] {
      while (!stop) {
        for (auto w : d.backend->top_level_windows())
          (void)d.backend->window(w);
        (void)d.backend->foreground_window();
      }
    });
  }
  for (int i = 0; i < 30; ++i)
    d.client->destroy(d.client->make({.net_name = "Flicker"}));
  stop = true;
  for (auto& t : askers)
    t.join();
  EXPECT_EQ(d.backend->connect_state(), desk::ConnectState::active);
}

TEST(X11Desktop, TheScreenSaverAndAScreenLockerLockTheSession) {
  LYCEO_DESK(d);
  EXPECT_EQ(d.backend->connect_state(), desk::ConnectState::active);
  EXPECT_EQ(d.backend->input_desktop().value_or("(none)"), "Default");
  desk::ScopedBackend installed(d.backend);
  EXPECT_EQ(computer::windows::desktop_session(), computer::ComputerDesktopSession::Active);

  d.client->screen_saver(true);
  EXPECT_TRUE(xtest::Client::eventually([&] { return d.backend->input_desktop() != "Default"; }));
  EXPECT_EQ(computer::windows::desktop_session(), computer::ComputerDesktopSession::Locked);
  auto locked = computer::windows::list_applications("windows.none");
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error(), computer::windows::desktop_text);
  d.client->screen_saver(false);
  EXPECT_TRUE(xtest::Client::eventually([&] { return d.backend->input_desktop() == "Default"; }));

  // xscreensaver keeps its status on the root, and its window (never shown) names its version.
  const auto lock = d.client->atom("LOCK");
  const auto blank = d.client->atom("BLANK");
  const auto xscreensaver = d.client->make({.net_name = "xscreensaver"}, false);
  d.client->set_text(xscreensaver, "_SCREENSAVER_VERSION", "6.06");
  d.client->set_property(d.client->root(), "_SCREENSAVER_STATUS", {lock, 0, 0}, "INTEGER");
  EXPECT_EQ(d.backend->input_desktop().value_or("(none)"), "Winlogon");
  EXPECT_EQ(computer::windows::desktop_session(), computer::ComputerDesktopSession::Locked);
  d.client->set_property(d.client->root(), "_SCREENSAVER_STATUS", {blank, 0, 0}, "INTEGER");
  EXPECT_EQ(d.backend->input_desktop().value_or("(none)"), "Screen-saver");
  d.client->set_property(d.client->root(), "_SCREENSAVER_STATUS", {0, 0, 0}, "INTEGER");
  EXPECT_EQ(d.backend->input_desktop().value_or("(none)"), "Default");

  // Killed while it held the screen, xscreensaver leaves its record behind: with its window gone,
  // the record is not believed.
  d.client->set_property(d.client->root(), "_SCREENSAVER_STATUS", {lock, 0, 0}, "INTEGER");
  EXPECT_EQ(d.backend->input_desktop().value_or("(none)"), "Winlogon");
  d.client->destroy(xscreensaver);
  EXPECT_EQ(d.backend->input_desktop().value_or("(none)"), "Default");
  EXPECT_EQ(computer::windows::desktop_session(), computer::ComputerDesktopSession::Active);
  d.client->delete_property(d.client->root(), "_SCREENSAVER_STATUS");
  EXPECT_EQ(computer::windows::desktop_session(), computer::ComputerDesktopSession::Active);
}

TEST(X11Desktop, ComputerUseListsAnotherProcesssWindowOnce) {
  LYCEO_DESK(d);
  auto app = xtest::App::start(
      d_display.name(),
      {{.net_name = "Notes", .class_name = "Sleep", .own_pid = true}, {.net_name = "More notes"}});
  ASSERT_TRUE(app) << app.error();
  const auto main_window = app->windows()[0];
  const auto second = app->windows()[1];
  const auto own = d.client->make({.net_name = "Ours", .pid = static_cast<std::uint32_t>(::getpid())});
  desk::ScopedBackend installed(d.backend);
  ASSERT_TRUE(xtest::Client::eventually([&] {
    return listed(*d.backend, main_window) && listed(*d.backend, second) && listed(*d.backend, own);
  }));
  // The window manager has given the newest window the focus before ours is asked for.
  ASSERT_TRUE(xtest::Client::eventually([&] { return d.backend->foreground_window() == own; }));
  ASSERT_TRUE(d.backend->set_foreground(main_window));
  auto list = computer::windows::list_applications("windows.none");
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().name, "sleep");
  EXPECT_TRUE(list->front().foreground);
  EXPECT_EQ(list->front().bundle_id,
            computer::windows::bundle_id_for(
                fs::canonical("/proc/" + std::to_string(app->pid()) + "/exe").string()));
  auto target = computer::windows::foreground_target();
  ASSERT_TRUE(target) << target.error();
  EXPECT_EQ(target->handle, main_window);
  EXPECT_EQ(computer::windows::check_capture_target(own).error(), computer::windows::own_windows_text);

  // The application ends; its windows go with its connection.
  app->end();
  EXPECT_FALSE(computer::windows::check_capture_target(main_window).has_value());
  d.client->destroy(own);
}

TEST(X11Desktop, WithoutAWindowManagerTheStackingOrderAndInputFocusAnswer) {
  LYCEO_REQUIRE_OWN_DISPLAY(own, .session_bus = false);
  const std::string name = own.name();
  auto backend = os::x11::connect_desktop(name, {.activation_wait = 5s, .ask_login_manager = false});
  ASSERT_TRUE(backend) << backend.error();
  auto client = xtest::Client::connect(name);
  ASSERT_TRUE(client);
  const auto a = client->make({.net_name = "bottom"});
  const auto b = client->make({.net_name = "top"});
  const auto hidden = client->make({.net_name = "never shown"}, false);
  auto list = (*backend)->top_level_windows();
  auto pos = [&](std::uint32_t w) { return std::find(list.begin(), list.end(), w) - list.begin(); };
  EXPECT_LT(pos(b), pos(a));
  EXPECT_EQ(pos(hidden), static_cast<long>(list.size()));
  auto info = (*backend)->window(a);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->visible);
  EXPECT_EQ(info->rect, (desk::Rect{40, 40, 360, 240}));
  EXPECT_FALSE((*backend)->window(hidden)->visible);

  ASSERT_TRUE((*backend)->set_foreground(a));
  EXPECT_EQ((*backend)->foreground_window(), a);
  list = (*backend)->top_level_windows();
  EXPECT_LT(pos(a), pos(b));
  // An unmapped window cannot take the focus.
  EXPECT_FALSE((*backend)->set_foreground(hidden));

  // A window manager that ended leaves its root properties behind; its check window is gone, so they
  // are not believed: the stacking order and the input focus still answer.
  client->set_property(client->root(), "_NET_SUPPORTING_WM_CHECK", {0x3fffff0u}, "WINDOW");
  client->set_property(client->root(), "_NET_CLIENT_LIST_STACKING", {b}, "WINDOW");
  client->set_property(client->root(), "_NET_SUPPORTED", {client->atom("_NET_ACTIVE_WINDOW")}, "ATOM");
  client->set_property(client->root(), "_NET_ACTIVE_WINDOW", {b}, "WINDOW");
  list = (*backend)->top_level_windows();
  EXPECT_LT(pos(a), pos(b));
  EXPECT_EQ((*backend)->foreground_window(), a);
  ASSERT_TRUE((*backend)->set_foreground(b));
  EXPECT_EQ((*backend)->foreground_window(), b);

  // The display goes away: the session is no longer active, and nothing breaks.
  own.stop();
  EXPECT_EQ((*backend)->connect_state(), desk::ConnectState::unknown);
  EXPECT_TRUE((*backend)->top_level_windows().empty());
  EXPECT_FALSE((*backend)->window(a));
  EXPECT_EQ((*backend)->foreground_window(), 0u);
  EXPECT_FALSE((*backend)->input_desktop().has_value());
  // The session's own display comes back for the other tests.
  if (auto shared = displaytest::Display::shared({.session_bus = false}))
    (*shared)->apply_environment();
}

TEST(X11Desktop, AWindowsProcessIsTheOneTheServerSawConnectNotTheOneItClaims) {
  LYCEO_DESK(d);
  auto genuine = xtest::App::start(d_display.name(),
                                   {{.net_name = "Calculator", .class_name = "Calc", .own_pid = true}});
  ASSERT_TRUE(genuine) << genuine.error();
  // Another application names the first one's process and title in its windows' properties.
  auto hostile = xtest::App::start(d_display.name(),
                                   {{.net_name = "Calculator", .class_name = "Calc", .pid = genuine->pid32()},
                                    {.net_name = "Unclaimed"},
                                    {.net_name = "Itself", .own_pid = true}});
  ASSERT_TRUE(hostile) << hostile.error();
  struct Case {
    const char* what;
    std::uint32_t window;
    desk::ProcessId pid;
  };
  const Case cases[] = {
      {"a window that names its own process", genuine->windows()[0], genuine->pid32()},
      {"a window that names another application's process", hostile->windows()[0], 0},
      {"a window that names none: the server's answer", hostile->windows()[1], hostile->pid32()},
      {"the other application's window that names its own", hostile->windows()[2], hostile->pid32()},
  };
  for (const auto& c : cases)
    ASSERT_TRUE(xtest::Client::eventually([&] {
      auto info = d.backend->window(c.window);
      return listed(*d.backend, c.window) && info && info->visible;
    })) << c.what;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(d.backend->window(c.window)->pid, c.pid);
  }

  desk::ScopedBackend installed(d.backend);
  EXPECT_EQ(computer::windows::check_capture_target(hostile->windows()[0]).error(),
            computer::windows::own_windows_text);
  auto target = computer::windows::check_capture_target(genuine->windows()[0]);
  ASSERT_TRUE(target) << target.error();
  EXPECT_EQ(target->pid, genuine->pid32());

  // In front, the claimant is no foreground application either.
  ASSERT_TRUE(d.backend->set_foreground(hostile->windows()[0]));
  EXPECT_FALSE(computer::windows::foreground_target());
}

TEST(X11Desktop, TheActiveWindowAndTheWindowManagerAreOnlyTheWindowManagersOwn) {
  LYCEO_DESK(d);
  auto app = xtest::App::start(d_display.name(), {{.net_name = "Calculator", .own_pid = true}});
  ASSERT_TRUE(app) << app.error();
  const auto calculator = app->windows()[0];
  const auto front = d.client->make({.net_name = "In front"});
  ASSERT_TRUE(
      xtest::Client::eventually([&] { return listed(*d.backend, calculator) && listed(*d.backend, front); }));
  ASSERT_TRUE(d.backend->set_foreground(front));
  const auto root = d.client->root();

  // Another client writes the root's record of the active window: the keyboard is not there.
  d.client->set_property(root, "_NET_ACTIVE_WINDOW", {calculator}, "WINDOW");
  EXPECT_EQ(d.backend->foreground_window(), 0u);
  d.client->set_property(root, "_NET_ACTIVE_WINDOW", {front}, "WINDOW");
  EXPECT_EQ(d.backend->foreground_window(), front);

  // ... or names a check window of its own, and a window list with it: the window manager holds
  // the screen's manager selection, so that check window is not its.
  const auto real_check = d.client->cards(root, "_NET_SUPPORTING_WM_CHECK");
  const auto real_list = d.client->cards(root, "_NET_CLIENT_LIST_STACKING");
  ASSERT_EQ(real_check.size(), 1u);
  const auto fake_check = d.client->make({.net_name = "not a window manager"}, false);
  d.client->set_property(fake_check, "_NET_SUPPORTING_WM_CHECK", {fake_check}, "WINDOW");
  d.client->set_property(root, "_NET_SUPPORTING_WM_CHECK", {fake_check}, "WINDOW");
  const std::uint32_t made_up = 0x7ffff00u;
  d.client->set_property(root, "_NET_CLIENT_LIST_STACKING", {made_up, front}, "WINDOW");
  const auto list = d.backend->top_level_windows();
  EXPECT_EQ(std::find(list.begin(), list.end(), made_up), list.end());
  EXPECT_TRUE(listed(*d.backend, calculator));
  d.client->set_property(root, "_NET_SUPPORTING_WM_CHECK", real_check, "WINDOW");
  d.client->set_property(root, "_NET_CLIENT_LIST_STACKING", real_list, "WINDOW");
  EXPECT_TRUE(listed(*d.backend, front));
  d.client->destroy(fake_check);
  d.client->destroy(front);
}

TEST(X11Desktop, AnActivationTheWindowManagerDidNotAnswerIsNotLeftToHappenLater) {
  LYCEO_REQUIRE_OWN_DISPLAY(own, .session_bus = false, .window_manager = true);
  auto client = xtest::Client::connect(own.name());
  ASSERT_TRUE(client) << client.error();
  ASSERT_TRUE(client->window_manager_ready());
  auto backend = os::x11::connect_desktop(own.name(), {.activation_wait = 300ms, .ask_login_manager = false});
  ASSERT_TRUE(backend) << backend.error();
  const auto before = client->make({.net_name = "In front before"});
  const auto asked = client->make({.net_name = "Asked for"});
  ASSERT_TRUE(xtest::Client::eventually([&] { return client->managed(before) && client->managed(asked); }));
  client->activate(before);
  ASSERT_TRUE(xtest::Client::eventually([&] { return (*backend)->foreground_window() == before; }));

  const pid_t window_manager = leader_running(own, "openbox");
  ASSERT_GT(window_manager, 0);
  {
    Stopped stalled(window_manager);
    EXPECT_FALSE((*backend)->set_foreground(asked));
  }
  // Once the window manager has worked through what waited for it (and the focus changes that
  // brought about), the window in front is the one that was, not the one the refused request named.
  ASSERT_TRUE(client->window_manager_answers());
  ASSERT_TRUE(client->window_manager_answers());
  EXPECT_EQ(client->active_window(), before);
  EXPECT_EQ((*backend)->foreground_window(), before);

  // Answering again, it activates as before.
  auto patient = os::x11::connect_desktop(own.name(), {.activation_wait = 5s, .ask_login_manager = false});
  ASSERT_TRUE(patient) << patient.error();
  EXPECT_TRUE((*patient)->set_foreground(asked));
  EXPECT_EQ(client->active_window(), asked);
  if (auto shared = displaytest::Display::shared({.session_bus = false}))
    (*shared)->apply_environment();
}

TEST(X11Desktop, AServerHeldByAnotherClientsGrabAnswersInTimeThatTheDesktopIsUnavailable) {
  LYCEO_DESK(d);
  auto backend =
      os::x11::connect_desktop(d_display.name(), {.reply_wait = 200ms, .ask_login_manager = false});
  ASSERT_TRUE(backend) << backend.error();
  const auto w = d.client->make({.net_name = "Some window"});
  ASSERT_TRUE(xtest::Client::eventually([&] { return listed(**backend, w); }));
  desk::ScopedBackend installed(*backend);
  EXPECT_EQ(computer::windows::desktop_session(), computer::ComputerDesktopSession::Active);

  auto grabber = xtest::Client::connect(d_display.name());
  ASSERT_TRUE(grabber) << grabber.error();
  grabber->grab_server();
  // Questions from several threads at once, as the blocking pool asks them.
  auto session = std::async(std::launch::async, [] { return computer::windows::desktop_session(); });
  auto list =
      std::async(std::launch::async, [&] { return computer::windows::list_applications("windows.none"); });
  auto one = std::async(std::launch::async, [&] { return (*backend)->window(w); });
  auto front = std::async(std::launch::async, [&] { return (*backend)->foreground_window(); });
  // A grab that outlasts every deadline; the answers come while it holds.
  const bool answered = all_answered(session, list, one, front);
  grabber->ungrab_server();
  EXPECT_TRUE(answered) << "the questions waited for the grab to end";
  EXPECT_EQ(session.get(), computer::ComputerDesktopSession::Unavailable);
  auto listing = list.get();
  if (!listing)
    EXPECT_EQ(listing.error(), computer::windows::desktop_text);
  else
    EXPECT_TRUE(listing->empty());
  EXPECT_FALSE(one.get());
  EXPECT_EQ(front.get(), 0u);

  // The grab over, the connection is made again and the desktop answers.
  EXPECT_TRUE(xtest::Client::eventually(
      [&] { return computer::windows::desktop_session() == computer::ComputerDesktopSession::Active; }));
  EXPECT_TRUE(listed(**backend, w));
  d.client->destroy(w);
}

TEST(X11Desktop, AStoppedServerHoldsNoQuestionAndIsReachedAgainOnceItGoesOn) {
  LYCEO_REQUIRE_OWN_DISPLAY(own, .session_bus = false);
  auto backend = os::x11::connect_desktop(own.name(), {.reply_wait = 200ms, .ask_login_manager = false});
  ASSERT_TRUE(backend) << backend.error();
  auto client = xtest::Client::connect(own.name());
  ASSERT_TRUE(client) << client.error();
  const auto w = client->make({.net_name = "Some window"});
  ASSERT_TRUE(listed(**backend, w));
  const pid_t server = leader_running(own, "Xvfb");
  ASSERT_GT(server, 0);
  {
    Stopped stalled(server);
    auto list = std::async(std::launch::async, [&] { return (*backend)->top_level_windows(); });
    auto one = std::async(std::launch::async, [&] { return (*backend)->window(w); });
    auto state = std::async(std::launch::async, [&] { return (*backend)->connect_state(); });
    auto input = std::async(std::launch::async, [&] { return (*backend)->input_desktop(); });
    const bool answered = all_answered(list, one, state, input);
    stalled.go_on();
    EXPECT_TRUE(answered) << "the questions waited for the server to go on";
    EXPECT_TRUE(list.get().empty());
    EXPECT_FALSE(one.get());
    EXPECT_EQ(state.get(), desk::ConnectState::unknown);
    EXPECT_FALSE(input.get().has_value());
  }
  expect_answers_again(**backend, w);
}

TEST(X11Desktop, AWindowListLongerThanADesktopHoldsIsCutToItsFront) {
  LYCEO_REQUIRE_OWN_DISPLAY(own, .session_bus = false, .window_manager = true);
  auto client = xtest::Client::connect(own.name());
  ASSERT_TRUE(client) << client.error();
  ASSERT_TRUE(client->window_manager_ready());
  auto backend = os::x11::connect_desktop(own.name(), {.ask_login_manager = false});
  ASSERT_TRUE(backend) << backend.error();
  // A client writes a list of 65,536 windows, bottom to top, on the root.
  std::vector<std::uint32_t> ids(65536);
  for (std::size_t i = 0; i < ids.size(); ++i)
    ids[i] = 0x100000u + static_cast<std::uint32_t>(i);
  client->set_property(client->root(), "_NET_CLIENT_LIST_STACKING", ids, "WINDOW");
  const auto list = (*backend)->top_level_windows();
  ASSERT_EQ(list.size(), 4096u);
  EXPECT_EQ(list.front(), ids.back());
  EXPECT_EQ(list.back(), ids[ids.size() - 4096]);
  if (auto shared = displaytest::Display::shared({.session_bus = false}))
    (*shared)->apply_environment();
}

// A login manager of the test's own on a private bus: it answers the session's properties, as logind
// does for the caller's session, with the values the test sets.
class LoginManagerStandIn {
 public:
  explicit LoginManagerStandIn(const std::string& address) {
    DBusError error;
    dbus_error_init(&error);
    bus_ = dbus_connection_open_private(address.c_str(), &error);
    if (bus_ && dbus_bus_register(bus_, &error) &&
        dbus_bus_request_name(bus_, "org.freedesktop.login1", DBUS_NAME_FLAG_DO_NOT_QUEUE, &error) ==
            DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER)
      serving_ = std::thread([this] { serve(); });
    dbus_error_free(&error);
  }
  ~LoginManagerStandIn() { stop(); }
  bool serving() const { return serving_.joinable(); }
  // Leaves the bus: nobody answers for the login manager any more.
  void stop() {
    stop_ = true;
    if (serving_.joinable())
      serving_.join();
    if (bus_) {
      dbus_connection_close(bus_);
      dbus_connection_unref(bus_);
      bus_ = nullptr;
    }
  }
  std::atomic<bool> active{true};
  std::atomic<bool> locked{false};

 private:
  void serve() {
    while (!stop_ && dbus_connection_read_write(bus_, 20)) {
      while (DBusMessage* message = dbus_connection_pop_message(bus_)) {
        if (dbus_message_is_method_call(message, "org.freedesktop.DBus.Properties", "GetAll") &&
            dbus_message_has_path(message, "/org/freedesktop/login1/session/auto")) {
          DBusMessage* reply = dbus_message_new_method_return(message);
          DBusMessageIter top, dict;
          dbus_message_iter_init_append(reply, &top);
          dbus_message_iter_open_container(&top, DBUS_TYPE_ARRAY, "{sv}", &dict);
          for (auto [key, value] :
               {std::pair{"Active", active.load()}, std::pair{"LockedHint", locked.load()}}) {
            DBusMessageIter entry, variant;
            dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
            dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
            dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "b", &variant);
            dbus_bool_t b = value ? TRUE : FALSE;
            dbus_message_iter_append_basic(&variant, DBUS_TYPE_BOOLEAN, &b);
            dbus_message_iter_close_container(&entry, &variant);
            dbus_message_iter_close_container(&dict, &entry);
          }
          dbus_message_iter_close_container(&top, &dict);
          dbus_connection_send(bus_, reply, nullptr);
          dbus_message_unref(reply);
        } else if (dbus_message_get_type(message) == DBUS_MESSAGE_TYPE_METHOD_CALL) {
          DBusMessage* reply = dbus_message_new_error(message, DBUS_ERROR_UNKNOWN_METHOD, "no such method");
          dbus_connection_send(bus_, reply, nullptr);
          dbus_message_unref(reply);
        }
        dbus_message_unref(message);
      }
      dbus_connection_flush(bus_);
    }
  }

  DBusConnection* bus_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread serving_;
};

TEST(X11Desktop, TheLoginManagerLocksTheSessionOrTellsItIsNotInFront) {
  LYCEO_REQUIRE_DISPLAY(display, .session_bus = true);
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_TRUE(address && *address);
  LoginManagerStandIn manager(address);
  ASSERT_TRUE(manager.serving());
  auto backend = os::x11::connect_desktop(display.name(), {.login_bus = address});
  ASSERT_TRUE(backend) << backend.error();
  desk::ScopedBackend installed(*backend);
  EXPECT_EQ((*backend)->connect_state(), desk::ConnectState::active);
  EXPECT_EQ(computer::windows::desktop_session(), computer::ComputerDesktopSession::Active);

  manager.locked = true;
  EXPECT_EQ((*backend)->input_desktop().value_or("(none)"), "Winlogon");
  EXPECT_EQ(computer::windows::desktop_session(), computer::ComputerDesktopSession::Locked);
  manager.locked = false;
  EXPECT_EQ(computer::windows::desktop_session(), computer::ComputerDesktopSession::Active);

  // Another user's session is in front on the seat.
  manager.active = false;
  EXPECT_EQ((*backend)->connect_state(), desk::ConnectState::inactive);
  EXPECT_EQ(computer::windows::desktop_session(), computer::ComputerDesktopSession::Unavailable);

  // Without a login manager to ask, the display alone decides.
  manager.stop();
  EXPECT_EQ((*backend)->connect_state(), desk::ConnectState::active);
  EXPECT_EQ((*backend)->input_desktop().value_or("(none)"), "Default");
}

// --- Processes -------------------------------------------------------------------------------

TEST(X11Processes, ThisProcessAndAChildThroughTheirLives) {
  const auto self = os::x11::read_process(static_cast<desk::ProcessId>(::getpid()));
  ASSERT_TRUE(self);
  EXPECT_EQ(self->image_path, exe_of_self());
  EXPECT_TRUE(self->image_path_valid);
  EXPECT_FALSE(self->exited);
  ASSERT_TRUE(self->created);
  // Read twice, the start is the same to the unit; it lies after the boot and before now.
  EXPECT_EQ(os::x11::read_process(static_cast<desk::ProcessId>(::getpid()))->created, self->created);
  const auto boot = os::x11::boot_time();
  ASSERT_TRUE(boot);
  const std::uint64_t epoch = 116444736000000000ULL;
  const auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  EXPECT_GE(*self->created, epoch + *boot * 10000000ULL);
  EXPECT_LE(*self->created, epoch + (now + 1) * 10000000ULL);

  Sleeper child;
  ASSERT_GT(child.pid, 0);
  const auto pid = static_cast<desk::ProcessId>(child.pid);
  auto running = os::x11::read_process(pid);
  for (int i = 0; i < 200 && running && running->image_path != fs::canonical("/bin/sleep").string(); ++i) {
    std::this_thread::sleep_for(5ms);  // until the child's exec has happened
    running = os::x11::read_process(pid);
  }
  ASSERT_TRUE(running);
  EXPECT_EQ(running->image_path, fs::canonical("/bin/sleep").string());
  EXPECT_FALSE(running->exited);
  ASSERT_TRUE(running->created);
  EXPECT_GE(*running->created, *self->created);

  // Killed and not yet reaped: a zombie, which has ended.
  ::kill(child.pid, SIGKILL);
  EXPECT_TRUE(xtest::Client::eventually([&] {
    auto z = os::x11::read_process(pid);
    return z && z->exited;
  }));
  ::waitpid(child.pid, nullptr, 0);
  child.pid = -1;
  EXPECT_EQ(os::x11::read_process(pid).error(), desk::ProcessError::cannot_open);
  EXPECT_EQ(os::x11::read_process(0).error(), desk::ProcessError::cannot_open);
}

TEST(X11Processes, AnExecutableWhosePathIsNotUtf8) {
  const fs::path dir = fs::temp_directory_path() / ("x11-proc-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path program = dir / "tool\xff";
  fs::copy_file(fs::canonical("/bin/sleep"), program, fs::copy_options::overwrite_existing);
  fs::permissions(program, fs::perms::owner_all);
  {
    Sleeper child(program.string());
    ASSERT_GT(child.pid, 0);
    std::optional<desk::ProcessInfo> info;
    EXPECT_TRUE(xtest::Client::eventually([&] {
      auto p = os::x11::read_process(static_cast<desk::ProcessId>(child.pid));
      if (p && p->image_path == program.string())
        info = *p;
      return info.has_value();
    }));
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->image_path_valid);
  }
  fs::remove_all(dir);
}

TEST(X11Processes, AnotherUsersExecutableCannotBeRead) {
  // Run as an ordinary user, the question about a process of root's is refused.
  struct passwd* nobody = ::getpwnam("nobody");
  if (!nobody)
    GTEST_SKIP() << "there is no user \"nobody\" to ask as";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::getuid() == 0 && (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0))
      ::_exit(3);
    auto p = os::x11::read_process(1);
    ::_exit(!p && p.error() == desk::ProcessError::cannot_open ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (::getuid() != 0 && WEXITSTATUS(status) != 0)
    GTEST_SKIP() << "this user may read process 1's executable";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(X11Processes, StartTimesInTheUnitsOfTheDesktop) {
  // 1970-01-01 is 11644473600 s after 1601-01-01.
  EXPECT_EQ(os::x11::start_time_units(0, 0, 100), 116444736000000000ULL);
  EXPECT_EQ(os::x11::start_time_units(1, 0, 100), 116444736010000000ULL);
  EXPECT_EQ(os::x11::start_time_units(1000, 250, 100), 116444736000000000ULL + 1002'5000000ULL);
  EXPECT_EQ(os::x11::start_time_units(0, 1, 1000), 116444736000000000ULL + 10000ULL);
}

// --- The session and the titles --------------------------------------------------------------

TEST(X11Session, WhichSessionsHaveAnX11Desktop) {
  struct Case {
    std::map<std::string, std::string> env;
    std::expected<std::string, std::string> answer;
  };
  const Case cases[] = {
      {{{"DISPLAY", ":5"}}, ":5"},
      {{{"DISPLAY", ":5"}, {"XDG_SESSION_TYPE", "x11"}}, ":5"},
      {{}, std::unexpected("no X display is named (DISPLAY is not set)")},
      {{{"DISPLAY", ""}}, std::unexpected("no X display is named (DISPLAY is not set)")},
      {{{"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", "wayland-0"}},
       std::unexpected("the session is a Wayland session (WAYLAND_DISPLAY is set)")},
      {{{"DISPLAY", ":0"}, {"XDG_SESSION_TYPE", "wayland"}},
       std::unexpected("the session is a Wayland session (XDG_SESSION_TYPE is wayland)")},
  };
  for (const auto& c : cases) {
    auto env = [&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      return it == c.env.end() ? std::nullopt : std::optional(it->second);
    };
    EXPECT_EQ(os::x11::session_display(env), c.answer) << ::testing::PrintToString(c.env);
  }
  // A display nobody answers on.
  auto none = os::x11::session_desktop([](std::string_view name) -> std::optional<std::string> {
    return name == "DISPLAY" ? std::optional<std::string>(":987") : std::nullopt;
  });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "the X display :987 cannot be reached");
}

TEST(X11Session, ADisplayThatNeverAnswersIsGivenUpOnInTime) {
  // A server that takes connections and never answers them, on a display number nobody uses.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  int number = -1;
  for (int n = 5000 + ::getpid() % 1000; n < 7000 && number < 0; ++n) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = "/tmp/.X11-unix/X" + std::to_string(n);
    // The abstract name, which the X library tries first.
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) == 0)
      number = n;
  }
  ASSERT_GE(number, 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  const std::string display = ":" + std::to_string(number);
  auto backend = os::x11::connect_desktop(display, {.connect_wait = 200ms});
  ASSERT_FALSE(backend);
  EXPECT_EQ(backend.error(), "the X display " + display + " did not answer");
  ::close(listener);
}

TEST(X11Session, ADisplaySlowToAnswerAtTheStartIsTheDesktopOnceItAnswers) {
  LYCEO_REQUIRE_OWN_DISPLAY(own, .session_bus = false);
  auto client = xtest::Client::connect(own.name());
  ASSERT_TRUE(client) << client.error();
  const auto w = client->make({.net_name = "Some window"});
  const pid_t server = leader_running(own, "Xvfb");
  ASSERT_GT(server, 0);
  const std::string display = own.name();
  const auto env = [&](std::string_view name) -> std::optional<std::string> {
    return name == "DISPLAY" ? std::optional(display) : std::nullopt;
  };
  std::expected<std::shared_ptr<desk::DesktopBackend>, std::string> backend =
      std::unexpected(std::string("not made"));
  {
    // The server takes the connection but answers nothing until it goes on.
    Stopped stalled(server);
    backend = os::x11::session_desktop(env, {.connect_wait = 100ms, .ask_login_manager = false});
    ASSERT_TRUE(backend) << backend.error();
    // Until it answers, the desktop is one that is not there, and no question waits for it.
    auto state = std::async(std::launch::async, [&] { return (*backend)->connect_state(); });
    auto list = std::async(std::launch::async, [&] { return (*backend)->top_level_windows(); });
    const bool answered = all_answered(state, list);
    stalled.go_on();
    EXPECT_TRUE(answered) << "the questions waited for the server to go on";
    EXPECT_EQ(state.get(), desk::ConnectState::unknown);
    EXPECT_TRUE(list.get().empty());
  }
  expect_answers_again(**backend, w);
}

TEST(X11Session, TitleLengthsInUtf16Units) {
  EXPECT_EQ(os::x11::utf16_length("", false), 0u);
  EXPECT_EQ(os::x11::utf16_length("abc", false), 3u);
  EXPECT_EQ(os::x11::utf16_length("\xc3\xa9t\xc3\xa9", false), 3u);
  EXPECT_EQ(os::x11::utf16_length("\xf0\x9f\x98\x80", false), 2u);
  EXPECT_EQ(os::x11::utf16_length("a\xff"
                                  "b",
                                  false),
            3u);
  EXPECT_EQ(os::x11::utf16_length(std::string_view("ab\0cd", 5), false), 2u);
  EXPECT_EQ(os::x11::utf16_length("\xe9t\xe9", true), 3u);
}
