#pragma once
// The application rig the tests share: a temporary folder, an environment view pointing HOME and the
// XDG folders into it, the builder's common settings, the build, and the application kept (or its
// loop run on a thread of its own, which is then the main thread). The small helpers it is made of
// (temporary folders, an environment view, a running loop) are here for tests that need only them.

#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "framework/app.hpp"
#include "framework/headless.hpp"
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

// Runs `app`'s loop on the calling thread (which is then the main thread) while `body` drives the
// application from a thread of its own, started once the loop runs; the loop is ended with 0 when
// `body` returns. Answers the loop's exit code.
inline int run_driven(framework::App& app, const std::function<void(framework::AppHandle&)>& body) {
  std::thread driver;
  const int code = app.run_return([&](framework::AppHandle& h, framework::RunEvent& e) {
    if (e.kind() != framework::RunEvent::Kind::ready)
      return;
    driver = std::thread([&body, h]() mutable {
      body(h);
      h.exit(0);
    });
  });
  if (driver.joinable())
    driver.join();
  return code;
}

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

namespace testrig {

// What the application reads for its environment.
enum class Env {
  folders,  // HOME and XDG_{DATA,CONFIG,CACHE,STATE}_HOME under the root, `env` laid over them
  exact,    // `env` alone (an empty map: no variable at all)
  builder,  // whatever the given builder reads (the process's environment unless it was given one)
};

struct Options {
  Env env_mode = Env::folders;
  std::map<std::string, std::string> env;
  std::filesystem::path root;  // where the folders sit; the rig's own temporary folder when empty
  // A driver socket in the rig's folder: its variable joins the environment view (with `Env::builder`
  // the view then holds that variable alone).
  bool driver_socket = false;
  std::vector<std::shared_ptr<framework::Plugin>> plugins;
  std::shared_ptr<framework::Backend> backend;  // the headless one when none
  framework::Context context;
  // Setup hooks, run in order by the builder's setup once the plugins are initialised.
  std::vector<std::function<std::expected<void, std::string>(framework::AppHandle&)>> setup;
  // The loop on a thread of its own (with this callback); otherwise the application is only kept.
  bool run_loop = false;
  framework::RunCallback on_run_event;
};

class App {
 public:
  // `builder` carries what the options do not name (invoke handler, states, access check).
  explicit App(Options options = {}, framework::AppBuilder builder = {}) {
    const std::filesystem::path root = options.root.empty() ? dir_.path : options.root;
    std::map<std::string, std::string> vars;
    if (options.env_mode == Env::folders)
      vars = {{"HOME", (root / "home").string()},
              {"XDG_DATA_HOME", (root / "data").string()},
              {"XDG_CONFIG_HOME", (root / "config").string()},
              {"XDG_CACHE_HOME", (root / "cache").string()},
              {"XDG_STATE_HOME", (root / "state").string()}};
    for (auto& [name, value] : options.env)
      vars[name] = value;
    if (options.driver_socket)
      vars[std::string(framework::kDriverSocketVariable)] = driver_socket().string();
    if (options.env_mode != Env::builder || options.driver_socket)
      builder.env(fwtest::env_of(std::move(vars)));
    // A test's restart must never execute the test program again.
    builder.reexec_on_restart(false);
    for (auto& plugin : options.plugins)
      builder.plugin(std::move(plugin));
    if (options.backend)
      builder.backend(std::move(options.backend));
    if (!options.setup.empty())
      builder.setup(
          [hooks = std::move(options.setup)](framework::AppHandle& app) -> std::expected<void, std::string> {
            for (auto& hook : hooks)
              if (auto done = hook(app); !done)
                return done;
            return {};
          });
    auto app = builder.build(std::move(options.context));
    if (!app)
      throw std::runtime_error(app.error());
    if (options.run_loop) {
      running_.emplace(std::move(*app), std::move(options.on_run_event));
      handle = running_->handle;
    } else {
      app_.emplace(std::move(*app));
      handle = app_->handle();
    }
  }
  ~App() { reset(); }
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Ends the loop (when it runs) and drops the application and its states; the folder stays.
  void reset() {
    handle = framework::AppHandle();
    running_.reset();
    app_.reset();
  }
  // Runs the loop on the calling thread until it exits (a kept application only); answers the code.
  int run_loop(framework::RunCallback callback = {}) { return app_->run_return(std::move(callback)); }
  // Waits for a loop of its own thread to end (-1 when it did not end within `wait`).
  int wait(std::chrono::milliseconds wait = std::chrono::seconds(5)) { return running_->wait(wait); }

  const std::filesystem::path& dir() const { return dir_.path; }
  std::filesystem::path driver_socket() const { return dir_.path / "driver.sock"; }

  framework::AppHandle handle;

 private:
  fwtest::TempDir dir_;
  std::optional<framework::App> app_;
  std::optional<fwtest::Running> running_;
};

}  // namespace testrig
