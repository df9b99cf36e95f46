#pragma once
// A private X display for the tests that need a real one: Xvfb on a free display number, and on
// request a private session bus, the accessibility bus on it, a window manager and a compositing
// manager. The pieces are the distribution's programs, started as children; the only X library
// linked is xcb, to ask who holds the compositing manager's selection.
//
// `Display::shared()` starts one display per test program, adds the pieces a later caller asks for,
// and stops everything at exit. The environment that reaches it (DISPLAY, XAUTHORITY,
// DBUS_SESSION_BUS_ADDRESS, AT_SPI_BUS_ADDRESS or NO_AT_BRIDGE, GDK_BACKEND) is set in the test
// process itself and handed out for child programs that get an environment of their own. Where no
// display can start, it answers why: tests skip with that text, and under CI (CI=true) they fail
// instead, so the display tests cannot silently stop running there.
//
// Every program started here leads a session of its own, so that it and whatever it starts (the bus
// starts the services it activates, the accessibility launcher its own bus) can be found and ended;
// `stop()` ends every process of those sessions and reaps the ones that are ours; should the test
// program end without its exit handlers (a crash, a kill on its time limit), each piece is sent
// SIGTERM by the kernel and goes with it (ask for the display from the thread that runs the tests:
// that signal follows the starting thread's end). The X server only
// accepts clients holding the cookie of an authority file of its own, and listens on no TCP port.
//
// Its display number is one nothing else on the machine holds in sight: the harness takes the
// number's lock file (/tmp/.X<n>-lock) itself and passes over numbers whose socket file exists, so
// a server of another network namespace (its abstract socket out of sight) keeps its number. A
// server that does not come up on its number is ended and another number tried, within one bound.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace displaytest {

struct Options {
  bool session_bus = true;      // a private session bus (GTK and the engine's processes look for one)
  bool accessibility = false;   // the accessibility bus and its registry, so applications expose their tree
  bool window_manager = false;  // openbox: stacking, activation and the EWMH root properties
  bool compositor = false;      // xcompmgr: windows drawn off screen and blended, translucent ones too
};

using Environment = std::vector<std::pair<std::string, std::string>>;

// What a program run to its end printed and how it ended.
struct ToolResult {
  int exit_code = -1;  // -1: killed (on its time limit, or by a signal)
  std::string out;     // standard output
  std::string err;     // standard error
};

// Runs `argv` (a program found through PATH) with the current environment plus `extra` (an empty
// value removes the variable), and waits
// at most `limit` for it; the program is killed (with its whole session) when it runs over. The
// error says why it could not be started.
std::expected<ToolResult, std::string> run_tool(const std::vector<std::string>& argv,
                                                const Environment& extra = {},
                                                std::chrono::milliseconds limit = std::chrono::seconds(20));

// The lock file by which this process holds a display number, and which file it is.
struct DisplayLock {
  std::string path;  // /tmp/.X<n>-lock; empty: none
  dev_t device = 0;
  ino_t inode = 0;
};

class Display {
 public:
  // The display of this test program with at least `options`, started or completed on first use.
  // The error says what could not start; a piece that failed once is not tried again.
  static std::expected<Display*, std::string> shared(Options options = {});

  // A display of its own (for tests of the harness); most tests want `shared()`.
  static std::expected<std::unique_ptr<Display>, std::string> start(Options options = {});

  ~Display();
  Display(const Display&) = delete;
  Display& operator=(const Display&) = delete;

  // Starts the pieces of `options` that are not running yet.
  std::expected<void, std::string> ensure(Options options);

  const std::string& name() const { return name_; }  // ":N"
  int number() const { return number_; }
  // The variables a child program needs to reach this display and its buses, as set in this process;
  // an empty value means the variable is removed (WAYLAND_DISPLAY, and NO_AT_BRIDGE once the
  // accessibility bus runs).
  const Environment& environment() const { return environment_; }
  // The current environment with `environment()` (and `extra`) in place, as "NAME=value" strings.
  std::vector<std::string> child_environment(const Environment& extra = {}) const;
  // Sets `environment()` in this process (done on start; again after a test changed it).
  void apply_environment() const;

  // The address of the accessibility bus; empty without it.
  const std::string& accessibility_bus() const { return accessibility_bus_; }
  // The session leaders started for this display (the X server first), for checks of the teardown.
  std::vector<pid_t> leaders() const;

  // A PNG of the whole screen (`window` "root") or of one window (its X id, "0x..." or decimal).
  std::expected<std::vector<std::uint8_t>, std::string> screenshot(const std::string& window = "root") const;

  // Ends every process started for this display and whatever they started, reaps them, and removes
  // the authority file and the logs. Idempotent.
  void stop();

 private:
  Display() = default;
  struct Child {
    std::string what;
    pid_t pid = -1;
  };
  std::expected<void, std::string> start_server();
  std::expected<void, std::string> start_bus();
  std::expected<void, std::string> start_accessibility();
  std::expected<void, std::string> start_window_manager();
  std::expected<void, std::string> start_compositor();
  std::expected<void, std::string> wait_until_windows_are_managed(
      pid_t manager, std::chrono::steady_clock::time_point deadline);
  std::expected<void, std::string> forget_probe(const std::string& events,
                                                std::chrono::steady_clock::time_point deadline);
  std::expected<pid_t, std::string> spawn(const std::string& what, const std::vector<std::string>& argv,
                                          int report_fd_target, int& report_read_end,
                                          const Environment& extra = {});
  std::string log_tail(const std::string& what) const;
  void set(const std::string& name, const std::string& value);

  std::string folder_;  // the authority file and the children's logs
  std::string name_;
  int number_ = -1;
  std::string accessibility_bus_;
  bool bus_ = false;
  bool accessibility_ = false;
  bool window_manager_ = false;
  bool compositor_ = false;
  std::vector<Child> children_;
  DisplayLock lock_;  // of the display number, held until the server is gone
  Environment environment_;
};

// The skip (or, under CI, failure) text when no display can start.
std::string unavailable_text(const std::string& why);
// Whether this run is CI's (CI=true), where a test that cannot get its display fails.
bool under_ci();
// A display name (":N") that no X server of this machine listens on: neither its socket file nor the
// abstract socket of that name exists. For tests of what a program does when its display is away.
std::string unanswered_display();

// What a PNG shows, as far as a "not blank" check looks.
struct ImageFacts {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t colours = 0;      // distinct RGB colours in the region looked at
  double dominant_share = 1.0;  // the share of that region's pixels in its most common colour
  std::uint32_t dominant = 0;   // that colour, 0xRRGGBB
};
struct Region {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;  // width or height 0: to the image's edge
};
// The facts of `png` (of `region` of it, clipped to the image); the error where it is no PNG.
std::expected<ImageFacts, std::string> inspect_png(std::span<const std::uint8_t> png, Region region = {});
// Not blank: more than one colour, and at least `min_other_share` of the pixels differ from the most
// common one (a page's text on its background is a few percent of a window).
::testing::AssertionResult NotBlank(std::span<const std::uint8_t> png, Region region = {},
                                    double min_other_share = 0.001);
// A PNG of `width` x `height` pixels.
::testing::AssertionResult PngOfSize(std::span<const std::uint8_t> png, std::uint32_t width,
                                     std::uint32_t height);

}  // namespace displaytest

// The test skips with the reason where `display_or` (an expected display) holds none, and fails
// under CI.
#define LYCEO_SKIP_WITHOUT_DISPLAY_(display_or)                          \
  if (!display_or) {                                                     \
    if (::displaytest::under_ci())                                       \
      FAIL() << ::displaytest::unavailable_text(display_or.error());     \
    GTEST_SKIP() << ::displaytest::unavailable_text(display_or.error()); \
  }

// The shared display with at least the given options (displaytest::Options fields, e.g.
// `.accessibility = true`), bound to `var` (a displaytest::Display&); the test skips with the reason
// where none can start, and fails under CI.
#define LYCEO_REQUIRE_DISPLAY(var, ...)                          \
  auto var##_or = ::displaytest::Display::shared({__VA_ARGS__}); \
  LYCEO_SKIP_WITHOUT_DISPLAY_(var##_or)                          \
  ::displaytest::Display& var = **var##_or

// The same with a display of the test's own (Display::start), stopped when the test ends.
#define LYCEO_REQUIRE_OWN_DISPLAY(var, ...)                     \
  auto var##_or = ::displaytest::Display::start({__VA_ARGS__}); \
  LYCEO_SKIP_WITHOUT_DISPLAY_(var##_or)                         \
  ::displaytest::Display& var = **var##_or
