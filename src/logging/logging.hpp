#pragma once
// The process-wide logger.
//
//   LOG_INFO("verizorodar_uva::server", "listening on {}", address);
//   LOG_WARN_WITH("verizorodar_uva::server", logging::fields("port", port), "retrying");
//   logging::Span span("request", logging::fields("id", id));   // enclosing span, this thread
//
// The target names the module ("verizorodar_uva::<module>", or "sidecar" for the front end and the
// local service's output); the filter decides per target and level (logging/filter.hpp). The message
// uses fmt's syntax, checked at compile time; its arguments are evaluated only when the event passes
// the filter, so a filtered-out call costs one relaxed load and, at most, a short prefix compare.
//
// Before `logging::init` (or `init_console`) has installed the pipeline, events are dropped: there is
// nowhere they belong yet. Tests that want to see what a module logs use `ScopedCapture`.
//
// Spans belong to the thread that entered them: a span made in a task does not follow the task to
// another thread.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/time.hpp"
#include "logging/filter.hpp"
#include "logging/format.hpp"
#include "logging/writer.hpp"

namespace logging {

// --- Emitting events ------------------------------------------------------------------------------

namespace detail {
// The lowest level anything currently installed listens to (level_off when nothing is).
extern std::atomic<int> min_threshold;
bool enabled_slow(Level level, std::string_view target) noexcept;
}  // namespace detail

inline bool enabled(Level level, std::string_view target) noexcept {
  if (static_cast<int>(level) < detail::min_threshold.load(std::memory_order_relaxed))
    return false;
  return detail::enabled_slow(level, target);
}

// Emits an event without checking the filter first (the macros check it); the pipeline still filters.
void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields = {});

namespace detail {
template <typename... Args>
void emit_formatted(Level level, std::string_view target, const Fields& fields,
                    fmt::format_string<Args...> format, Args&&... args) {
  fmt::memory_buffer message;
  fmt::format_to(std::back_inserter(message), format, std::forward<Args>(args)...);
  emit(level, target, std::string_view(message.data(), message.size()), fields);
}
}  // namespace detail

// The function form, for targets that are not known at compile time.
template <typename... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(level, target))
    detail::emit_formatted(level, target, Fields{}, format, std::forward<Args>(args)...);
}

// <syslog.h> has macros of the same names; nothing in this program uses syslog.
#undef LOG_INFO
#undef LOG_DEBUG

#define LOG_EVENT(level, target, ...)                                                             \
  do {                                                                                            \
    const ::logging::Level lyceo_log_level_ = (level);                                            \
    auto&& lyceo_log_target_ = (target); /* keeps a temporary alive */                            \
    if (::logging::enabled(lyceo_log_level_, lyceo_log_target_))                                  \
      ::logging::detail::emit_formatted(lyceo_log_level_, lyceo_log_target_, ::logging::Fields{}, \
                                        __VA_ARGS__);                                             \
  } while (0)

#define LOG_EVENT_WITH(level, target, fields_expr, ...)                                                   \
  do {                                                                                                    \
    const ::logging::Level lyceo_log_level_ = (level);                                                    \
    auto&& lyceo_log_target_ = (target); /* keeps a temporary alive */                                    \
    if (::logging::enabled(lyceo_log_level_, lyceo_log_target_))                                          \
      ::logging::detail::emit_formatted(lyceo_log_level_, lyceo_log_target_, (fields_expr), __VA_ARGS__); \
  } while (0)

#define LOG_TRACE(target, ...) LOG_EVENT(::logging::Level::trace, target, __VA_ARGS__)
#define LOG_DEBUG(target, ...) LOG_EVENT(::logging::Level::debug, target, __VA_ARGS__)
#define LOG_INFO(target, ...) LOG_EVENT(::logging::Level::info, target, __VA_ARGS__)
#define LOG_WARN(target, ...) LOG_EVENT(::logging::Level::warn, target, __VA_ARGS__)
#define LOG_ERROR(target, ...) LOG_EVENT(::logging::Level::error, target, __VA_ARGS__)
#define LOG_TRACE_WITH(target, fields, ...) \
  LOG_EVENT_WITH(::logging::Level::trace, target, fields, __VA_ARGS__)
#define LOG_DEBUG_WITH(target, fields, ...) \
  LOG_EVENT_WITH(::logging::Level::debug, target, fields, __VA_ARGS__)
#define LOG_INFO_WITH(target, fields, ...) LOG_EVENT_WITH(::logging::Level::info, target, fields, __VA_ARGS__)
#define LOG_WARN_WITH(target, fields, ...) LOG_EVENT_WITH(::logging::Level::warn, target, fields, __VA_ARGS__)
#define LOG_ERROR_WITH(target, fields, ...) \
  LOG_EVENT_WITH(::logging::Level::error, target, fields, __VA_ARGS__)

// --- Spans ----------------------------------------------------------------------------------------

// While it lives, every event of this thread carries "name{fields}:" in its prefix. Spans nest.
class Span {
 public:
  explicit Span(std::string_view name, const Fields& fields = {});
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

 private:
  std::size_t restore_;
};

// This thread's span prefix ("outer{id=7}:inner:"), empty outside any span.
std::string_view current_spans() noexcept;

// --- Set-up ---------------------------------------------------------------------------------------

inline constexpr std::string_view log_file_prefix = "zuduvodazad-desktop_";
inline constexpr std::chrono::seconds retention_age{604'800};

// "zuduvodazad-desktop_" + local "%Y-%m-%d_%H-%M-%S" + ".log".
std::string log_file_name(base::WallTime start);

// Deletes every non-folder entry of `dir` last written before `cutoff` (symbolic links by their own
// time, and only the link); folders stay. Every failure is ignored.
void apply_retention(const std::filesystem::path& dir, base::WallTime cutoff) noexcept;

// Starts logging for this process: creates the folder, applies retention, creates this start's file,
// installs the panic block and the pipeline (console on standard error, coloured unless NO_COLOR is
// non-empty, plus the file through the non-blocking writer), and answers the writer's guard. Errors:
// "failed to create log directory: …", "failed to create log file: …", "logging already initialized",
// "failed to set global default subscriber".
//
// A start never truncates an earlier file: when the name of this second is taken (a quick restart),
// the file gets "_2", "_3", … before ".log".
std::expected<LogGuard, std::string> init(const std::filesystem::path& log_dir);

// A console-only pipeline for tools and development programs, with the given filter (the default
// filter when it does not parse). "failed to set global default subscriber" when one is installed.
std::expected<void, std::string> init_console(std::string_view filter_text);

// The path of this start's log file, once `init` has recorded it.
std::optional<std::filesystem::path> current_log_path();

// --- Tests ----------------------------------------------------------------------------------------

struct CapturedEvent {
  Level level;
  std::string target;
  std::string spans;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string line;  // the formatted line, without colour
};

// Records every event that passes its own filter (everything by default) while it lives, whether or
// not the process-wide pipeline is installed. For tests of modules that must log something.
class ScopedCapture {
 public:
  explicit ScopedCapture(std::string_view filter_text = "trace");
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  std::vector<CapturedEvent> events() const;
  // True when some event has this level and target and its message contains `text`.
  bool contains(Level level, std::string_view target, std::string_view text) const;

  // Internal: called by the pipeline.
  const Filter& filter() const noexcept { return filter_; }
  void record(CapturedEvent event);

 private:
  Filter filter_;
  mutable std::mutex mutex_;
  std::vector<CapturedEvent> events_;
};

}  // namespace logging
