// The program's choice of backend, and the engine module it opens only when it picks the engine: a
// module that is missing, broken or not an engine module is reported and counts as a display that
// cannot be reached. No display is needed: where a display is named, a number no X server answers on
// is named, so the engine's module is loaded but its toolkit cannot open the display.

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "framework/engine_module.hpp"
#include "shell/backend_choice.hpp"
#include "support/app_rig.hpp"
#include "support/display.hpp"

namespace {

namespace fs = std::filesystem;

struct Folder {
  fs::path path;
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "backend-choice-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

TEST(BackendChoice, NamedOrByDisplay) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::string> backend;  // none: refused
    std::string why;                     // the choice's reason, or the refusal
  } cases[] = {
      {{{"BREVARO_BACKEND", "headless"}, {"DISPLAY", ":99"}}, "headless", "BREVARO_BACKEND=headless"},
      {{{"BREVARO_BACKEND", "gtk"}}, std::nullopt, "unknown backend \"gtk\" (\"webkitgtk\" or \"headless\")"},
      {{}, "headless", "no display: neither DISPLAY nor WAYLAND_DISPLAY is set"},
      {{{"BREVARO_BACKEND", "webkitgtk"}},
       std::nullopt,
       "the webkitgtk backend cannot start: neither DISPLAY nor WAYLAND_DISPLAY is set"},
  };
  for (const auto& c : cases) {
    auto chosen = shell::choose_backend(fwtest::env_of(c.env));
    if (c.backend) {
      ASSERT_TRUE(chosen) << chosen.error();
      EXPECT_EQ(chosen->name, *c.backend);
      EXPECT_EQ(chosen->reason, c.why);
    } else {
      ASSERT_FALSE(chosen) << c.why;
      EXPECT_EQ(chosen.error(), c.why);
    }
  }
}

TEST(BackendChoice, TheEngineModuleIsLookedForBesideTheExecutable) {
  auto path = shell::engine_module_path(fwtest::env_of({}));
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(path->filename(), "lyceo-webkitgtk.so");
  EXPECT_EQ(path->parent_path(), fs::read_symlink("/proc/self/exe").parent_path());
}

// A module that does not load: the engine is refused where it was named, the headless backend runs
// where it was not, and both say why the module did not load.
TEST(BackendChoice, AModuleThatDoesNotLoadIsReportedAndTheProgramRunsHeadless) {
  Folder folder;
  const fs::path missing = folder.path / "lyceo-webkitgtk.so";
  const fs::path broken = folder.path / "broken.so";
  std::ofstream(broken) << "not a shared object, only its name";
  Dl_info libc{};
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(&::dlopen), &libc), 0);
  struct Case {
    fs::path module;
    std::string why;  // a part of the loader's reason
  } cases[] = {
      {missing, missing.string() + ": cannot open shared object file: No such file or directory"},
      {broken, broken.string() + ": "},
      {libc.dli_fname, std::string(libc.dli_fname) + " is no engine module (it has no lyceo_engine_module)"},
  };
  const std::string display = displaytest::unanswered_display();
  for (const auto& c : cases) {
    auto fallback = shell::choose_backend(fwtest::env_of({{"DISPLAY", display}}), {}, c.module);
    ASSERT_TRUE(fallback) << fallback.error();
    EXPECT_EQ(fallback->name, "headless");
    EXPECT_TRUE(fallback->reason.starts_with("the page engine cannot be loaded: ")) << fallback->reason;
    EXPECT_NE(fallback->reason.find(c.why), std::string::npos) << fallback->reason;
    EXPECT_NE(fallback->backend, nullptr);

    auto named = shell::choose_backend(
        fwtest::env_of({{"DISPLAY", display}, {"BREVARO_BACKEND", "webkitgtk"}}), {}, c.module);
    ASSERT_FALSE(named);
    EXPECT_TRUE(
        named.error().starts_with("the webkitgtk backend cannot start: the page engine cannot be loaded: "))
        << named.error();
    EXPECT_NE(named.error().find(c.why), std::string::npos) << named.error();
  }
}

#if defined(LYCEO_ENGINE_MODULE_PATH)
// The real module loads into a program that exports what it takes from it (this test program does, as
// the executable does): every symbol is bound at load, so one the program lacked would fail here. Its
// toolkit then cannot open a display nobody answers on, which is the headless case again.
TEST(BackendChoice, TheEngineModuleLoadsAndItsDisplayIsOpenedByItsToolkit) {
  auto loaded = shell::load_engine_module(LYCEO_ENGINE_MODULE_PATH);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ((*loaded)->version, framework::kEngineModuleVersion);
  EXPECT_EQ((*loaded)->name, "webkitgtk");

  // The toolkit reads the display from the process's environment, where the engine puts the one it
  // was given: the test program's own is put back after.
  const char* own = std::getenv("DISPLAY");
  const std::optional<std::string> saved = own ? std::optional<std::string>(own) : std::nullopt;
  const std::string display = displaytest::unanswered_display();
  auto chosen =
      shell::choose_backend(fwtest::env_of({{"DISPLAY", display}}), {}, fs::path(LYCEO_ENGINE_MODULE_PATH));
  if (saved)
    ::setenv("DISPLAY", saved->c_str(), 1);
  else
    ::unsetenv("DISPLAY");
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ(chosen->name, "headless");
  EXPECT_EQ(chosen->reason, "no display: GTK cannot open the display " + display);
}
#endif

}  // namespace
