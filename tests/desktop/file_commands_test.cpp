// The file commands as pages call them: copying, revealing, the display-backend pair, application
// lookup and opening against recording stand-in programs in a temporary PATH, and the PowerShell
// path check that refuses links.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "config/access_check.hpp"
#include "config/capabilities.hpp"
#include "config/permissions.hpp"
#include "desktop/inline_commands.hpp"
#include "desktop/opener_commands.hpp"
#include "ipc/command_table.hpp"
#include "runtime/runtime.hpp"
#include "support/ipc_app.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using ipctest::err;
using ipctest::ok;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// What a detached stand-in wrote, once it has written it (or after 5 s).
std::string read_when_written(const fs::path& p) {
  for (int i = 0; i < 250 && !fs::exists(p); ++i)
    std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(20ms);
  return read(p);
}

class FileCommands : public ::testing::Test {
 protected:
  FileCommands() {
    std::string pattern = (fs::temp_directory_path() / "file-commands-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    bin = dir / "bin";
    fs::create_directories(bin);
    if (const char* p = std::getenv("PATH"))
      saved_path = p;
    // Only the stand-ins: no program of the machine is ever started.
    ::setenv("PATH", bin.c_str(), 1);
  }
  ~FileCommands() override {
    app.reset();
    saved_path ? ::setenv("PATH", saved_path->c_str(), 1) : ::unsetenv("PATH");
    fs::remove_all(dir);
  }

  // A stand-in program in the temporary PATH that appends its arguments, one a line, to its record.
  fs::path recording(const std::string& name, const std::string& then = "") {
    const fs::path p = bin / name;
    std::ofstream(p) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '"
                     << (dir / (name + ".record")).string() << "'\n"
                     << then << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  std::string record_of(const std::string& name) { return read_when_written(dir / (name + ".record")); }

  ipctest::TestApp& start(inline_commands::InlineOptions options = {}) {
    ipc::CommandTable t;
    inline_commands::install_inline_commands(t, std::move(options));
    file_openers::install_opener_commands(t, rt);
    app = std::make_unique<ipctest::TestApp>(std::move(t));
    return *app;
  }

  fs::path dir, bin;
  std::optional<std::string> saved_path;
  runtime::Runtime rt{runtime::Options{.workers = 1, .blocking_threads = 1}};
  std::unique_ptr<ipctest::TestApp> app;
};

TEST_F(FileCommands, CopyFileToReplacesTheDestination) {
  auto& a = start();
  std::ofstream(dir / "from.txt") << "fresh";
  std::ofstream(dir / "to.txt") << "stale and longer";
  EXPECT_EQ(a.call("copy_file_to",
                   json::object{{"from", (dir / "from.txt").string()}, {"to", (dir / "to.txt").string()}}),
            ok(nullptr));
  EXPECT_EQ(read(dir / "to.txt"), "fresh");
  EXPECT_EQ(a.call("copy_file_to",
                   json::object{{"from", (dir / "missing").string()}, {"to", (dir / "to.txt").string()}}),
            err("Failed to copy file: No such file or directory (os error 2)"));
  EXPECT_EQ(read(dir / "to.txt"), "fresh");
}

TEST_F(FileCommands, RevealPathOpensTheCanonicalFolder) {
  recording("xdg-open");
  auto& a = start();
  fs::create_directories(dir / "docs");
  std::ofstream(dir / "docs" / "paper.md") << "x";
  EXPECT_EQ(a.call("reveal_path", json::object{{"path", (dir / "missing.md").string()}}),
            err("Cannot find the file: No such file or directory (os error 2)"));
  EXPECT_EQ(
      a.call("reveal_path", json::object{{"path", (dir / "docs" / ".." / "docs" / "paper.md").string()}}),
      ok(nullptr));
  EXPECT_EQ(record_of("xdg-open"), fs::canonical(dir / "docs").string() + "\n");
}

TEST_F(FileCommands, TheDisplayBackendIsNoneAndChangesNothing) {
  auto& a = start();
  EXPECT_EQ(a.call("get_display_backend"), ok(nullptr));
  EXPECT_EQ(a.call("set_display_backend", json::object{{"backend", "auto"}}), ok(nullptr));
  EXPECT_EQ(a.call("set_display_backend", json::object{{"backend", "wayland"}}), ok(nullptr));
  EXPECT_EQ(a.call("get_display_backend"), ok(nullptr));
  EXPECT_FALSE(a.call("set_display_backend", json::object{{"backend", "x11"}}).ok);
}

// The lookup program in PATH answers for "code"; the editor and the default handler record what they
// were started with.
TEST_F(FileCommands, LookupAndOpeningThroughStandIns) {
  const fs::path code = recording("code");
  recording("xdg-open");
  recording("where", "case \"$1\" in code|code.exe) echo '" + code.string() + "' ;; *) exit 1 ;; esac");
  auto& a = start();
  std::ofstream(dir / "paper.md") << "x";

  EXPECT_EQ(a.call("resolve_app_path", json::object{{"appName", " \"code\" "}}), ok(code.c_str()));
  EXPECT_EQ(a.call("resolve_app_path", json::object{{"appName", "Visual Studio Code"}}), ok(nullptr));
  EXPECT_EQ(a.call("check_app_exists", json::object{{"appName", "code"}}), ok(true));
  EXPECT_EQ(a.call("check_app_exists", json::object{{"appName", "Visual Studio Code"}}), ok(false));
  EXPECT_EQ(record_of("where"),
            "code\n"
            "Visual Studio Code\nVisual Studio Code.exe\nvisual_studio_code\nvisual_studio_code.exe\n"
            "visualstudiocode\nvisualstudiocode.exe\n"
            "code\n"
            "Visual Studio Code\nVisual Studio Code.exe\nvisual_studio_code\nvisual_studio_code.exe\n"
            "visualstudiocode\nvisualstudiocode.exe\n");

  // An approved editor, found through the lookup, gets the path as its one argument.
  EXPECT_EQ(a.call("open_path", json::object{{"path", (dir / "paper.md").string()}, {"appName", "Code.exe"}}),
            ok(nullptr));
  EXPECT_EQ(record_of("code"), (dir / "paper.md").string() + "\n");
  // Any other program is refused; without a name the default handler opens the path.
  EXPECT_EQ(a.call("open_path", json::object{{"path", (dir / "paper.md").string()}, {"appName", "xdg-open"}}),
            err("Only approved Windows editors can open paths"));
  EXPECT_EQ(a.call("open_path", json::object{{"path", (dir / "paper.md").string()}, {"appName", nullptr}}),
            ok(nullptr));
  EXPECT_EQ(record_of("xdg-open"), (dir / "paper.md").string() + "\n");
  // The default handler must be there.
  fs::remove(bin / "xdg-open");
  EXPECT_EQ(a.call("open_path", json::object{{"path", (dir / "paper.md").string()}}),
            err("Failed to open path: program `xdg-open` was not found"));
}

// Opening with PowerShell checks the path first: a link, or anything but a file or folder, is refused.
TEST_F(FileCommands, ThePowerShellPathCheckRefusesLinks) {
  // The converter answers every WSL path with itself.
  const fs::path wsl = bin / "wsl";
  std::ofstream(wsl) << "#!/bin/sh\nprintf '%s\\n' \"$4\"\n";
  fs::permissions(wsl, fs::perms::owner_all);
  auto& a = start({.wsl_program = wsl, .env = [](std::string_view) { return std::nullopt; }});
  std::ofstream(dir / "file.md") << "x";
  fs::create_symlink(dir / "file.md", dir / "link.md");
  fs::create_symlink(dir / "gone.md", dir / "dangling.md");
  fs::create_directory_symlink(dir, dir / "folder-link");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  struct Case {
    std::string path, answer;
  };
  const Case cases[] = {
      {"link.md", "Path must be a file or directory"},
      {"folder-link", "Path must be a file or directory"},
      {"pipe", "Path must be a file or directory"},
      {"dangling.md", "Path does not exist or cannot be accessed"},
      {"missing.md", "Path does not exist or cannot be accessed"},
      // Past the check: no system directory on this platform.
      {"file.md", "Windows system directory is unavailable"},
      {"", "Windows system directory is unavailable"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(a.call("open_path", json::object{{"path", (dir / c.path).string()}, {"appName", "powershell"}}),
              err(c.answer))
        << c.path;
}

// The commands that reach the user's files answer only the application's own pages: a remote page
// (even in a chat window), a tool interface and a browser panel's webview are refused before any body
// runs.
TEST(FileCommandCallers, OnlyTheApplicationsOwnPages) {
  auto table = config::resolve_access_table(config::build_permission_tables(),
                                            config::application_capabilities({"web.example.test", 15310}));
  ASSERT_TRUE(table) << table.error();
  const config::OriginPolicy policy = config::default_origin_policy(std::nullopt);
  struct Caller {
    std::string webview, url;
    bool foreign, allowed;
  };
  const Caller callers[] = {
      {"main", "http://app.localhost/index.html", false, true},
      {"main-2", "app://localhost/index.html", false, true},
      {"main", "https://example.org/", false, false},
      {"main", "mcp-app://localhost/0123/view", false, false},
      {"bv-browser-panel-1", "http://app.localhost/index.html", true, false},
  };
  for (const char* key :
       {"copy_file_to", "reveal_path", "open_path", "resolve_app_path", "check_app_exists", "wsl_path",
        "list_openers", "save_conversation", "get_display_backend", "set_display_backend"}) {
    for (const Caller& c : callers) {
      const std::string window = c.foreign ? "main" : c.webview;
      config::Caller caller{window, c.webview, config::classify_origin(c.url, policy, c.foreign)};
      EXPECT_EQ(config::check_access(*table, key, caller).has_value(), c.allowed)
          << key << " from " << c.webview << " at " << c.url;
    }
  }
}

}  // namespace
