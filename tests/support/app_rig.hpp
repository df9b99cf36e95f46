#pragma once
// Small helpers for framework tests: temporary folders, an environment view, and an application
// running its loop on a thread of its own (that thread is then the main thread).

#include <stdlib.h>

#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <thread>

#include "framework/app.hpp"
#include "framework/main_thread.hpp"

namespace fwtest {

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fwtest-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// An environment view tests fill in instead of changing the process's own.
inline framework::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end())
      return std::nullopt;
    return it->second;
  };
}

class Running {
 public:
  explicit Running(framework::App app, framework::RunCallback cb = {}) : app_(std::move(app)) {
    handle = app_.handle();
    thread_ = std::thread([this, cb = std::move(cb)] { code_.set_value(app_.run_return(cb)); });
    exit_code_ = code_.get_future();
    // Wait until the loop turns, so tests start from a running application.
    (void)framework::call_on_main_thread(handle, [] {});
  }
  ~Running() {
    if (thread_.joinable()) {
      handle.exit(0);
      thread_.join();
    }
  }
  // Waits for the loop to end and answers the exit code (-1 when it did not end within `wait`).
  int wait(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    if (exit_code_.wait_for(wait) != std::future_status::ready)
      return -1;
    thread_.join();
    return exit_code_.get();
  }
  framework::AppHandle handle;

 private:
  framework::App app_;
  std::promise<int> code_;
  std::future<int> exit_code_;
  std::thread thread_;
};

// Waits until `pred` holds (events arrive on the event thread).
template <typename P>
bool eventually(P pred, std::chrono::milliseconds wait = std::chrono::seconds(5)) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

}  // namespace fwtest
