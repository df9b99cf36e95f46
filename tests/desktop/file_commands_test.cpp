// The file commands as pages call them: copying, revealing, the display-backend pair, application
// lookup and opening against recording stand-in programs in a temporary PATH, and the PowerShell
// path check that refuses links.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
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
#include "plugins/dialog.hpp"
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

// The user's save dialog: it answers every dialog with the path set last.
class SaveDialogs : public framework::Backend {
 public:
  void answer_with(std::string path) {
    std::lock_guard lock(m_);
    path_ = std::move(path);
  }
  void show_dialog(const framework::DialogRequest&, framework::DialogAnswer answer) override {
    std::string path;
    {
      std::lock_guard lock(m_);
      path = path_;
    }
    answer(json::value(path));
  }

 private:
  std::mutex m_;
  std::string path_;
};

// The program's folders under `dir`, a save dialog the test answers, and the file commands.
class FileCopies : public FileCommands {
 protected:
  ipctest::TestApp& start_copies() {
    ipc::CommandTable t;
    inline_commands::install_inline_commands(t);
    file_openers::install_opener_commands(t, rt);
    testrig::Options options{
        .env_mode = testrig::Env::folders, .env = {{"XDG_RUNTIME_DIR", (dir / "run").string()}}, .root = dir};
    options.backend = dialogs;
    app = std::make_unique<ipctest::TestApp>(std::move(t), std::move(options));
    return *app;
  }
  // The user picks `path` in a save dialog (or, with `kind`, another dialog) of the program.
  void user_picks(const fs::path& path, std::string kind = "save") {
    dialogs->answer_with(path.string());
    std::promise<void> answered;
    plugins::dialog::show(
        app->handle,
        framework::DialogRequest{.kind = kind, .title = "Save as", .message = {}, .options = json::object{}},
        [&](json::value) { answered.set_value(); });
    ASSERT_EQ(answered.get_future().wait_for(5s), std::future_status::ready);
  }
  ipctest::Answer copy(const fs::path& from, const fs::path& to) {
    return app->call("copy_file_to", json::object{{"from", from.string()}, {"to", to.string()}});
  }
  // The user picks `to` in a save dialog, then the page copies there.
  ipctest::Answer chosen_copy(const fs::path& from, const fs::path& to) {
    user_picks(to);
    return copy(from, to);
  }

  std::shared_ptr<SaveDialogs> dialogs = std::make_shared<SaveDialogs>();
};

TEST_F(FileCopies, OnlyToWhereTheUserChoseToSaveAndOnlyFromTheUsersOwnFiles) {
  auto& a = start_copies();
  fs::create_directories(dir / "docs");
  std::ofstream(dir / "docs" / "from.txt") << "fresh";
  std::ofstream(dir / "docs" / "to.txt") << "stale and longer";

  // A destination the user never chose, or chose only to open, is refused and left alone.
  EXPECT_EQ(copy(dir / "docs" / "from.txt", dir / "docs" / "to.txt"),
            err("Failed to copy file: The destination was not chosen in a save dialog"));
  user_picks(dir / "docs" / "to.txt", "open");
  EXPECT_EQ(copy(dir / "docs" / "from.txt", dir / "docs" / "to.txt"),
            err("Failed to copy file: The destination was not chosen in a save dialog"));
  EXPECT_EQ(read(dir / "docs" / "to.txt"), "stale and longer");

  // Chosen in a save dialog: the copy replaces it, once; a second copy needs a second choice.
  user_picks(dir / "docs" / "to.txt");
  EXPECT_EQ(copy(dir / "docs" / "from.txt", dir / "docs" / "to.txt"), ok(nullptr));
  EXPECT_EQ(read(dir / "docs" / "to.txt"), "fresh");
  std::ofstream(dir / "docs" / "other.txt") << "other";
  EXPECT_EQ(copy(dir / "docs" / "other.txt", dir / "docs" / "to.txt"),
            err("Failed to copy file: The destination was not chosen in a save dialog"));
  EXPECT_EQ(read(dir / "docs" / "to.txt"), "fresh");

  // The source must be a regular file of the user's own, wherever a link points.
  const framework::PathResolver& paths = a.handle.path();
  const fs::path own[] = {*paths.app_data_dir(),  *paths.app_config_dir(),
                          *paths.app_cache_dir(), paths.app_log_dir()->parent_path(),
                          *paths.app_log_dir(),   *paths.runtime_dir() / paths.identifier()};
  int n = 0;
  for (const fs::path& folder : own) {
    SCOPED_TRACE(folder.string());
    fs::create_directories(folder / "sub");
    std::ofstream(folder / "sub" / "secret.dat") << "secret";
    EXPECT_EQ(chosen_copy(folder / "sub" / "secret.dat", dir / "docs" / "to.txt"),
              err("Failed to copy file: The source is one of the program's own files"));
    const fs::path link = dir / "docs" / ("link-" + std::to_string(n++));
    fs::create_symlink(folder / "sub" / "secret.dat", link);
    EXPECT_EQ(chosen_copy(link, dir / "docs" / "to.txt"),
              err("Failed to copy file: The source is one of the program's own files"));
  }
  // A folder beside the data folder whose name only begins the same way is the user's.
  const fs::path beside = paths.app_data_dir()->string() + "-notes";
  fs::create_directories(beside);
  std::ofstream(beside / "notes.txt") << "notes";
  EXPECT_EQ(chosen_copy(beside / "notes.txt", dir / "docs" / "to.txt"), ok(nullptr));
  EXPECT_EQ(chosen_copy(dir / "docs", dir / "docs" / "to.txt"),
            err("Failed to copy file: The source is not a regular file"));
  EXPECT_EQ(chosen_copy(dir / "docs" / "missing", dir / "docs" / "to.txt"),
            err("Failed to copy file: No such file or directory (os error 2)"));
  EXPECT_EQ(read(dir / "docs" / "to.txt"), "notes");

  // A NUL byte would shorten either path: "keep.txt\0.bak" is keep.txt to the system.
  std::ofstream(dir / "docs" / "keep.txt") << "kept";
  user_picks(dir / "docs" / "keep.txt");
  const std::string nul_to = (dir / "docs" / "keep.txt").string() + std::string(1, '\0') + ".bak";
  user_picks(nul_to);
  EXPECT_EQ(
      a.call("copy_file_to", json::object{{"from", (dir / "docs" / "from.txt").string()}, {"to", nul_to}}),
      err("Failed to copy file: The path contains a NUL character"));
  const std::string nul_from = (dir / "docs" / "from.txt").string() + std::string(1, '\0') + "x";
  EXPECT_EQ(
      a.call("copy_file_to", json::object{{"from", nul_from}, {"to", (dir / "docs" / "keep.txt").string()}}),
      err("Failed to copy file: The path contains a NUL character"));
  EXPECT_EQ(read(dir / "docs" / "keep.txt"), "kept");
}

// A save dialog may be answered with any path: a copy still never lands among the program's own files
// (where a page would read it back as one of its stores), through a link or not. A choice serves one
// copy. Only files with contents of their own are copied: a process's environment says it is a
// regular file of 0 bytes, and a fifo would hold the window thread. The copy never widens a private
// folder: it is 0600 in one, and keeps the source's bits elsewhere.
TEST_F(FileCopies, NeverAmongTheProgramsOwnFilesOnceForEachChoiceAndOnlyRealFiles) {
  auto& a = start_copies();
  const fs::path docs = dir / "docs";
  fs::create_directories(docs);
  std::ofstream(docs / "from.json") << R"({"planted":true})";
  const framework::PathResolver& paths = a.handle.path();
  const fs::path own[] = {*paths.app_data_dir(),  *paths.app_config_dir(),
                          *paths.app_cache_dir(), paths.app_log_dir()->parent_path(),
                          *paths.app_log_dir(),   *paths.runtime_dir() / paths.identifier(),
                          *paths.executable_dir()};
  const auto refused = err("Failed to copy file: The destination is among the program's own files");
  int n = 0;
  for (const fs::path& folder : own) {
    SCOPED_TRACE(folder.string());
    fs::create_directories(folder);
    fs::remove(folder / "planted.json");  // what a failed run may have left beside the executable
    EXPECT_EQ(chosen_copy(docs / "from.json", folder / "planted.json"), refused);
    EXPECT_FALSE(fs::exists(folder / "planted.json"));
    // Through a folder link, or a link in the chosen file's place.
    const fs::path into = docs / ("into-" + std::to_string(n++));
    fs::create_directory_symlink(folder, into);
    EXPECT_EQ(chosen_copy(docs / "from.json", into / "planted.json"), refused);
    fs::create_symlink(folder / "planted.json", into.string() + ".json");
    EXPECT_EQ(chosen_copy(docs / "from.json", into.string() + ".json"), refused);
    EXPECT_FALSE(fs::exists(folder / "planted.json"));
  }

  // One copy for each choice.
  user_picks(docs / "to.json");
  EXPECT_EQ(copy(docs / "from.json", docs / "to.json"), ok(nullptr));
  std::ofstream(docs / "later.json") << "later";
  EXPECT_EQ(copy(docs / "later.json", docs / "to.json"),
            err("Failed to copy file: The destination was not chosen in a save dialog"));
  EXPECT_EQ(read(docs / "to.json"), R"({"planted":true})");

  // Files the kernel makes up, and a fifo, are no files to copy; the destination stays as it was.
  const std::string pid = std::to_string(::getpid());
  ASSERT_EQ(::mkfifo((docs / "pipe").c_str(), 0600), 0);
  for (const fs::path& source :
       {fs::path("/proc/" + pid + "/environ"), fs::path("/proc/self/environ"),
        fs::path("/proc/" + pid + "/maps"), fs::path("/sys/kernel/uevent_seqnum"), docs / "pipe"}) {
    SCOPED_TRACE(source.string());
    if (!fs::exists(source))
      continue;
    EXPECT_EQ(chosen_copy(source, docs / "to.json"),
              err("Failed to copy file: The source is not a regular file"));
    EXPECT_EQ(read(docs / "to.json"), R"({"planted":true})");
  }

  // The permission bits: the source's in a folder others may enter, 0600 in a private one, whatever
  // the umask and whatever the file replaced had.
  fs::permissions(docs, fs::perms(0755));
  fs::create_directories(dir / "private");
  fs::permissions(dir / "private", fs::perms(0700));
  std::ofstream(dir / "private" / "old.txt") << "old";
  fs::permissions(dir / "private" / "old.txt", fs::perms(0644));
  std::ofstream(docs / "shared.txt") << "shared";
  fs::permissions(docs / "shared.txt", fs::perms(0640));
  const mode_t before = ::umask(0);
  EXPECT_EQ(chosen_copy(docs / "shared.txt", docs / "copy.txt"), ok(nullptr));
  EXPECT_EQ(chosen_copy(docs / "shared.txt", dir / "private" / "copy.txt"), ok(nullptr));
  EXPECT_EQ(chosen_copy(docs / "shared.txt", dir / "private" / "old.txt"), ok(nullptr));
  ::umask(before);
  auto mode_of = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode_of(docs / "copy.txt"), 0640u);
  EXPECT_EQ(mode_of(dir / "private" / "copy.txt"), 0600u);
  EXPECT_EQ(mode_of(dir / "private" / "old.txt"), 0600u);
  EXPECT_EQ(read(dir / "private" / "old.txt"), "shared");
  // Nothing of the copies is left beside them.
  for (const fs::path& folder : {docs, dir / "private"})
    for (const auto& entry : fs::directory_iterator(folder))
      EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
}

// Another user owns a folder the person copies into (or out of), and swaps it for a link to one of
// the program's own folders and back, as fast as the system lets them, while copies run: whichever
// way each swap falls, no copy lands among the program's files and none reads one of them. A copy
// that meets the link is refused; one that gets the folder is made in it.
TEST_F(FileCopies, AFolderSwappedForALinkDuringTheCopyIsNeverFollowed) {
  auto& a = start_copies();
  const framework::PathResolver& paths = a.handle.path();
  const fs::path config = *paths.app_config_dir();
  const fs::path data = *paths.app_data_dir();
  fs::create_directories(config);
  fs::create_directories(data);
  std::ofstream(data / "from.txt") << "secret";
  const fs::path docs = dir / "docs";
  fs::create_directories(docs / "shared");
  fs::create_directories(docs / "incoming");
  std::ofstream(docs / "incoming" / "from.txt") << "the user's";
  std::ofstream(docs / "source.txt") << "the user's";
  fs::create_directory_symlink(config, docs / "shared-link");
  fs::create_directory_symlink(data, docs / "incoming-link");

  // Swaps `folder` with `link` in a loop until told to stop.
  struct Swapper {
    std::atomic<bool> stop = false;
    std::atomic<long> swaps = 0;
    std::thread thread;
    Swapper(const fs::path& folder, const fs::path& link)
        : thread([this, folder, link] {
            while (!stop.load()) {
              if (::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0)
                ++swaps;
            }
          }) {}
    ~Swapper() {
      stop = true;
      thread.join();
    }
  };
  constexpr int kCopies = 300;
  {
    Swapper swapper(docs / "shared", docs / "shared-link");
    for (int i = 0; i < kCopies; ++i) {
      const fs::path to = docs / "shared" / ("copy-" + std::to_string(i) + ".txt");
      auto answer = chosen_copy(docs / "source.txt", to);
      ASSERT_TRUE(answer.ok ||
                  (answer.value.is_string() && answer.value.as_string().starts_with("Failed to copy file: ")))
          << answer.value;
    }
    EXPECT_GT(swapper.swaps.load(), 0);
  }
  {
    Swapper swapper(docs / "incoming", docs / "incoming-link");
    for (int i = 0; i < kCopies; ++i) {
      const fs::path to = docs / ("read-" + std::to_string(i) + ".txt");
      auto answer = chosen_copy(docs / "incoming" / "from.txt", to);
      ASSERT_TRUE(answer.ok ||
                  (answer.value.is_string() && answer.value.as_string().starts_with("Failed to copy file: ")))
          << answer.value;
      if (answer.ok)
        EXPECT_EQ(read(to), "the user's") << to;
    }
    EXPECT_GT(swapper.swaps.load(), 0);
  }
  for (const auto& entry : fs::directory_iterator(config))
    ADD_FAILURE() << "a copy landed among the program's files: " << entry.path();
}

// No path a page hands over is cut short at a NUL byte, and the converter never reads one as an option
// or as another user's home.
TEST_F(FileCommands, PathsAreRefusedBeforeTheyReachTheSystem) {
  recording("xdg-open");
  const fs::path wsl = recording("wsl", "echo converted");
  auto& a = start({.wsl_program = wsl});
  std::ofstream(dir / "paper.md") << "x";
  const std::string nul = (dir / "paper.md").string() + std::string(1, '\0') + ".sh";
  EXPECT_EQ(a.call("open_path", json::object{{"path", nul}}),
            err("Failed to open path: The path contains a NUL character"));
  EXPECT_EQ(a.call("open_path", json::object{{"path", nul}, {"appName", "powershell"}}),
            err("Failed to open path: The path contains a NUL character"));
  EXPECT_EQ(a.call("reveal_path", json::object{{"path", nul}}),
            err("Failed to reveal path: The path contains a NUL character"));
  EXPECT_EQ(a.call("list_openers", json::object{{"path", nul}}), err("The path contains a NUL character"));
  EXPECT_EQ(a.call("wsl_path", json::object{{"path", "/mnt/c/x" + std::string(1, '\0') + "y"}}),
            err("The path contains a NUL character"));
  for (const char* option : {"-a", "-w", "--help", "-"})
    EXPECT_EQ(a.call("wsl_path", json::object{{"path", option}}), err("A path cannot begin with \"-\""))
        << option;
  for (const char* other_home : {"~root/x", "~root", "~~", "~.", "~\\x"})
    EXPECT_EQ(a.call("wsl_path", json::object{{"path", other_home}}),
              err("Only '~' and '~/' WSL home paths are supported"))
        << other_home;
  // Nothing above reached a program.
  EXPECT_FALSE(fs::exists(dir / "xdg-open.record"));
  EXPECT_FALSE(fs::exists(dir / "wsl.record"));

  // The home folder alone and before "/" still is.
  EXPECT_EQ(a.call("wsl_path", json::object{{"path", "~"}}), ok("converted"));
  EXPECT_EQ(a.call("wsl_path", json::object{{"path", "~/docs"}}), ok("converted"));
  EXPECT_EQ(a.call("wsl_path", json::object{{"path", "/mnt/c/-x"}}), ok("converted"));
  EXPECT_EQ(record_of("wsl"),
            "-e\nsh\n-lc\nexec wslpath \"$0\" \"$HOME$1\"\n-u\n\n"
            "-e\nsh\n-lc\nexec wslpath \"$0\" \"$HOME$1\"\n-u\n/docs\n"
            "-e\nwslpath\n-u\n/mnt/c/-x\n");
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
