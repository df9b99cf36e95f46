// Capture targets and window capture against the stand-in desktop and the stand-in helper program:
// the desktop session, the target rules and identities, the application list, the appshot with its
// PNG checks, each failure of the helper with its sentence, the time limit on virtual time, a
// descendant that keeps the output open, rechecks that stop a running capture, and the history capture.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "base/digest.hpp"
#include "computer/access_policy.hpp"
#include "computer/capture_helper_script.hpp"
#include "computer/control_state.hpp"
#include "computer/desktop_windows.hpp"
#include "computer/window_capture.hpp"
#include "os/capture_helper.hpp"
#include "os/desktop.hpp"
#include "runtime/time_source.hpp"
#include "support/app_rig.hpp"
#include "support/png.hpp"
#include "wire/wire.hpp"

namespace {

namespace fs = std::filesystem;
using namespace computer;
using os::desktop::MemoryDesktop;
using os::desktop::Rect;
using os::desktop::WindowInfo;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

WindowInfo ordinary(std::uint32_t pid, Rect rect, std::string title = "Window") {
  return WindowInfo{.visible = true,
                    .title_length = title.size(),
                    .class_name = "AppWindow",
                    .cloaked = false,
                    .rect = rect,
                    .pid = pid,
                    .display_affinity = 0};
}

std::string result_json(const std::string& image_b64, std::uint32_t w, std::uint32_t h,
                        const std::string& text) {
  return R"({"image":")" + image_b64 + R"(","width":)" + std::to_string(w) + R"(,"height":)" +
         std::to_string(h) + R"(,"text":)" + text + R"(,"truncated":true,"textError":null,"error":null})";
}

class Desktop : public ::testing::Test {
 protected:
  Desktop() {
    control::testing::reset();
    write(tmp.path / "bin" / "shell-app", "");
    write(tmp.path / "bin" / "editor", "");
    write(tmp.path / "bin" / "viewer", "");
    desk->set_current_pid(100);
    desk->add_process(100, {.image_path = (tmp.path / "bin" / "shell-app").string(), .created = 1});
    desk->add_process(
        200, {.image_path = (tmp.path / "bin" / "editor").string(), .created = 131'000'000'000'000'000});
    desk->add_process(300, {.image_path = (tmp.path / "bin" / "viewer").string(), .created = 3});
    desk->add_window(10, ordinary(200, {100, 50, 900, 650}, "Editor"));
    desk->set_foreground_window(10);
    editor_id = windows::bundle_id_for(fs::canonical(tmp.path / "bin" / "editor").string());
  }
  ~Desktop() override { control::testing::reset(); }

  fwtest::TempDir tmp;
  std::shared_ptr<MemoryDesktop> desk = std::make_shared<MemoryDesktop>();
  os::desktop::ScopedBackend scoped{desk};
  std::string editor_id;
};

TEST_F(Desktop, Session) {
  using os::desktop::ConnectState;
  using os::desktop::InputDesktopError;
  EXPECT_EQ(windows::desktop_session(), ComputerDesktopSession::Active);
  desk->set_input_desktop("default");
  EXPECT_EQ(windows::desktop_session(), ComputerDesktopSession::Active) << "case does not matter";
  desk->set_input_desktop("Winlogon");
  EXPECT_EQ(windows::desktop_session(), ComputerDesktopSession::Locked);
  EXPECT_EQ(windows::list_applications("own.id").error(), windows::desktop_text);
  desk->set_input_desktop(std::unexpected(InputDesktopError::cannot_open));
  EXPECT_EQ(windows::desktop_session(), ComputerDesktopSession::Locked);
  desk->set_input_desktop(std::unexpected(InputDesktopError::name_unreadable));
  EXPECT_EQ(windows::desktop_session(), ComputerDesktopSession::Unavailable);
  desk->set_input_desktop("Default");
  desk->set_connect_state(ConnectState::inactive);
  EXPECT_EQ(windows::desktop_session(), ComputerDesktopSession::Unavailable);
  desk->set_connect_state(ConnectState::active);
  {
    os::desktop::ScopedBackend none{nullptr};
    EXPECT_EQ(windows::desktop_session(), ComputerDesktopSession::Unavailable);
    EXPECT_EQ(windows::foreground_target().error(), windows::desktop_text);
  }
  EXPECT_EQ(windows::foreground_target()->handle, 10u);
}

TEST_F(Desktop, CaptureTargetRules) {
  struct Case {
    std::string name;
    std::function<void(WindowInfo&)> change;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"ordinary", [](WindowInfo&) {}, "ok"},
      {"hidden", [](WindowInfo& w) { w.visible = false; }, std::string(windows::ordinary_window_text)},
      {"minimised", [](WindowInfo& w) { w.minimized = true; }, std::string(windows::ordinary_window_text)},
      {"child", [](WindowInfo& w) { w.root = 99; }, std::string(windows::ordinary_window_text)},
      {"owned dialog", [](WindowInfo& w) { w.owner = 11; }, std::string(windows::ordinary_window_text)},
      {"tool window", [](WindowInfo& w) { w.tool_window = true; },
       std::string(windows::ordinary_window_text)},
      {"no activate", [](WindowInfo& w) { w.no_activate = true; },
       std::string(windows::ordinary_window_text)},
      {"own process", [](WindowInfo& w) { w.pid = 100; }, std::string(windows::own_windows_text)},
      {"no process", [](WindowInfo& w) { w.pid = 0; }, std::string(windows::own_windows_text)},
      {"untitled", [](WindowInfo& w) { w.title_length = 0; }, std::string(windows::untitled_text)},
      {"taskbar", [](WindowInfo& w) { w.class_name = "Shell_TrayWnd"; },
       std::string(windows::system_window_text)},
      {"desktop", [](WindowInfo& w) { w.class_name = "WorkerW"; }, std::string(windows::system_window_text)},
      {"class case", [](WindowInfo& w) { w.class_name = "progman"; }, "ok"},
      {"cloaked", [](WindowInfo& w) { w.cloaked = true; }, std::string(windows::cloaked_text)},
      {"cloak unknown", [](WindowInfo& w) { w.cloaked.reset(); }, std::string(windows::cloaked_text)},
      {"79 wide",
       [](WindowInfo& w) {
         w.rect = Rect{0, 0, 79, 600};
       },
       std::string(windows::too_small_text)},
      {"59 high",
       [](WindowInfo& w) {
         w.rect = Rect{0, 0, 800, 59};
       },
       std::string(windows::too_small_text)},
      {"80 x 60",
       [](WindowInfo& w) {
         w.rect = Rect{-10, -10, 70, 50};
       },
       "ok"},
      {"no rect", [](WindowInfo& w) { w.rect.reset(); }, std::string(windows::too_small_text)},
      {"inaccessible process", [](WindowInfo& w) { w.pid = 999; }, std::string(windows::inaccessible_text)},
  };
  for (const auto& c : cases) {
    desk->add_window(20, ordinary(300, {0, 0, 400, 300}, "Viewer"));
    desk->update_window(20, c.change);
    auto target = windows::check_capture_target(20);
    EXPECT_EQ(target ? "ok" : target.error(), c.expected) << c.name;
    desk->remove_window(20);
  }
  EXPECT_EQ(windows::check_capture_target(0).error(), windows::ordinary_window_text);
  EXPECT_EQ(windows::check_capture_target(12345).error(), windows::ordinary_window_text);

  // Identities: the process's own state decides.
  desk->add_window(20, ordinary(300, {0, 0, 400, 300}, "Viewer"));
  const std::vector<std::pair<std::function<void()>, std::string_view>> identity = {
      {[&] { desk->update_process(300, [](auto& p) { p.exited = true; }); }, windows::closed_text},
      {[&] { desk->update_process(300, [](auto& p) { p.created.reset(); }); }, windows::closed_text},
      {[&] { desk->set_process_error(300, os::desktop::ProcessError::no_image_path); },
       windows::identity_unavailable_text},
      {[&] { desk->update_process(300, [](auto& p) { p.image_path_valid = false; }); },
       windows::invalid_path_text},
      {[&] {
         desk->update_process(300, [&](auto& p) { p.image_path = (tmp.path / "bin" / "gone").string(); });
       },
       windows::unverified_path_text},
      {[&] { desk->update_process(300, [&](auto& p) { p.image_path = (tmp.path / "bin").string() + "/"; }); },
       windows::no_name_text},
      // The same executable as this program: its own application, even in another process.
      {[&] {
         desk->update_process(300,
                              [&](auto& p) { p.image_path = (tmp.path / "bin" / "shell-app").string(); });
       },
       windows::own_application_text},
  };
  for (const auto& [change, sentence] : identity) {
    desk->add_process(300, {.image_path = (tmp.path / "bin" / "viewer").string(), .created = 3});
    change();
    EXPECT_EQ(windows::check_capture_target(20).error(), sentence);
  }
}

TEST_F(Desktop, IdentitiesAndTheirNormalForm) {
  EXPECT_EQ(windows::normalize_identity_path("\\\\?\\\\\\?\\C:/Program Files/Äpp/App.EXE", true),
            "c:\\program files\\äpp\\app.exe");
  EXPECT_EQ(windows::normalize_identity_path("\\\\?\\C:/Program Files/Äpp/App.EXE", false),
            "C:\\Program Files\\Äpp\\App.EXE");
  EXPECT_EQ(windows::bundle_id_for("C:\\A\\b.exe"), windows::bundle_id_for("C:/A/b.exe"));
  // A path without capitals keeps the identifier it always had, so saved choices still match it.
  EXPECT_EQ(windows::bundle_id_for("/opt/tool/bin/tool"),
            "windows." + base::sha256_hex("\\opt\\tool\\bin\\tool"));
  EXPECT_EQ(windows::bundle_id_for("C:\\A\\b.exe").size(), std::string("windows.").size() + 64);
  EXPECT_TRUE(windows::bundle_id_for("x").starts_with("windows."));
  EXPECT_EQ(windows::file_stem("C:\\Tools\\archive.tar.gz"), "archive.tar");
  EXPECT_EQ(windows::file_stem("/usr/bin/.hidden"), ".hidden");
  EXPECT_EQ(windows::file_stem("/usr/bin/"), std::nullopt);

  // A link to the same executable gets the same identifier; a copy elsewhere another one.
  fs::create_symlink(tmp.path / "bin" / "editor", tmp.path / "editor-link");
  fs::copy_file(tmp.path / "bin" / "editor", tmp.path / "editor-copy");
  desk->add_process(400, {.image_path = (tmp.path / "editor-link").string(), .created = 4});
  desk->add_process(500, {.image_path = (tmp.path / "editor-copy").string(), .created = 5});
  EXPECT_EQ(windows::application_identity(400)->bundle_id, editor_id);
  EXPECT_NE(windows::application_identity(500)->bundle_id, editor_id);
  EXPECT_EQ(windows::application_identity(400)->name, "editor-link");

  // Here names differ by case: "Tool" and "tool" are two programs and two applications.
  write(tmp.path / "bin" / "Tool", "one");
  write(tmp.path / "bin" / "tool", "two");
  EXPECT_FALSE(windows::folds_case((tmp.path / "bin" / "Tool").string()));
  desk->add_process(410, {.image_path = (tmp.path / "bin" / "Tool").string(), .created = 4});
  desk->add_process(411, {.image_path = (tmp.path / "bin" / "tool").string(), .created = 4});
  auto upper = windows::application_identity(410);
  auto lower = windows::application_identity(411);
  ASSERT_TRUE(upper && lower);
  EXPECT_NE(upper->bundle_id, lower->bundle_id);
  EXPECT_EQ(upper->name, "Tool");
  EXPECT_EQ(upper->bundle_id, windows::bundle_id_for(fs::canonical(tmp.path / "bin" / "Tool").string()));
}

TEST_F(Desktop, ApplicationList) {
  // Two windows of the viewer, the second one in front; names that differ in case sort together.
  write(tmp.path / "bin" / "Beta", "");
  write(tmp.path / "bin" / "gamma", "");
  write(tmp.path / "bin" / "alpha", "");
  desk->add_process(600, {.image_path = (tmp.path / "bin" / "gamma").string(), .created = 6});
  desk->add_process(601, {.image_path = (tmp.path / "bin" / "Beta").string(), .created = 7});
  desk->add_process(602, {.image_path = (tmp.path / "bin" / "alpha").string(), .created = 8});
  desk->add_process(603, {.image_path = (tmp.path / "bin" / "viewer").string(), .created = 9});
  desk->add_window(30, ordinary(600, {0, 0, 200, 200}));
  desk->add_window(31, ordinary(601, {0, 0, 200, 200}));
  desk->add_window(32, ordinary(602, {0, 0, 200, 200}));
  desk->add_window(33, ordinary(300, {0, 0, 200, 200}));
  desk->add_window(34, ordinary(603, {0, 0, 300, 300}));
  desk->add_window(35, ordinary(100, {0, 0, 300, 300}));  // this program's own
  desk->add_window(36, ordinary(602, {0, 0, 20, 20}));    // too small: left out silently
  desk->set_foreground_window(34);
  auto list = windows::list_applications("own.id");
  ASSERT_TRUE(list) << list.error();
  std::vector<std::string> names;
  for (const auto& a : *list)
    names.push_back(a.name + (a.foreground ? "*" : ""));
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Beta", "editor", "gamma", "viewer*"}));
  // The own identifier is left out; the session check can replace the list.
  auto without_editor = windows::list_applications(editor_id);
  EXPECT_EQ(without_editor->size(), 4u);
  EXPECT_EQ(
      collect_applications(
          "own.id",
          [] { return std::expected<void, std::string>(std::unexpected(std::string("LYCEO_SIGNED_OUT"))); })
          .error(),
      "LYCEO_SIGNED_OUT");
}

// --- The appshot with the stand-in helper ---------------------------------------------------------

class Capture : public Desktop {
 protected:
  Capture() {
    fs::create_directories(helper_dir);
    fs::copy_file(LYCEO_CAPTURE_HELPER_PATH, helper_dir / "powershell.exe");
    fs::permissions(helper_dir / "powershell.exe", fs::perms::owner_all);
    os::capture_helper::set_system_directory(system_dir);
    allow(editor_id);
    behave("output 0\n" +
           result_json(base::base64_encode(testpng::png_head(800, 600)), 800, 600, R"("Hello")"));
  }
  ~Capture() override { os::capture_helper::set_system_directory(std::nullopt); }

  // Replaced whole, as the settings always are: a capture under way reads the file on every poll.
  void allow(const std::string& id) {
    ASSERT_TRUE(policy::save_access_settings(
        settings_dir / "computer-access.json",
        {.appshots_enabled = true, .allowed_apps = {id}, .consent_revision = 1}));
  }
  void behave(const std::string& behaviour) {
    for (auto name : {"ready", "pid", "stdin", "argv", "env"})
      fs::remove(helper_dir / name);
    write(helper_dir / "behaviour", behaviour);
  }
  bool helper_started() const { return fs::exists(helper_dir / "ready"); }
  // The helper (and any descendant) is gone once a capture answered.
  bool helper_gone() const {
    const std::string pid = read(helper_dir / "pid");
    return pid.empty() || (::kill(std::stoi(pid), 0) != 0 && errno == ESRCH);
  }
  SnapshotContext context(ComputerSnapshotInput input = {},
                          std::optional<std::uint64_t> epoch = std::nullopt) {
    if (input.bundle_id.empty())
      input.bundle_id = editor_id;
    return {.expected_epoch = epoch, .settings_dir = settings_dir, .own_id = "own.id", .input = input};
  }
  std::string outcome(const std::expected<ComputerSnapshot, std::string>& r) { return r ? "ok" : r.error(); }

  fs::path system_dir = tmp.path / "Windows" / "System32";
  fs::path helper_dir = system_dir / "WindowsPowerShell" / "v1.0";
  fs::path settings_dir = tmp.path / "student" / "desktop-capture";
};

TEST_F(Capture, AnAppshotWithItsImageTextAndBounds) {
  auto shot = take_snapshot(context({.include_text = true}));
  ASSERT_TRUE(shot) << shot.error();
  EXPECT_EQ(shot->image, "data:image/png;base64," + base::base64_encode(testpng::png_head(800, 600)));
  EXPECT_EQ(shot->width, 800u);
  EXPECT_EQ(shot->height, 600u);
  EXPECT_EQ(shot->text, "Hello");
  EXPECT_TRUE(shot->truncated);
  EXPECT_EQ(wire::to_json(shot->bounds), R"({"x":100.0,"y":50.0,"width":800.0,"height":600.0})");
  EXPECT_EQ(
      wire::to_json(shot->application),
      R"({"bundleId":")" + editor_id + R"(","name":"editor","running":true,"foreground":true,"icon":null})");
  EXPECT_TRUE(std::regex_match(
      shot->captured_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
      << shot->captured_at;
  EXPECT_TRUE(helper_gone());

  // What the helper was given: the six arguments, exactly five variables, the request.
  const std::string encoded = windows::encoded_helper_command();
  EXPECT_EQ(read(helper_dir / "argv"), (helper_dir / "powershell.exe").string() +
                                           "\n-NoLogo\n-NoProfile\n-NonInteractive\n-MTA\n-EncodedCommand\n" +
                                           encoded + "\n");
  const std::string root = (tmp.path / "Windows").string();
  const std::string temp = os::capture_helper::temp_directory().string();
  EXPECT_EQ(read(helper_dir / "env"), "PATH=" + system_dir.string() + "\nSystemRoot=" + root +
                                          "\nTEMP=" + temp + "\nTMP=" + temp + "\nWINDIR=" + root + "\n");
  EXPECT_EQ(
      read(helper_dir / "stdin"),
      R"({"handle":10,"pid":200,"started":131000000000000000,"left":100,"top":50,"right":900,"bottom":650,"image":true,"text":true,"foreground":false})");
  // The encoded command is the script as UTF-16LE in base64, within the command-line limit.
  auto bytes = base::base64_decode(encoded);
  ASSERT_TRUE(bytes);
  ASSERT_EQ(bytes->size(), windows::capture_helper_script().size() * 2);
  for (std::size_t i = 0; i < windows::capture_helper_script().size(); ++i)
    ASSERT_EQ((*bytes)[2 * i], windows::capture_helper_script()[i]);
  EXPECT_LE(encoded.size(), windows::max_encoded_command_chars);
}

TEST_F(Capture, TheProgramsOwnHelperWhenOneIsConfigured) {
  // The program's own helper beside the executable, in place of the system folder's.
  const fs::path own_dir = tmp.path / "opt" / "lyceo";
  fs::create_directories(own_dir);
  const fs::path own = own_dir / std::string(os::capture_helper::helper_name);
  fs::copy_file(LYCEO_CAPTURE_HELPER_PATH, own);
  fs::permissions(own, fs::perms::owner_all);
  write(own_dir / "behaviour",
        "output 0\n" + result_json(base::base64_encode(testpng::png_head(800, 600)), 800, 600, R"("Hello")"));
  // Of this process's environment the helper gets the display and the buses only.
  struct Variables {
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    void set(const char* name, const char* value) {
      const char* old = ::getenv(name);
      saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value)
        ::setenv(name, value, 1);
      else
        ::unsetenv(name);
    }
    ~Variables() {
      for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
        if (it->second)
          ::setenv(it->first.c_str(), it->second->c_str(), 1);
        else
          ::unsetenv(it->first.c_str());
      }
    }
  } variables;
  variables.set("DISPLAY", ":42");
  variables.set("XAUTHORITY", nullptr);
  variables.set("HOME", "/home/student");
  variables.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus");
  variables.set("AT_SPI_BUS_ADDRESS", nullptr);
  variables.set("XDG_RUNTIME_DIR", "/run/user/1000");
  variables.set("LYCEO_SECRET_ELSEWHERE", "not for the helper");
  os::capture_helper::set_helper_program(own);
  struct Unset {
    ~Unset() { os::capture_helper::set_helper_program(std::nullopt); }
  } unset;

  auto shot = take_snapshot(context({.include_text = true}));
  ASSERT_TRUE(shot) << shot.error();
  EXPECT_EQ(shot->text, "Hello");
  EXPECT_FALSE(helper_started());
  EXPECT_EQ(read(own_dir / "argv"), own.string() + "\n");
  EXPECT_EQ(read(own_dir / "env"),
            "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus\nDISPLAY=:42\n"
            "XAUTHORITY=/home/student/.Xauthority\nXDG_RUNTIME_DIR=/run/user/1000\n");
  EXPECT_EQ(
      read(own_dir / "stdin"),
      R"({"handle":10,"pid":200,"started":131000000000000000,"left":100,"top":50,"right":900,"bottom":650,"image":true,"text":true,"foreground":false})");

  // A helper that is not there is a helper that could not start.
  os::capture_helper::set_helper_program(own_dir / "missing");
  EXPECT_EQ(outcome(take_snapshot(context())), windows::start_failed_text);
}

TEST_F(Capture, TheTextOnlyWhenAskedFor) {
  // The helper answers with text either way; without includeText none goes back to the page.
  auto shot = take_snapshot(context({.include_text = false}));
  ASSERT_TRUE(shot) << shot.error();
  EXPECT_EQ(shot->text, std::nullopt);
  EXPECT_NE(read(helper_dir / "stdin").find(R"("text":false)"), std::string::npos);
  EXPECT_EQ(shot->image, "data:image/png;base64," + base::base64_encode(testpng::png_head(800, 600)));
}

TEST_F(Capture, EachHelperFailureHasItsSentence) {
  const std::string good = base::base64_encode(testpng::png_head(800, 600));
  const std::string long_error(500, 'e');
  struct Case {
    std::string name;
    std::string behaviour;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"error with exit 1", "output 1\n{\"error\":\"" + long_error + "\"}", std::string(300, 'e')},
      {"error text is cut by characters",
       "output 0\n{\"error\":\"" + std::string(299, 'e') + "\xc3\xa9\xc3\xa9\"}",
       std::string(299, 'e') + "\xc3\xa9"},
      {"nothing", "output 0\n", std::string(windows::invalid_result_text)},
      {"not json", "output 0\nPowerShell says hello", std::string(windows::invalid_result_text)},
      {"white space around", "output 0\n\r\n " + result_json(good, 800, 600, "null") + "\n", "ok"},
      {"exit 3", "output 3\n" + result_json(good, 800, 600, "null"), std::string(windows::incomplete_text)},
      {"no image", "output 0\n{\"image\":null}", std::string(windows::no_image_text)},
      {"not base64", "output 0\n" + result_json("!!!!", 800, 600, "null"),
       std::string(windows::invalid_image_text)},
      {"base64 not canonical",
       "output 0\n" + result_json(good.substr(0, good.size() - 2) + "R=", 800, 600, "null"),
       std::string(windows::invalid_image_text)},
      {"IHDR differs", "output 0\n" + result_json(good, 800, 601, "null"),
       std::string(windows::bad_image_text)},
      {"too wide",
       "output 0\n" + result_json(base::base64_encode(testpng::png_head(2049, 10)), 2049, 10, "null"),
       std::string(windows::bad_image_text)},
      {"not a png", "output 0\n" + result_json(base::base64_encode(std::string(40, 'x')), 800, 600, "null"),
       std::string(windows::bad_image_text)},
      {"oversized output", "oversized 0\n", std::string(windows::output_limit_text)},
  };
  for (const auto& c : cases) {
    behave(c.behaviour);
    EXPECT_EQ(outcome(take_snapshot(context())), c.expected) << c.name;
    EXPECT_TRUE(helper_gone()) << c.name;
  }
}

TEST_F(Capture, ADescendantHoldingTheOutputOpen) {
  behave("grandchild 0\n" + result_json(base::base64_encode(testpng::png_head(800, 600)), 800, 600, "null"));
  EXPECT_EQ(outcome(take_snapshot(context())), windows::output_open_text);
  // The whole tree was stopped with the helper.
  EXPECT_TRUE(helper_gone());
}

TEST_F(Capture, TheTimeLimitStopsAHungHelper) {
  auto time = std::make_shared<runtime::VirtualTime>();
  runtime::ScopedDefaultTime scoped_time(time);
  behave("hang");
  auto running = std::async(std::launch::async, [&] { return take_snapshot(context()); });
  ASSERT_TRUE(fwtest::eventually([&] { return helper_started(); }));
  time->advance(std::chrono::milliseconds(7900));
  EXPECT_EQ(running.wait_for(std::chrono::milliseconds(150)), std::future_status::timeout);
  // A second appshot meanwhile is refused at once.
  EXPECT_EQ(outcome(take_snapshot(context())), busy_text);
  time->advance(std::chrono::milliseconds(100));
  EXPECT_EQ(outcome(running.get()), windows::timed_out_text);
  EXPECT_TRUE(helper_gone());
}

TEST_F(Capture, RechecksStopARunningCapture) {
  struct Case {
    std::string name;
    std::function<void()> change;
    std::string expected;
  };
  auto time = std::make_shared<runtime::VirtualTime>();
  runtime::ScopedDefaultTime scoped_time(time);
  const std::vector<Case> cases = {
      {"moved", [&] { desk->update_window(10, [](auto& w) {
                        w.rect = Rect{101, 50, 900, 650};
                      }); },
       std::string(windows::changed_text)},
      {"closed", [&] { desk->remove_window(10); }, std::string(windows::ordinary_window_text)},
      {"minimised", [&] { desk->update_window(10, [](auto& w) { w.minimized = true; }); },
       std::string(windows::ordinary_window_text)},
      {"no longer allowed", [&] { allow("other.app"); }, std::string(computer::policy::not_allowed_text)},
      {"locked", [&] { desk->set_input_desktop("Winlogon"); }, std::string(windows::desktop_text)},
      {"process restarted", [&] { desk->update_process(200, [](auto& p) { p.created = 5; }); },
       std::string(windows::changed_text)},
  };
  for (const auto& c : cases) {
    behave("hang");
    auto running = std::async(std::launch::async, [&] { return take_snapshot(context()); });
    ASSERT_TRUE(fwtest::eventually([&] { return helper_started(); })) << c.name;
    c.change();
    EXPECT_EQ(outcome(running.get()), c.expected) << c.name;
    EXPECT_TRUE(helper_gone()) << c.name;
    // Put the desktop back for the next case.
    desk->remove_window(10);
    desk->add_window(10, ordinary(200, {100, 50, 900, 650}, "Editor"), true);
    desk->set_foreground_window(10);
    desk->set_input_desktop("Default");
    desk->update_process(200, [](auto& p) { p.created = 131'000'000'000'000'000; });
    allow(editor_id);
  }

  // A pause under way: the ticket's epoch is refused at the next poll.
  testrig::App app;
  ASSERT_TRUE(control::load_status(app.handle));
  behave("hang");
  auto running = std::async(std::launch::async, [&] { return take_snapshot(context({}, 0)); });
  ASSERT_TRUE(fwtest::eventually([&] { return helper_started(); }));
  {
    auto guard = control::lock_state();
    (*guard)->paused = true;
    (*guard)->epoch = 1;
  }
  EXPECT_EQ(outcome(running.get()), control::paused_text);
  EXPECT_TRUE(helper_gone());
}

TEST_F(Capture, ActivationNeedsATicket) {
  desk->add_window(20, ordinary(300, {0, 0, 400, 300}, "Viewer"));
  const std::string viewer = windows::application_identity(300)->bundle_id;
  allow(viewer);
  auto shot = take_snapshot(context({.bundle_id = viewer, .activate = true}));
  EXPECT_EQ(outcome(shot), windows::activation_ticket_text);
  EXPECT_TRUE(desk->activations().empty());
  EXPECT_FALSE(helper_started()) << "refused before the helper starts";

  desk->set_activation_allowed(false);
  EXPECT_EQ(outcome(take_snapshot(context({.bundle_id = viewer, .activate = true}, 0))),
            windows::activation_refused_text);
  EXPECT_EQ(desk->activations(), (std::vector<os::desktop::WindowHandle>{20}));
  desk->set_activation_allowed(true);
  EXPECT_EQ(outcome(take_snapshot(context({.bundle_id = viewer, .activate = true}, 0))), "ok");
  EXPECT_EQ(desk->foreground_window(), 20u);
  EXPECT_NE(read(helper_dir / "stdin").find(R"("foreground":true)"), std::string::npos);
  // Already in front: no ticket needed and nothing is activated again.
  EXPECT_EQ(outcome(take_snapshot(context({.bundle_id = viewer, .activate = true}))), "ok");
  EXPECT_EQ(desk->activations().size(), 2u);
  // A background capture does not ask for the foreground.
  allow(editor_id);
  EXPECT_EQ(outcome(take_snapshot(context())), "ok");
  EXPECT_NE(read(helper_dir / "stdin").find(R"("foreground":false)"), std::string::npos);
}

TEST_F(Capture, RefusalsBeforeTheHelper) {
  {
    // Held by another capture (on another thread: one thread never takes it twice).
    auto held = try_action_lock();
    ASSERT_TRUE(held);
    EXPECT_EQ(std::async(std::launch::async, [&] { return outcome(take_snapshot(context())); }).get(),
              busy_text);
  }
  EXPECT_EQ(outcome(take_snapshot(context({.bundle_id = "not.listed"}))), computer::policy::not_allowed_text);
  allow("other.app");
  EXPECT_EQ(outcome(take_snapshot(context({.bundle_id = "other.app"}))), windows::no_window_text);
  allow(editor_id);
  EXPECT_EQ(outcome(take_snapshot(context({}, 3))), control::changed_text);
  desk->set_input_desktop("Winlogon");
  EXPECT_EQ(outcome(take_snapshot(context())), windows::desktop_text);
  desk->set_input_desktop("Default");
  os::capture_helper::set_system_directory(std::nullopt);
  EXPECT_EQ(outcome(take_snapshot(context())), windows::system_dir_text);
  os::capture_helper::set_system_directory(fs::path("/"));
  EXPECT_EQ(outcome(take_snapshot(context())), windows::system_root_text);
  os::capture_helper::set_system_directory(tmp.path / "nowhere");
  EXPECT_EQ(outcome(take_snapshot(context())), windows::start_failed_text);
  EXPECT_FALSE(helper_started());
}

TEST_F(Capture, HistoryCapturesTheForegroundText) {
  std::vector<ComputerInspection> recorded;
  int checks = 0;
  HistoryStep step{
      .check_collection_current = [&](const windows::WindowTarget& t) -> std::expected<void, std::string> {
        ++checks;
        EXPECT_EQ(t.handle, 10u);
        return {};
      },
      .record_capture = [&](const ComputerInspection& i,
                            const Recheck& recheck) -> std::expected<void, std::string> {
        if (auto ok = recheck(); !ok)
          return ok;
        recorded.push_back(i);
        return {};
      }};
  const std::string plenty(16'000, 'x');
  struct Case {
    std::string output;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {R"({"text":"Chapter one","truncated":true})", "ok"},
      {R"({"text":""})", "ok"},
      {R"({"text":null})", std::string(windows::no_text_text)},
      {R"({"text":")" + plenty + R"("})", "ok"},
      {R"({"text":")" + plenty + R"(y"})", std::string(windows::text_limit_text)},
      {R"({"error":"The selected window is hidden"})", "The selected window is hidden"},
  };
  for (const auto& c : cases) {
    behave("output 0\n" + c.output);
    auto r = capture_foreground_window(step);
    EXPECT_EQ(r ? "ok" : r.error(), c.expected) << c.output.substr(0, 40);
  }
  ASSERT_EQ(recorded.size(), 3u);
  EXPECT_EQ(recorded[0].text, "Chapter one");
  EXPECT_TRUE(recorded[0].truncated);
  EXPECT_EQ(recorded[0].application.bundle_id, editor_id);
  EXPECT_TRUE(recorded[0].elements.empty());
  EXPECT_EQ(recorded[0].snapshot_id.size(), 36u);
  EXPECT_EQ(recorded[1].text, "");
  EXPECT_NE(recorded[0].snapshot_id, recorded[1].snapshot_id);
  EXPECT_NE(read(helper_dir / "stdin").find(R"("image":false,"text":true,"foreground":true)"),
            std::string::npos);
  EXPECT_GT(checks, 6);

  // The foreground moved to another window: the text capture is refused.
  desk->add_window(20, ordinary(300, {0, 0, 400, 300}, "Viewer"));
  desk->set_foreground_window(0);
  EXPECT_EQ(capture_foreground_window(step).error(), windows::ordinary_window_text);
}

TEST(CaptureHelpers, Formats) {
  using std::chrono::system_clock;
  const auto at = system_clock::time_point(std::chrono::seconds(1'800'000'000));
  EXPECT_EQ(windows::captured_at(at), "2027-01-15T08:00:00+00:00");
  EXPECT_EQ(windows::captured_at(at + std::chrono::milliseconds(120)), "2027-01-15T08:00:00.120+00:00");
  EXPECT_EQ(windows::captured_at(at + std::chrono::microseconds(5)), "2027-01-15T08:00:00.000005+00:00");
  EXPECT_EQ(windows::captured_at(at + std::chrono::nanoseconds(7)), "2027-01-15T08:00:00.000000007+00:00");
  EXPECT_EQ(windows::first_chars("a\xf0\x9f\x98\x80"
                                 "b",
                                 2),
            "a\xf0\x9f\x98\x80");
  EXPECT_EQ(windows::char_count("a\xf0\x9f\x98\x80"
                                "b"),
            3u);
  EXPECT_TRUE(windows::png_matches(testpng::png_head(1, 1), 1, 1));
  EXPECT_TRUE(windows::png_matches(testpng::png_head(2048, 2048), 2048, 2048));
  EXPECT_FALSE(windows::png_matches(testpng::png_head(0, 1), 0, 1));
  EXPECT_FALSE(windows::png_matches(testpng::png_head(4, 4).substr(0, 23), 4, 4));
  EXPECT_FALSE(windows::png_matches(testpng::png_head(4, 4) + std::string(8 * 1024 * 1024, '\0'), 4, 4));
  // The script keeps its two promises about cutting text on a character boundary.
  const std::string_view script = windows::capture_helper_script();
  EXPECT_NE(script.find("char.IsHighSurrogate"), std::string_view::npos);
  EXPECT_NE(
      script.find("-ReferencedAssemblies System.Drawing,UIAutomationClient,UIAutomationTypes,WindowsBase"),
      std::string_view::npos);
}

}  // namespace
