// The page engine is a module beside the executable that the program opens only when it picks the
// engine: a headless run maps none of the engine's or its toolkit's libraries, and a module that is
// missing or broken is logged with the reason and the program runs headless, as where no display can
// be reached. No display is needed: where one is named, it is a number no X server answers on.

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "program_rig.hpp"
#include "support/display.hpp"

namespace {

using namespace apptest;

// The libraries of the engine and its toolkit, and the module itself, as their files are named.
constexpr std::string_view kEngineLibraries[] = {"libgtk-3.so",    "libgdk-3.so",
                                                 "libwebkit2gtk-", "libjavascriptcoregtk-",
                                                 "libsoup-3.0.so", "lyceo-webkitgtk.so"};

// The files the process maps, one each.
std::vector<std::string> mapped_files(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  std::vector<std::string> files;
  std::string line;
  while (std::getline(in, line)) {
    auto slash = line.find('/');
    if (slash != std::string::npos && (files.empty() || files.back() != line.substr(slash)))
      files.push_back(line.substr(slash));
  }
  return files;
}

std::vector<std::string> engine_files(const std::vector<std::string>& mapped) {
  std::vector<std::string> found;
  for (const auto& file : mapped)
    for (auto library : kEngineLibraries)
      if (file.find(library) != std::string::npos)
        found.push_back(file);
  return found;
}

std::string text_of(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The program started with `vars`, at its sign-in window; its mapped files then, and its log.
struct AtTheGate {
  std::vector<std::string> mapped;
  std::string log;
};
AtTheGate run_to_the_gate(const TempDir& dir, const std::map<std::string, std::string>& vars,
                          std::string_view backend_line, const std::string& exe = LYCEO_APP_EXECUTABLE) {
  AtTheGate out;
  Program program(vars, dir.path / "stderr.txt", exe);
  EXPECT_TRUE(program.started());
  if (!program.started())
    return out;
  auto connected = framework::DriverClient::connect(vars.at("BREVARO_DRIVER_SOCKET"), kStartWait);
  EXPECT_TRUE(connected) << connected.error() << text_of(dir.path / "stderr.txt");
  if (!connected)
    return out;
  EXPECT_TRUE(windows_at_the_gate(*connected).contains("lyceo-sign-in"));
  out.mapped = mapped_files(program.pid());
  out.log = log_text_with(dir, backend_line);
  (void)connected->request(json::object{{"op", "quit"}});
  EXPECT_EQ(program.wait(20s), std::optional<int>(0));
  return out;
}

TEST(EngineModule, AHeadlessRunMapsNoLibraryOfTheEngineOrItsToolkit) {
  const std::string display = displaytest::unanswered_display();
  struct Case {
    std::map<std::string, std::string> env;  // laid on a fresh start's (an empty value removes)
    std::string backend_line;
  } cases[] = {
      {{{"BREVARO_BACKEND", ""}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}},
       "Backend: headless (no display: neither DISPLAY nor WAYLAND_DISPLAY is set)"},
      {{{"BREVARO_BACKEND", "headless"}, {"DISPLAY", display}},
       "Backend: headless (BREVARO_BACKEND=headless)"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto vars = fresh_start(dir, dir.path / "driver.sock");
    overlay(vars, {c.env.begin(), c.env.end()});
    auto at = run_to_the_gate(dir, vars, c.backend_line);
    EXPECT_NE(at.log.find(c.backend_line), std::string::npos) << at.log;
    ASSERT_FALSE(at.mapped.empty());
    EXPECT_EQ(engine_files(at.mapped), std::vector<std::string>{}) << c.backend_line;
  }
}

#if defined(__x86_64__)
// The libraries the program opens on its first call into them rather than at exec (app/lazy/): a
// start to the sign-in window calls none of them, so maps none.
constexpr std::string_view kOpenedOnFirstUse[] = {
    "libdbus-1.so",    "libicuuc.so", "libsqlite3.so",  "libcmark-gfm",          "libspng.so",   "libzip.so",
    "libbrotlidec.so", "libxcb.so",   "libxcb-ewmh.so", "libxcb-screensaver.so", "libxcb-res.so"};

TEST(LazyLibraries, AHeadlessStartToTheSignInWindowMapsNoneOfThem) {
  TempDir dir;
  auto vars = fresh_start(dir, dir.path / "driver.sock");
  auto at = run_to_the_gate(dir, vars, "Backend: headless (BREVARO_BACKEND=headless)");
  ASSERT_FALSE(at.mapped.empty());
  std::vector<std::string> opened;
  for (const auto& file : at.mapped)
    for (auto library : kOpenedOnFirstUse)
      if (file.find(library) != std::string::npos)
        opened.push_back(file);
  EXPECT_EQ(opened, std::vector<std::string>{});
}
#endif

// A copy of the program in a folder of its own, with what a case puts beside it as the module.
std::string program_copy(const TempDir& dir) {
  const fs::path bin = dir.path / "bin";
  fs::create_directories(bin);
  const fs::path exe = bin / fs::path(LYCEO_APP_EXECUTABLE).filename();
  // A hard link keeps the copy cheap where the build and the temporary folder share a file system.
  if (::link(LYCEO_APP_EXECUTABLE, exe.c_str()) != 0)
    fs::copy_file(LYCEO_APP_EXECUTABLE, exe);
  return exe.string();
}

TEST(EngineModule, AMissingOrBrokenModuleIsLoggedAndTheProgramRunsHeadless) {
  const std::string display = displaytest::unanswered_display();
  struct Case {
    std::string name;
    std::optional<std::string> module;  // the file put beside the program as its module; none: nothing
    std::string why;                    // a part of the loader's reason
  } cases[] = {
      {"missing", std::nullopt, "cannot open shared object file: No such file or directory"},
      {"broken", "this is not a shared object", "lyceo-webkitgtk.so: "},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string exe = program_copy(dir);
    const fs::path module = fs::path(exe).parent_path() / "lyceo-webkitgtk.so";
    if (c.module)
      std::ofstream(module) << *c.module;

    // Without a backend named, the program runs headless and its log says why.
    auto vars = fresh_start(dir, dir.path / "driver.sock");
    overlay(vars, {{"BREVARO_BACKEND", ""}, {"DISPLAY", display}});
    const std::string line = "Backend: headless (the page engine cannot be loaded: " + module.string();
    auto at = run_to_the_gate(dir, vars, line, exe);
    EXPECT_NE(at.log.find(line), std::string::npos) << c.name << "\n" << at.log;
    EXPECT_NE(at.log.find(c.why), std::string::npos) << c.name << "\n" << at.log;
    EXPECT_EQ(engine_files(at.mapped), std::vector<std::string>{}) << c.name;

    // With the engine named, the program refuses to start, as where no display can be reached.
    TempDir named_dir;
    auto named = fresh_start(named_dir, named_dir.path / "driver.sock");
    overlay(named, {{"BREVARO_BACKEND", "webkitgtk"}, {"DISPLAY", display}});
    Program program(named, named_dir.path / "stderr.txt", exe);
    ASSERT_TRUE(program.started());
    EXPECT_EQ(program.wait(20s), std::optional<int>(1)) << c.name;
    const std::string err = text_of(named_dir.path / "stderr.txt");
    EXPECT_NE(
        err.find("the webkitgtk backend cannot start: the page engine cannot be loaded: " + module.string()),
        std::string::npos)
        << c.name << "\n"
        << err;
  }
}

// The module built beside the program loads into it (every symbol it takes from the program is bound
// at load): only the display, which nobody answers on, keeps the engine from running.
TEST(EngineModule, TheModuleBesideTheProgramLoadsWhenADisplayIsNamed) {
  const std::string display = displaytest::unanswered_display();
  TempDir dir;
  auto vars = fresh_start(dir, dir.path / "driver.sock");
  overlay(vars, {{"BREVARO_BACKEND", ""}, {"DISPLAY", display}});
  const std::string line = "Backend: headless (no display: GTK cannot open the display " + display + ")";
  auto at = run_to_the_gate(dir, vars, line);
  EXPECT_NE(at.log.find(line), std::string::npos) << at.log;
  const auto engine = engine_files(at.mapped);
  EXPECT_NE(std::find_if(engine.begin(), engine.end(),
                         [](const std::string& file) { return file.ends_with("/lyceo-webkitgtk.so"); }),
            engine.end());
}

}  // namespace
