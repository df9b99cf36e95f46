// The display harness itself: the server takes only clients with its cookie, the buses answer, the
// window manager sets the root properties, screenshots are the screen's PNG, and stopping it leaves
// no process behind.

#include "support/display.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/png.hpp"

namespace {

using namespace std::chrono_literals;
using displaytest::run_tool;

// Every live process whose session is `sid` (zombies excepted: they hold nothing).
std::vector<pid_t> session_members(pid_t sid) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat) || stat.rfind(')') == std::string::npos)
      continue;
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string state;
    pid_t ppid = 0, pgrp = 0, session = -1;
    rest >> state >> ppid >> pgrp >> session;
    if (session == sid && state != "Z")
      found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

TEST(Display, AcceptsOnlyClientsWithItsCookie) {
  LYCEO_REQUIRE_DISPLAY(display);
  ASSERT_EQ(display.name(), ":" + std::to_string(display.number()));
  const char* set = ::getenv("DISPLAY");
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(std::string(set), display.name());

  auto info = run_tool({"xdpyinfo", "-display", display.name()});
  ASSERT_TRUE(info) << info.error();
  ASSERT_EQ(info->exit_code, 0) << info->err;
  EXPECT_NE(info->out.find("1280x800 pixels"), std::string::npos) << info->out.substr(0, 2000);

  // Another local user's program, without the cookie, is turned away.
  auto stranger = run_tool({"xdpyinfo", "-display", display.name()}, {{"XAUTHORITY", "/dev/null"}});
  ASSERT_TRUE(stranger) << stranger.error();
  EXPECT_NE(stranger->exit_code, 0) << stranger->out.substr(0, 500);
}

TEST(Display, SessionBusAnswers) {
  LYCEO_REQUIRE_DISPLAY(display, .session_bus = true);
  auto id = run_tool({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                      "/org/freedesktop/DBus", "org.freedesktop.DBus.GetId"});
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(id->exit_code, 0) << id->err;
  // It is ours, never the desktop's the tests were started from.
  bool ours = false;
  for (const auto& [name, value] : display.environment())
    if (name == "DBUS_SESSION_BUS_ADDRESS")
      ours = value == ::getenv("DBUS_SESSION_BUS_ADDRESS");
  EXPECT_TRUE(ours);
}

TEST(Display, SessionBusStartsNoServiceByItself) {
  LYCEO_REQUIRE_OWN_DISPLAY(display, .session_bus = true);
  // The desktop's services (here the accessibility bus, which the engine asks for) are not activated
  // behind a test's back: the name is simply unknown.
  auto asked = run_tool({"dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                         "org.a11y.Bus.GetAddress"},
                        display.environment());
  ASSERT_TRUE(asked) << asked.error();
  EXPECT_NE(asked->exit_code, 0);
  EXPECT_NE(asked->err.find("ServiceUnknown"), std::string::npos) << asked->err;
  display.stop();
  // The shared display's environment again for the tests after this one.
  LYCEO_REQUIRE_DISPLAY(shared);
  shared.apply_environment();
}

TEST(Display, AccessibilityBusAndItsRegistryAnswer) {
  LYCEO_REQUIRE_DISPLAY(display, .accessibility = true);
  ASSERT_FALSE(display.accessibility_bus().empty());
  EXPECT_EQ(::getenv("NO_AT_BRIDGE"), nullptr);
  const char* address = ::getenv("AT_SPI_BUS_ADDRESS");
  ASSERT_NE(address, nullptr);
  EXPECT_EQ(std::string(address), display.accessibility_bus());
  auto children = run_tool({"dbus-send", std::string("--bus=") + address, "--print-reply",
                            "--dest=org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root",
                            "org.freedesktop.DBus.Properties.Get", "string:org.a11y.atspi.Accessible",
                            "string:ChildCount"});
  ASSERT_TRUE(children) << children.error();
  EXPECT_EQ(children->exit_code, 0) << children->err;
  EXPECT_NE(children->out.find("int32"), std::string::npos) << children->out;
}

TEST(Display, WindowManagerPublishesTheStackingList) {
  LYCEO_REQUIRE_DISPLAY(display, .window_manager = true);
  auto supported = run_tool({"xprop", "-display", display.name(), "-root", "_NET_SUPPORTED"});
  ASSERT_TRUE(supported) << supported.error();
  ASSERT_EQ(supported->exit_code, 0) << supported->err;
  EXPECT_NE(supported->out.find("_NET_CLIENT_LIST_STACKING"), std::string::npos) << supported->out;
  EXPECT_NE(supported->out.find("_NET_ACTIVE_WINDOW"), std::string::npos);
}

// Up once it holds the compositing manager's selection: a second one, started then, finds it taken.
TEST(Display, CompositingManagerHoldsTheScreensSelection) {
  LYCEO_REQUIRE_OWN_DISPLAY(display, .session_bus = false, .window_manager = true, .compositor = true);
  auto second = run_tool({"xcompmgr", "-n"}, display.environment(), 10s);
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(second->exit_code, 0) << "a second compositing manager ran: " << second->err;
  EXPECT_NE(second->err.find("already running"), std::string::npos) << second->err;
}

TEST(Display, ScreenshotOfTheRootIsThePngOfTheScreen) {
  LYCEO_REQUIRE_DISPLAY(display);
  auto shot = display.screenshot();
  ASSERT_TRUE(shot) << shot.error();
  EXPECT_TRUE(displaytest::PngOfSize(*shot, 1280, 800));
  // An empty screen is one colour, and the check says so.
  EXPECT_FALSE(displaytest::NotBlank(*shot));

  auto missing = display.screenshot("0x7ffffff0");
  EXPECT_FALSE(missing);
}

// A 100 x 50 grey image with `marks` dark pixels along the first rows, as text on a page would be.
std::vector<std::uint8_t> page_with_marks(int marks) {
  std::vector<std::uint8_t> raw(100 * 50 * 3, 0xee);
  for (int i = 0; i < marks; ++i) {
    const int x = 10 + (i % 80), y = 10 + (i / 80);
    for (int c = 0; c < 3; ++c)
      raw[(y * 100 + x) * 3 + c] = 0x20;
  }
  return testpng::encode(100, 50, SPNG_COLOR_TYPE_TRUECOLOR, 8, raw);
}

TEST(Display, NotBlankNeedsMoreThanOneColourInTheRegion) {
  struct Case {
    const char* what;
    int marks;
    displaytest::Region region;
    bool not_blank;
  } cases[] = {
      {"one colour", 0, {}, false},
      {"a few marks (under the share)", 2, {}, false},
      {"a line of text", 160, {}, true},
      {"the same line, outside the region looked at", 160, {0, 30, 100, 20}, false},
      {"the same line, inside the region", 160, {0, 0, 100, 20}, true},
      {"a region past the edge is empty", 160, {200, 200, 10, 10}, false},
  };
  for (const auto& c : cases) {
    const auto png = page_with_marks(c.marks);
    EXPECT_EQ(static_cast<bool>(displaytest::NotBlank(png, c.region)), c.not_blank) << c.what;
  }
  const std::vector<std::uint8_t> junk = {'n', 'o', 't', ' ', 'a', ' ', 'p', 'n', 'g'};
  EXPECT_FALSE(displaytest::NotBlank(junk));
  EXPECT_FALSE(displaytest::inspect_png(junk));
}

TEST(Display, PngOfSizeHoldsForItsOwnSizeOnly) {
  const auto png = page_with_marks(0);
  EXPECT_TRUE(displaytest::PngOfSize(png, 100, 50));
  // Width and height swapped, as a mixed-up capture would give them.
  const auto swapped = displaytest::PngOfSize(png, 50, 100);
  EXPECT_FALSE(swapped);
  EXPECT_STREQ(swapped.message(), "the image is 100x50, not 50x100");
  const std::vector<std::uint8_t> junk = {'n', 'o', 't', ' ', 'a', ' ', 'p', 'n', 'g'};
  EXPECT_FALSE(displaytest::PngOfSize(junk, 100, 50));
}

TEST(Display, StopEndsEveryProcessItStarted) {
  LYCEO_REQUIRE_OWN_DISPLAY(display, .accessibility = true, .window_manager = true, .compositor = true);
  const auto leaders = display.leaders();
  // the server, the session bus, the accessibility launcher, openbox, xcompmgr
  ASSERT_EQ(leaders.size(), 5u);
  std::size_t members = 0;
  for (pid_t leader : leaders)
    members += session_members(leader).size();
  // The accessibility launcher runs a bus of its own and that bus the registry.
  EXPECT_GT(members, leaders.size());
  display.stop();
  for (pid_t leader : leaders) {
    EXPECT_TRUE(session_members(leader).empty()) << "session " << leader;
    // Reaped: not even a zombie of ours is left.
    EXPECT_NE(::kill(leader, 0), 0) << leader;
  }
  // The shared display, whose environment this process carries, still answers.
  LYCEO_REQUIRE_DISPLAY(shared);
  shared.apply_environment();
  auto info = run_tool({"xdpyinfo", "-display", shared.name()});
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->exit_code, 0) << info->err;
}

TEST(Display, AKilledTestProgramTakesItsDisplayWithIt) {
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    // A test program that starts its display and is then killed: no exit handler runs.
    ::close(report[0]);
    auto display = displaytest::Display::start({.accessibility = true, .window_manager = true});
    std::string leaders;
    if (display)
      for (pid_t leader : (*display)->leaders())
        leaders += std::to_string(leader) + "\n";
    (void)!::write(report[1], leaders.data(), leaders.size());
    ::close(report[1]);
    ::pause();
    ::_exit(0);
  }
  ::close(report[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  ::close(report[0]);
  std::vector<pid_t> leaders;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    leaders.push_back(static_cast<pid_t>(std::stol(line)));
  ::kill(program, SIGKILL);
  ::waitpid(program, nullptr, 0);
  if (leaders.empty()) {
    if (displaytest::under_ci())
      FAIL() << "no display could start in the child";
    GTEST_SKIP() << "no display could start in the child";
  }
  ASSERT_EQ(leaders.size(), 4u);
  for (pid_t leader : leaders) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!session_members(leader).empty() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(session_members(leader).empty()) << "session " << leader;
  }
}

TEST(Display, AToolOverItsTimeIsKilled) {
  auto slow = run_tool({"sleep", "30"}, {}, 200ms);
  ASSERT_TRUE(slow) << slow.error();
  EXPECT_EQ(slow->exit_code, -1);
  auto missing = run_tool({"no-such-program-here"});
  EXPECT_FALSE(missing);
}

// What holds display numbers beside the harness, and where.
enum class Holder {
  server_elsewhere_without_lock,  // Xvfb in another network namespace, started by display fd
  server_elsewhere_with_lock,     // Xvfb in another network namespace, with its lock file
  live_lock,                      // the lock file of a live process (a server on its way up)
  socket_left_behind,             // a socket file nobody listens on
};

std::string socket_of(int number) {
  return "/tmp/.X11-unix/X" + std::to_string(number);
}
std::string lock_of(int number) {
  return "/tmp/.X" + std::to_string(number) + "-lock";
}

// Whether display `number`'s abstract socket is bound in this network namespace.
bool abstract_bound_here(int number) {
  std::ifstream in("/proc/net/unix");
  std::string line;
  while (std::getline(in, line))
    if (line.ends_with(" @" + socket_of(number)))
      return true;
  return false;
}

// Whether anything of display `number` is in sight: its lock, its socket file, its abstract socket.
bool number_in_sight(int number) {
  if (::access(lock_of(number).c_str(), F_OK) == 0 || ::access(socket_of(number).c_str(), F_OK) == 0)
    return true;
  return abstract_bound_here(number);
}

// The process listening on the socket file at `path`; -1 when none answers.
pid_t listener_of(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  ucred peer{};
  socklen_t length = sizeof peer;
  const bool known = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                     ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0;
  ::close(fd);
  return known ? peer.pid : -1;
}

// The pid a lock file names; -1 without one.
pid_t locker_of(int number) {
  std::ifstream in(lock_of(number));
  long pid = -1;
  in >> pid;
  return in ? static_cast<pid_t>(pid) : -1;
}

// Programs that start a server in a network namespace of their own, where this machine lets them:
// root's `unshare -n`, or one in a user namespace of its own.
std::optional<std::vector<std::string>> other_network_namespace() {
  for (std::vector<std::string> prefix :
       {std::vector<std::string>{"unshare", "-n"}, std::vector<std::string>{"unshare", "-r", "-n"}}) {
    auto argv = prefix;
    argv.push_back("true");
    auto tried = run_tool(argv, {}, 10s);
    if (tried && tried->exit_code == 0)
      return prefix;
  }
  return std::nullopt;
}

// One holder of display `number`, gone with the object: its server ended, the files the test made
// removed.
class Held {
 public:
  Held(Holder holder, int number, const std::vector<std::string>& elsewhere)
      : holder_(holder), number_(number) {
    switch (holder) {
      case Holder::server_elsewhere_without_lock:
      case Holder::server_elsewhere_with_lock: {
        std::vector<std::string> argv = elsewhere;
        argv.insert(argv.end(), {"Xvfb", ":" + std::to_string(number), "-nolisten", "tcp"});
        if (holder == Holder::server_elsewhere_without_lock)
          argv.insert(argv.end(), {"-displayfd", "1"});  // which takes no lock
        start(argv);
        // Up once it answers on its socket file (and holds the lock, where it takes one); another
        // test program may have taken the number first, and then it exits.
        const bool with_lock = holder == Holder::server_elsewhere_with_lock;
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < end && pid_ > 0) {
          // Without a lock of its own, the number must not be another's claim either (a display of
          // a test program that claimed it just before, whose socket file this server replaced).
          if (listener_of(socket_of(number)) == pid_ && locker_of(number) == (with_lock ? pid_ : -1) &&
              !abstract_bound_here(number)) {
            ours_ = true;
            break;
          }
          if (const pid_t locker = locker_of(number); locker != -1 && locker != pid_)
            break;  // claimed by another
          if (::waitpid(pid_, nullptr, WNOHANG) == pid_)
            pid_ = -1;
          std::this_thread::sleep_for(10ms);
        }
        break;
      }
      case Holder::live_lock: {
        const int fd = ::open(lock_of(number).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
        if (fd >= 0) {
          char pid[16];
          const int n = std::snprintf(pid, sizeof pid, "%10d\n", static_cast<int>(::getpid()));
          (void)!::write(fd, pid, static_cast<std::size_t>(n));
          ::close(fd);
          made_.push_back(lock_of(number));
          ours_ = true;
        }
        break;
      }
      case Holder::socket_left_behind: {
        ::mkdir("/tmp/.X11-unix", 01777);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socket_of(number).c_str());
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
          made_.push_back(socket_of(number));
          ours_ = true;
        }
        ::close(fd);
        break;
      }
    }
  }
  ~Held() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    for (const auto& path : made_)
      ::unlink(path.c_str());
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

  int number() const { return number_; }
  // A file that goes with this holder.
  void owns(const std::string& path) { made_.push_back(path); }
  // Whether this holder (not another program that came first) holds the number.
  bool holds() const { return ours_; }

 private:
  void start(const std::vector<std::string>& argv) {
    std::vector<std::string> args = argv;
    std::vector<char*> cargv;
    for (auto& a : args)
      cargv.push_back(a.data());
    cargv.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent)
        ::_exit(127);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execvp(cargv[0], cargv.data());
      ::_exit(127);
    }
  }

  Holder holder_;
  int number_;
  pid_t pid_ = -1;
  bool ours_ = false;
  std::vector<std::string> made_;
};

// Holders of the `count` lowest display numbers nothing holds (where a server left to pick one
// starts looking), the `i`th of kind `kind(i)`; a number another program takes first is passed over.
std::vector<std::unique_ptr<Held>> hold_lowest_free(std::size_t count,
                                                    const std::function<Holder(std::size_t)>& kind,
                                                    const std::vector<std::string>& elsewhere) {
  std::vector<std::unique_ptr<Held>> held;
  for (int n = 0; held.size() < count && n < 1000; ++n) {
    if (number_in_sight(n))
      continue;
    // Holders of test programs that run at once would fight over a number (servers that take no
    // lock replace each other's socket files): each first takes a mark of its own, which the
    // harness does not look at.
    const std::string mark = "/tmp/.display-test-holder-" + std::to_string(n);
    int fd = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      std::ifstream in(mark);
      long pid = -1;
      if (in >> pid && pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
        ::unlink(mark.c_str());  // left by a test program that was killed
        fd = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      }
      if (fd < 0)
        continue;
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    (void)!::write(fd, pid.data(), pid.size());
    ::close(fd);
    auto h = std::make_unique<Held>(kind(held.size()), n, elsewhere);
    h->owns(mark);
    if (h->holds())
      held.push_back(std::move(h));
  }
  return held;
}

// Whatever holds the lowest free display numbers (a server of another network namespace, whose
// sockets are on the shared file system but whose abstract socket is out of sight; a lock; a socket
// left behind), a display of the harness comes up on a number of its own and answers there.
TEST(Display, ANewDisplayTakesNoNumberAnotherServerHolds) {
  const auto elsewhere = other_network_namespace();
  const struct {
    Holder holder;
    const char* what;
  } cases[] = {
      {Holder::server_elsewhere_without_lock, "servers of another network namespace, without a lock"},
      {Holder::server_elsewhere_with_lock, "servers of another network namespace, with their locks"},
      {Holder::live_lock, "the locks of a live process"},
      {Holder::socket_left_behind, "sockets left behind"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const bool needs_namespace =
        c.holder == Holder::server_elsewhere_without_lock || c.holder == Holder::server_elsewhere_with_lock;
    if (needs_namespace && !elsewhere) {
      if (displaytest::under_ci())
        ADD_FAILURE() << "no network namespace of its own can be made here";
      continue;
    }
    const auto held = hold_lowest_free(
        3, [&](std::size_t) { return c.holder; }, elsewhere.value_or(std::vector<std::string>{}));
    ASSERT_EQ(held.size(), 3u) << "the display numbers could not be held";
    auto display = displaytest::Display::start({.session_bus = false});
    LYCEO_SKIP_WITHOUT_DISPLAY_(display);
    for (const auto& h : held)
      EXPECT_NE((*display)->number(), h->number()) << "the display took a number that was held";
    auto info = run_tool({"xdpyinfo", "-display", (*display)->name()}, (*display)->environment());
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->exit_code, 0) << info->err;
  }
}

// Test programs that start their displays at the same moment, among servers of other network
// namespaces and locks, each get a number of their own.
TEST(Display, DisplaysStartedAtOnceAmongOtherServersEachGetTheirOwnNumber) {
  const auto elsewhere = other_network_namespace();
  if (!elsewhere) {
    if (displaytest::under_ci())
      FAIL() << "no network namespace of its own can be made here";
    GTEST_SKIP() << "no network namespace of its own can be made here";
  }
  const auto held = hold_lowest_free(
      4, [](std::size_t i) { return i % 2 ? Holder::live_lock : Holder::server_elsewhere_without_lock; },
      *elsewhere);
  ASSERT_EQ(held.size(), 4u) << "the display numbers could not be held";
  // Each display is started, looked at and stopped on its own thread: its pieces end with the thread
  // that started them.
  constexpr int kDisplays = 4;
  std::vector<int> numbers(kDisplays, -1);
  std::vector<std::string> errors(kDisplays);
  std::vector<std::thread> threads;
  std::latch go(kDisplays);
  std::latch started(kDisplays);
  for (int i = 0; i < kDisplays; ++i)
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      auto display = displaytest::Display::start({.session_bus = false});
      if (display)
        numbers[i] = (*display)->number();
      else
        errors[i] = display.error();
      started.arrive_and_wait();  // all up at once before any stops, so none reuses another's number
    });
  for (auto& t : threads)
    t.join();
  std::set<int> distinct;
  for (int i = 0; i < kDisplays; ++i) {
    EXPECT_GE(numbers[i], 0) << errors[i];
    distinct.insert(numbers[i]);
    for (const auto& h : held)
      EXPECT_NE(numbers[i], h->number()) << "a display took a number that was held";
  }
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kDisplays));
}

// An X server that ends without reporting its display, while a process it started still holds
// the report's descriptor (so its end is no end of file), is not waited for: the start says it
// exited, having tried a few numbers, and leaves none of them claimed.
TEST(Display, AServerThatEndsWithoutReportingIsNotWaitedFor) {
  const std::filesystem::path bin =
      std::filesystem::temp_directory_path() / ("display-test-bin-" + std::to_string(::getpid()));
  std::filesystem::create_directories(bin);
  {
    std::ofstream fake(bin / "Xvfb");
    fake << "#!/bin/sh\n"
            "echo \"fake server on $1\" >&2\n"
            "sleep 600 &\n"  // keeps descriptor 3
            "exit 1\n";
  }
  std::filesystem::permissions(bin / "Xvfb", std::filesystem::perms::owner_all);
  const std::string path = ::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
  auto display = displaytest::Display::start({.session_bus = false});
  ::setenv("PATH", path.c_str(), 1);
  std::filesystem::remove_all(bin);
  ASSERT_FALSE(display);
  EXPECT_NE(display.error().find("Xvfb exited before it reported its display"), std::string::npos)
      << display.error();
  EXPECT_NE(display.error().find("fake server on :"), std::string::npos) << display.error();
  // No number it tried is still claimed by this process.
  const std::string& error = display.error();
  const auto from = error.find("(tried ");
  ASSERT_NE(from, std::string::npos) << error;
  std::istringstream tried(error.substr(from + 7, error.find(')', from) - from - 7));
  int numbers = 0;
  for (std::string item; std::getline(tried, item, ',');) {
    const int number = std::stoi(item.substr(item.find(':') + 1));
    ++numbers;
    std::ifstream lock(lock_of(number));
    std::string holder;
    lock >> holder;
    EXPECT_NE(holder, std::to_string(::getpid())) << "display :" << number << " is still claimed";
  }
  EXPECT_GT(numbers, 1) << "another number is tried after a server that ended";
}

}  // namespace
