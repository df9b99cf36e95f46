#pragma once
// The file side of logging: the shared handle of this start's log file, the writer the worker
// thread uses over it, and the non-blocking queue in front of that writer.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/mutex.hpp"

namespace logging {

struct IoError {
  std::error_code code;
  std::string message;
};

// An open file descriptor, closed when the last owner goes.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) noexcept : fd_(fd) {}
  FileHandle(FileHandle&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileHandle& operator=(FileHandle&& o) noexcept;
  FileHandle(const FileHandle&) = delete;
  ~FileHandle();
  int fd() const noexcept { return fd_; }

 private:
  int fd_ = -1;
};

// The log file shared by the writer and the panic block. Its mutex is poisoned for good when a
// holder fails; from then on nothing more reaches the file.
using SharedLogFile = std::shared_ptr<base::Mutex<FileHandle>>;

// Writes every byte to `fd`, retrying interrupted writes; "failed to write whole buffer" when a write
// accepts nothing.
std::expected<void, IoError> write_all(int fd, std::string_view bytes);

class LogWriter {
 public:
  explicit LogWriter(SharedLogFile file) : file_(std::move(file)) {}

  // Takes the file mutex (waiting for it) and writes all of `bytes`; answers their count.
  // "Log writer unavailable" when the mutex is poisoned.
  std::expected<std::size_t, IoError> write(std::string_view bytes);
  std::expected<void, IoError> flush();

 private:
  SharedLogFile file_;
};

// A bounded queue of whole lines in front of a slow sink, drained in order by one worker thread.
// Callers never wait for the sink: a line that would take the waiting bytes past `capacity_bytes` is
// dropped (and counted), and where lines were lost the sink later gets a line that says how many
// ("N log lines were dropped"). Shutting down writes out everything still queued and ends the worker.
class NonBlocking {
 public:
  // The bound is in bytes, not lines: lines run up to a mebibyte each, so a bound in lines could hold
  // gigabytes while the disk stalls. 16 MiB is some 100,000 ordinary lines.
  static constexpr std::size_t default_capacity_bytes = 16 * 1024 * 1024;
  // How long the worker waits for more lines after a write before it sleeps until woken, and how
  // many waiting lines wake it early.
  static constexpr std::chrono::milliseconds linger_time{2};
  static constexpr std::size_t wake_at_lines = 4096;
  // Called on the worker only, with one or more whole lines; errors are the sink's own affair.
  using Sink = std::function<void(std::string_view lines)>;

  explicit NonBlocking(Sink sink, std::size_t capacity_bytes = default_capacity_bytes,
                       std::string thread_name = "log-writer");
  ~NonBlocking();
  NonBlocking(const NonBlocking&) = delete;
  NonBlocking& operator=(const NonBlocking&) = delete;

  // Queues one line (with its line feed); its bytes are copied. False when it was dropped: the queue
  // had no room for it, or was shut.
  bool push(std::string_view line);

  std::uint64_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }

  // Drains the queue into the sink and joins the worker; later pushes are dropped. Idempotent.
  void shutdown();

 private:
  void run();

  Sink sink_;
  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable wake_;
  // The waiting lines, back to back: one copy per line and no allocation once the buffers have grown.
  std::string pending_;            // guarded by mutex_
  std::size_t pending_lines_ = 0;  // guarded by mutex_
  bool stopping_ = false;          // guarded by mutex_
  // Lines dropped for want of room and not yet reported, and where in `pending_` they were lost.
  std::uint64_t unreported_ = 0;  // guarded by mutex_
  std::size_t lost_at_ = 0;       // guarded by mutex_
  bool worker_waiting_ = false;   // guarded by mutex_
  std::atomic<std::uint64_t> dropped_{0};
  std::mutex join_mutex_;
  std::thread worker_;
};

// The guard of the file writer: while it lives the worker runs; dropping it writes out every line
// still queued and ends the worker. Move-only, no other operations.
class LogGuard {
 public:
  LogGuard() = default;
  explicit LogGuard(std::shared_ptr<NonBlocking> writer) : writer_(std::move(writer)) {}
  LogGuard(LogGuard&&) noexcept = default;
  LogGuard& operator=(LogGuard&& other) noexcept;
  LogGuard(const LogGuard&) = delete;
  ~LogGuard();

 private:
  std::shared_ptr<NonBlocking> writer_;
};

}  // namespace logging
