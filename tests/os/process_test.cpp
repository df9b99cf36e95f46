#include "os/process.hpp"
#include "os/capture_helper.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

const fs::path kHelper = LYCEO_PROCESS_HELPER_PATH;
const fs::path kStandIn = LYCEO_STANDIN_SERVICE_PATH;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "os-test-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::string read_all(os::UniqueFd fd) {
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd.get(), buffer, sizeof buffer)) > 0)
    out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    out.push_back(line);
  return out;
}

// Gone, or a zombie waiting for a reaper that is not us.
bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat)
    return true;
  std::string content((std::istreambuf_iterator<char>(stat)), {});
  auto close = content.rfind(')');
  if (close == std::string::npos || close + 2 >= content.size())
    return true;
  char state = content[close + 2];
  return state == 'Z' || state == 'X';
}

template <typename F>
bool eventually(F&& condition, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition())
      return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

os::Child start(os::SpawnOptions options) {
  auto child = os::spawn(options);
  if (!child)
    ADD_FAILURE() << child.error();
  return std::move(*child);
}

std::string run_helper_output(const std::vector<std::string>& args, os::Environment env = {}) {
  os::SpawnOptions options{.program = kHelper, .args = args, .environment = std::move(env)};
  auto child = start(options);
  std::string out = read_all(child.take_stdout());
  auto status = child.wait();
  EXPECT_TRUE(status && status->success());
  return out;
}

// Lines from a reader, waited for by the test.
class LineQueue {
 public:
  bool push(os::OutputLine line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
    changed_.notify_all();
    return true;
  }
  std::optional<os::OutputLine> wait_for_prefix(std::string_view prefix,
                                                std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex_);
    std::optional<os::OutputLine> found;
    changed_.wait_for(lock, limit, [&] {
      for (const auto& l : lines_) {
        if (l.text.starts_with(prefix)) {
          found = l;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  bool wait_for_last(std::string_view text, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return !lines_.empty() && lines_.back().text == text; });
  }
  std::vector<os::OutputLine> snapshot() {
    std::lock_guard lock(mutex_);
    return {lines_.begin(), lines_.end()};
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<os::OutputLine> lines_;
};

// The stand-in service with its own record and scenario files.
struct StandIn {
  TempDir dir;
  fs::path record = dir.path / "record.jsonl";
  fs::path scenario = dir.path / "scenario.json";

  explicit StandIn(const std::string& scenario_json) { std::ofstream(scenario) << scenario_json; }

  os::SpawnOptions options() const {
    os::Environment env = os::Environment::inherit();
    env.set("LYCEO_STANDIN_RECORD", record.string());
    env.set("LYCEO_STANDIN_SCENARIO", scenario.string());
    return os::SpawnOptions{
        .program = kStandIn,
        .args = {"--print-logs", "--log-level", "WARN", "serve", "--hostname", "127.0.0.1", "--port", "0"},
        .environment = std::move(env)};
  }

  std::vector<json::object> entries(std::string_view kind) const {
    std::vector<json::object> out;
    std::ifstream in(record);
    std::string line;
    while (std::getline(in, line)) {
      auto v = json::parse(line);
      if (v.as_object().at("kind").as_string() == kind)
        out.push_back(v.as_object());
    }
    return out;
  }

  std::vector<pid_t> grandchildren(std::size_t expected) const {
    std::vector<pid_t> pids;
    eventually([&] { return entries("sleeper").size() >= expected; });
    for (const auto& e : entries("sleeper"))
      pids.push_back(static_cast<pid_t>(e.at("pid").as_int64()));
    return pids;
  }
};

// --- Spawning ------------------------------------------------------------------------------------

TEST(Spawn, PassesArgumentsUnchangedWithoutAShell) {
  auto child = start({.program = "/bin/echo", .args = {"a  b", "$HOME", "*", "ünï", "'q'"}});
  EXPECT_EQ(read_all(child.take_stdout()), "a  b $HOME * ünï 'q'\n");
  auto status = child.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (os::ExitStatus{0, std::nullopt}));
}

TEST(Spawn, FailuresAreReportedAndLeaveNothingRunning) {
  auto relative = os::spawn({.program = "bin/echo"});
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error(), "program path must be absolute: bin/echo");

  auto missing = os::spawn({.program = "/nonexistent/diroziriduz-oza"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

  TempDir dir;
  std::ofstream(dir.path / "plain") << "not a program\n";
  fs::permissions(dir.path / "plain", fs::perms::owner_read | fs::perms::owner_write);
  auto not_executable = os::spawn({.program = dir.path / "plain"});
  ASSERT_FALSE(not_executable);
  EXPECT_EQ(not_executable.error(), "Permission denied (os error 13)");

  auto bad_cwd = os::spawn({.program = "/bin/true", .working_directory = "/nonexistent-folder"});
  ASSERT_FALSE(bad_cwd);
  EXPECT_EQ(bad_cwd.error(),
            "cannot enter the working directory /nonexistent-folder: No such file or directory (os error 2)");
}

TEST(Spawn, ChildGetsExactlyTheGivenEnvironment) {
  os::Environment env;
  env.set("A", "1");
  env.set("B", "two words=and more");
  env.set("C", "dropped");
  env.remove("C");
  env.set("A", "later wins");
  auto lines = split_lines(run_helper_output({"env"}, env));
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"A=later wins", "B=two words=and more"}));

  ::setenv("LYCEO_OS_TEST_VARIABLE", "seen", 1);
  auto inherited = os::Environment::inherit();
  EXPECT_EQ(inherited.get("LYCEO_OS_TEST_VARIABLE"), "seen");
  ::unsetenv("LYCEO_OS_TEST_VARIABLE");
  EXPECT_EQ(inherited.get("LYCEO_OS_TEST_VARIABLE"), "seen") << "a snapshot, not a view";
}

TEST(Spawn, ChildStartsCleanOwnGroupNoInheritedDescriptorsDefaultSignalsNullStdin) {
  int leaked[2];
  ASSERT_EQ(::pipe(leaked), 0);  // deliberately without close-on-exec
  auto old_usr2 = std::signal(SIGUSR2, SIG_IGN);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  EXPECT_EQ(split_lines(run_helper_output({"fds"})), (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(split_lines(run_helper_output({"signals"})),
            (std::vector<std::string>{"SigBlk:\t0000000000000000", "SigIgn:\t0000000000000000"}));
  auto ids = split_lines(run_helper_output({"ids"}));
  ASSERT_EQ(ids.size(), 1u);
  int pid = 0, pgid = 0;
  std::istringstream(ids[0]) >> pid >> pgid;
  EXPECT_EQ(pid, pgid);
  EXPECT_NE(pgid, ::getpgrp());
  EXPECT_EQ(run_helper_output({"stdin"}), "eof\n");

  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  std::signal(SIGUSR2, old_usr2);
  ::close(leaked[0]);
  ::close(leaked[1]);
}

TEST(Spawn, ChildNeverSeesOurSocketsOrTheDriverVariable) {
  // What an event loop leaves open: a socket without close-on-exec, and a plain descriptor.
  const int socket_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(socket_fd, 0);
  const int plain_fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(plain_fd, 0);
  os::Environment env;
  env.set("BREVARO_DRIVER_SOCKET", "/tmp/driver.sock");
  env.set("KEPT", "1");

  EXPECT_EQ(split_lines(run_helper_output({"fds"}, env)), (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(split_lines(run_helper_output({"env"}, env)), (std::vector<std::string>{"KEPT=1"}));
  ::close(socket_fd);
  ::close(plain_fd);
}

// --- Exit and waiting ----------------------------------------------------------------------------

TEST(Wait, ExitCodesSignalsAndTheirText) {
  auto failing = start({.program = "/bin/false", .pipe_output = false});
  auto status = failing.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (os::ExitStatus{1, std::nullopt}));
  EXPECT_FALSE(status->success());
  EXPECT_EQ(os::describe(*status), "code=Some(1) signal=None");

  auto sleeper = start({.program = "/bin/sleep", .args = {"30"}, .pipe_output = false});
  auto early = sleeper.wait_for(30ms);
  ASSERT_TRUE(early);
  EXPECT_FALSE(*early);
  auto polled = sleeper.try_wait();
  ASSERT_TRUE(polled);
  EXPECT_FALSE(*polled);
  ASSERT_TRUE(sleeper.kill_tree());
  auto killed = sleeper.wait();
  ASSERT_TRUE(killed);
  EXPECT_EQ(os::describe(*killed), "code=None signal=Some(9)");
  auto again = sleeper.try_wait();
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(**again, *killed) << "the status is kept once reaped";
  EXPECT_TRUE(sleeper.kill_tree()) << "killing a finished tree is not an error";
}

TEST(Wait, ExitFdBecomesReadableWhenTheChildEnds) {
  auto child = start({.program = "/bin/sleep", .args = {"0.05"}, .pipe_output = false});
  ASSERT_GE(child.exit_fd(), 0);
  pollfd p{child.exit_fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 5000), 1);
  auto status = child.try_wait();
  ASSERT_TRUE(status && *status);
  EXPECT_TRUE((*status)->success());
}

// --- The process tree ----------------------------------------------------------------------------

// The group id of an ended child is ours only while its zombie is kept: once reaped, the id may go to
// an unrelated process that makes a group of its own, and a late group kill would reach that one.
TEST(Tree, EndedChildIsKeptUntilTheGroupKillHasRun) {
  auto child = start({.program = "/bin/sh", .args = {"-c", "sleep 30 >/dev/null 2>&1 & echo $!; exit 0"}});
  const pid_t leader = child.pid();
  const pid_t grandchild = std::stoi(read_all(child.take_stdout()));
  auto status = child.wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());

  std::ifstream stat("/proc/" + std::to_string(leader) + "/stat");
  ASSERT_TRUE(stat) << "the ended child was reaped before its group was killed";
  EXPECT_FALSE(process_gone(grandchild));
  EXPECT_EQ(::getpgid(grandchild), leader);

  ASSERT_TRUE(child.kill_tree());
  EXPECT_TRUE(eventually([&] { return process_gone(grandchild); }));
  ASSERT_TRUE(child.try_wait() && *child.try_wait()) << "the status is still there";
  child.release();
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(leader))) << "reaped after the group kill";
}

TEST(Tree, ReleaseKillsWhatIsLeftOfTheGroupAndThenReaps) {
  pid_t leader = 0, grandchild = 0;
  {
    auto child = start({.program = "/bin/sh", .args = {"-c", "sleep 30 >/dev/null 2>&1 & echo $!; exit 0"}});
    leader = child.pid();
    grandchild = std::stoi(read_all(child.take_stdout()));
    ASSERT_TRUE(child.wait());
    EXPECT_FALSE(process_gone(grandchild));
  }
  EXPECT_TRUE(eventually([&] { return process_gone(grandchild); }));
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(leader)));
}

TEST(Tree, KillTreeReachesGrandchildren) {
  StandIn service(R"({"spawnGrandchildren": 2})");
  auto child = start(service.options());
  auto pids = service.grandchildren(2);
  ASSERT_EQ(pids.size(), 2u);
  for (pid_t pid : pids)
    EXPECT_FALSE(process_gone(pid));
  ASSERT_TRUE(child.kill_tree());
  auto status = child.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
  for (pid_t pid : pids)
    EXPECT_TRUE(eventually([&] { return process_gone(pid); })) << pid;
}

TEST(Tree, DroppingTheChildStopsItsTree) {
  StandIn service(R"({"spawnGrandchildren": 1})");
  pid_t pid;
  std::vector<pid_t> pids;
  {
    auto child = start(service.options());
    pid = child.pid();
    pids = service.grandchildren(1);
    ASSERT_EQ(pids.size(), 1u);
  }
  EXPECT_TRUE(process_gone(pid));
  EXPECT_TRUE(eventually([&] { return process_gone(pids[0]); }));
}

TEST(Tree, ChildDiesWithTheProcessThatSpawnedIt) {
  // The helper starts a sleeper through os::spawn and ends without cleaning up.
  std::string out = run_helper_output({"spawn-and-exit"});
  pid_t grandchild = std::stoi(out);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(eventually([&] { return process_gone(grandchild); })) << "parent-death signal did not fire";
}

TEST(Tree, SigtermEndsTheServiceUnlessItIgnoresIt) {
  {
    StandIn polite("{}");
    auto child = start(polite.options());
    LineQueue out;
    os::LineReader reader(child.take_stdout(), [&](os::OutputLine l) { return out.push(std::move(l)); });
    ASSERT_TRUE(out.wait_for_prefix("brevaro:server-ready:"));
    ASSERT_TRUE(child.signal_group(SIGTERM));
    auto status = child.wait_for(5s);
    ASSERT_TRUE(status && *status);
    EXPECT_EQ(**status, (os::ExitStatus{143, std::nullopt}));
  }
  StandIn stubborn(R"({"ignoreSigterm": true})");
  auto child = start(stubborn.options());
  LineQueue out;
  os::LineReader reader(child.take_stdout(), [&](os::OutputLine l) { return out.push(std::move(l)); });
  ASSERT_TRUE(out.wait_for_prefix("brevaro:server-ready:"));
  ASSERT_TRUE(child.signal_group(SIGTERM));
  ASSERT_TRUE(eventually([&] { return !stubborn.entries("signal").empty(); }));
  auto still = child.wait_for(100ms);
  ASSERT_TRUE(still);
  EXPECT_FALSE(*still) << "SIGTERM was ignored";
  ASSERT_TRUE(child.kill_tree());
  auto status = child.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
}

// --- Output lines --------------------------------------------------------------------------------

TEST(Lines, SplitterHandlesLineEndsInvalidBytesAndLongLines) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> texts;
    std::vector<bool> lossy;
  };
  const std::vector<Case> cases = {
      {{"a\nb\n"}, {"a", "b"}, {false, false}},
      {{"crlf\r\n", "tail"}, {"crlf", "tail"}, {false, false}},
      {{"spl", "it\n", "\n"}, {"split", ""}, {false, false}},
      {{"inner\rcr\n"}, {"inner\rcr"}, {false}},
      {{"bad \xff\xfe byte\n", "after\n"}, {"bad \xEF\xBF\xBD\xEF\xBF\xBD byte", "after"}, {true, false}},
      {{"\xC3", "\xA9t\xC3\xA9\n"}, {"\xC3\xA9t\xC3\xA9"}, {false}},
      {{"last\r"}, {"last\r"}, {false}},
  };
  for (const auto& c : cases) {
    os::LineSplitter splitter;
    std::vector<os::OutputLine> lines;
    for (const auto& chunk : c.chunks)
      splitter.feed(chunk, lines);
    if (auto last = splitter.finish())
      lines.push_back(*last);
    ASSERT_EQ(lines.size(), c.texts.size()) << c.chunks[0];
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].text, c.texts[i]);
      EXPECT_EQ(lines[i].lossy, c.lossy[i]) << c.texts[i];
      EXPECT_FALSE(lines[i].split);
    }
  }

  // A line longer than the limit comes in pieces, never cutting a character.
  os::LineSplitter small(4);
  std::vector<os::OutputLine> lines;
  small.feed(
      "abc\xC3\xA9"
      "defgh\n",
      lines);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].text, "abc");
  EXPECT_TRUE(lines[0].split);
  EXPECT_EQ(lines[1].text,
            "\xC3\xA9"
            "de");
  EXPECT_TRUE(lines[1].split);
  EXPECT_EQ(lines[2].text, "fgh");
  EXPECT_FALSE(lines[2].split);
}

TEST(Lines, ReaderGoesOnAfterNonUtf8AndHoldsAFloodBack) {
  StandIn service(R"({
    "preLines": [{"stream": "out", "hex": "6261642dff2d6c696e65"}, {"stream": "out", "text": "crlf", "crlf": true}],
    "flood": {"lines": 20000, "stream": "out"}
  })");
  auto child = start(service.options());
  std::mutex gate_mutex;
  std::condition_variable gate_changed;
  bool open = false;
  LineQueue out;
  std::atomic<bool> ended{false};
  os::LineReader reader(
      child.take_stdout(),
      [&](os::OutputLine line) {
        const bool marker = line.text.starts_with("brevaro:server-ready:");
        out.push(std::move(line));
        if (marker) {  // a slow consumer: hold the reader until the test opens the gate
          std::unique_lock lock(gate_mutex);
          gate_changed.wait(lock, [&] { return open; });
        }
        return true;
      },
      [&](os::ReadEnd) { ended = true; });

  ASSERT_TRUE(out.wait_for_prefix("brevaro:server-ready:"));
  auto early = out.snapshot();
  ASSERT_GE(early.size(), 3u);
  EXPECT_EQ(early[0].text, "bad-\xEF\xBF\xBD-line");
  EXPECT_TRUE(early[0].lossy);
  EXPECT_EQ(early[1].text, "crlf");
  // The pipe fills while the consumer waits, so the service cannot finish its flood.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(service.entries("flood-done").empty());
  {
    std::lock_guard lock(gate_mutex);
    open = true;
  }
  gate_changed.notify_all();
  ASSERT_TRUE(out.wait_for_last("flood line 19999"));
  ASSERT_TRUE(eventually([&] { return !service.entries("flood-done").empty(); }));
  auto all = out.snapshot();
  std::size_t flood = 0;
  for (const auto& l : all) {
    if (l.text.starts_with("flood line ")) {
      EXPECT_EQ(l.text, "flood line " + std::to_string(flood));
      ++flood;
    }
  }
  EXPECT_EQ(flood, 20000u);
  child.release();
  EXPECT_TRUE(eventually([&] { return ended.load(); }));
}

TEST(Lines, ReaderEndsAtEndOfStreamWithTheLastPartialLine) {
  auto child = start({.program = "/bin/echo", .args = {"-n", "no newline"}});
  LineQueue out;
  std::optional<os::ReadEnd> end;
  std::mutex m;
  {
    os::LineReader reader(
        child.take_stdout(), [&](os::OutputLine l) { return out.push(std::move(l)); },
        [&](os::ReadEnd e) {
          std::lock_guard lock(m);
          end = e;
        });
    reader.join();
  }
  ASSERT_TRUE(end);
  EXPECT_EQ(end->kind, os::ReadEnd::Kind::end_of_stream);
  auto lines = out.snapshot();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "no newline");
}

TEST(Lines, CancelStopsAReaderWaitingOnAQuietPipe) {
  auto child = start({.program = "/bin/sleep", .args = {"30"}});
  std::atomic<int> kind{-1};
  os::LineReader reader(
      child.take_stdout(), [](os::OutputLine) { return true; },
      [&](os::ReadEnd e) { kind = static_cast<int>(e.kind); });
  std::this_thread::sleep_for(20ms);
  reader.cancel();
  reader.join();
  EXPECT_EQ(kind.load(), static_cast<int>(os::ReadEnd::Kind::cancelled));
}

// --- Short helper programs -----------------------------------------------------------------------

TEST(Capture, RunsToTheEndWithinTheLimit) {
  auto done = os::run_capture({.program = "/bin/echo", .args = {"1.2.3"}}, 5s);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->stdout_bytes, "1.2.3\n");
  EXPECT_TRUE(done->status.success());
  EXPECT_FALSE(done->timed_out);

  auto slow = os::run_capture({.program = "/bin/sleep", .args = {"30"}}, 100ms);
  ASSERT_TRUE(slow);
  EXPECT_TRUE(slow->timed_out);
  EXPECT_EQ(slow->status.signal, SIGKILL);

  auto chatty = os::run_capture({.program = kHelper, .args = {"print", "100000"}}, 10s, 1000);
  ASSERT_TRUE(chatty);
  EXPECT_TRUE(chatty->truncated);
  EXPECT_EQ(chatty->stdout_bytes.size(), 1000u);
  EXPECT_TRUE(chatty->status.success()) << "the helper is drained, not blocked";

  auto missing = os::run_capture({.program = "/nonexistent/tool"}, 1s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

// --- Memory cap ----------------------------------------------------------------------------------

TEST(MemoryCap, Arithmetic) {
  struct Case {
    std::uint64_t total;
    std::uint64_t cap;
  };
  const std::vector<Case> cases = {
      {1'073'741'824, 1'073'741'824},    // exactly 1 GiB: the whole memory
      {4 * os::kGiB, 4 * os::kGiB},      //
      {6'442'450'944, 4 * os::kGiB},     // 60 % would be less than 4 GiB
      {8'589'934'592, 5'153'960'754},    //
      {17'179'869'184, 10'307'921'508},  // 16 GiB
      {10'000'000'009, 6'000'000'000},   // rounds down to tens first
  };
  for (const auto& c : cases) {
    auto cap = os::memory_cap_for(c.total);
    ASSERT_TRUE(cap) << c.total;
    EXPECT_EQ(*cap, c.cap) << c.total;
  }
  auto implausible = os::memory_cap_for(1'073'741'823);
  ASSERT_FALSE(implausible);
  EXPECT_EQ(implausible.error(), "implausible physical memory 1073741823");

  auto total = os::total_physical_memory();
  ASSERT_TRUE(total);
  EXPECT_GE(*total, os::kGiB);
}

// A plain folder stands in for a delegated cgroup: it shows what the launch writes, and when.
TEST(MemoryCap, LimitIsWrittenAndJoinedBeforeTheProgramRuns) {
  TempDir parent;
  std::ofstream(parent.path / "cgroup.controllers") << "cpu memory pids\n";
  std::ofstream(parent.path / "cgroup.subtree_control") << "memory\n";
  auto child = start({.program = "/bin/true",
                      .pipe_output = false,
                      .memory_limit = 123'456'789,
                      .cgroup_parent = parent.path});
  const auto& containment = child.containment();
  ASSERT_TRUE(containment.cgroup);
  EXPECT_TRUE(containment.memory_capped) << containment.memory_error;
  EXPECT_EQ(containment.cgroup->parent_path(), parent.path);
  auto read = [](const fs::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  EXPECT_EQ(read(*containment.cgroup / "memory.max"), "123456789");
  EXPECT_EQ(read(*containment.cgroup / "cgroup.procs"), "0") << "the child moves itself in before exec";
  auto status = child.wait();
  ASSERT_TRUE(status && status->success());
}

TEST(MemoryCap, MissingDelegationIsReportedAndTheChildRunsAnyway) {
  TempDir no_memory;
  std::ofstream(no_memory.path / "cgroup.controllers") << "cpu pids\n";
  auto child = start({.program = "/bin/true",
                      .pipe_output = false,
                      .memory_limit = os::kGiB,
                      .cgroup_parent = no_memory.path});
  EXPECT_FALSE(child.containment().memory_capped);
  EXPECT_EQ(child.containment().memory_error,
            "the memory controller is not available in " + no_memory.path.string());
  auto status = child.wait();
  ASSERT_TRUE(status && status->success());

  TempDir not_a_cgroup;
  auto other = start({.program = "/bin/true",
                      .pipe_output = false,
                      .memory_limit = os::kGiB,
                      .cgroup_parent = not_a_cgroup.path});
  EXPECT_FALSE(other.containment().cgroup);
  EXPECT_EQ(other.containment().memory_error, "no cgroup at " + not_a_cgroup.path.string());
  auto other_status = other.wait();
  ASSERT_TRUE(other_status && other_status->success());
}

std::string file_text(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Where the v2 folder cannot hold the limit (a cgroup without the memory controller, as on a host
// that keeps memory on v1 or does not delegate it), the next place that offers one holds it: a group
// of the v1 memory hierarchy, joined before the program runs, or a transient user scope that the
// session's service manager starts the program in. Plain folders stand in for both hierarchies, and
// /bin/echo for the runner, so the test shows the runner's argument vector.
TEST(MemoryCap, EachPlaceIsTriedInTurnUntilOneHoldsTheLimit) {
  TempDir v2_memory, v2_without, v1;
  std::ofstream(v2_memory.path / "cgroup.controllers") << "cpu memory pids\n";
  std::ofstream(v2_memory.path / "cgroup.subtree_control") << "memory\n";
  std::ofstream(v2_without.path / "cgroup.controllers") << "cpu pids\n";
  const fs::path missing = v1.path / "not-mounted";
  enum class Holder { v2, v1, scope, none };
  struct Case {
    const char* name;
    os::MemoryCapPlaces places;
    Holder holder;
    std::string error;
  };
  const Case cases[] = {
      {"v2 first",
       {.v2_parent = v2_memory.path, .v1_parent = v1.path, .scope_runner = "/bin/echo"},
       Holder::v2,
       ""},
      {"v1 where v2 has no memory controller",
       {.v2_parent = v2_without.path, .v1_parent = v1.path, .scope_runner = "/bin/echo"},
       Holder::v1,
       ""},
      {"v1 where no v2 is mounted",
       {.v2_error = "no cgroup v2 hierarchy is mounted", .v1_parent = v1.path},
       Holder::v1,
       ""},
      {"the user scope where neither cgroup holds it",
       {.v2_parent = v2_without.path, .v1_parent = missing, .scope_runner = "/bin/echo"},
       Holder::scope,
       ""},
      {"nothing: every reason is told",
       {.v2_parent = v2_without.path,
        .v1_error = "no cgroup v1 memory hierarchy is mounted",
        .scope_error = "no user service manager answers in this session"},
       Holder::none,
       "the memory controller is not available in " + v2_without.path.string() +
           "; no cgroup v1 memory hierarchy is mounted; no user service manager answers in this session"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = start({.program = "/bin/true",
                        .args = {"a b"},
                        .pipe_output = true,
                        .memory_limit = 123'456'789,
                        .memory_cap_places = c.places});
    const std::string out = read_all(child.take_stdout());
    const auto& containment = child.containment();
    EXPECT_EQ(containment.memory_capped, c.holder != Holder::none) << containment.memory_error;
    EXPECT_EQ(containment.memory_error, c.error);
    EXPECT_EQ(containment.cgroup.has_value() && file_text(*containment.cgroup / "memory.max") == "123456789",
              c.holder == Holder::v2);
    EXPECT_EQ(containment.memory_cgroup.has_value(), c.holder == Holder::v1);
    if (containment.memory_cgroup) {
      EXPECT_EQ(containment.memory_cgroup->parent_path(), v1.path);
      EXPECT_EQ(file_text(*containment.memory_cgroup / "memory.limit_in_bytes"), "123456789");
      EXPECT_EQ(file_text(*containment.memory_cgroup / "cgroup.procs"), "0")
          << "the child moves itself in before exec";
    }
    EXPECT_EQ(containment.user_scope, c.holder == Holder::scope);
    EXPECT_EQ(out, c.holder == Holder::scope
                       ? "--user --scope --quiet --collect --property=MemoryMax=123456789 "
                         "--property=MemorySwapMax=0 -- /bin/true a b\n"
                       : "");
    auto status = child.wait();
    ASSERT_TRUE(status && status->success());
  }
}

// This process's group in the v1 memory hierarchy, from what /proc says about the mounts and about
// this process.
TEST(MemoryCap, TheOwnV1MemoryGroupIsFoundFromProc) {
  const std::string hybrid =
      "32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
      "33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
      "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
      "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
  const std::string joined = "40 32 0:33 /outer /sys/fs/cgroup/cpu,memory rw - cgroup cgroup rw,cpu,memory\n";
  const std::string unified = "42 32 0:39 / /sys/fs/cgroup rw,relatime - cgroup2 cgroup2 rw\n";
  const std::string own = "9:name=systemd:/\n4:memory:/jobs/abc\n1:cpu:/\n0::/\n";
  struct Case {
    const char* name;
    std::string mountinfo, cgroups;
    std::expected<fs::path, std::string> found;
  };
  const Case cases[] = {
      {"hybrid host", hybrid, own, fs::path("/sys/fs/cgroup/memory/jobs/abc")},
      {"at the root", hybrid, "4:memory:/\n0::/\n", fs::path("/sys/fs/cgroup/memory")},
      {"a joined mount seen from inside its root", joined, "4:cpu,memory:/outer/inner\n",
       fs::path("/sys/fs/cgroup/cpu,memory/inner")},
      {"unified only", unified, "0::/user.slice\n",
       std::unexpected(std::string("no cgroup v1 memory hierarchy is mounted"))},
      {"not in the memory hierarchy", hybrid, "1:cpu:/\n0::/\n",
       std::unexpected(std::string("this process is not in the cgroup v1 memory hierarchy"))},
  };
  for (const Case& c : cases)
    EXPECT_EQ(os::v1_memory_cgroup(c.mountinfo, c.cgroups), c.found) << c.name;
}

// With a real cgroup v2 hierarchy the launch's cgroup also catches descendants that left the group.
TEST(MemoryCap, RealCgroupContainsDescendantsThatLeftTheGroup) {
  auto parent = os::default_cgroup_parent();
  if (!parent)
    GTEST_SKIP() << parent.error();
  StandIn service(R"({"spawnGrandchildren": 1, "grandchildSetsid": true})");
  auto options = service.options();
  options.memory_limit = 4 * os::kGiB;
  auto child = start(options);
  if (!child.containment().cgroup)
    GTEST_SKIP() << "no cgroup here: " << child.containment().memory_error;
  std::ifstream own("/proc/" + std::to_string(child.pid()) + "/cgroup");
  std::string line, joined;
  while (std::getline(own, line))
    if (line.starts_with("0::"))
      joined = line.substr(3);
  EXPECT_TRUE(child.containment().cgroup->string().ends_with(joined)) << joined;
  auto pids = service.grandchildren(1);
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_NE(::getpgid(pids[0]), child.pid()) << "the grandchild left the process group";
  ASSERT_TRUE(child.kill_tree());
  EXPECT_TRUE(eventually([&] { return process_gone(pids[0]); }));
  const fs::path dir = *child.containment().cgroup;
  child.release();
  EXPECT_FALSE(fs::exists(dir)) << "the launch's cgroup is removed with the child";
}

}  // namespace

namespace {

// The capture helper's shape of child: its input a pipe we write, its output a pipe, its errors
// discarded; a writer whose reader has gone gets a failure, not a signal.
TEST(Spawn, InputPipeAndDiscardedErrors) {
  os::SpawnOptions options;
  options.program = LYCEO_PROCESS_HELPER_PATH;
  options.args = {"stdin"};
  options.pipe_input = true;
  options.discard_stderr = true;
  auto child = os::spawn(options);
  ASSERT_TRUE(child) << child.error();
  EXPECT_FALSE(child->take_stderr());
  os::UniqueFd input = child->take_stdin();
  ASSERT_TRUE(input);
  ASSERT_TRUE(os::capture_helper::write_all(input.get(), "request "));
  input.reset();
  EXPECT_EQ(read_all(child->take_stdout()), "request eof\n");
  EXPECT_EQ(child->wait()->code, 0);

  options.args = {"print", "x"};
  auto early = os::spawn(options);
  ASSERT_TRUE(early);
  os::UniqueFd to_early = early->take_stdin();
  ASSERT_TRUE(early->wait());
  EXPECT_FALSE(os::capture_helper::write_all(to_early.get(), std::string(1 << 20, 'y')));
}

TEST(CaptureHelperLaunch, PlanFromTheSystemFolder) {
  auto plan = os::capture_helper::plan(fs::path("/win/System32"), "ENC");
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->program, fs::path("/win/System32/WindowsPowerShell/v1.0/powershell.exe"));
  EXPECT_EQ(plan->args, (std::vector<std::string>{"-NoLogo", "-NoProfile", "-NonInteractive", "-MTA",
                                                  "-EncodedCommand", "ENC"}));
  const auto temp = os::capture_helper::temp_directory().string();
  EXPECT_EQ(plan->environment.to_strings(),
            (std::vector<std::string>{"PATH=/win/System32", "SystemRoot=/win", "TEMP=" + temp, "TMP=" + temp,
                                      "WINDIR=/win"}));
  EXPECT_EQ(os::capture_helper::plan(fs::path("/win/System32/"), "E")->program,
            fs::path("/win/System32/WindowsPowerShell/v1.0/powershell.exe"));
  EXPECT_EQ(os::capture_helper::plan(std::nullopt, "E").error(),
            os::capture_helper::PlanError::no_system_directory);
  EXPECT_EQ(os::capture_helper::plan(fs::path(""), "E").error(),
            os::capture_helper::PlanError::no_system_directory);
  EXPECT_EQ(os::capture_helper::plan(fs::path(std::string(32'768, 'a')), "E").error(),
            os::capture_helper::PlanError::no_system_directory);
  EXPECT_EQ(os::capture_helper::plan(fs::path("/"), "E").error(),
            os::capture_helper::PlanError::no_system_root);
}

}  // namespace
