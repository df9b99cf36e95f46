#include "os/process_output.hpp"

#include <algorithm>
#include <cerrno>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "base/panic.hpp"
#include "base/text.hpp"

namespace os {

// --- Lines ---------------------------------------------------------------------------------------

namespace {

OutputLine make_line(std::string_view raw, bool split) {
  if (base::utf8_valid(raw))
    return OutputLine{std::string(raw), false, split};
  return OutputLine{base::utf8_lossy(raw), true, split};
}

bool is_continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

void LineSplitter::feed(std::string_view bytes, std::vector<OutputLine>& out) {
  auto cut_long_pieces = [&] {
    while (pending_.size() > max_line_bytes_) {
      std::size_t cut = max_line_bytes_;
      // Do not cut a character in two when the text is UTF-8.
      std::size_t back = 0;
      while (back < 3 && cut > 1 && is_continuation(pending_[cut])) {
        --cut;
        ++back;
      }
      if (is_continuation(pending_[cut]))
        cut = max_line_bytes_;
      out.push_back(make_line(std::string_view(pending_).substr(0, cut), true));
      pending_.erase(0, cut);
    }
  };
  while (!bytes.empty()) {
    auto nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      pending_.append(bytes);
      cut_long_pieces();
      return;
    }
    pending_.append(bytes.substr(0, nl));
    bytes.remove_prefix(nl + 1);
    cut_long_pieces();
    std::string_view line(pending_);
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    out.push_back(make_line(line, false));
    pending_.clear();
  }
}

std::optional<OutputLine> LineSplitter::finish() {
  if (pending_.empty())
    return std::nullopt;
  OutputLine line = make_line(pending_, false);
  pending_.clear();
  return line;
}

LineReader::LineReader(UniqueFd fd, OnLine on_line, OnEnd on_end) : fd_(std::move(fd)) {
  int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0)
    base::panic("eventfd failed: " + os_error_text(errno));
  wake_.reset(wake);
  const int pipe_fd = fd_.get();
  thread_ = std::thread([pipe_fd, wake, on_line = std::move(on_line), on_end = std::move(on_end)] {
    ReadEnd end;
    LineSplitter splitter;
    std::vector<OutputLine> lines;
    char buffer[kReadBufferBytes];
    bool done = false;
    auto deliver = [&](OutputLine line) {
      std::uint64_t dummy;
      pollfd w{wake, POLLIN, 0};
      if (::poll(&w, 1, 0) > 0) {
        (void)!::read(wake, &dummy, sizeof dummy);
        end.kind = ReadEnd::Kind::cancelled;
        return false;
      }
      if (!on_line(std::move(line))) {
        end.kind = ReadEnd::Kind::stopped;
        return false;
      }
      return true;
    };
    while (!done) {
      pollfd fds[2] = {{pipe_fd, POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR)
          continue;
        end = ReadEnd{ReadEnd::Kind::failed, os_error_text(errno)};
        break;
      }
      if (fds[1].revents != 0) {
        end.kind = ReadEnd::Kind::cancelled;
        break;
      }
      ssize_t n = ::read(pipe_fd, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN)
          continue;
        end = ReadEnd{ReadEnd::Kind::failed, os_error_text(errno)};
        break;
      }
      lines.clear();
      if (n == 0) {
        if (auto last = splitter.finish())
          lines.push_back(std::move(*last));
        done = true;
      } else {
        splitter.feed(std::string_view(buffer, static_cast<std::size_t>(n)), lines);
      }
      for (auto& line : lines) {
        if (!deliver(std::move(line))) {
          done = true;
          break;
        }
      }
    }
    if (on_end)
      on_end(std::move(end));
  });
}

void LineReader::cancel() noexcept {
  std::uint64_t one = 1;
  if (wake_)
    (void)!::write(wake_.get(), &one, sizeof one);
}

void LineReader::join() {
  if (thread_.joinable())
    thread_.join();
}

LineReader::~LineReader() {
  cancel();
  join();
}

// --- run_capture ---------------------------------------------------------------------------------

std::expected<Captured, std::string> run_capture(const SpawnOptions& options,
                                                 std::chrono::milliseconds time_limit,
                                                 std::size_t max_output_bytes) {
  SpawnOptions with_pipes = options;
  with_pipes.pipe_output = true;
  auto child = spawn(with_pipes);
  if (!child)
    return std::unexpected(child.error());
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  Captured result;
  UniqueFd out = child->take_stdout();
  UniqueFd err = child->take_stderr();
  auto drain = [&](UniqueFd& fd, std::string& into) {
    char buffer[kReadBufferBytes];
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
      return;
    if (n <= 0) {
      fd.reset();
      return;
    }
    std::size_t room = max_output_bytes > into.size() ? max_output_bytes - into.size() : 0;
    std::size_t take = std::min<std::size_t>(room, static_cast<std::size_t>(n));
    into.append(buffer, take);
    if (take < static_cast<std::size_t>(n))
      result.truncated = true;
  };
  bool out_of_time = false;
  while (out || err) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      out_of_time = true;
      break;
    }
    pollfd fds[2] = {{out ? out.get() : -1, POLLIN, 0}, {err ? err.get() : -1, POLLIN, 0}};
    int r = ::poll(fds, 2, static_cast<int>(left.count()) + 1);
    if (r < 0 && errno != EINTR)
      return std::unexpected(os_error_text(errno));
    if (r <= 0)
      continue;
    if (out && fds[0].revents != 0)
      drain(out, result.stdout_bytes);
    if (err && fds[1].revents != 0)
      drain(err, result.stderr_bytes);
  }
  std::optional<ExitStatus> status;
  if (!out_of_time) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto waited = child->wait_for(std::max(left, std::chrono::milliseconds(0)));
    if (!waited)
      return std::unexpected(waited.error());
    status = *waited;
  } else if (auto seen = child->try_wait(); seen && *seen) {
    status = *seen;  // it had ended; only a descendant kept the pipes open
  }
  if (!status)
    result.timed_out = true;
  // Whatever is left of the tree (a helper's own children) goes with it.
  (void)child->kill_tree();
  auto final_status = child->wait();
  if (!final_status)
    return std::unexpected(final_status.error());
  result.status = status ? *status : *final_status;
  return result;
}

}  // namespace os
