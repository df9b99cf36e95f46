#pragma once
// Single instance: the first launch listens on a Unix socket in a private (0700) folder under the
// runtime folder; a later launch hands it its arguments and working folder and ends, before setup
// and logging run (so it cannot touch the running instance's log). Only processes of the same user
// are heard (peer credentials).

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "framework/app.hpp"

namespace plugins::single_instance {

using Callback =
    std::function<void(framework::AppHandle& app, std::vector<std::string> args, std::string working_dir)>;

inline constexpr std::string_view kSocketName = "single-instance.sock";

struct Options {
  Callback on_second_instance;
  // The private folder of the socket; by default $XDG_RUNTIME_DIR/<identifier> (or, without a
  // runtime folder, "instance" in the application's cache folder).
  std::optional<std::filesystem::path> socket_dir;
  // This launch's arguments (by default the process's own, without the program name).
  std::optional<std::vector<std::string>> args;
  // Ends a second launch once it has handed over (by default: flush the output streams, then end
  // at once with code 0, without running exit handlers or destructors while the runtime's threads
  // still run; tests record it instead).
  std::function<void()> exit_process;
  // How long one launch may take to deliver its whole message (and a second launch waits for the
  // answer); tests shorten it.
  std::chrono::milliseconds hand_over_timeout{std::chrono::seconds(5)};
  // The user whose launches the running instance hears: this process's own unless a test names
  // another, to see a launch of a user other than the listener's refused.
  std::optional<uid_t> user;
};

// Whether the process at the other end of the connected Unix socket `fd` runs as `uid` (its peer
// credentials); false when they cannot be read.
bool peer_is_user(int fd, uid_t uid);

// The running instance's listener (a managed state, stopped when the application exits).
// Clients are served side by side, each within its own deadline, so a slow one delays no other.
class Listener {
 public:
  Listener(framework::AppHandle app, int fd, std::filesystem::path path, Callback callback, uid_t user,
           std::chrono::milliseconds timeout = std::chrono::seconds(5));
  ~Listener();
  const std::filesystem::path& path() const { return path_; }

 private:
  void loop();
  framework::AppHandle app_;
  int fd_;
  int wake_[2] = {-1, -1};
  std::filesystem::path path_;
  // The socket file this listener bound: its end removes the path only while it is still that one.
  std::optional<base::FileIdentity> socket_;
  Callback callback_;
  uid_t user_;
  std::chrono::milliseconds timeout_;
  std::thread thread_;
};

// What a second launch sends: {"args":[...],"cwd":"..."}.
std::expected<void, std::string> hand_over(const std::filesystem::path& socket,
                                           const std::vector<std::string>& args,
                                           const std::string& working_dir,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(5));

class Plugin : public framework::Plugin {
 public:
  explicit Plugin(Options options) : options_(std::move(options)) {}
  std::string_view name() const override { return "single-instance"; }
  std::expected<void, std::string> initialize(framework::AppHandle& app,
                                              const framework::Json& settings) override;

 private:
  Options options_;
};

}  // namespace plugins::single_instance
