// The program's start as a user's start, from exec, driven through the headless driver:
//   ExecToSignInWindow  a fresh start until the sign-in window answers `get_startup_status`;
//   ExecToReady         a start through a student's sign-in at the gate until the start-up reports its
//                       connection to the local service (`await_initialization`), against the stand-in
//                       account service and the stand-in local service.
//   ExecOfTrue          /bin/true from exec to its exit: what any start costs on this machine.
// Each repetition is one start (the wall time from exec); the counters are the program's resident memory
// at that point and, for ExecToReady, the time to the sign-in window, the sign-in request's, and the
// program's share: the time minus the stand-in local service's own start-up, from its exec to its listening
// socket, and minus the wait before the first health probe, which the readiness wait keeps by design once
// the service has told its port (shown apart as `probe_wait_ms`). The stand-in's record tells the part
// from its `main` on; the part before (exec, loading its libraries) is measured once beside, from a spawn
// of the same stand-in to its first record line, on the same monotonic clock. With LYCEO_BENCH_LOGS naming a
// folder, the last start's log and the stand-in's record are copied there with its standard error
// (LYCEO_BENCH_LOG_LEVEL sets the program's log filter) for a look at where the time went.

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/program_rig.hpp"
#include "server/connection.hpp"
#include "support/processes.hpp"

namespace {

using namespace apptest;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

json::object invoke_request(std::string_view webview, std::string_view cmd, json::object args = {}) {
  return json::object{{"op", "invoke"}, {"webview", webview}, {"cmd", cmd}, {"args", std::move(args)}};
}

// Asks until `webview` answers `cmd` (the window may not be open yet); false after 10 s.
bool answers(framework::DriverClient& driver, std::string_view webview, std::string_view cmd) {
  const auto end = Clock::now() + 10s;
  while (Clock::now() < end) {
    auto reply = driver.request(invoke_request(webview, cmd));
    if (!reply)
      return false;
    if (reply->contains("ok"))
      return true;
    std::this_thread::sleep_for(200us);
  }
  return false;
}

bool window_opens(framework::DriverClient& driver, std::string_view label) {
  const auto end = Clock::now() + 10s;
  while (Clock::now() < end) {
    auto reply = driver.request(json::object{{"op", "windows"}});
    if (!reply || !reply->contains("ok"))
      return false;
    for (const auto& w : reply->at("ok").as_array())
      if (w.at("label").as_string() == label)
        return true;
    std::this_thread::sleep_for(200us);
  }
  return false;
}

void keep_logs(const TempDir& dir, const fs::path& record) {
  const char* keep = std::getenv("LYCEO_BENCH_LOGS");
  if (keep == nullptr || *keep == '\0')
    return;
  std::error_code ec;
  fs::create_directories(keep, ec);
  for (const auto& entry : fs::directory_iterator(dir.path / "state" / "ai.kelmora.lyceo" / "logs", ec))
    fs::copy_file(entry.path(), fs::path(keep) / entry.path().filename(),
                  fs::copy_options::overwrite_existing, ec);
  fs::copy_file(record, fs::path(keep) / "local-service.jsonl", fs::copy_options::overwrite_existing, ec);
  fs::copy_file(dir.path / "stderr.txt", fs::path(keep) / "stderr.txt", fs::copy_options::overwrite_existing,
                ec);
}

std::int64_t monotonic_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The record line of `kind` written by process `pid`.
std::optional<json::object> record_of(const fs::path& record, std::string_view kind, std::int64_t pid) {
  for (auto& line : record_lines(record))
    if (line.contains("kind") && line.at("kind").is_string() && line.at("kind").as_string() == kind &&
        line.contains("pid") && line.at("pid").to_number<std::int64_t>() == pid)
      return line;
  return std::nullopt;
}

// The stand-in local service's time from exec to its first record line (its `main`), median of five
// spawns: what its record cannot tell of its own start.
double standin_exec_seconds() {
  static const double measured = [] {
    std::vector<double> runs;
    for (int i = 0; i < 5; ++i) {
      TempDir dir;
      const fs::path record = dir.path / "record.jsonl";
      std::string exe = LYCEO_STANDIN_SERVICE_PATH;
      std::string variable = "LYCEO_STANDIN_RECORD=" + record.string();
      std::string arg = "--bench-calibration";  // a bad command line: it records its start and exits
      char* argv[] = {exe.data(), arg.data(), nullptr};
      char* envp[] = {variable.data(), nullptr};
      posix_spawn_file_actions_t actions;
      ::posix_spawn_file_actions_init(&actions);
      ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
      ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
      pid_t pid = -1;
      const std::int64_t t0 = monotonic_ns();
      const int rc = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp);
      ::posix_spawn_file_actions_destroy(&actions);
      if (rc != 0)
        continue;
      int status = 0;
      ::waitpid(pid, &status, 0);
      if (auto start = record_of(record, "start", pid))
        runs.push_back(static_cast<double>(start->at("t").to_number<std::int64_t>() - t0) / 1e9);
    }
    if (runs.empty())
      return 0.0;
    std::sort(runs.begin(), runs.end());
    return runs[runs.size() / 2];
  }();
  return measured;
}

void quit(framework::DriverClient& driver, Program& program) {
  (void)driver.request(json::object{{"op", "quit"}}, 20s);
  (void)program.wait(20s);
}

void BM_ExecOfTrue(benchmark::State& state) {
  for (auto _ : state) {
    const auto t0 = Clock::now();
    std::string exe = "/bin/true";
    char* argv[] = {exe.data(), nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("cannot start /bin/true");
      break;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    state.SetIterationTime(seconds_since(t0));
  }
}
BENCHMARK(BM_ExecOfTrue)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

void BM_ExecToSignInWindow(benchmark::State& state) {
  double rss = 0;
  for (auto _ : state) {
    TempDir dir;
    const fs::path socket = dir.path / "driver.sock";
    const auto vars = fresh_start(dir, socket);
    const auto t0 = Clock::now();
    Program program(vars, dir.path / "stderr.txt");
    auto driver = framework::DriverClient::connect(socket.string(), 10s);
    if (!driver || !answers(*driver, "lyceo-sign-in", "get_startup_status")) {
      state.SkipWithError("the sign-in window did not answer");
      break;
    }
    state.SetIterationTime(seconds_since(t0));
    rss = proctest::resident_kb(program.pid());
    quit(*driver, program);
  }
  state.counters["rss_kb"] = rss;
}
BENCHMARK(BM_ExecToSignInWindow)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

void BM_ExecToReady(benchmark::State& state) {
  double rss = 0;
  double ours_ms = 0;
  double standin_ms = 0;
  double gate_ms = 0;     // exec until the sign-in window answers
  double sign_in_ms = 0;  // the student's sign-in, from the request to its answer
  // The readiness wait sleeps one probe interval before its first probe: a fixed part of every start.
  const double probe_wait_ms =
      std::chrono::duration<double, std::milli>(server::StartupLimits{}.probe_interval).count();
  for (auto _ : state) {
    SignInRig rig;
    if (const char* level = std::getenv("LYCEO_BENCH_LOG_LEVEL"))
      rig.vars["LYCEO_LOG"] = level;
    const auto t0 = Clock::now();
    Program program(rig.vars, rig.dir.path / "stderr.txt");
    auto driver = framework::DriverClient::connect(rig.socket.string(), 10s);
    if (!driver || !answers(*driver, "lyceo-sign-in", "get_startup_status")) {
      state.SkipWithError("the sign-in window did not answer");
      break;
    }
    const double at_gate = seconds_since(t0);
    const json::object signed_in = rig.sign_in(*driver, "lyceo-sign-in", "alice_01", "correct horse");
    const double signed_in_at = seconds_since(t0);
    if (!signed_in.contains("ok") || !window_opens(*driver, "main")) {
      state.SkipWithError(("the sign-in failed: " + rig.errors()).c_str());
      break;
    }
    (void)driver->request(json::object{{"op", "subscribe"}});
    auto ready = driver->request(
        invoke_request("main", "await_initialization", json::object{{"events", {{"__channel", 1}}}}), 60s);
    if (!ready || !ready->contains("ok")) {
      state.SkipWithError(("the start-up did not finish: " + rig.errors()).c_str());
      break;
    }
    const double total = seconds_since(t0);
    state.SetIterationTime(total);
    rss = proctest::resident_kb(program.pid());
    double standin_s = 0;
    if (auto listening = record_of_kind(rig.record, "listening")) {
      const auto pid = listening->at("pid").to_number<std::int64_t>();
      if (auto start = record_of(rig.record, "start", pid))
        standin_s =
            standin_exec_seconds() + static_cast<double>(listening->at("t").to_number<std::int64_t>() -
                                                         start->at("t").to_number<std::int64_t>()) /
                                         1e9;
    }
    ours_ms = (total - standin_s) * 1e3 - probe_wait_ms;
    standin_ms = standin_s * 1e3;
    gate_ms = at_gate * 1e3;
    sign_in_ms = (signed_in_at - at_gate) * 1e3;
    keep_logs(rig.dir, rig.record);
    quit(*driver, program);
  }
  state.counters["rss_kb"] = rss;
  state.counters["ours_ms"] = ours_ms;
  state.counters["standin_ms"] = standin_ms;
  state.counters["gate_ms"] = gate_ms;
  state.counters["sign_in_ms"] = sign_in_ms;
  state.counters["probe_wait_ms"] = probe_wait_ms;
}
BENCHMARK(BM_ExecToReady)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

}  // namespace
