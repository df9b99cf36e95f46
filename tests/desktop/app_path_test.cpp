// Application names to executables: the spellings looked up, how a lookup's output is read (an
// executable first, then launcher scripts, then an executable beside the found file), the registry's
// App Paths values, the time limit of the lookups, and the lookup program itself run from PATH.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/app_path.hpp"

namespace {

namespace fs = std::filesystem;
namespace win = os::windows;
using namespace std::chrono_literals;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "app-path-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path file(const std::string& name, const std::string& text = "", bool executable = false) const {
    const fs::path p = path / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    if (executable)
      fs::permissions(p, fs::perms::owner_all);
    return p;
  }
};

// PATH for the length of a test.
struct PathGuard {
  std::optional<std::string> saved;
  explicit PathGuard(const std::string& value) {
    if (const char* p = std::getenv("PATH"))
      saved = p;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~PathGuard() { saved ? ::setenv("PATH", saved->c_str(), 1) : ::unsetenv("PATH"); }
};

// A lookup that answers from a table and records what it was asked.
struct FakeWhere {
  std::map<std::string, std::string> answers;
  std::vector<std::string> asked;
  win::AppPathSystem system() {
    win::AppPathSystem s;
    s.where = [this](std::string_view candidate, std::chrono::milliseconds) -> std::optional<std::string> {
      asked.emplace_back(candidate);
      auto it = answers.find(std::string(candidate));
      if (it == answers.end())
        return std::nullopt;
      return it->second;
    };
    s.env = [](std::string_view name) -> std::optional<std::string> {
      if (name == "LOCALAPPDATA")
        return "/home/u/local";
      return std::nullopt;
    };
    return s;
  }
};

TEST(AppPath, CandidateSpellings) {
  using List = std::vector<std::string>;
  struct Case {
    std::string name;
    List expected;
  };
  const Case cases[] = {
      {"Visual Studio Code",
       {"Visual Studio Code", "Visual Studio Code.exe", "visual_studio_code", "visual_studio_code.exe",
        "visualstudiocode", "visualstudiocode.exe"}},
      {"code", {"code", "code.exe"}},
      {"CODE.EXE", {"CODE.EXE", "code_exe", "code_exe.exe", "codeexe", "codeexe.exe"}},
      {" \"Sublime Text\" ",
       {"Sublime Text", "Sublime Text.exe", "sublime_text", "sublime_text.exe", "sublimetext",
        "sublimetext.exe", "subl", "subl.exe"}},
      {"café app", {"café app", "café app.exe", "caf_app", "caf_app.exe", "cafapp", "cafapp.exe"}},
      {"\" \"", {}},
      {" \t\"\"\" ", {}},
      {"日本", {"日本", "日本.exe"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(win::candidates(c.name), c.expected) << c.name;
  EXPECT_EQ(win::compact_key("Visual Studio Code"), "visualstudiocode");
  EXPECT_EQ(win::compact_key("sublime-text"), "sublimetext");
  EXPECT_EQ(win::slug("__a--b  c__"), "a_b_c");
}

TEST(AppPath, ExecutableInACommandLine) {
  struct Case {
    std::string text;
    std::optional<std::string> exe;
  };
  const Case cases[] = {
      {R"("C:\Program Files\App\app.exe" --flag)", R"(C:\Program Files\App\app.exe)"},
      {R"(%ProgramFiles%\App\App.EXE,0)", R"(%ProgramFiles%\App\App.EXE)"},
      {R"(C:\App\app.com)", std::nullopt},
      {"   ", std::nullopt},
      {R"(" C:\a\b.exe ")", R"(C:\a\b.exe)"},
      // Quotes without ".exe" between them: the first ".exe" of the whole text, quotes trimmed.
      {R"("C:\tools" \bin\run.exe -x)", R"(C:\tools" \bin\run.exe)"},
      {R"(".exe")", ".exe"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(win::executable_in_command(c.text), c.exe) << c.text;
}

TEST(AppPath, EnvironmentReferencesExpandOnce) {
  win::AppPathSystem s;
  s.env = [](std::string_view name) -> std::optional<std::string> {
    if (name == "A")
      return "%B%";
    if (name == "BAD")
      return std::string("\xff");
    return std::nullopt;
  };
  EXPECT_EQ(win::expand_env_vars("x%A%y", s), "x%B%y");  // inserted values are not scanned again
  EXPECT_EQ(win::expand_env_vars("100%%", s), "100%");
  EXPECT_EQ(win::expand_env_vars("%UNSET_NAME%\\a", s), "%UNSET_NAME%\\a");
  EXPECT_EQ(win::expand_env_vars("%BAD%", s), "%BAD%");  // not Unicode: left as written
  EXPECT_EQ(win::expand_env_vars("50% off", s), "50% off");
  EXPECT_EQ(win::expand_env_vars("%A", s), "%A");
}

TEST(AppPath, LookupOutputLines) {
  EXPECT_EQ(win::output_lines("  /a/b.exe \r\n\r\n\n/c\n/d"),
            (std::vector<std::string>{"/a/b.exe", "/c", "/d"}));
  EXPECT_EQ(win::output_lines(std::string("/x\xff\n")), (std::vector<std::string>{"/x\xEF\xBF\xBD"}));
  EXPECT_TRUE(win::output_lines(" \r\n").empty());
}

TEST(AppPath, BlankNamesAndExistingAbsolutePaths) {
  TempDir dir;
  const fs::path tool = dir.file("Tools/app.exe");
  FakeWhere where;
  auto s = where.system();
  EXPECT_EQ(win::resolve_app_path(" \"\" ", s), std::nullopt);
  EXPECT_EQ(win::resolve_app_path("\" \"", s), std::nullopt);
  EXPECT_TRUE(where.asked.empty());
  // An existing file or folder, quoted or not, is its own answer without a lookup.
  EXPECT_EQ(win::resolve_app_path("\"" + tool.string() + "\"", s), tool.string());
  EXPECT_EQ(win::resolve_app_path(dir.path.string(), s), dir.path.string());
  EXPECT_TRUE(where.asked.empty());
  // One that does not exist is searched like any other name.
  EXPECT_EQ(win::resolve_app_path((dir.path / "missing.exe").string(), s), std::nullopt);
  EXPECT_FALSE(where.asked.empty());
}

// The system would read a name only up to its NUL byte: an existing file before it is no answer, and
// no lookup is asked for such a name either.
TEST(AppPath, ANameWithANulByteIsNeverFound) {
  TempDir dir;
  const fs::path tool = dir.file("Tools/app.exe");
  FakeWhere where;
  where.answers["code"] = tool.string() + "\n";
  auto s = where.system();
  const std::string nul(1, '\0');
  for (const std::string& name : {tool.string() + nul + "x", tool.string() + nul, "code" + nul + ".exe",
                                  nul + "code", "\"" + tool.string() + nul + "\""})
    EXPECT_EQ(win::resolve_app_path(name, s), std::nullopt) << name.size();
  EXPECT_TRUE(where.asked.empty());
}

// The first candidate with output decides; how its lines are read.
TEST(AppPath, ReadingTheLookupsOutput) {
  TempDir dir;
  // An executable line wins over lines before it.
  {
    FakeWhere where;
    where.answers["code"] = "/opt/x/code\n/opt/y/Code.EXE\n";
    EXPECT_EQ(win::resolve_app_path("code", where.system()), "/opt/y/Code.EXE");
    EXPECT_EQ(where.asked, std::vector<std::string>{"code"});
  }
  // An extensionless launcher, then the same path with ".cmd": the launcher's target, not the first
  // line. The marker is recognised in capitals; ".." climbs out of the launcher's folder.
  {
    const fs::path app = dir.file("App/App.exe");
    const fs::path launcher = dir.file("App/bin/app");
    dir.file("App/bin/app.cmd", "@\"%~DP0..\\App.exe\" \"%~f0\" %*\r\n");
    FakeWhere where;
    where.answers["app"] = launcher.string() + "\n" + launcher.string() + ".cmd\n";
    EXPECT_EQ(win::resolve_app_path("app", where.system()), app.string());
  }
  // A launcher naming an existing program through a variable, with "%%" as one percent sign.
  {
    const fs::path target = dir.file("local/Programs/100%/tool.exe");
    const fs::path script = dir.file("shims/tool.bat", "\"%LOCALAPPDATA%\\x.exe\" \"" + dir.path.string() +
                                                           "/local/Programs/100%%/tool.exe\"");
    FakeWhere where;
    where.answers["tool"] = script.string();
    EXPECT_EQ(win::resolve_app_path("tool", where.system()), target.string());
  }
  // A launcher that names nothing that exists: an executable beside it or up to two folders above
  // whose key matches the name; keys of fewer than two characters match nothing.
  {
    const fs::path top = dir.path / "n1";
    dir.file("n1/a/b/c/code.cmd", "\"%~dp0missing.exe\"");
    dir.file("n1/a/b/c/_.exe");
    dir.file("n1/a/b/c/日本.exe");
    dir.file("n1/a/b/c/c.exe");
    dir.file("n1/a/b/helper.exe");
    const fs::path found = dir.file("n1/a/Code-Insiders.exe");
    dir.file("n1/Code.exe");  // three folders up: not looked at
    FakeWhere where;
    where.answers["code"] = (top / "a/b/c/code.cmd").string();
    EXPECT_EQ(win::resolve_app_path("code", where.system()), found.string());
    // Nothing matching near it: the first line itself.
    FakeWhere plain;
    plain.answers["zed"] = (top / "a/b/c/code.cmd").string() + "\n/other";
    EXPECT_EQ(win::resolve_app_path("zed", plain.system()), (top / "a/b/c/code.cmd").string());
  }
  // A name whose key is empty never looks beside the line.
  {
    dir.file("n2/x/日本.exe");
    FakeWhere where;
    where.answers["日本"] = (dir.path / "n2/x/run").string();
    EXPECT_EQ(win::resolve_app_path("日本", where.system()), (dir.path / "n2/x/run").string());
  }
}

TEST(AppPath, RegistryAppPathsWhenTheLookupFindsNothing) {
  TempDir dir;
  auto utf16 = [](std::string_view ascii, bool nul = true) {
    std::string out;
    for (char c : ascii) {
      out += c;
      out += '\0';
    }
    if (nul)
      out += std::string(2, '\0') + "j\0u\0n\0k\0";  // after the first NUL: not read
    return out;
  };
  std::vector<std::string> read;
  std::map<std::string, win::RegistryValue> values;
  const std::string hkcu = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\";
  const std::string hklm = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\";
  const std::string wow = "HKLM\\Software\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\App Paths\\";
  values[hkcu + "App.exe"] = {4, std::string(4, '\x01')};  // a number: skipped
  values[hklm + "App.exe"] = {1, "x"};                     // fewer than two bytes: skipped
  values[wow + "App.exe"] = {2, utf16("  \"%LOCALAPPDATA%\\Programs\\App\\App.exe\" --x  ")};
  FakeWhere where;
  auto s = where.system();
  s.env = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "LOCALAPPDATA")
      return (dir.path / "local").string();
    return std::nullopt;
  };
  s.read_default_value = [&](win::RegistryRoot root,
                             std::string_view subkey) -> std::optional<win::RegistryValue> {
    std::string key = (root == win::RegistryRoot::current_user ? "HKCU\\" : "HKLM\\") + std::string(subkey);
    read.push_back(key);
    auto it = values.find(key);
    if (it == values.end())
      return std::nullopt;
    return it->second;
  };
  // The value names the program with backslashes, which are no separators in this platform's paths:
  // the file is named the way the value spells it.
  std::ofstream(dir.path / "local\\Programs\\App\\App.exe") << "";
  EXPECT_EQ(win::resolve_app_path("App", s), (dir.path / "local").string() + "\\Programs\\App\\App.exe");
  EXPECT_EQ(where.asked, (std::vector<std::string>{"App", "App.exe"}));  // "app" is "App" in any case
  EXPECT_EQ(read, (std::vector<std::string>{hkcu + "App.exe", hklm + "App.exe", wow + "App.exe"}));

  // Key names: the candidates' last components, ".exe" once, no repeats in any case.
  read.clear();
  EXPECT_EQ(win::resolve_app_path("C:\\Tools\\Foo", s), std::nullopt);
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < read.size(); i += 3)
    keys.push_back(read[i].substr(hkcu.size()));
  EXPECT_EQ(keys, (std::vector<std::string>{"Foo.exe", "c_tools_foo.exe", "ctoolsfoo.exe"}));
}

TEST(AppPath, TheLookupsShareOneTimeLimit) {
  std::vector<std::chrono::milliseconds> limits;
  win::AppPathSystem s;
  s.time_limit = 0ms;
  s.where = [&](std::string_view, std::chrono::milliseconds left) -> std::optional<std::string> {
    limits.push_back(left);
    return std::nullopt;
  };
  bool registry = false;
  s.read_default_value = [&](win::RegistryRoot, std::string_view) -> std::optional<win::RegistryValue> {
    registry = true;
    return std::nullopt;
  };
  EXPECT_EQ(win::resolve_app_path("code", s), std::nullopt);
  EXPECT_TRUE(limits.empty());
  EXPECT_TRUE(registry);  // the registry is still read
  s.time_limit = 60s;
  EXPECT_EQ(win::resolve_app_path("code", s), std::nullopt);
  ASSERT_EQ(limits.size(), 2u);
  EXPECT_LE(limits[1], limits[0]);
  EXPECT_LE(limits[0], 60s);
}

// The lookup program found through PATH gets each candidate as its one argument and a time limit;
// without one, PATH is searched the same way.
TEST(AppPath, TheLookupProgramAndThePathSearch) {
  TempDir dir;
  const fs::path record = dir.path / "asked.txt";
  const fs::path code = dir.file("bin/code", "#!/bin/sh\n", true);
  dir.file("bin/where",
           "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '" + record.string() +
               "'\ncase \"$1\" in\n  code) echo '" + code.string() +
               "' ;;\n  slow) sleep 5 ;;\n  *) exit 1 ;;\nesac\n",
           true);
  {
    PathGuard path((dir.path / "bin").string() + ":/usr/bin:/bin");
    EXPECT_EQ(win::resolve_app_path("code"), code.string());
    EXPECT_EQ(win::resolve_app_path("nothing here"), std::nullopt);
    win::AppPathSystem quick;
    quick.time_limit = 200ms;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(win::resolve_app_path("slow", quick), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  }
  std::ifstream in(record);
  std::vector<std::string> asked;
  for (std::string line; std::getline(in, line);)
    asked.push_back(line);
  EXPECT_EQ(asked,
            (std::vector<std::string>{"1|code", "1|nothing here", "1|nothing here.exe", "1|nothing_here",
                                      "1|nothing_here.exe", "1|nothinghere", "1|nothinghere.exe", "1|slow"}));

  // No lookup program: PATH's own executables, in PATH order; relative entries and names with a folder
  // find nothing.
  fs::remove(dir.path / "bin/where");
  const fs::path second = dir.file("bin2/code", "#!/bin/sh\n", true);
  dir.file("bin3/notes", "not executable");
  PathGuard path("relative:" + (dir.path / "bin3").string() + ":" + (dir.path / "bin2").string() + ":" +
                 (dir.path / "bin").string());
  EXPECT_EQ(win::resolve_app_path("code"), second.string());
  EXPECT_EQ(win::resolve_app_path("notes"), std::nullopt);
  EXPECT_EQ(win::resolve_app_path("bin/code"), std::nullopt);
}

}  // namespace
