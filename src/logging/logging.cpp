#include "logging/logging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "base/files.hpp"
#include "base/result.hpp"
#include "logging/internal.hpp"

namespace logging {

namespace {

// The installed pipeline: set once and kept for the life of the process, so that events logged while
// static objects are destroyed still find it.
struct Pipeline {
  Filter filter;
  bool console = true;
  bool color = true;
  std::shared_ptr<NonBlocking> file;  // null for a console-only pipeline
};

std::atomic<Pipeline*> installed{nullptr};
std::mutex install_mutex;

std::mutex capture_mutex;
std::vector<ScopedCapture*> captures;  // guarded by capture_mutex
std::atomic<int> capture_count{0};

thread_local std::string span_prefix;

void recompute_threshold() {
  // Callers hold install_mutex or capture_mutex; take both in that order for a stable reading.
  int threshold = level_off;
  if (Pipeline* p = installed.load(std::memory_order_acquire))
    threshold = p->filter.min_threshold();
  for (ScopedCapture* c : captures)
    threshold = std::min(threshold, c->filter().min_threshold());
  detail::min_threshold.store(threshold, std::memory_order_relaxed);
}

bool colour_on() {
  const char* value = std::getenv("NO_COLOR");
  return value == nullptr || value[0] == '\0';
}

std::expected<void, std::string> install(std::unique_ptr<Pipeline> pipeline) {
  std::lock_guard lock(install_mutex);
  if (installed.load(std::memory_order_acquire) != nullptr) {
    return base::fail("failed to set global default subscriber");
  }
  installed.store(pipeline.release(), std::memory_order_release);
  std::lock_guard capture_lock(capture_mutex);
  recompute_threshold();
  return {};
}

base::WallTime to_wall(const struct timespec& ts) {
  return base::WallTime(std::chrono::duration_cast<base::WallTime::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

// Creates this start's file without ever opening an existing one: a quick restart within the same
// second gets the next free suffix instead of truncating its predecessor's log.
std::expected<std::pair<std::filesystem::path, FileHandle>, std::error_code> create_log_file(
    const std::filesystem::path& dir, base::WallTime start) {
  std::string name = log_file_name(start);
  std::string stem = name.substr(0, name.size() - 4);
  std::error_code last;
  for (int attempt = 1; attempt <= 1000; ++attempt) {
    std::filesystem::path path = dir / (attempt == 1 ? name : fmt::format("{}_{}.log", stem, attempt));
    // Owner-only: the log holds what the student did, and the folder may be reached by others.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_APPEND, 0600);
    if (fd >= 0)
      return std::pair{path, FileHandle(fd)};
    last = std::error_code(errno, std::system_category());
    if (errno != EEXIST)
      break;
  }
  return std::unexpected(last);
}

}  // namespace

namespace detail {

std::atomic<int> min_threshold{level_off};

bool enabled_slow(Level level, std::string_view target) noexcept {
  if (Pipeline* p = installed.load(std::memory_order_acquire); p && p->filter.enabled(level, target)) {
    return true;
  }
  if (capture_count.load(std::memory_order_acquire) == 0)
    return false;
  std::lock_guard lock(capture_mutex);
  return std::any_of(captures.begin(), captures.end(),
                     [&](ScopedCapture* c) { return c->filter().enabled(level, target); });
}

std::error_code create_owner_only_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.empty() || std::filesystem::is_directory(dir, ec))
    return {};
  const std::filesystem::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto failed = create_owner_only_dirs(parent))
      return failed;
  }
  if (::mkdir(dir.c_str(), 0700) == 0)
    return {};
  const int err = errno;
  if (err == EEXIST && std::filesystem::is_directory(dir, ec))
    return {};  // made meanwhile by someone else
  return std::error_code(err == EEXIST ? ENOTDIR : err, std::system_category());
}

base::Mutex<std::optional<std::filesystem::path>>& log_path_cell() {
  static auto* cell = new base::Mutex<std::optional<std::filesystem::path>>();
  return *cell;
}

}  // namespace detail

void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
  Record record{std::chrono::system_clock::now(), level, target, span_prefix, message, fields};
  Pipeline* p = installed.load(std::memory_order_acquire);
  if (p && p->filter.enabled(level, target)) {
    // Each thread formats into buffers of its own that keep their capacity from call to call.
    thread_local std::string line, coloured;
    line.clear();
    format_line(record, false, line);
    if (p->console) {
      if (p->color) {
        coloured.clear();
        format_line(record, true, coloured);
        (void)write_all(STDERR_FILENO, coloured);
      } else {
        (void)write_all(STDERR_FILENO, line);
      }
    }
    if (p->file)
      p->file->push(line);
  }
  if (capture_count.load(std::memory_order_acquire) > 0) {
    std::lock_guard lock(capture_mutex);
    for (ScopedCapture* c : captures) {
      if (!c->filter().enabled(level, target))
        continue;
      CapturedEvent event{level, std::string(target), span_prefix, std::string(message), {}, {}};
      for (const auto& f : fields)
        event.fields.emplace_back(std::string(f.name), f.value);
      format_line(record, false, event.line);
      c->record(std::move(event));
    }
  }
}

Span::Span(std::string_view name, const Fields& fields) : restore_(span_prefix.size()) {
  append_span(span_prefix, name, fields);
}

Span::~Span() {
  span_prefix.resize(restore_);
}

std::string_view current_spans() noexcept {
  return span_prefix;
}

std::string log_file_name(base::WallTime start) {
  return std::string(log_file_prefix) + base::format_local(start, "%Y-%m-%d_%H-%M-%S") + ".log";
}

void apply_retention(const std::filesystem::path& dir, base::WallTime cutoff) noexcept {
  try {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec), end;
    if (ec)
      return;
    for (; it != end; it.increment(ec)) {
      if (ec)
        return;
      struct stat st {};
      const auto& path = it->path();
      if (::lstat(path.c_str(), &st) != 0)
        continue;
      if (S_ISDIR(st.st_mode))
        continue;
      if (to_wall(st.st_mtim) < cutoff)
        (void)::unlink(path.c_str());
    }
  } catch (...) {
    // Retention is best effort; an allocation failure here must not stop the start.
  }
}

std::expected<LogGuard, std::string> init(const std::filesystem::path& log_dir) {
  // The log folder is ours: never a link, never another user's, and owner-only whatever it was.
  if (auto made = base::create_private_dir(log_dir); !made)
    return std::unexpected("failed to create log directory: " + made.error().message);

  base::WallTime now = std::chrono::system_clock::now();
  apply_retention(log_dir, now - retention_age);

  SharedLogFile file;
  {
    auto cell = detail::log_path_cell().lock_ignoring_poison();
    if (cell->has_value())
      return base::fail("logging already initialized");
    auto created = create_log_file(log_dir, now);
    if (!created)
      return std::unexpected("failed to create log file: " + created.error().message());
    *cell = created->first;
    file = std::make_shared<base::Mutex<FileHandle>>(std::move(created->second));
  }

  detail::install_panic_block(file);

  auto writer = std::make_shared<NonBlocking>([log_writer = LogWriter(file)](std::string_view lines) mutable {
    // A failed write loses these lines; the code that logged them is not told.
    (void)log_writer.write(lines);
  });

  auto pipeline = std::make_unique<Pipeline>();
  pipeline->filter = Filter::from_env();
  pipeline->console = true;
  pipeline->color = colour_on();
  pipeline->file = writer;
  if (auto ok = install(std::move(pipeline)); !ok)
    return std::unexpected(ok.error());
  return LogGuard(std::move(writer));
}

std::expected<void, std::string> init_console(std::string_view filter_text) {
  auto pipeline = std::make_unique<Pipeline>();
  if (auto parsed = Filter::parse(filter_text))
    pipeline->filter = std::move(*parsed);
  pipeline->color = colour_on();
  return install(std::move(pipeline));
}

std::optional<std::filesystem::path> current_log_path() {
  auto cell = detail::log_path_cell().lock();
  if (!cell)
    return std::nullopt;
  return **cell;
}

ScopedCapture::ScopedCapture(std::string_view filter_text)
    : filter_(Filter::parse(filter_text).value_or(Filter())) {
  std::lock_guard install_lock(install_mutex);
  std::lock_guard lock(capture_mutex);
  captures.push_back(this);
  capture_count.fetch_add(1, std::memory_order_release);
  recompute_threshold();
}

ScopedCapture::~ScopedCapture() {
  std::lock_guard install_lock(install_mutex);
  std::lock_guard lock(capture_mutex);
  std::erase(captures, this);
  capture_count.fetch_sub(1, std::memory_order_release);
  recompute_threshold();
}

void ScopedCapture::record(CapturedEvent event) {
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
}

std::vector<CapturedEvent> ScopedCapture::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

bool ScopedCapture::contains(Level level, std::string_view target, std::string_view text) const {
  std::lock_guard lock(mutex_);
  return std::any_of(events_.begin(), events_.end(), [&](const CapturedEvent& e) {
    return e.level == level && e.target == target && e.message.find(text) != std::string::npos;
  });
}

}  // namespace logging
