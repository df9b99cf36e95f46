#include "logging/writer.hpp"

#include <unistd.h>
#include <cerrno>

#include <fmt/format.h>

#include "base/panic.hpp"
#include "logging/format.hpp"

namespace logging {

FileHandle& FileHandle::operator=(FileHandle&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

FileHandle::~FileHandle() {
  if (fd_ >= 0)
    ::close(fd_);
}

std::expected<void, IoError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      std::error_code code(errno, std::system_category());
      return std::unexpected(IoError{code, code.message()});
    }
    if (n == 0) {
      return std::unexpected(
          IoError{std::make_error_code(std::errc::io_error), "failed to write whole buffer"});
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

namespace {
IoError unavailable() {
  return IoError{std::make_error_code(std::errc::io_error), "Log writer unavailable"};
}
}  // namespace

std::expected<std::size_t, IoError> LogWriter::write(std::string_view bytes) {
  auto guard = file_->lock();
  if (!guard)
    return std::unexpected(unavailable());
  if (auto ok = write_all((*guard)->fd(), bytes); !ok)
    return std::unexpected(ok.error());
  return bytes.size();
}

std::expected<void, IoError> LogWriter::flush() {
  auto guard = file_->lock();
  if (!guard)
    return std::unexpected(unavailable());
  return {};
}

NonBlocking::NonBlocking(Sink sink, std::size_t capacity, std::string thread_name)
    : sink_(std::move(sink)), capacity_(capacity) {
  worker_ = std::thread([this, name = std::move(thread_name)] {
    base::set_current_thread_name(name);
    run();
  });
}

NonBlocking::~NonBlocking() {
  shutdown();
}

bool NonBlocking::push(std::string_view line) {
  std::unique_lock lock(mutex_);
  if (stopping_ || pending_.size() + line.size() > capacity_) {
    if (!stopping_) {
      if (unreported_++ == 0)
        lost_at_ = pending_.size();
      // A sleeping worker has nothing queued: wake it so the loss is reported now, not at the next line.
      if (worker_waiting_) {
        worker_waiting_ = false;
        wake_.notify_one();
      }
    }
    lock.unlock();
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  pending_ += line;
  ++pending_lines_;
  // Wake the worker when it sleeps for good, or when a burst fills the queue faster than it lingers.
  if (worker_waiting_ || pending_lines_ == wake_at_lines) {
    worker_waiting_ = false;
    wake_.notify_one();
  }
  return true;
}

void NonBlocking::shutdown() {
  std::lock_guard join_lock(join_mutex_);
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    wake_.notify_one();
  }
  if (worker_.joinable())
    worker_.join();
}

void NonBlocking::run() {
  // Lines are written in batches of up to about this many bytes, cut at line ends: one system call
  // per batch, and a sink error loses at most one batch.
  constexpr std::size_t batch_bytes = 64 * 1024;
  std::string taken;
  auto write_out = [this](std::string_view rest) {
    while (!rest.empty()) {
      std::size_t n = rest.size();
      if (n > batch_bytes) {
        auto lf = rest.rfind('\n', batch_bytes - 1);
        n = lf == std::string_view::npos ? rest.find('\n') : lf;
        n = n == std::string_view::npos ? rest.size() : n + 1;
      }
      sink_(rest.substr(0, n));
      rest.remove_prefix(n);
    }
  };
  // After writing, the worker lingers a little before it sleeps for good: lines that come meanwhile
  // are picked up without a wake-up per line, which would cost every caller a system call.
  bool linger = false;
  while (true) {
    bool stop;
    std::uint64_t lost;
    std::size_t lost_at;
    {
      std::unique_lock lock(mutex_);
      if (linger) {
        wake_.wait_for(lock, linger_time, [&] { return stopping_ || pending_lines_ >= wake_at_lines; });
        if (pending_.empty() && unreported_ == 0 && !stopping_) {
          linger = false;
          continue;
        }
      }
      while (pending_.empty() && unreported_ == 0 && !stopping_) {
        worker_waiting_ = true;
        wake_.wait(lock);
      }
      worker_waiting_ = false;
      taken.swap(pending_);
      pending_lines_ = 0;
      lost = std::exchange(unreported_, 0);
      lost_at = lost_at_;
      stop = stopping_;
    }
    if (lost == 0) {
      write_out(taken);
    } else {
      // The loss is told where it happened: after the lines that were queued before it.
      write_out(std::string_view(taken).substr(0, lost_at));
      std::string notice;
      const std::string message = fmt::format("{} log lines were dropped", lost);
      format_line(
          Record{std::chrono::system_clock::now(), Level::warn, "verizorodar_uva::logging", "", message, {}},
          false, notice);
      sink_(notice);
      write_out(std::string_view(taken).substr(lost_at));
    }
    taken.clear();
    linger = true;
    if (stop) {
      // A push may have raced with the stop flag; take what is there and end.
      std::lock_guard lock(mutex_);
      if (pending_.empty() && unreported_ == 0)
        return;
    }
  }
}

LogGuard& LogGuard::operator=(LogGuard&& other) noexcept {
  if (this != &other) {
    if (writer_)
      writer_->shutdown();
    writer_ = std::move(other.writer_);
  }
  return *this;
}

LogGuard::~LogGuard() {
  if (writer_)
    writer_->shutdown();
}

}  // namespace logging
