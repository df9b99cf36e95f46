#include "server/ssh_tunnel.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/random.hpp"
#include "base/result.hpp"

namespace ssh::tunnel {

namespace fs = std::filesystem;

std::expected<fs::path, std::string> find_ssh(std::optional<std::string_view> path_variable) {
  if (path_variable) {
    std::string_view rest = *path_variable;
    while (true) {
      const std::size_t colon = rest.find(':');
      const std::string_view dir = rest.substr(0, colon);
      // Relative entries (and the empty one, meaning the working folder) are skipped: the client
      // must not be picked up from wherever the shell happens to run.
      if (!dir.empty() && dir.front() == '/') {
        const fs::path candidate = fs::path(std::string(dir)) / "ssh";
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0)
          return candidate;
      }
      if (colon == std::string_view::npos)
        break;
      rest.remove_prefix(colon + 1);
    }
  }
  return base::fail(ssh_not_found);
}

std::vector<std::string> ssh_arguments(const policy::SshInput& input, std::uint16_t local_port,
                                       const Files& files) {
  std::vector<std::string> args = {
      "-N",  // forwarding only, no remote command
      "-T",
      // Never ask: no password or passphrase prompt, no question about an unknown host key.
      "-o",
      "BatchMode=yes",
      // Host keys are checked against the user's known hosts and never added or changed.
      "-o",
      "StrictHostKeyChecking=yes",
      "-o",
      "UpdateHostKeys=no",
      // A forwarding that cannot be set up ends the client, so the failure shows.
      "-o",
      "ExitOnForwardFailure=yes",
      "-o",
      "ServerAliveInterval=15",
      "-o",
      "ServerAliveCountMax=3",
      // The local end listens on loopback only.
      "-L",
      "127.0.0.1:" + std::to_string(local_port) + ":127.0.0.1:" + std::to_string(input.remote_port),
  };
  if (input.port) {
    args.push_back("-p");
    args.push_back(std::to_string(*input.port));
  }
  if (files.config) {
    args.push_back("-F");
    args.push_back(*files.config);
  }
  if (files.identity) {
    args.push_back("-i");
    args.push_back(*files.identity);
    args.push_back("-o");
    args.push_back("IdentitiesOnly=yes");
  }
  if (input.user) {
    args.push_back("-l");
    args.push_back(*input.user);
  }
  args.push_back("--");
  args.push_back(input.host);
  return args;
}

std::expected<std::uint16_t, std::string> pick_local_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return std::unexpected(os::os_error_text(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int e = errno;
    ::close(fd);
    return std::unexpected(os::os_error_text(e));
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

namespace {

class ChildTunnel final : public TunnelProcess {
 public:
  ChildTunnel(os::Child child, ErrorOutput output)
      : child_(std::move(child)), drained_(std::make_shared<Drained>()) {
    errors_.emplace(
        child_.take_stderr(),
        [output](os::OutputLine line) {
          append_error_output(output, line.text);
          return true;
        },
        [drained = drained_](os::ReadEnd) {
          std::lock_guard lock(drained->m);
          drained->done = true;
          drained->cv.notify_all();
        });
    // Standard output is read and dropped, so that the client never blocks on a full pipe.
    output_.emplace(child_.take_stdout(), [](os::OutputLine) { return true; });
  }
  ~ChildTunnel() override {
    child_.release();
    errors_.reset();
    output_.reset();
  }

  std::expected<bool, std::string> has_ended() override {
    auto status = child_.try_wait();
    if (!status)
      return std::unexpected(std::move(status.error()));
    if (status->has_value()) {
      // The client's last words (why it stopped) may still be in the pipe: give the reader a moment
      // to take them, without ever blocking the caller for long.
      std::unique_lock lock(drained_->m);
      drained_->cv.wait_for(lock, kDrainWait, [&] { return drained_->done; });
    }
    return status->has_value();
  }

  std::expected<void, std::string> stop() override {
    if (auto ended = child_.try_wait(); ended && ended->has_value())
      return {};
    return child_.kill_tree();
  }

 private:
  struct Drained {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  };
  static constexpr std::chrono::milliseconds kDrainWait{250};

  os::Child child_;
  std::shared_ptr<Drained> drained_;
  std::optional<os::LineReader> errors_;
  std::optional<os::LineReader> output_;
};

}  // namespace

std::unique_ptr<TunnelProcess> child_process(os::Child child, ErrorOutput output) {
  return std::make_unique<ChildTunnel>(std::move(child), std::move(output));
}

std::expected<policy::SshConnection, std::string> launch(SshState& state, policy::SshInput input,
                                                         const Files& files, const LaunchOptions& options) {
  // Checked again right where the values reach a command line.
  if (auto ok = policy::validate_input(input); !ok)
    return std::unexpected(std::move(ok.error()));
  if (!options.ssh.is_absolute())
    return base::fail(ssh_not_found);

  auto registry = state.registry.lock();
  if (!registry)
    return base::fail(texts::state_unavailable);
  if ((*registry)->closed)
    return base::fail(registry_closed);

  std::uint16_t local_port = 0;
  if (input.local_port) {
    local_port = *input.local_port;
  } else {
    auto picked = pick_local_port();
    if (!picked)
      return std::unexpected(std::move(picked.error()));
    local_port = *picked;
  }

  os::SpawnOptions spawn;
  spawn.program = options.ssh;
  spawn.args = ssh_arguments(input, local_port, files);
  spawn.environment = options.environment;
  spawn.pipe_output = true;
  auto child = os::spawn(spawn);
  if (!child)
    return std::unexpected(std::move(child.error()));

  SshTunnel entry;
  std::string id = "ssh-" + base::random_hex(8);
  while ((*registry)->tunnels.contains(id))
    id = "ssh-" + base::random_hex(8);
  entry.connection.id = id;
  entry.connection.host = input.host;
  entry.connection.user = input.user.value_or(std::string());
  entry.connection.port = input.port.value_or(kDefaultSshPort);
  entry.connection.remote_port = input.remote_port;
  entry.connection.local_port = local_port;
  entry.connection.config_file = files.config;
  entry.connection.identity_file = files.identity;
  entry.connection.status = policy::SshStatus::Connecting;
  entry.connection.http.url = "http://127.0.0.1:" + std::to_string(local_port);
  entry.connection.http.username = std::move(input.username);
  if (input.password)
    entry.password.emplace(std::move(*input.password));  // wipes the decoded copy
  entry.process = child_process(std::move(*child), entry.error_output);
  entry.watch = true;
  auto [it, inserted] = (*registry)->tunnels.emplace(id, std::move(entry));
  return public_copy(it->second);
}

}  // namespace ssh::tunnel
