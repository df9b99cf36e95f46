#include "plugins/single_instance.hpp"
#include "plugins/launch_args.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>

#include <fmt/core.h>
#include <boost/json.hpp>

#include "base/files.hpp"

namespace plugins::single_instance {

namespace fs = std::filesystem;
namespace json = boost::json;

// The most a second launch may send.
constexpr std::size_t kMaxMessage = 1024 * 1024;

using Clock = std::chrono::steady_clock;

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

// Milliseconds left until `deadline` for poll(), rounded up so that it never spins.
int poll_wait(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

// Reads until `delim` or EOF, within one deadline for the whole message and a size bound.
std::expected<std::string, std::string> read_until(int fd, char delim, std::size_t max,
                                                   Clock::time_point deadline) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int wait = poll_wait(deadline);
    if (wait == 0)
      return std::unexpected("timed out");
    int r = ::poll(&p, 1, wait);
    if (r < 0 && errno == EINTR)
      continue;
    if (r < 0)
      return std::unexpected("timed out");
    if (r == 0)
      continue;  // the deadline is checked above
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

bool send_all(int fd, std::string_view data, int flags = 0) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | flags);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A second launch ends here while the runtime's threads may still run: exit handlers and static
// destructors would tear down what those threads use, so what was written is flushed and the
// process ends at once.
[[noreturn]] void end_second_launch() {
  std::cout.flush();
  std::cerr.flush();
  std::clog.flush();
  std::fflush(nullptr);
  ::_exit(0);
}

}  // namespace

std::expected<void, std::string> hand_over(const fs::path& socket, const std::vector<std::string>& args,
                                           const std::string& working_dir,
                                           std::chrono::milliseconds timeout) {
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
  auto ack = sent ? read_until(fd, '\n', 64, Clock::now() + timeout)
                  : std::expected<std::string, std::string>(std::unexpected("send failed"));
  ::close(fd);
  if (!ack || *ack != "ok")
    return std::unexpected("the running instance did not take the launch");
  return {};
}

Listener::Listener(framework::AppHandle app, int fd, fs::path path, Callback callback, uid_t user,
                   std::chrono::milliseconds timeout)
    : app_(std::move(app)),
      fd_(fd),
      path_(std::move(path)),
      socket_(base::file_identity(path_)),
      callback_(std::move(callback)),
      user_(user),
      timeout_(timeout) {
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
  // A later instance that found this socket unanswered (or a test) may have bound the path since.
  if (socket_)
    base::remove_if_same_file(path_, *socket_);
}

namespace {

// A launch whose message is still arriving.
struct Pending {
  int fd;
  Clock::time_point deadline;
  std::string data;
};

// The message {"args":[...],"cwd":"..."}, or nothing when it is not one.
std::optional<std::pair<std::vector<std::string>, std::string>> parse_message(std::string_view line) {
  boost::system::error_code ec;
  auto v = json::parse(line, ec);
  if (ec || !v.is_object())
    return std::nullopt;
  auto& o = v.as_object();
  const auto* a = o.if_contains("args");
  const auto* d = o.if_contains("cwd");
  if (!a || !a->is_array() || !d || !d->is_string())
    return std::nullopt;
  std::vector<std::string> args;
  for (auto& s : a->as_array()) {
    if (!s.is_string())
      return std::nullopt;
    args.emplace_back(s.as_string());
  }
  return std::pair{std::move(args), std::string(d->as_string())};
}

}  // namespace

void Listener::loop() {
  std::vector<Pending> pending;
  // Answers a launch and lets it go; a valid message is handed to the callback afterwards.
  auto finish = [this](Pending& p, std::optional<std::string> line) {
    auto message = line ? parse_message(*line) : std::nullopt;
    // The answer is a few bytes on a fresh connection: it never waits for the client.
    (void)send_all(p.fd, message ? "ok\n" : "invalid\n", MSG_DONTWAIT);
    ::close(p.fd);
    p.fd = -1;
    if (message && callback_) {
      try {
        callback_(app_, std::move(message->first), std::move(message->second));
      } catch (const std::exception& e) {
        std::fprintf(stderr, "single-instance: the second-launch handler failed: %s\n", e.what());
      }
    }
  };
  for (;;) {
    std::vector<pollfd> fds;
    fds.push_back({fd_, POLLIN, 0});
    fds.push_back({wake_[0], POLLIN, 0});
    auto deadline = Clock::time_point::max();
    for (const auto& p : pending) {
      fds.push_back({p.fd, POLLIN, 0});
      deadline = std::min(deadline, p.deadline);
    }
    const int wait = pending.empty() ? -1 : poll_wait(deadline);
    if (::poll(fds.data(), fds.size(), wait) < 0) {
      if (errno == EINTR)
        continue;
      break;
    }
    if (wake_[0] >= 0 && fds[1].revents)
      break;

    const auto now = Clock::now();
    for (std::size_t i = 0; i < pending.size(); ++i) {
      Pending& p = pending[i];
      if (fds[i + 2].revents) {
        char buf[4096];
        ssize_t n = ::recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
          // nothing yet
        } else if (n <= 0) {
          finish(p, std::move(p.data));  // the message ended with the connection
          continue;
        } else {
          p.data.append(buf, static_cast<std::size_t>(n));
          if (auto pos = p.data.find('\n'); pos != std::string::npos) {
            finish(p, p.data.substr(0, pos));
            continue;
          }
          if (p.data.size() > kMaxMessage) {
            finish(p, std::nullopt);
            continue;
          }
        }
      }
      if (p.deadline <= now)
        finish(p, std::nullopt);  // the whole message must arrive within the deadline
    }
    std::erase_if(pending, [](const Pending& p) { return p.fd < 0; });

    if (fds[0].revents & POLLIN) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        if (peer_is_user(c, user_))
          pending.push_back(Pending{c, Clock::now() + timeout_, {}});
        else
          ::close(c);
      }
    }
  }
  for (auto& p : pending)
    ::close(p.fd);
}

std::expected<void, std::string> Plugin::initialize(framework::AppHandle& app, const framework::Json&) {
  fs::path dir;
  if (options_.socket_dir) {
    dir = *options_.socket_dir;
  } else if (auto rt = app.path().runtime_dir()) {
    dir = *rt / app.context().identifier;
  } else if (auto cache = app.path().app_cache_dir()) {
    // Not the shared temporary folder: there another user could make the folder first.
    dir = *cache / "instance";
  } else {
    return std::unexpected(std::string("no private folder for the single-instance socket: ") + cache.error());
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
    auto handed = hand_over(path, args, cwd, options_.hand_over_timeout);
    if (handed) {
      if (options_.exit_process)
        options_.exit_process();
      else
        end_second_launch();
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
      app.states().manage_shared<Listener>(
          std::make_shared<Listener>(app, fd, path, options_.on_second_instance,
                                     options_.user.value_or(::getuid()), options_.hand_over_timeout));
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
