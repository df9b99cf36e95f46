// The capture helper program against a real desktop: a private X server with a window manager, a
// session bus with the accessibility bus, and the GTK fixture application with known labels. The
// captures go through the shell's own capture code (computer/window_capture.hpp), which starts the
// helper as the program does; the bad requests are sent to the helper directly.

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <xcb/composite.h>
#include <xcb/xcb.h>

#include "base/base64.hpp"
#include "base/text.hpp"
#include "computer/access_policy.hpp"
#include "computer/desktop_windows.hpp"
#include "computer/window_capture.hpp"
#include "fixtures/gtk_labels/labels_app.hpp"
#include "os/capture_helper.hpp"
#include "os/desktop.hpp"
#include "os/process.hpp"
#include "os_x11/x11_desktop.hpp"
#include "os_x11_capture/accessible_text.hpp"
#include "os_x11_capture/capture_rules.hpp"
#include "os_x11_capture/x11_screen.hpp"
#include "runtime/time_source.hpp"
#include "support/display.hpp"
#include "support/png.hpp"
#include "wire/wire.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using computer::windows::WindowTarget;

template <typename P>
bool eventually(P pred, std::chrono::milliseconds wait = 10s) {
  const auto end = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < end) {
    if (pred())
      return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

// The helper process started for a capture, while one runs (a child of this process).
std::optional<pid_t> running_helper() {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    const auto open = text.find('(');
    if (close == std::string::npos || open == std::string::npos)
      continue;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == ::getpid() && text.substr(open + 1, close - open - 1) == "lyceo-capture-h" && state != 'Z')
      return static_cast<pid_t>(std::stoi(entry.path().filename().string()));
  }
  return std::nullopt;
}

bool gone(pid_t pid) {
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

struct TempDir {
  TempDir() {
    char name[] = "/tmp/lyceo-x11-capture-XXXXXX";
    path = ::mkdtemp(name);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// The shared display with the accessibility bus and a window manager, this system's desktop backend
// installed for the test and the helper program configured as the program configures it. The
// backend's waits for the X server and for the window manager's activations are long: a loaded
// machine may take seconds to answer, and these tests are not about a server or a window manager
// that stalls.
#define LYCEO_CAPTURE_DESKTOP(backend_var)                                                            \
  LYCEO_REQUIRE_DISPLAY(display, .session_bus = true, .accessibility = true, .window_manager = true); \
  auto backend_var##_or = os::x11::connect_desktop(                                                   \
      display.name(), {.activation_wait = 30s, .connect_wait = 30s, .reply_wait = 30s});              \
  ASSERT_TRUE(backend_var##_or) << backend_var##_or.error();                                          \
  std::shared_ptr<os::desktop::DesktopBackend> backend_var = *backend_var##_or;                       \
  os::desktop::ScopedBackend installed_backend(backend_var);                                          \
  HelperProgram helper_program

struct HelperProgram {
  HelperProgram() { os::capture_helper::set_helper_program(fs::path(LYCEO_X11_CAPTURE_HELPER)); }
  ~HelperProgram() { os::capture_helper::set_helper_program(std::nullopt); }
};

// The fixture's window as the capture sees it, once the window manager has placed it.
std::expected<WindowTarget, std::string> target_of(const labelstest::LabelsApp& app) {
  std::expected<WindowTarget, std::string> target = std::unexpected(std::string("not checked"));
  eventually([&] {
    target = computer::windows::check_capture_target(app.window);
    return target.has_value();
  });
  return target;
}

// The accessible window the helper looks for behind a target with this title.
os::x11_capture::WindowMatch match_of(const WindowTarget& t, std::string title) {
  return {.pid = t.pid,
          .title = std::move(title),
          .left = t.left,
          .top = t.top,
          .right = t.right,
          .bottom = t.bottom};
}

// The window's text read with time enough that only the walk's other limits can cut it, once it
// holds `ready`: the application's accessible tree is filled in after its window shows (on a busy
// machine, seconds after), and until then the walk finds less or nothing.
std::expected<os::x11_capture::AccessibleText, std::string> patient_text(const WindowTarget& t,
                                                                         const std::string& title,
                                                                         const std::string& ready) {
  os::x11_capture::Limits limits;
  limits.walk_time = std::chrono::minutes(2);
  std::expected<os::x11_capture::AccessibleText, std::string> read = std::unexpected(std::string("not read"));
  eventually(
      [&] {
        read = os::x11_capture::read_accessible_text(
            match_of(t, title), [] { return std::expected<void, std::string>{}; }, limits);
        return read && contains(read->text, ready);
      },
      60s);
  return read;
}

// The fixture application started with `args`, and its window as the capture sees it once its
// accessible tree holds its first label.
struct Placed {
  labelstest::LabelsApp app;
  WindowTarget target;
};
std::expected<Placed, std::string> start_placed(std::vector<std::string> args = {}) {
  std::string title = "Lyceo Labels";
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--title")
      title = args[i + 1];
  auto app = labelstest::start_labels(std::move(args));
  if (!app)
    return std::unexpected(app.error());
  auto target = target_of(*app);
  if (!target)
    return std::unexpected(target.error());
  if (auto ready = patient_text(*target, title, "Alpha label");
      !ready || !contains(ready->text, "Alpha label"))
    return std::unexpected("the fixture's accessible tree did not come: " +
                           (ready ? ready->text : ready.error()));
  return Placed{std::move(*app), std::move(*target)};
}

// One of this suite's own fixture programs, running until the test ends: its windows' X ids and its
// process id, from the line it prints once they are shown ("window W1 [W2] pid P").
struct Fixture {
  os::Child child;
  os::UniqueFd input;  // the program ends when its input closes
  std::vector<std::uint64_t> windows;
  std::uint32_t pid = 0;
};

std::expected<Fixture, std::string> start_fixture(const char* program, std::vector<std::string> args) {
  os::SpawnOptions options;
  options.program = program;
  options.args = std::move(args);
  options.environment = os::Environment::inherit();
  options.pipe_input = true;
  options.pipe_output = true;
  options.discard_stderr = true;
  auto child = os::spawn(options);
  if (!child)
    return std::unexpected(child.error());
  Fixture f{.child = std::move(*child), .input = {}, .windows = {}, .pid = 0};
  f.input = f.child.take_stdin();
  os::UniqueFd out = f.child.take_stdout();
  auto line = labelstest::read_line(out.get(), 60s);
  if (!line)
    return std::unexpected(std::string("the fixture did not show its window"));
  std::istringstream words(*line);
  std::string word;
  words >> word;
  if (word != "window")
    return std::unexpected("the fixture said: " + *line);
  while (words >> word && word != "pid")
    f.windows.push_back(std::stoull(word));
  words >> f.pid;
  if (f.windows.empty() || f.pid == 0)
    return std::unexpected("the fixture said: " + *line);
  return f;
}

// The window as the capture sees it, once the window manager has placed it.
std::expected<WindowTarget, std::string> target_of_window(std::uint64_t window) {
  std::expected<WindowTarget, std::string> target = std::unexpected(std::string("not checked"));
  eventually([&] {
    target = computer::windows::check_capture_target(window);
    return target.has_value();
  });
  return target;
}

std::expected<void, std::string> run_xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  auto run = displaytest::run_tool(args);
  if (!run)
    return std::unexpected(run.error());
  if (run->exit_code != 0)
    return std::unexpected("xdotool failed: " + run->err);
  return {};
}

// Moves the window to about (x, y) (the window manager decides where its frame goes) and waits
// until the capture sees it there.
std::expected<WindowTarget, std::string> move_to(std::uint64_t window, int x, int y) {
  if (auto ok =
          run_xdotool({"windowmove", "--sync", std::to_string(window), std::to_string(x), std::to_string(y)});
      !ok)
    return std::unexpected(ok.error());
  const auto near = [&](const WindowTarget& t) {
    return std::abs(t.left - x) <= 64 && std::abs(t.top - y) <= 64;
  };
  std::expected<WindowTarget, std::string> target = std::unexpected(std::string("not moved"));
  eventually([&] {
    target = computer::windows::check_capture_target(window);
    return target && near(*target);
  });
  if (target && !near(*target))
    return std::unexpected(std::string("the window manager did not move the window"));
  return target;
}

computer::SnapshotContext appshot(const TempDir& tmp, const WindowTarget& target, bool text = true) {
  EXPECT_TRUE(computer::policy::save_access_settings(
      tmp.path / "computer-access.json",
      {.appshots_enabled = true, .allowed_apps = {target.bundle_id}, .consent_revision = 1}));
  return {.session = {},
          .expected_epoch = std::nullopt,
          .settings_dir = tmp.path,
          .own_id = "own.id",
          .input = {.bundle_id = target.bundle_id, .activate = false, .include_text = text}};
}

std::vector<std::uint8_t> png_of(const std::string& data_url) {
  constexpr std::string_view prefix = "data:image/png;base64,";
  EXPECT_TRUE(data_url.starts_with(prefix));
  auto bytes = base::base64_decode(std::string_view(data_url).substr(prefix.size()));
  EXPECT_TRUE(bytes);
  return bytes ? std::vector<std::uint8_t>(bytes->begin(), bytes->end()) : std::vector<std::uint8_t>{};
}

TEST(X11CaptureHelper, AnAppshotHasTheWindowsSizeAPictureAndItsLabels) {
  LYCEO_CAPTURE_DESKTOP(desk);
  auto placed = start_placed();
  ASSERT_TRUE(placed) << placed.error();
  const WindowTarget& target = placed->target;
  TempDir tmp;

  // The helper's walk has 1.5 s: on a loaded machine it may run out and say the text is cut. A
  // machine with time enough reads the whole window.
  auto shot = computer::take_snapshot(appshot(tmp, target));
  for (const auto end = std::chrono::steady_clock::now() + 60s;
       shot && shot->truncated && std::chrono::steady_clock::now() < end;)
    shot = computer::take_snapshot(appshot(tmp, target));
  ASSERT_TRUE(shot) << shot.error();
  EXPECT_EQ(shot->width, static_cast<std::uint32_t>(target.right - target.left));
  EXPECT_EQ(shot->height, static_cast<std::uint32_t>(target.bottom - target.top));
  const auto png = png_of(shot->image);
  EXPECT_TRUE(displaytest::PngOfSize(png, shot->width, shot->height));
  EXPECT_TRUE(displaytest::NotBlank(png));

  ASSERT_TRUE(shot->text);
  for (auto label : {"Lyceo Labels", "Alpha label", "Beta label", "Gamma button", "Visible entry text"})
    EXPECT_TRUE(contains(*shot->text, label)) << label << " in " << *shot->text;
  // A password field's text is never read.
  EXPECT_FALSE(contains(*shot->text, "hidden-password-text")) << *shot->text;
  EXPECT_FALSE(shot->truncated);
  EXPECT_FALSE(shot->text_error);
  EXPECT_EQ(shot->application.bundle_id, target.bundle_id);

  // Without text asked for, none is read.
  auto picture = computer::take_snapshot(appshot(tmp, target, false));
  ASSERT_TRUE(picture) << picture.error();
  EXPECT_FALSE(picture->text);
}

TEST(X11CaptureHelper, HistoryReadsTheForegroundWindowsText) {
  LYCEO_CAPTURE_DESKTOP(desk);
  auto placed = start_placed({"--title", "Lyceo History Labels"});
  ASSERT_TRUE(placed) << placed.error();
  ASSERT_TRUE(desk->set_foreground(placed->app.window));
  std::vector<computer::ComputerInspection> recorded;
  computer::HistoryStep step{
      .check_collection_current =
          [](const WindowTarget& t) { return computer::windows::require_active_desktop(t, true); },
      .record_capture =
          [&](const computer::ComputerInspection& inspection, const computer::Recheck& recheck) {
            if (auto ok = recheck(); !ok)
              return ok;
            recorded.push_back(inspection);
            return std::expected<void, std::string>{};
          }};
  // The helper's walk has 1.5 s: on a loaded machine it may run out and say the text is cut. A
  // machine with time enough reads the whole window.
  std::expected<void, std::string> captured;
  const auto end = std::chrono::steady_clock::now() + 60s;
  do {
    recorded.clear();
    captured = computer::capture_foreground_window(step);
  } while (captured && recorded.size() == 1 && recorded[0].truncated &&
           std::chrono::steady_clock::now() < end);
  ASSERT_TRUE(captured) << captured.error();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_TRUE(contains(recorded[0].text, "Lyceo History Labels")) << recorded[0].text;
  EXPECT_TRUE(contains(recorded[0].text, "Alpha label")) << recorded[0].text;
  EXPECT_FALSE(recorded[0].truncated);
}

// The text of an appshot of the fixture started with `args`, a tree too large to read whole: the
// walk cuts it, and says so, by its own limits or sooner by its time on a slow machine. `patient` is
// the same window's text read with time enough that only the walk's other limits can cut it, once it
// holds `ready`.
void cut_appshot_text(std::vector<std::string> args, const std::string& ready, std::string& text,
                      std::string& patient) {
  auto placed = start_placed(std::move(args));
  ASSERT_TRUE(placed) << placed.error();
  auto read = patient_text(placed->target, "Lyceo Labels", ready);
  ASSERT_TRUE(read) << read.error();
  EXPECT_TRUE(read->truncated);
  patient = read->text;
  TempDir tmp;
  auto shot = computer::take_snapshot(appshot(tmp, placed->target));
  ASSERT_TRUE(shot) << shot.error();
  ASSERT_TRUE(shot->text) << shot->text_error.value_or("");
  EXPECT_TRUE(shot->truncated) << *shot->text << "\n-- patient:\n" << patient;
  text = *shot->text;
}

TEST(X11CaptureHelper, ADeepTreeIsCutAtItsDepth) {
  LYCEO_CAPTURE_DESKTOP(desk);
  std::string text, patient;
  ASSERT_NO_FATAL_FAILURE(
      cut_appshot_text({"--deep", "40", "--size", "480x700"}, "Deep label 30", text, patient));
  // The window is at depth 0, its column at 1, the K-th nested box at K + 1 and its label at K + 2:
  // labels down to depth 32 are read, nothing below it.
  EXPECT_FALSE(contains(text, "Deep label 31")) << text;
  EXPECT_TRUE(contains(patient, "Deep label 30")) << patient;
  EXPECT_FALSE(contains(patient, "Deep label 31")) << patient;
}

// The lines of `text` (the labels the walk read, one a line).
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

TEST(X11CaptureHelper, AWideTreeIsCutAtItsNodeCount) {
  LYCEO_CAPTURE_DESKTOP(desk);
  std::string through, patient;
  ASSERT_NO_FATAL_FAILURE(
      cut_appshot_text({"--wide", "500", "--size", "1200x700"}, "Wide label 500", through, patient));
  // Through the program the walk is cut by its node count, or sooner by its time.
  EXPECT_LT(lines_of(through).size(), 384u);

  // With time enough that only the node count can cut it, the walk reads all it may count. The grid
  // lists its labels last one first; the walk stops short of the 500.
  const auto lines = lines_of(patient);
  const auto wide = std::count_if(lines.begin(), lines.end(),
                                  [](const std::string& l) { return l.starts_with("Wide label "); });
  EXPECT_LT(wide, 384);
  EXPECT_GT(wide, 300);
  EXPECT_LT(lines.size(), 384u);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Wide label 500"), lines.end());
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "Wide label 1"), lines.end());
}

// A helper that never answers is ended at the limit. The real helper cannot stand in for it: it
// bounds its own walk in real time, so it may answer before a test could advance the limit's time.
TEST(X11CaptureHelper, TheTimeLimitStopsTheHelper) {
  LYCEO_CAPTURE_DESKTOP(desk);
  auto placed = start_placed();
  ASSERT_TRUE(placed) << placed.error();
  TempDir tmp;
  const fs::path silent = tmp.path / "lyceo-capture-helper";  // the name the helper runs under
  std::ofstream(silent) << "#!/bin/sh\ncat >/dev/null\nwhile :; do sleep 1; done\n";
  fs::permissions(silent, fs::perms::owner_all);
  os::capture_helper::set_helper_program(silent);
  auto context = appshot(tmp, placed->target);
  auto time = std::make_shared<runtime::VirtualTime>();
  runtime::ScopedDefaultTime scoped_time(time);
  auto running = std::async(std::launch::async, [&] { return computer::take_snapshot(context); });
  std::optional<pid_t> helper;
  ASSERT_TRUE(eventually([&] { return (helper = running_helper()).has_value(); }));
  // The limit's clock may be read after the helper shows: the time goes on until the capture ends.
  while (running.wait_for(20ms) != std::future_status::ready)
    time->advance(computer::windows::helper_limit + 100ms);
  auto shot = running.get();
  ASSERT_FALSE(shot);
  EXPECT_EQ(shot.error(), computer::windows::timed_out_text);
  EXPECT_TRUE(gone(*helper));
}

TEST(X11CaptureHelper, TheWalkStopsAtItsTimeAndAtAFailedCheck) {
  LYCEO_CAPTURE_DESKTOP(desk);
  auto placed = start_placed({"--title", "Lyceo Walk Labels"});
  ASSERT_TRUE(placed) << placed.error();
  const os::x11_capture::WindowMatch match = match_of(placed->target, "Lyceo Walk Labels");
  int checks = 0;
  const os::x11_capture::Check counting = [&]() -> std::expected<void, std::string> {
    ++checks;
    return {};
  };
  auto whole = os::x11_capture::read_accessible_text(match, counting);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_TRUE(contains(whole->text, "Alpha label")) << whole->text;
  EXPECT_FALSE(whole->truncated);
  // Once before every node and once after the walk.
  EXPECT_GT(checks, 6);

  // Out of time before the first node: nothing is read, and the cut is said.
  os::x11_capture::Limits no_time;
  no_time.walk_time = std::chrono::milliseconds(-1);
  auto cut = os::x11_capture::read_accessible_text(match, counting, no_time);
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_EQ(cut->text, "");
  EXPECT_TRUE(cut->truncated);

  // A check that fails part-way ends the walk with its sentence.
  checks = 0;
  auto stopped = os::x11_capture::read_accessible_text(match, [&]() -> std::expected<void, std::string> {
    if (++checks == 3)
      return std::unexpected(std::string(os::x11_capture::moved_text));
    return {};
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), os::x11_capture::moved_text);

  // Another title of the same application is no window of it.
  auto other_match = match;
  other_match.title = "Lyceo Other Labels";
  auto other = os::x11_capture::read_accessible_text(other_match, counting);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), os::x11_capture::mismatch_text);
}

// This test as the desktop's compositor: every top-level window drawn into a pixmap of its own and
// nothing of them onto the screen, until the value goes.
struct Compositor {
  xcb_connection_t* connection = nullptr;
  xcb_window_t root = 0;
  bool redirected = false;
  explicit Compositor(const std::string& display) {
    connection = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(connection) != 0)
      return;
    root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    free(xcb_composite_query_version_reply(connection, xcb_composite_query_version(connection, 0, 4),
                                           nullptr));
    xcb_generic_error_t* error = xcb_request_check(
        connection,
        xcb_composite_redirect_subwindows_checked(connection, root, XCB_COMPOSITE_REDIRECT_MANUAL));
    redirected = error == nullptr;
    free(error);
  }
  ~Compositor() {
    if (redirected)
      xcb_composite_unredirect_subwindows(connection, root, XCB_COMPOSITE_REDIRECT_MANUAL);
    xcb_disconnect(connection);
  }
};

// The position of a window's own area in root coordinates, as xwininfo reports it.
std::optional<std::pair<int, int>> origin_of(std::uint64_t window) {
  auto info = displaytest::run_tool({"xwininfo", "-id", std::to_string(window)});
  if (!info || info->exit_code != 0)
    return std::nullopt;
  int x = -1, y = -1;
  std::istringstream lines(info->out);
  for (std::string line; std::getline(lines, line);) {
    if (auto at = line.find("Absolute upper-left X:"); at != std::string::npos)
      x = std::stoi(line.substr(at + 22));
    if (auto at = line.find("Absolute upper-left Y:"); at != std::string::npos)
      y = std::stoi(line.substr(at + 22));
  }
  if (x < 0 || y < 0)
    return std::nullopt;
  return std::make_pair(x, y);
}

TEST(X11CaptureHelper, ACoveredWindowIsTakenFromItsOwnContentsUnderACompositor) {
  LYCEO_CAPTURE_DESKTOP(desk);
  auto covered = labelstest::start_labels({"--title", "Lyceo Covered Labels"});
  ASSERT_TRUE(covered) << covered.error();
  auto cover =
      labelstest::start_labels({"--title", "Lyceo Cover Labels", "--wide", "300", "--size", "900x700"});
  ASSERT_TRUE(cover) << cover.error();
  for (auto w : {covered->window, cover->window}) {
    auto moved = displaytest::run_tool({"xdotool", "windowmove", "--sync", std::to_string(w), "0", "0"});
    ASSERT_TRUE(moved && moved->exit_code == 0);
  }
  ASSERT_TRUE(desk->set_foreground(cover->window));
  Compositor compositor(display.name());
  ASSERT_TRUE(compositor.redirected);
  // The applications draw again into their new pixmaps.
  std::this_thread::sleep_for(500ms);

  auto target = target_of(*covered);
  ASSERT_TRUE(target) << target.error();
  // Both windows are one application's, so the helper is asked for the covered one directly.
  auto run = computer::windows::run_capture_helper(*target, true, false, false, {});
  ASSERT_TRUE(run) << run.error();
  ASSERT_FALSE(run->result.error) << *run->result.error;
  ASSERT_TRUE(run->result.image);
  EXPECT_EQ(run->result.width, static_cast<std::uint32_t>(target->right - target->left));
  const std::string data_url = "data:image/png;base64," + *run->result.image;
  auto picture = testpng::decode(png_of(data_url), SPNG_FMT_RGB8);
  ASSERT_TRUE(picture) << picture.error();

  // The covered window's own area, as the server gives it, is what the appshot shows there.
  auto own = display.screenshot(std::to_string(covered->window));
  ASSERT_TRUE(own) << own.error();
  auto expected = testpng::decode(*own, SPNG_FMT_RGB8);
  ASSERT_TRUE(expected) << expected.error();
  auto origin = origin_of(covered->window);
  ASSERT_TRUE(origin);
  const int dx = origin->first - target->left;
  const int dy = origin->second - target->top;
  ASSERT_GE(dx, 0);
  ASSERT_GE(dy, 0);
  std::size_t same = 0, all = 0;
  for (std::uint32_t y = 0; y < expected->ihdr.height && y + dy < picture->ihdr.height; ++y) {
    for (std::uint32_t x = 0; x < expected->ihdr.width && x + dx < picture->ihdr.width; ++x) {
      const auto* a = &expected->pixels[(std::size_t{y} * expected->ihdr.width + x) * 3];
      const auto* b = &picture->pixels[(std::size_t{y + dy} * picture->ihdr.width + x + dx) * 3];
      same += a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
      ++all;
    }
  }
  ASSERT_GT(all, 10'000u);
  EXPECT_GT(static_cast<double>(same) / static_cast<double>(all), 0.95) << same << " of " << all;
}

// The helper run directly with `request` on its input: its exit code and its output.
std::pair<int, std::string> run_helper(const std::string& request) {
  const auto plan = os::capture_helper::helper_plan(fs::path(LYCEO_X11_CAPTURE_HELPER));
  auto child = os::capture_helper::start(plan);
  EXPECT_TRUE(child) << child.error();
  if (!child)
    return {-1, ""};
  {
    os::UniqueFd in = child->take_stdin();
    os::capture_helper::write_all(in.get(), request);
  }
  os::UniqueFd out = child->take_stdout();
  std::string output;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(out.get(), buffer, sizeof buffer);
    if (n <= 0)
      break;
    output.append(buffer, static_cast<std::size_t>(n));
  }
  auto status = child->wait_for(10s);
  EXPECT_TRUE(status && *status);
  return {status && *status ? (*status)->code.value_or(-1) : -1, output};
}

std::string request_for(const WindowTarget& t, std::int64_t right_delta = 0, std::uint64_t started_delta = 0,
                        std::uint32_t pid_delta = 0, bool foreground = false) {
  std::ostringstream o;
  o << R"({"handle":)" << t.handle << R"(,"pid":)" << t.pid + pid_delta << R"(,"started":)"
    << t.started + started_delta << R"(,"left":)" << t.left << R"(,"top":)" << t.top << R"(,"right":)"
    << t.right + right_delta << R"(,"bottom":)" << t.bottom << R"(,"image":false,"text":true,"foreground":)"
    << (foreground ? "true" : "false") << "}";
  return o.str();
}

TEST(X11CaptureHelper, BadRequestsGetTheirErrors) {
  LYCEO_CAPTURE_DESKTOP(desk);
  auto front = labelstest::start_labels({"--title", "Lyceo Front Labels"});
  ASSERT_TRUE(front) << front.error();
  auto back = labelstest::start_labels({"--title", "Lyceo Back Labels"});
  ASSERT_TRUE(back) << back.error();
  auto target = target_of(*back);
  ASSERT_TRUE(target) << target.error();
  ASSERT_TRUE(target_of(*front));
  ASSERT_TRUE(desk->set_foreground(front->window));

  struct Case {
    std::string name;
    std::string request;
    int exit_code;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"not JSON", "handle=1", 1, os::x11_capture::init_error_text},
      {"not an object", "[1,2]", 1, os::x11_capture::init_error_text},
      {"a member of the wrong type", R"({"handle":"1"})", 1, os::x11_capture::init_error_text},
      {"no window", "{}", 0, os::x11_capture::window_unavailable_text},
      {"another process", request_for(*target, 0, 0, 1), 0, os::x11_capture::window_unavailable_text},
      {"another start", request_for(*target, 0, 1), 0, os::x11_capture::process_changed_text},
      {"another rectangle", request_for(*target, 1), 0, os::x11_capture::moved_text},
      {"not in front", request_for(*target, 0, 0, 0, true), 0, os::x11_capture::foreground_text},
  };
  for (const auto& c : cases) {
    const auto [code, output] = run_helper(c.request);
    EXPECT_EQ(code, c.exit_code) << c.name;
    auto result = wire::from_json<computer::capture::Observation>(output);
    ASSERT_TRUE(result) << c.name << ": " << output;
    EXPECT_EQ(result->error, std::string(c.error)) << c.name;
    EXPECT_FALSE(result->text) << c.name;
  }
  // The same request, as it should be, answers the window's text.
  const auto [code, output] = run_helper(request_for(*target));
  EXPECT_EQ(code, 0);
  auto result = wire::from_json<computer::capture::Observation>(output);
  ASSERT_TRUE(result) << output;
  EXPECT_FALSE(result->error) << *result->error;
  ASSERT_TRUE(result->text);
  EXPECT_TRUE(contains(*result->text, "Lyceo Back Labels")) << *result->text;
  EXPECT_FALSE(contains(*result->text, "Lyceo Front Labels")) << *result->text;
}

}  // namespace

namespace {

// The colour of the covering fixture window, which no window of the labels application shows.
constexpr std::uint32_t cover_colour = 0xff00ff;

std::size_t pixels_of_colour(const testpng::Decoded& picture, std::uint32_t colour) {
  std::size_t n = 0;
  for (std::size_t i = 0; i + 2 < picture.pixels.size(); i += 3) {
    n += picture.pixels[i] == ((colour >> 16) & 0xff) && picture.pixels[i + 1] == ((colour >> 8) & 0xff) &&
         picture.pixels[i + 2] == (colour & 0xff);
  }
  return n;
}

// The labels window at the top left and a window of another program kept above it, covering part
// of it and reaching beyond it.
struct Covered {
  Placed target;
  Fixture cover;
};

void cover_labels(const std::string& title, std::optional<Covered>& out) {
  auto placed = start_placed({"--title", title});
  ASSERT_TRUE(placed) << placed.error();
  auto at = move_to(placed->app.window, 0, 0);
  ASSERT_TRUE(at) << at.error();
  placed->target = *at;
  auto cover = start_fixture(
      LYCEO_FIXTURE_WINDOW, {"--title", "Lyceo Cover", "--colour", "ff00ff", "--size", "300x200", "--above"});
  ASSERT_TRUE(cover) << cover.error();
  auto cover_at = move_to(cover->windows[0], 200, 150);
  ASSERT_TRUE(cover_at) << cover_at.error();
  ASSERT_LT(cover_at->left, at->right);
  ASSERT_LT(cover_at->top, at->bottom);
  out.emplace(Covered{std::move(*placed), std::move(*cover)});
}

}  // namespace

TEST(X11CaptureHelper, WithoutACompositorAnAppshotShowsOnlyTheWindowsOwnPixels) {
  LYCEO_CAPTURE_DESKTOP(desk);
  std::optional<Covered> covered;
  ASSERT_NO_FATAL_FAILURE(cover_labels("Lyceo Covered Labels", covered));
  // The screen shows the cover over the window.
  auto before = display.screenshot();
  ASSERT_TRUE(before) << before.error();
  auto screen = testpng::decode(*before, SPNG_FMT_RGB8);
  ASSERT_TRUE(screen) << screen.error();
  ASSERT_GT(pixels_of_colour(*screen, cover_colour), 50'000u);

  struct Case {
    std::string name;
    bool activate;
  };
  for (const Case& c : {Case{"behind another window", false}, Case{"brought forward", true}}) {
    if (c.activate) {
      // In front, and still under the window kept above it.
      ASSERT_TRUE(desk->set_foreground(covered->target.app.window)) << c.name;
      ASSERT_TRUE(eventually([&] { return desk->foreground_window() == covered->target.app.window; }));
    }
    auto target = target_of(covered->target.app);
    ASSERT_TRUE(target) << target.error();
    TempDir tmp;
    auto context = appshot(tmp, *target, false);
    context.input.activate = c.activate;
    auto shot = computer::take_snapshot(context);
    ASSERT_TRUE(shot) << c.name << ": " << shot.error();
    auto picture = testpng::decode(png_of(shot->image), SPNG_FMT_RGB8);
    ASSERT_TRUE(picture) << picture.error();
    EXPECT_EQ(picture->ihdr.width, static_cast<std::uint32_t>(target->right - target->left));
    EXPECT_TRUE(displaytest::NotBlank(png_of(shot->image))) << c.name;
    // Nothing of the other window, and nothing of the fill colour: the covered part was drawn again
    // by the window itself.
    EXPECT_EQ(pixels_of_colour(*picture, cover_colour), 0u) << c.name;
    EXPECT_EQ(pixels_of_colour(*picture, 0x010203), 0u) << c.name;
  }
  // The screen is as it was: the cover is still shown over the window.
  auto after = display.screenshot();
  ASSERT_TRUE(after) << after.error();
  auto screen_after = testpng::decode(*after, SPNG_FMT_RGB8);
  ASSERT_TRUE(screen_after) << screen_after.error();
  EXPECT_GT(pixels_of_colour(*screen_after, cover_colour), 50'000u);
}

TEST(X11CaptureHelper, ACoveredWindowThatDoesNotDrawItselfIsNotCaptured) {
  LYCEO_CAPTURE_DESKTOP(desk);
  std::optional<Covered> covered;
  ASSERT_NO_FATAL_FAILURE(cover_labels("Lyceo Stopped Covered Labels", covered));
  auto screen = os::x11_capture::X11Screen::connect();
  ASSERT_TRUE(screen) << screen.error();
  const WindowTarget& t = covered->target.target;
  const auto pid = static_cast<pid_t>(covered->target.app.pid);
  // Drawing again what was covered needs the application.
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  auto stopped = screen->grab_window(t.handle, t.left, t.top, t.right, t.bottom, 300ms);
  ::kill(pid, SIGCONT);
  EXPECT_FALSE(stopped);
  // Running, it draws them.
  auto drawn = screen->grab_window(t.handle, t.left, t.top, t.right, t.bottom, 10s);
  ASSERT_TRUE(drawn) << drawn.error();
  EXPECT_EQ(drawn->width, static_cast<std::uint32_t>(t.right - t.left));
  std::size_t cover = 0;
  for (std::size_t i = 0; i + 2 < drawn->pixels.size(); i += 3)
    cover += drawn->pixels[i] == 0xff && drawn->pixels[i + 1] == 0 && drawn->pixels[i + 2] == 0xff;
  EXPECT_EQ(cover, 0u);
}

TEST(X11CaptureHelper, WindowsOfOneProcessWithOneTitleGetTheirOwnText) {
  LYCEO_CAPTURE_DESKTOP(desk);
  auto twins = start_fixture(LYCEO_FIXTURE_GTK, {"--twins", "Shell"});
  ASSERT_TRUE(twins) << twins.error();
  ASSERT_EQ(twins->windows.size(), 2u);
  const std::uint64_t first = twins->windows[0], second = twins->windows[1];
  ASSERT_TRUE(move_to(first, 0, 0));
  ASSERT_TRUE(move_to(second, 600, 300));

  // The text of `window` as the helper reads it for an inspection (no picture).
  const auto text_of = [](std::uint64_t window) -> std::expected<std::string, std::string> {
    auto target = target_of_window(window);
    if (!target)
      return std::unexpected(target.error());
    auto run = computer::windows::run_capture_helper(*target, false, true, false, {});
    if (!run)
      return std::unexpected(run.error());
    if (run->result.error)
      return std::unexpected(*run->result.error);
    return run->result.text.value_or("");
  };
  for (auto [window, own, other] : {std::tuple{first, "First twin text", "Second twin text"},
                                    std::tuple{second, "Second twin text", "First twin text"}}) {
    auto text = text_of(window);
    ASSERT_TRUE(text) << own << ": " << text.error();
    EXPECT_TRUE(contains(*text, own)) << *text;
    EXPECT_FALSE(contains(*text, other)) << *text;
  }

  // The first minimised: the history of the one in front is that one's own.
  ASSERT_TRUE(run_xdotool({"windowminimize", "--sync", std::to_string(first)}));
  ASSERT_TRUE(desk->set_foreground(second));
  ASSERT_TRUE(eventually([&] { return desk->foreground_window() == second; }));
  std::vector<computer::ComputerInspection> recorded;
  computer::HistoryStep step{
      .check_collection_current =
          [](const WindowTarget& t) { return computer::windows::require_active_desktop(t, true); },
      .record_capture =
          [&](const computer::ComputerInspection& inspection, const computer::Recheck&) {
            recorded.push_back(inspection);
            return std::expected<void, std::string>{};
          }};
  auto captured = computer::capture_foreground_window(step);
  ASSERT_TRUE(captured) << captured.error();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_TRUE(contains(recorded[0].text, "Second twin text")) << recorded[0].text;
  EXPECT_FALSE(contains(recorded[0].text, "First twin text")) << recorded[0].text;

  // Both shown in one place: neither can be told from the other, and neither is read.
  ASSERT_TRUE(run_xdotool({"windowmap", "--sync", std::to_string(first)}));
  ASSERT_TRUE(move_to(first, 300, 200));
  ASSERT_TRUE(move_to(second, 300, 200));
  ASSERT_TRUE(eventually([&] {
    auto a = target_of_window(first);
    auto b = target_of_window(second);
    return a && b && a->left == b->left && a->top == b->top && a->right == b->right && a->bottom == b->bottom;
  }));
  auto same_place = text_of(second);
  ASSERT_FALSE(same_place) << *same_place;
  EXPECT_EQ(same_place.error(), os::x11_capture::mismatch_text);
}

TEST(X11CaptureHelper, RowsScrolledOutOfViewAreNotRead) {
  LYCEO_CAPTURE_DESKTOP(desk);
  auto list = start_fixture(LYCEO_FIXTURE_GTK, {"--list", "5000", "--title", "Lyceo List"});
  ASSERT_TRUE(list) << list.error();
  auto target = target_of_window(list->windows[0]);
  ASSERT_TRUE(target) << target.error();
  // The window is 400 pixels high: some twenty rows are in view, and only those are read.
  const auto rows_in = [](const std::string& text) {
    std::pair<int, int> last_and_count{-1, 0};
    for (const auto& line : lines_of(text)) {
      if (line.starts_with("Row ")) {
        last_and_count.first = std::max(last_and_count.first, std::stoi(line.substr(4)));
        ++last_and_count.second;
      }
    }
    return last_and_count;
  };
  auto run = computer::windows::run_capture_helper(*target, false, true, false, {});
  ASSERT_TRUE(run) << run.error();
  ASSERT_FALSE(run->result.error) << *run->result.error;
  ASSERT_TRUE(run->result.text);
  EXPECT_LT(rows_in(*run->result.text).first, 40) << *run->result.text;
  // With time enough to reach them whatever the machine's speed, the rows in view are all there.
  os::x11_capture::Limits limits;
  limits.walk_time = std::chrono::minutes(2);
  auto read = os::x11_capture::read_accessible_text(
      match_of(*target, "Lyceo List"), [] { return std::expected<void, std::string>{}; }, limits);
  ASSERT_TRUE(read) << read.error();
  const auto [last, rows] = rows_in(read->text);
  EXPECT_TRUE(contains(read->text, "Row 0")) << read->text;
  EXPECT_GT(rows, 5) << read->text;
  EXPECT_LT(last, 40) << read->text;
}

// The text the history collector records of the window in front, read through the helper as the
// collector reads it. The helper's walk has 1.5 s: on a loaded machine it may run out and say the
// text is cut. A machine with time enough reads the whole window.
std::expected<computer::ComputerInspection, std::string> foreground_record() {
  std::vector<computer::ComputerInspection> recorded;
  computer::HistoryStep step{
      .check_collection_current =
          [](const WindowTarget& t) { return computer::windows::require_active_desktop(t, true); },
      .record_capture =
          [&](const computer::ComputerInspection& inspection, const computer::Recheck& recheck) {
            if (auto ok = recheck(); !ok)
              return ok;
            recorded.push_back(inspection);
            return std::expected<void, std::string>{};
          }};
  std::expected<void, std::string> captured;
  const auto end = std::chrono::steady_clock::now() + 60s;
  do {
    recorded.clear();
    captured = computer::capture_foreground_window(step);
  } while (captured && recorded.size() == 1 && recorded[0].truncated &&
           std::chrono::steady_clock::now() < end);
  if (!captured)
    return std::unexpected(captured.error());
  if (recorded.size() != 1)
    return std::unexpected("recorded " + std::to_string(recorded.size()) + " captures");
  return recorded[0];
}

// Nodes the toolkit gives no place are neither inside the window nor outside it, so they are walked,
// and what they hold is judged by what each of its own nodes says. A notebook without its tabs gives
// its page no size (its node says (-1,-1,-1,-1)). A view scrolled further down than it is high says
// it is not showing, at (-2^31,-2^31), while the rows in it that are in view say they are showing
// where they are. What is hidden says it is not showing all the way down: the notebook's other page,
// and the rows scrolled out, stay out.
TEST(X11CaptureHelper, TextInANodeWithoutAPlaceIsRead) {
  LYCEO_CAPTURE_DESKTOP(desk);
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string title;
    std::vector<std::string> shown;   // whole lines of the text; the last one is read first
    std::vector<std::string> hidden;  // never a line of it
  };
  std::vector<std::string> scrolled_out;
  for (int k = 0; k < 40; ++k)
    if (k <= 8 || k >= 15)  // rows 9 and 14 are cut by the view's edges
      scrolled_out.push_back("Row " + std::to_string(k));
  const std::vector<std::string> scrolled_in = {"Row 10", "Row 11",      "Row 12",
                                                "Row 13", "Above label", "Below label"};
  const Case cases[] = {
      {"notebook",
       {"--notebook", "Lyceo Notebook"},
       "Lyceo Notebook",
       {"Page label", "Page text view text", "Beside label"},
       {"Hidden page label"}},
      {"list box scrolled past its view",
       {"--scrolled", "listbox"},
       "Lyceo Scrolled",
       scrolled_in,
       scrolled_out},
      {"box scrolled past its view", {"--scrolled", "box"}, "Lyceo Scrolled", scrolled_in, scrolled_out},
  };
  const auto check = [](const Case& c, const std::string& text, const std::string& where) {
    const auto lines = lines_of(text);
    const auto has = [&](const std::string& line) { return std::ranges::find(lines, line) != lines.end(); };
    for (const auto& line : c.shown)
      EXPECT_TRUE(has(line)) << line << " in " << where << ": " << text;
    for (const auto& line : c.hidden)
      EXPECT_FALSE(has(line)) << line << " in " << where << ": " << text;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = start_fixture(LYCEO_FIXTURE_GTK, c.args);
    ASSERT_TRUE(app) << app.error();
    const std::uint64_t window = app->windows[0];
    auto target = target_of_window(window);
    ASSERT_TRUE(target) << target.error();
    // The accessible tree is filled in after the window shows; a label outside what has no place is
    // in it once it is.
    auto ready = patient_text(*target, c.title, c.shown.back());
    ASSERT_TRUE(ready) << ready.error();
    check(c, ready->text, "the walk");

    TempDir tmp;
    auto shot = computer::take_snapshot(appshot(tmp, *target));
    for (const auto end = std::chrono::steady_clock::now() + 60s;
         shot && shot->truncated && std::chrono::steady_clock::now() < end;)
      shot = computer::take_snapshot(appshot(tmp, *target));
    ASSERT_TRUE(shot) << shot.error();
    ASSERT_TRUE(shot->text) << shot->text_error.value_or("");
    EXPECT_FALSE(shot->truncated);
    check(c, *shot->text, "the appshot");

    ASSERT_TRUE(desk->set_foreground(window));
    ASSERT_TRUE(eventually([&] { return desk->foreground_window() == window; }));
    auto record = foreground_record();
    ASSERT_TRUE(record) << record.error();
    EXPECT_FALSE(record->truncated);
    check(c, record->text, "the history record");
  }
}

TEST(X11CaptureHelper, AWindowWithAVeryLongTitleGetsItsText) {
  LYCEO_CAPTURE_DESKTOP(desk);
  struct Case {
    std::string name;
    std::string character;  // the title is this character, `count` times
    int count;
    bool cut;                // longer than the helper reads of a title (256 KiB)
    std::size_t read_bytes;  // what the helper reads of it
  };
  const Case cases[] = {
      // 20,000 characters of four bytes: longer than 64 KiB.
      {"20,000 characters", "\xF0\x9D\x90\x80", 20'000, false, 80'000},
      // 300,000 bytes: read as far as 256 KiB, without the character the cut falls in.
      {"300,000 bytes", "\xE2\x82\xAC", 100'000, true, 262'143},
  };
  auto screen = os::x11_capture::X11Screen::connect();
  ASSERT_TRUE(screen) << screen.error();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto list = start_fixture(LYCEO_FIXTURE_GTK, {"--list", "3", "--title", c.character, "--title-repeat",
                                                  std::to_string(c.count)});
    ASSERT_TRUE(list) << list.error();
    auto target = target_of_window(list->windows[0]);
    ASSERT_TRUE(target) << target.error();

    auto title = screen->title(list->windows[0]);
    ASSERT_TRUE(title);
    EXPECT_EQ(title->cut, c.cut);
    EXPECT_EQ(title->text.size(), c.read_bytes);
    EXPECT_TRUE(base::utf8_valid(title->text));

    // The helper finds the window's node by that title: no mismatch (with time enough, its rows).
    auto run = computer::windows::run_capture_helper(*target, false, true, false, {});
    ASSERT_TRUE(run) << run.error();
    EXPECT_FALSE(run->result.error) << *run->result.error;
    os::x11_capture::Limits limits;
    limits.walk_time = std::chrono::minutes(2);
    auto read = os::x11_capture::read_accessible_text(
        {.pid = target->pid,
         .title = title->text,
         .title_cut = title->cut,
         .left = target->left,
         .top = target->top,
         .right = target->right,
         .bottom = target->bottom},
        [] { return std::expected<void, std::string>{}; }, limits);
    ASSERT_TRUE(read) << read.error();
    EXPECT_TRUE(contains(read->text, "Row 0")) << read->text.substr(0, 200);
  }
}

TEST(X11CaptureHelper, TheWalksTimeBoundsEveryCallOnTheBus) {
  LYCEO_CAPTURE_DESKTOP(desk);
  auto placed = start_placed({"--title", "Lyceo Hung Labels"});
  ASSERT_TRUE(placed) << placed.error();
  const auto pid = static_cast<pid_t>(placed->app.pid);
  const auto match = match_of(placed->target, "Lyceo Hung Labels");
  // A reply may take far longer than the walk: only the walk's time may bound a call.
  os::x11_capture::Limits limits;
  limits.walk_time = 300ms;
  limits.bus_reply = 60s;
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{pid};

  struct Case {
    std::string name;
    int stop_at_check;  // 0: stopped before the walk, else before the N-th node
  };
  for (const Case& c : {Case{"hung before the lookup", 0}, Case{"hung during the walk", 3}}) {
    ::kill(pid, SIGCONT);
    if (c.stop_at_check == 0) {
      ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    }
    int checks = 0;
    const os::x11_capture::Check stop_then_go = [&]() -> std::expected<void, std::string> {
      if (++checks == c.stop_at_check)
        ::kill(pid, SIGSTOP);
      return {};
    };
    const auto started = std::chrono::steady_clock::now();
    auto text = os::x11_capture::read_accessible_text(match, stop_then_go, limits);
    const auto took = std::chrono::steady_clock::now() - started;
    // Far less than one reply's wait, however slow the machine.
    EXPECT_LT(took, 20s) << c.name;
    if (text) {
      EXPECT_TRUE(text->truncated) << c.name;
    } else {
      EXPECT_EQ(text.error(), os::x11_capture::mismatch_text) << c.name;
    }
  }
}

// A walk cut short says so, also where it ran out of time on the last node left to read (a chain of
// nested boxes, whose every node has one child): a state the time did not leave room to read is no
// answer, not a node out of view. The chain is deeper than the walk may go, so every read is cut,
// whenever its time ends.
TEST(X11CaptureHelper, AWalkOutOfTimeInAChainOfNodesSaysItIsCut) {
  LYCEO_CAPTURE_DESKTOP(desk);
  auto placed = start_placed({"--deep", "40", "--size", "480x700"});
  ASSERT_TRUE(placed) << placed.error();
  ASSERT_TRUE(patient_text(placed->target, "Lyceo Labels", "Deep label 30"));
  for (int ms = 5; ms <= 400; ms += 5) {
    os::x11_capture::Limits limits;
    limits.walk_time = std::chrono::milliseconds(ms);
    auto text = os::x11_capture::read_accessible_text(
        match_of(placed->target, "Lyceo Labels"), [] { return std::expected<void, std::string>{}; }, limits);
    if (!text) {
      EXPECT_EQ(text.error(), os::x11_capture::mismatch_text) << ms << " ms";
      continue;
    }
    EXPECT_TRUE(text->truncated) << ms << " ms: " << text->text;
  }
}

// A node whose call got no answer is left out, and the text says it is cut, whatever the machine's
// speed: a stand-in node answers what the library makes of a call that failed.
TEST(X11CaptureHelper, ANodeThatGaveNoAnswerMarksTheTextCut) {
  LYCEO_CAPTURE_DESKTOP(desk);
  struct Case {
    std::string answer;  // what the stand-in node answers (fixture_gtk --stand-in)
    std::string name;
  };
  for (const Case& c :
       {Case{"defunct", "a state set of \"defunct\" alone"}, Case{"negative", "a child count of -1"}}) {
    SCOPED_TRACE(c.name);
    auto app = start_fixture(LYCEO_FIXTURE_GTK, {"--stand-in", c.answer});
    ASSERT_TRUE(app) << app.error();
    auto target = target_of_window(app->windows[0]);
    ASSERT_TRUE(target) << target.error();
    // With time enough that only the stand-in can cut the walk.
    auto read = patient_text(*target, "Lyceo Stand-in", "After label");
    ASSERT_TRUE(read) << read.error();
    EXPECT_TRUE(contains(read->text, "Before label")) << read->text;
    EXPECT_TRUE(contains(read->text, "After label")) << read->text;
    EXPECT_TRUE(read->truncated) << read->text;
  }
}

// The window manager names itself before it takes windows; a window made the moment a fresh display
// says it is ready is still shown (its manager once never mapped it, and the test waited for good).
TEST(X11CaptureHelper, TheFirstWindowOnAFreshDisplayIsShown) {
  for (int round = 0; round < 3; ++round) {
    LYCEO_REQUIRE_OWN_DISPLAY(fresh, .window_manager = true);
    auto window = start_fixture(LYCEO_FIXTURE_WINDOW, {"--title", "Lyceo First " + std::to_string(round)});
    EXPECT_TRUE(window) << "round " << round << ": " << window.error();
  }
}

TEST(X11CaptureHelper, AnApplicationKilledMidCaptureHasClosed) {
  LYCEO_CAPTURE_DESKTOP(desk);
  struct Case {
    std::string name;
    bool reaped;  // gone from the process table, or left a zombie by its parent
  };
  for (const Case& c : {Case{"left a zombie", false}, Case{"reaped", true}}) {
    // The window's process makes it, and another process keeps its connection to the X server, so
    // the window outlives the process that made it.
    auto orphan = start_fixture(LYCEO_FIXTURE_WINDOW, {"--title", "Lyceo Orphan " + c.name, "--orphan"});
    ASSERT_TRUE(orphan) << c.name << ": " << orphan.error();
    auto target = target_of_window(orphan->windows[0]);
    ASSERT_TRUE(target) << c.name << ": " << target.error();
    const auto pid = static_cast<pid_t>(orphan->pid);
    const fs::path proc = "/proc/" + std::to_string(pid);
    TempDir tmp;
    auto context = appshot(tmp, *target, false);
    int rechecks = 0;
    // The third check runs while the helper does: the process is killed there.
    context.session = [&]() -> std::expected<void, std::string> {
      if (++rechecks != 3)
        return {};
      ::kill(pid, SIGKILL);
      if (c.reaped) {
        os::capture_helper::write_all(orphan->input.get(), "reap\n");
        EXPECT_TRUE(eventually([&] { return !fs::exists(proc); })) << c.name;
      } else {
        EXPECT_TRUE(eventually([&] {
          std::ifstream stat(proc / "stat");
          std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
          const auto close = text.rfind(')');
          return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
        })) << c.name;
      }
      return {};
    };
    auto shot = computer::take_snapshot(context);
    ASSERT_FALSE(shot) << c.name;
    EXPECT_EQ(shot.error(), computer::windows::closed_text) << c.name;
    EXPECT_GE(rechecks, 3) << c.name;
  }
}
