// A kill -9 of the program while it writes a settings, account or store file leaves the old or the new
// file, never a torn one. A child program runs one real writer in a loop (tests/fixtures/torn_writer)
// and is killed at seeded random points; each next start reads the files back with the shell's own
// readers and must find one whole version, never older than the one found before.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct TornTempDir {
  fs::path path;
  TornTempDir() {
    std::string pattern = (fs::temp_directory_path() / "torn-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TornTempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// One run of the writer: its start line, then a kill after `delay`.
struct WriterRun {
  bool ready = false;
  unsigned long long version = 0;
  int status = 0;  // waitpid's
};

std::string text_of_file(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The kill comes after `writes` whole writes and then `delay` into the next ones.
WriterRun run_writer_once(const std::string& kind, const fs::path& dir, int writes,
                          std::chrono::microseconds delay) {
  WriterRun run;
  int out[2];
  if (::pipe(out) != 0)
    return run;
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  ::posix_spawn_file_actions_addclose(&actions, out[0]);
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (dir.parent_path() / "stderr.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string exe = LYCEO_TORN_WRITER_PATH;
  std::string dir_text = dir.string();
  char* argv[] = {exe.data(), const_cast<char*>(kind.c_str()), dir_text.data(), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return run;
  }
  // The start line comes once the files have been read back; then the writes run.
  FILE* lines = ::fdopen(out[0], "r");
  char line[128] = {};
  if (lines && std::fgets(line, sizeof line, lines) && std::sscanf(line, "ready %llu", &run.version) == 1)
    run.ready = true;
  if (run.ready) {
    for (int i = 0; i < writes && std::fgets(line, sizeof line, lines); ++i) {
    }
    std::this_thread::sleep_for(delay);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &run.status, 0);
  if (lines)
    std::fclose(lines);
  else
    ::close(out[0]);
  return run;
}

class TornWrite : public ::testing::TestWithParam<const char*> {};

TEST_P(TornWrite, AKillAtAnyPointLeavesTheOldOrTheNewFile) {
  const std::string kind = GetParam();
  TornTempDir root;
  const fs::path dir = root.path / "files";
  fs::create_directories(dir);
  // One seed per kind, so a failure repeats.
  const unsigned seed = 1729u + static_cast<unsigned>(std::hash<std::string>{}(kind) % 1000);
  std::mt19937 rng(seed);
  // After a few whole writes, anywhere in one of the next.
  std::uniform_int_distribution<int> writes(0, 2);
  std::uniform_int_distribution<int> delay_us(0, 3000);
  constexpr int kIterations = 30;
  unsigned long long last = 0;
  for (int i = 0; i <= kIterations; ++i) {
    const bool last_check = i == kIterations;  // the last start only reads the files back
    const WriterRun run = run_writer_once(kind, dir, last_check ? 0 : writes(rng),
                                          std::chrono::microseconds(last_check ? 0 : delay_us(rng)));
    ASSERT_TRUE(run.ready) << kind << " (seed " << seed << ") after kill " << i << ": exit status "
                           << run.status << ", " << text_of_file(root.path / "stderr.txt");
    EXPECT_GE(run.version, last) << kind << ": an older file came back after kill " << i;
    last = run.version;
  }
  // The kills landed while writes ran: versions moved on.
  EXPECT_GE(last, static_cast<unsigned long long>(kIterations / 2)) << kind;
}

INSTANTIATE_TEST_SUITE_P(Writers, TornWrite,
                         ::testing::Values("atomic", "private", "settings", "account", "credential",
                                           "shortcut", "computer-control", "computer-access"),
                         [](const auto& info) {
                           std::string name = info.param;
                           for (char& c : name)
                             if (c == '-')
                               c = '_';
                           return name;
                         });

}  // namespace
