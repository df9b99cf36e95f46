#include "logging/excerpt.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/text.hpp"
#include "logging/internal.hpp"
#include "logging/writer.hpp"

namespace logging {

namespace {

constexpr std::size_t read_block = 8 * 1024;

// Splits into lines as the header describes.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos)
      break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

// Reads exactly [offset, offset + size) unless the file ends first; false on a read error.
bool read_at(int fd, std::size_t offset, std::size_t size, std::string& out) {
  out.resize(size);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, out.data() + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    if (n == 0)
      break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return true;
}

struct OpenFile {
  FileHandle handle;
  std::size_t size = 0;
};

std::optional<OpenFile> open_for_reading(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::nullopt;
  OpenFile file{FileHandle(fd), 0};
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return std::nullopt;
  file.size = static_cast<std::size_t>(st.st_size);
  return file;
}

template <typename Fn>
std::string with_current_file(Fn&& fn) {
  try {
    auto cell = detail::log_path_cell().lock();
    if (!cell || !(*cell)->has_value())
      return "";
    // The cell stays locked for the whole read.
    return fn(***cell);
  } catch (...) {
    return "";
  }
}

}  // namespace

std::string take_recent_lines(std::string_view text) {
  auto lines = split_lines(text);
  std::vector<std::string_view> chosen;
  std::size_t total = 0;
  std::size_t examined = 0;
  for (auto it = lines.rbegin(); it != lines.rend() && examined < excerpt_max_lines; ++it, ++examined) {
    std::size_t cost = it->size() + (chosen.empty() ? 0 : 1);
    if (cost > excerpt_max_bytes)
      continue;
    total += cost;
    if (total > excerpt_max_bytes)
      break;
    chosen.push_back(*it);
  }
  std::string out;
  out.reserve(total);
  for (auto it = chosen.rbegin(); it != chosen.rend(); ++it) {
    if (it != chosen.rbegin())
      out += '\n';
    out += *it;
  }
  return out;
}

std::string log_tail_of(const std::filesystem::path& path) {
  try {
    auto file = open_for_reading(path);
    if (!file || file->size == 0)
      return "";
    int fd = file->handle.fd();
    // Walk back from the end in blocks until the line feed that ends the 1001st line from the end is
    // found; a line feed as the very last byte ends the last line and is not counted.
    std::size_t end = file->size;
    std::size_t start = 0;
    std::size_t seen = 0;
    std::size_t pos = end;
    std::vector<std::string> blocks;  // newest first
    std::string last_byte;
    if (!read_at(fd, end - 1, 1, last_byte) || last_byte.size() != 1)
      return "";
    std::size_t scan_end = last_byte[0] == '\n' ? end - 1 : end;
    bool found = false;
    while (pos > 0 && !found) {
      std::size_t from = pos >= read_block ? pos - read_block : 0;
      std::string block;
      if (!read_at(fd, from, pos - from, block) || block.size() != pos - from)
        return "";
      for (std::size_t i = block.size(); i > 0; --i) {
        std::size_t at = from + i - 1;
        if (at >= scan_end || block[i - 1] != '\n')
          continue;
        if (++seen == tail_lines) {
          start = at + 1;
          found = true;
          break;
        }
      }
      blocks.push_back(std::move(block));
      pos = from;
    }
    std::string raw;
    raw.reserve(end - pos);
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it)
      raw += *it;
    std::string_view text(raw);
    text.remove_prefix(start - pos);
    std::string out;
    bool first = true;
    for (auto line : split_lines(text)) {
      if (!first)
        out += '\n';
      first = false;
      if (base::utf8_valid(line)) {
        out += line;
      } else {
        out += base::utf8_lossy(line);
      }
    }
    return out;
  } catch (...) {
    return "";
  }
}

std::string recent_excerpt_of(const std::filesystem::path& path) {
  try {
    auto file = open_for_reading(path);
    if (!file)
      return "";
    std::size_t size = file->size;
    std::size_t from = size > excerpt_window_bytes ? size - excerpt_window_bytes : 0;
    std::string raw;
    if (!read_at(file->handle.fd(), from, size - from, raw))
      return "";
    std::string text = base::utf8_lossy(raw);
    std::string_view view(text);
    if (size > excerpt_window_bytes) {
      // The window starts inside a line: drop that partial line.
      auto lf = view.find('\n');
      if (lf == std::string_view::npos)
        return "";
      view.remove_prefix(lf + 1);
    }
    return take_recent_lines(view);
  } catch (...) {
    return "";
  }
}

std::string log_tail() {
  return with_current_file([](const std::filesystem::path& p) { return log_tail_of(p); });
}

std::string recent_excerpt() {
  return with_current_file([](const std::filesystem::path& p) { return recent_excerpt_of(p); });
}

}  // namespace logging
