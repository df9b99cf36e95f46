#include "logging/writer.hpp"

#include <unistd.h>
#include <cerrno>

#include "base/panic.hpp"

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

bool NonBlocking::push(std::string line) {
  std::unique_lock lock(mutex_);
  if (stopping_ || pending_.size() >= capacity_) {
    lock.unlock();
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  pending_.push_back(std::move(line));
  if (worker_waiting_) {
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
  // Lines are written in batches of up to this many bytes: one system call per batch, and a sink
  // error loses at most one batch.
  constexpr std::size_t batch_bytes = 64 * 1024;
  std::vector<std::string> taken;
  std::string batch;
  while (true) {
    bool stop;
    {
      std::unique_lock lock(mutex_);
      while (pending_.empty() && !stopping_) {
        worker_waiting_ = true;
        wake_.wait(lock);
      }
      worker_waiting_ = false;
      taken.swap(pending_);
      stop = stopping_;
    }
    for (auto& line : taken) {
      if (!batch.empty() && batch.size() + line.size() > batch_bytes) {
        sink_(batch);
        batch.clear();
      }
      if (batch.empty() && line.size() >= batch_bytes) {
        sink_(line);
      } else {
        batch += line;
      }
    }
    if (!batch.empty()) {
      sink_(batch);
      batch.clear();
    }
    taken.clear();
    if (stop) {
      // A push may have raced with the stop flag; take what is there and end.
      std::lock_guard lock(mutex_);
      if (pending_.empty())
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
