#include "shell/exit_signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

namespace shell {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM};

// The handler's whole state: lock-free atomics and a descriptor, all it may touch.
std::atomic<int> received{0};
std::atomic<int> second{0};
std::atomic<bool> exit_on_second_signal{true};
std::atomic<int> write_fd{-1};
struct sigaction previous[2];

void on_signal(int sig) {
  const int saved_errno = errno;
  if (received.fetch_add(1) == 0) {
    const unsigned char byte = static_cast<unsigned char>(sig);
    (void)::write(write_fd.load(), &byte, 1);
  } else if (exit_on_second_signal.load()) {
    ::_exit(128 + sig);
  } else {
    second.store(sig);
  }
  errno = saved_errno;
}

}  // namespace

const char* signal_name(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    default:
      return "signal";
  }
}

ExitSignals::ExitSignals(OnFirst on_first, bool exit_on_second) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return;  // without a pipe the signals keep their default: the process ends at once
  read_fd_ = fds[0];
  received.store(0);
  second.store(0);
  exit_on_second_signal.store(exit_on_second);
  write_fd.store(fds[1]);
  watcher_ = std::thread([fd = read_fd_, on_first = std::move(on_first)] {
    unsigned char byte = 0;
    ssize_t n = 0;
    do {
      n = ::read(fd, &byte, 1);
    } while (n < 0 && errno == EINTR);
    // A zero byte (or the pipe's end) is the destructor asking the thread to stop.
    if (n == 1 && byte != 0 && on_first)
      on_first(byte);
  });
  struct sigaction action {};
  action.sa_handler = &on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int i = 0; i < 2; ++i)
    ::sigaction(kSignals[i], &action, &previous[i]);
}

ExitSignals::~ExitSignals() {
  if (read_fd_ < 0)
    return;
  for (int i = 0; i < 2; ++i)
    ::sigaction(kSignals[i], &previous[i], nullptr);
  const int fd = write_fd.exchange(-1);
  const unsigned char stop = 0;
  (void)::write(fd, &stop, 1);
  if (watcher_.joinable())
    watcher_.join();
  ::close(fd);
  ::close(read_fd_);
}

int ExitSignals::second_signal() const {
  return second.load();
}

}  // namespace shell
