#include "plugins/single_instance.hpp"
#include "plugins/launch_args.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/core.h>
#include <boost/json.hpp>

#include "base/files.hpp"

namespace plugins::single_instance {

namespace fs = std::filesystem;
namespace json = boost::json;

// Bounds on what a second launch may send and how long either side waits for the other.
constexpr std::size_t kMaxMessage = 1024 * 1024;
constexpr int kHandOverTimeoutMs = 5000;

bool peer_is_user(int fd, uid_t uid) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == uid;
}

namespace {

bool same_user(int fd) {
  return peer_is_user(fd, ::getuid());
}

std::expected<sockaddr_un, std::string> address(const fs::path& path) {
  sockaddr_un addr{};
  auto s = path.string();
  if (s.size() >= sizeof(addr.sun_path))
    return std::unexpected("the single-instance socket path is too long");
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

// Reads until `delim` or EOF, with a deadline and a size bound.
std::expected<std::string, std::string> read_until(int fd, char delim, std::size_t max) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, kHandOverTimeoutMs);
    if (r < 0 && errno == EINTR)
      continue;
    if (r <= 0)
      return std::unexpected("timed out");
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return out;
    out.append(buf, static_cast<std::size_t>(n));
    if (auto pos = out.find(delim); pos != std::string::npos)
      return out.substr(0, pos);
    if (out.size() > max)
      return std::unexpected("message too long");
  }
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::expected<void, std::string> hand_over(const fs::path& socket, const std::vector<std::string>& args,
                                           const std::string& working_dir) {
  auto addr = address(socket);
  if (!addr)
    return std::unexpected(addr.error());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return std::unexpected(std::strerror(errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&*addr), sizeof(*addr)) != 0) {
    auto err = std::string(std::strerror(errno));
    ::close(fd);
    return std::unexpected(err);
  }
  if (!same_user(fd)) {
    ::close(fd);
    return std::unexpected("the running instance belongs to another user");
  }
  json::array a;
  for (auto& s : args)
    a.emplace_back(s);
  std::string line = json::serialize(json::object{{"args", std::move(a)}, {"cwd", working_dir}}) + "\n";
  bool sent = send_all(fd, line);
  auto ack = sent ? read_until(fd, '\n', 64)
                  : std::expected<std::string, std::string>(std::unexpected("send failed"));
  ::close(fd);
  if (!ack || *ack != "ok")
    return std::unexpected("the running instance did not take the launch");
  return {};
}

Listener::Listener(framework::AppHandle app, int fd, fs::path path, Callback callback, uid_t user)
    : app_(std::move(app)), fd_(fd), path_(std::move(path)), callback_(std::move(callback)), user_(user) {
  if (::pipe2(wake_, O_CLOEXEC) != 0)
    wake_[0] = wake_[1] = -1;
  thread_ = std::thread([this] { loop(); });
}

Listener::~Listener() {
  char b = 1;
  if (wake_[1] >= 0)
    (void)!::write(wake_[1], &b, 1);
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id())
      thread_.detach();
    else
      thread_.join();
  }
  ::close(fd_);
  if (wake_[0] >= 0)
    ::close(wake_[0]);
  if (wake_[1] >= 0)
    ::close(wake_[1]);
  ::unlink(path_.c_str());
}

void Listener::loop() {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, wake_[0] >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR)
        continue;
      return;
    }
    if (wake_[0] >= 0 && fds[1].revents)
      return;
    if (!(fds[0].revents & POLLIN))
      continue;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0)
      continue;
    if (!peer_is_user(c, user_)) {
      ::close(c);
      continue;
    }
    auto line = read_until(c, '\n', kMaxMessage);
    std::vector<std::string> args;
    std::string cwd;
    bool valid = false;
    if (line) {
      boost::system::error_code ec;
      auto v = json::parse(*line, ec);
      if (!ec && v.is_object()) {
        auto& o = v.as_object();
        const auto* a = o.if_contains("args");
        const auto* d = o.if_contains("cwd");
        valid = a && a->is_array() && d && d->is_string();
        if (valid) {
          for (auto& s : a->as_array()) {
            if (!s.is_string()) {
              valid = false;
              break;
            }
            args.emplace_back(s.as_string());
          }
          cwd = std::string(d->as_string());
        }
      }
    }
    (void)send_all(c, valid ? "ok\n" : "invalid\n");
    ::close(c);
    if (valid && callback_) {
      try {
        callback_(app_, std::move(args), std::move(cwd));
      } catch (const std::exception& e) {
        std::fprintf(stderr, "single-instance: the second-launch handler failed: %s\n", e.what());
      }
    }
  }
}

std::expected<void, std::string> Plugin::initialize(framework::AppHandle& app, const framework::Json&) {
  fs::path dir;
  if (options_.socket_dir) {
    dir = *options_.socket_dir;
  } else if (auto rt = app.path().runtime_dir()) {
    dir = *rt / app.context().identifier;
  } else {
    dir = fs::temp_directory_path() / fmt::format("{}-{}", app.context().identifier, ::getuid());
  }
  if (auto r = base::create_private_dir(dir, true); !r)
    return std::unexpected(r.error().message);
  struct stat st {};
  // The folder guards the socket: it must be ours and closed to everyone else.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
      (st.st_mode & 077) != 0)
    return std::unexpected(fmt::format("the single-instance folder {} is not private", dir.string()));
  fs::path path = dir / kSocketName;

  std::vector<std::string> args = options_.args ? *options_.args : own_launch_args();
  std::error_code ec;
  std::string cwd = fs::current_path(ec).string();
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto handed = hand_over(path, args, cwd);
    if (handed) {
      if (options_.exit_process)
        options_.exit_process();
      else
        std::exit(0);
      return std::unexpected("another instance is running");
    }
    struct stat sst {};
    if (::lstat(path.c_str(), &sst) == 0) {
      if (!S_ISSOCK(sst.st_mode))
        return std::unexpected(fmt::format("{} is not a socket", path.string()));
      // Only a socket nobody listens on is left over from an instance that ended; a live one that
      // refused the launch stays.
      if (handed.error() != std::strerror(ECONNREFUSED))
        return std::unexpected(
            fmt::format("a running instance did not take this launch: {}", handed.error()));
      ::unlink(path.c_str());
    }
    auto addr = address(path);
    if (!addr)
      return std::unexpected(addr.error());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
      return std::unexpected(std::strerror(errno));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&*addr), sizeof(*addr)) == 0 &&
        ::chmod(path.c_str(), 0600) == 0 && ::listen(fd, 8) == 0) {
      app.states().manage_shared<Listener>(std::make_shared<Listener>(
          app, fd, path, options_.on_second_instance, options_.user.value_or(::getuid())));
      return {};
    }
    int err = errno;
    ::close(fd);
    // Another first launch won the race to bind: hand over to it instead.
    if (err != EADDRINUSE)
      return std::unexpected(fmt::format("cannot listen on {}: {}", path.string(), std::strerror(err)));
  }
  return std::unexpected("could not settle which instance runs");
}

}  // namespace plugins::single_instance
