// logging::init and the panic block, in child processes (init runs once per process), plus retention
// and the file name, which need no process of their own.

#include <sys/stat.h>

#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "logging/logging.hpp"
#include "test_support.hpp"

namespace {

using logging_test::read_file;
using logging_test::run_child;
using logging_test::TempDir;

const std::string probe = LOGGING_PROBE;
const std::regex colour_code("\x1b\\[[0-9;]*m");

std::vector<std::filesystem::path> files_in(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FileName, LocalStartTimeToTheSecond) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  using namespace std::chrono;
  base::WallTime t{sys_days{year{2026} / 12 / 14} + hours(18) + minutes(9) + seconds(10) + milliseconds(999)};
  EXPECT_EQ(logging::log_file_name(t), "zuduvodazad-desktop_2026-12-14_18-09-10.log");
}

TEST(Retention, DeletesEveryOldFileButNoFolder) {
  TempDir dir;
  auto now = std::chrono::system_clock::now();
  auto cutoff = now - logging::retention_age;
  auto make = [&](const std::string& name, base::WallTime mtime) {
    logging_test::write_file(dir / name, "x");
    logging_test::set_mtime(dir / name, mtime);
  };
  make("zuduvodazad-desktop_old.log", cutoff - std::chrono::seconds(1));
  make("pet.log", cutoff - std::chrono::hours(24));  // not ours, old: goes too
  make("at-cutoff.txt", cutoff);                     // exactly seven days: stays
  make("recent.log", now - std::chrono::hours(1));
  std::filesystem::create_directory(dir / "old-folder");
  logging_test::write_file(dir / "old-folder" / "inner.log", "x");
  logging_test::set_mtime(dir / "old-folder" / "inner.log", cutoff - std::chrono::hours(48));
  logging_test::set_mtime(dir / "old-folder", cutoff - std::chrono::hours(48));
  std::filesystem::create_directory(dir / "empty-old-folder");
  logging_test::set_mtime(dir / "empty-old-folder", cutoff - std::chrono::hours(48));
  // An old link to a recent file: the link goes by its own age, the target stays.
  std::filesystem::create_symlink(dir / "recent.log", dir / "old-link");
  logging_test::set_mtime(dir / "old-link", cutoff - std::chrono::hours(1));

  logging::apply_retention(dir.path(), cutoff);

  std::vector<std::filesystem::path> expected{dir / "at-cutoff.txt", dir / "empty-old-folder",
                                              dir / "old-folder", dir / "recent.log"};
  EXPECT_EQ(files_in(dir.path()), expected);
  EXPECT_TRUE(std::filesystem::exists(dir / "old-folder" / "inner.log"));  // nothing recursive
  logging::apply_retention(dir / "missing", cutoff);                       // ignored
}

TEST(Init, WritesTheFilteredLinesToTheFileAndColouredToStandardError) {
  TempDir dir;
  auto result = run_child(probe, {"lines", (dir / "logs").string()}, {"NO_COLOR", "LYCEO_LOG"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  auto facts = result.facts();
  EXPECT_EQ(facts["tail_before_init"], "");
  EXPECT_EQ(facts["excerpt_before_init"], "");
  std::filesystem::path log = facts["log_path"];
  EXPECT_EQ(log.parent_path(), dir / "logs");
  EXPECT_TRUE(std::regex_match(log.filename().string(),
                               std::regex(R"(zuduvodazad-desktop_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.log)")));

  std::string content = read_file(log);
  const std::string ts = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)";
  EXPECT_TRUE(std::regex_match(
      content,
      std::regex(
          ts + R"(  INFO verizorodar_uva::server: listening on 127\.0\.0\.1:4096\n)" + ts +
          R"( ERROR startup\{attempt=2\}:window: zuduvodazad_desktop: could not open label=main code=7\n)" +
          ts + R"(  INFO sidecar: \[frontend\] hello from the page\n)")))
      << content;
  // The tail after the guard was dropped holds the same lines.
  EXPECT_EQ(facts["tail"] + "\n", content);

  // Standard error has the same lines with colour codes; the file has none.
  EXPECT_NE(result.err.find("\x1b["), std::string::npos);
  EXPECT_EQ(content.find("\x1b["), std::string::npos);
  EXPECT_EQ(std::regex_replace(result.err, colour_code, ""), content);
}

TEST(Init, NoColourAndTheEnvironmentFilter) {
  struct Case {
    std::vector<std::string> env;
    bool colour;
    bool default_filter;
  };
  const Case cases[] = {
      {{"NO_COLOR=1", "LYCEO_LOG"}, false, true},
      {{"NO_COLOR=", "LYCEO_LOG=not a filter!"}, true, true},
      {{"NO_COLOR=yes", "LYCEO_LOG=other_debug=debug"}, false, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto result = run_child(probe, {"lines", dir.path().string()}, c.env);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    std::string content = read_file(result.facts()["log_path"]);
    EXPECT_EQ(result.err.find("\x1b[") != std::string::npos, c.colour) << c.env[0];
    EXPECT_EQ(content.find("\x1b["), std::string::npos);
    // The environment's filter replaces the default one completely, for both outputs.
    EXPECT_EQ(content.find("listening on") != std::string::npos, c.default_filter) << c.env[1];
    EXPECT_EQ(content.find("other at debug") != std::string::npos, !c.default_filter) << c.env[1];
    EXPECT_EQ(result.err.find("other at warn") != std::string::npos, !c.default_filter) << c.env[1];
    EXPECT_EQ(content.find("framework noise"), std::string::npos);
  }
}

TEST(Init, SecondInitFailsAndKeepsTheFirstFile) {
  TempDir dir;
  auto result = run_child(probe, {"twice", dir.path().string()});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  auto facts = result.facts();
  EXPECT_EQ(facts["second"], "logging already initialized");
  EXPECT_EQ(facts["log_path_after"], facts["log_path"]);
  EXPECT_EQ(files_in(dir.path()).size(), 1u);

  auto console_first = run_child(probe, {"console_first", (dir / "other").string()});
  EXPECT_EQ(console_first.facts()["console"], "ok");
  EXPECT_EQ(console_first.facts()["init"], "failed to set global default subscriber");
}

TEST(Init, TheLogFolderIsMadeOwnerOnlyAndAnotherUsersIsRefused) {
  TempDir dir;
  const auto logs = dir / "open" / "logs";
  std::filesystem::create_directories(logs);
  ::chmod(logs.c_str(), 0777);
  auto result = run_child(probe, {"twice", logs.string()});
  EXPECT_EQ(result.exit_code, 0) << result.out;
  EXPECT_EQ(result.facts()["second"], "logging already initialized") << result.out;
  struct stat st {};
  ASSERT_EQ(::stat(logs.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  if (::geteuid() != 0)
    GTEST_SKIP() << "making another user's folder needs root";
  const auto theirs = dir / "theirs" / "logs";
  std::filesystem::create_directories(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), 12345, 12345), 0);
  result = run_child(probe, {"twice", theirs.string()});
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_TRUE(result.facts()["init_error"].starts_with("failed to create log directory: ")) << result.out;
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(theirs), {}), 0);
}

TEST(Init, UnusableFolderOrFileFailsWithItsText) {
  TempDir dir;
  logging_test::write_file(dir / "plain", "a file where the folder should be");
  auto result = run_child(probe, {"twice", (dir / "plain" / "logs").string()});
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_TRUE(result.facts()["init_error"].starts_with("failed to create log directory: ")) << result.out;

  ::chmod(dir.path().c_str(), 0500);
  if (::geteuid() != 0) {  // root may write anywhere
    result = run_child(probe, {"twice", dir.path().string()});
    EXPECT_TRUE(result.facts()["init_error"].starts_with("failed to create log file: ")) << result.out;
  }
  ::chmod(dir.path().c_str(), 0700);
}

TEST(Init, TheLogAndTheFoldersMadeForItAreOwnerOnly) {
  TempDir dir;
  auto mode = [](const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  // A folder that was there keeps its mode; those made under it are the owner's alone.
  std::filesystem::create_directory(dir / "state");
  ::chmod((dir / "state").c_str(), 0755);
  const auto logs = dir / "state" / "app" / "logs";
  auto result = run_child(probe, {"lines", logs.string()});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(mode(dir / "state"), 0755u);
  EXPECT_EQ(mode(dir / "state" / "app"), 0700u);
  EXPECT_EQ(mode(logs), 0700u);
  EXPECT_EQ(mode(result.facts()["log_path"]), 0600u);
}

TEST(Init, AQuickRestartDoesNotTruncateTheEarlierFile) {
  TempDir dir;
  // The files an earlier start made in this second (and the next few, should the clock turn now).
  auto now = std::chrono::system_clock::now();
  std::vector<std::filesystem::path> earlier;
  for (int s = 0; s < 3; ++s) {
    earlier.push_back(dir / logging::log_file_name(now + std::chrono::seconds(s)));
    logging_test::write_file(earlier.back(), "the earlier start's lines\n");
  }
  auto result = run_child(probe, {"lines", dir.path().string()});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  for (const auto& p : earlier)
    EXPECT_EQ(read_file(p), "the earlier start's lines\n") << p;
  std::filesystem::path used = result.facts()["log_path"];
  EXPECT_TRUE(used.filename().string().ends_with("_2.log")) << used;
  EXPECT_NE(read_file(used).find("listening on"), std::string::npos);
}

void expect_block(const std::string& content, const std::string& thread, const std::string& source_pattern) {
  std::smatch m;
  ASSERT_TRUE(std::regex_search(content, m,
                                std::regex("\nNative panic diagnostic: thread=" + thread +
                                           "\nSource: " + source_pattern + "\nBacktrace:\n")))
      << content;
  // Backtrace lines follow and the block ends with a line break.
  std::string rest = m.suffix();
  EXPECT_FALSE(rest.empty());
  EXPECT_EQ(rest.back(), '\n');
}

TEST(PanicBlock, APanicThatEndsTheProcessLeavesItsBlockInTheFile) {
  TempDir dir;
  auto result = run_child(probe, {"panic_unnamed_thread", dir.path().string()});
  EXPECT_NE(result.signal, 0) << "the escaped panic aborts the process";
  std::string content = read_file(result.facts()["log_path"]);
  expect_block(content, "unnamed", R"([^\n]*probe\.cpp:\d+:\d+)");
  // The message goes to standard error only.
  EXPECT_NE(result.err.find("the unnamed thread failed"), std::string::npos);
  EXPECT_EQ(content.find("the unnamed thread failed"), std::string::npos);
}

TEST(PanicBlock, ACaughtPanicOnANamedThreadIsRecordedAndTheProgramGoesOn) {
  TempDir dir;
  auto result = run_child(probe, {"panic_caught_named", dir.path().string()});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.facts()["after"], "still running");
  expect_block(read_file(result.facts()["log_path"]), "worker-7", R"([^\n]*probe\.cpp:\d+:\d+)");
  EXPECT_NE(result.err.find("contained"), std::string::npos);
}

TEST(PanicBlock, SkippedWhileTheFileIsHeldButThePreviousHandlerRuns) {
  TempDir dir;
  auto result = run_child(probe, {"panic_while_locked", dir.path().string()});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  std::string content = read_file(dir / "locked.log");
  // One block only: the one of the second panic, made with the file free.
  std::size_t first = content.find("Native panic diagnostic");
  ASSERT_NE(first, std::string::npos) << content;
  EXPECT_EQ(content.find("Native panic diagnostic", first + 1), std::string::npos);
  EXPECT_EQ(result.out, "previous_hook=while the writer holds the file\nprevious_hook=with the file free\n");
}

TEST(PanicBlock, AnExceptionThatEndsTheProgramIsRecordedToo) {
  TempDir dir;
  auto result = run_child(probe, {"terminate_other_exception", dir.path().string()});
  EXPECT_EQ(result.signal, SIGABRT);
  expect_block(read_file(result.facts()["log_path"]), "unnamed", "unknown");
  EXPECT_NE(result.err.find("not a panic"), std::string::npos);
}

}  // namespace
