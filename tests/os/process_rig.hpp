#pragma once
// What the process tests share: temporary folders, the helper program and the stand-in service as
// children, and waiting for what a child or a reader does.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <unistd.h>

#include <boost/json.hpp>

#include "os/process.hpp"

namespace ostest {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

inline const fs::path kHelper = LYCEO_PROCESS_HELPER_PATH;
inline const fs::path kStandIn = LYCEO_STANDIN_SERVICE_PATH;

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

inline std::string read_all(os::UniqueFd fd) {
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd.get(), buffer, sizeof buffer)) > 0)
    out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    out.push_back(line);
  return out;
}

// Gone, or a zombie waiting for a reaper that is not us.
inline bool process_gone(pid_t pid) {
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

inline os::Child start(os::SpawnOptions options) {
  auto child = os::spawn(options);
  if (!child)
    ADD_FAILURE() << child.error();
  return std::move(*child);
}

inline std::string run_helper_output(const std::vector<std::string>& args, os::Environment env = {}) {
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

}  // namespace ostest
