// The appshot, the history capture, and the helper process they share.

#include "computer/window_capture.hpp"

#include <errno.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "base/base64.hpp"
#include "base/random.hpp"
#include "base/result.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "computer/access_policy.hpp"
#include "computer/capture_helper_script.hpp"
#include "computer/control_state.hpp"
#include "os/capture_helper.hpp"
#include "runtime/time_source.hpp"
#include "wire/wire.hpp"

namespace computer {

base::Mutex<>& action_lock() {
  // The first of computer use's locks: the access-settings and control-state locks come after it.
  static base::Mutex<> lock(base::LockRank::computer_action);
  return lock;
}

std::expected<base::Mutex<>::Guard, std::string> try_action_lock() {
  auto& lock = action_lock();
  {
    auto guard = lock.try_lock();
    if (guard)
      return std::move(*guard);
    if (guard.error() != base::LockError::poisoned)
      return base::fail(busy_text);
  }
  // The lock guards no data: a holder that failed leaves nothing half-changed.
  lock.clear_poison();
  auto guard = lock.try_lock();
  if (!guard)
    return base::fail(busy_text);
  return std::move(*guard);
}

}  // namespace computer

namespace computer::windows {

namespace {

// The reader's one message: the bytes read, or the read error.
struct PipeMessage {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<std::variant<std::string, int>> message;
};

// The reader thread's body: reads to the end of the output or one byte past the limit, closes the
// pipe and leaves exactly one message. It is never joined: a helper's descendant may hold the pipe
// open, and the capture answers without waiting for it.
void read_pipe(os::UniqueFd fd, std::shared_ptr<PipeMessage> channel) {
  std::string bytes;
  std::variant<std::string, int> result;
  char buffer[65536];
  for (;;) {
    if (bytes.size() > max_output_bytes)
      break;
    const std::size_t want = std::min(sizeof buffer, max_output_bytes + 1 - bytes.size());
    const ssize_t n = ::read(fd.get(), buffer, want);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      result = errno;
      break;
    }
    if (n == 0)
      break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  fd.reset();
  if (result.index() == 0)
    result = std::move(bytes);
  std::lock_guard lock(channel->mutex);
  channel->message = std::move(result);
  channel->ready.notify_all();
}

std::string utf16le(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() * 2);
  auto unit = [&](std::uint16_t u) {
    out.push_back(static_cast<char>(u & 0xff));
    out.push_back(static_cast<char>(u >> 8));
  };
  while (!utf8.empty()) {
    auto c = base::utf8_decode_one(utf8);
    char32_t cp = c ? c->code_point : U'\uFFFD';
    utf8.remove_prefix(c ? c->length : 1);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
      unit(static_cast<std::uint16_t>(0xDC00 + (cp & 0x3ff)));
    } else {
      unit(static_cast<std::uint16_t>(cp));
    }
  }
  return out;
}

std::uint32_t big_endian_u32(std::string_view b, std::size_t at) {
  return (std::uint32_t{static_cast<unsigned char>(b[at])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(b[at + 1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(b[at + 2])} << 8) | static_cast<unsigned char>(b[at + 3]);
}

}  // namespace

std::string encoded_helper_command() {
  return base::base64_encode(utf16le(capture_helper_script()));
}

std::string helper_request(const WindowTarget& target, bool image, bool text, bool foreground) {
  boost::json::object o;
  o["handle"] = target.handle;
  o["pid"] = target.pid;
  o["started"] = target.started;
  o["left"] = target.left;
  o["top"] = target.top;
  o["right"] = target.right;
  o["bottom"] = target.bottom;
  o["image"] = image;
  o["text"] = text;
  o["foreground"] = foreground;
  return boost::json::serialize(o);
}

bool png_matches(std::string_view bytes, std::uint32_t width, std::uint32_t height) {
  static constexpr std::string_view signature = "\x89PNG\r\n\x1a\n";
  if (bytes.size() < min_png_bytes || bytes.size() > max_png_bytes || !bytes.starts_with(signature))
    return false;
  if (width < 1 || width > max_png_side || height < 1 || height > max_png_side)
    return false;
  return big_endian_u32(bytes, 16) == width && big_endian_u32(bytes, 20) == height;
}

std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t at = 0;
  for (std::size_t count = 0; count < n && at < text.size(); ++count) {
    auto c = base::utf8_decode_one(text.substr(at));
    at += c ? c->length : 1;
  }
  return std::string(text.substr(0, at));
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  while (!text.empty()) {
    auto c = base::utf8_decode_one(text);
    text.remove_prefix(c ? c->length : 1);
    ++count;
  }
  return count;
}

std::string captured_at(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         since - std::chrono::floor<std::chrono::seconds>(since))
                         .count();
  base::FractionDigits digits = base::FractionDigits::nanos;
  if (nanos == 0)
    digits = base::FractionDigits::none;
  else if (nanos % 1'000'000 == 0)
    digits = base::FractionDigits::millis;
  else if (nanos % 1'000 == 0)
    digits = base::FractionDigits::micros;
  std::string text = base::format_rfc3339_utc(t, digits);
  if (text.ends_with('Z'))
    text.replace(text.size() - 1, 1, "+00:00");
  return text;
}

std::expected<os::capture_helper::Plan, std::string> helper_plan() {
  // The program's own helper, where one is installed, reads the real desktop; the system folder's
  // program is the one the stand-in desktop's tests put in place.
  if (auto program = os::capture_helper::helper_program())
    return os::capture_helper::helper_plan(*program);
  const auto system_dir = os::capture_helper::system_directory();
  if (!system_dir || system_dir->empty() ||
      system_dir->native().size() > os::capture_helper::max_system_directory_chars)
    return base::fail(system_dir_text);
  std::string encoded = encoded_helper_command();
  if (encoded.size() > max_encoded_command_chars)
    return base::fail(helper_too_large_text);
  auto plan = os::capture_helper::plan(system_dir, std::move(encoded));
  if (!plan)
    return base::fail(plan.error() == os::capture_helper::PlanError::no_system_directory ? system_dir_text
                                                                                         : system_root_text);
  return std::move(*plan);
}

std::expected<HelperRun, std::string> run_capture_helper(const WindowTarget& target, bool image, bool text,
                                                         bool foreground, const Recheck& recheck) {
  auto plan = helper_plan();
  if (!plan)
    return std::unexpected(plan.error());
  // The Child is the guard: however the capture ends, dropping it kills the helper's whole tree and
  // reaps it.
  auto child = os::capture_helper::start(*plan);
  if (!child)
    return base::fail(start_failed_text);

  os::UniqueFd output = child->take_stdout();
  if (!output)
    return base::fail(no_output_pipe_text);
  auto channel = std::make_shared<PipeMessage>();
  try {
    std::thread(read_pipe, std::move(output), channel).detach();
  } catch (const std::system_error&) {
    return base::fail(output_unreadable_text);
  }

  {
    os::UniqueFd input = child->take_stdin();
    if (!input)
      return base::fail(no_input_pipe_text);
    if (!os::capture_helper::write_all(input.get(), helper_request(target, image, text, foreground)))
      return base::fail(send_failed_text);
  }  // closed: the helper sees the end of its input

  auto time = runtime::default_time();
  const auto deadline = time->steady_now() + helper_limit;
  int exit_code = 0;
  for (;;) {
    if (recheck) {
      if (auto ok = recheck(); !ok)
        return std::unexpected(ok.error());
    }
    auto status = child->try_wait();
    if (!status)
      return base::fail(observe_failed_text);
    if (*status) {
      exit_code = (*status)->code.value_or(1);
      break;
    }
    if (time->steady_now() >= deadline)
      return base::fail(timed_out_text);
    std::this_thread::sleep_for(helper_poll);
  }

  std::optional<std::variant<std::string, int>> message;
  {
    std::unique_lock lock(channel->mutex);
    channel->ready.wait_for(lock, output_grace, [&] { return channel->message.has_value(); });
    message = std::move(channel->message);
  }
  if (!message)
    return base::fail(output_open_text);
  if (message->index() == 1)
    return base::fail(output_unreadable_text);
  const std::string& bytes = std::get<0>(*message);
  if (bytes.size() > max_output_bytes)
    return base::fail(output_limit_text);
  auto decoded = wire::from_json<capture::Observation>(bytes);
  if (!decoded)
    return base::fail(invalid_result_text);
  return HelperRun{.result = std::move(*decoded), .exit_code = exit_code};
}

}  // namespace computer::windows

namespace computer {

using windows::WindowTarget;

namespace {

// A helper's own failure, cut to its first 300 characters.
std::string helper_error(const std::string& error) {
  return windows::first_chars(error, windows::max_error_chars);
}

}  // namespace

std::expected<ComputerSnapshot, std::string> take_snapshot(const SnapshotContext& context) {
  auto lock = try_action_lock();
  if (!lock)
    return std::unexpected(lock.error());
  return capture_application(context.input, context.expected_epoch, context);
}

std::expected<ComputerSnapshot, std::string> capture_application(const ComputerSnapshotInput& input,
                                                                 std::optional<std::uint64_t> ticket,
                                                                 const SnapshotContext& context) {
  const std::filesystem::path settings = context.settings_dir / std::string(policy::preferences_file);
  const Recheck recheck = [&]() -> std::expected<void, std::string> {
    if (context.session) {
      if (auto ok = context.session(); !ok)
        return ok;
    }
    if (context.expected_epoch) {
      if (auto ok = control::check_epoch(*context.expected_epoch); !ok)
        return ok;
    }
    return policy::authorize_application(settings, context.own_id, input.bundle_id,
                                         policy::AccessFeature::appshots);
  };

  if (auto ok = recheck(); !ok)
    return std::unexpected(ok.error());
  if (windows::desktop_session() != ComputerDesktopSession::Active)
    return base::fail(windows::desktop_text);
  std::optional<WindowTarget> chosen;
  for (auto& target : windows::capture_targets()) {
    if (target.bundle_id == input.bundle_id) {
      chosen = std::move(target);
      break;
    }
  }
  if (!chosen)
    return base::fail(windows::no_window_text);
  const WindowTarget& target = *chosen;

  if (input.activate && !target.foreground) {
    if (!ticket)
      return base::fail(windows::activation_ticket_text);
    if (auto ok = recheck(); !ok)
      return std::unexpected(ok.error());
    if (auto ok = windows::require_active_desktop(target, false); !ok)
      return std::unexpected(ok.error());
    // Held across the activation, so a pause or an epoch change cannot slip in between.
    auto control_lock = control::lock_for_action(*ticket);
    if (!control_lock)
      return std::unexpected(control_lock.error());
    auto desktop = os::desktop::backend();
    const bool activated = desktop && desktop->set_foreground(target.handle);
    control_lock->unlock();
    if (!activated)
      return base::fail(windows::activation_refused_text);
  }

  const Recheck with_desktop = [&]() -> std::expected<void, std::string> {
    if (auto ok = recheck(); !ok)
      return ok;
    return windows::require_active_desktop(target, input.activate);
  };
  if (auto ok = with_desktop(); !ok)
    return std::unexpected(ok.error());

  auto run = windows::run_capture_helper(target, true, input.include_text, input.activate, with_desktop);
  if (!run)
    return std::unexpected(run.error());
  const capture::Observation& result = run->result;
  if (result.error)
    return std::unexpected(helper_error(*result.error));
  if (run->exit_code != 0)
    return base::fail(windows::incomplete_text);
  if (auto ok = with_desktop(); !ok)
    return std::unexpected(ok.error());
  if (!result.image)
    return base::fail(windows::no_image_text);
  auto png = base::base64_decode(*result.image);
  if (!png)
    return base::fail(windows::invalid_image_text);
  if (!windows::png_matches(*png, result.width, result.height))
    return base::fail(windows::bad_image_text);

  auto final_target = windows::check_capture_target(target.handle);
  if (!final_target)
    return std::unexpected(final_target.error());

  ComputerSnapshot snapshot{
      .application = final_target->application(),
      .captured_at = windows::captured_at(std::chrono::system_clock::now()),
      .image = "data:image/png;base64," + base::base64_encode(*png),
      .width = result.width,
      .height = result.height,
      .bounds = target.bounds(),
      // The helper's text goes back only when it was asked for.
      .text = input.include_text && result.text
                  ? std::optional(windows::first_chars(*result.text, windows::max_text_chars))
                  : std::nullopt,
      .text_error = result.text_error,
      .truncated = result.truncated,
  };
  if (auto ok = with_desktop(); !ok)
    return std::unexpected(ok.error());
  return snapshot;
}

std::expected<void, std::string> capture_foreground_window(const HistoryStep& step) {
  auto target = windows::foreground_target();
  if (!target)
    return std::unexpected(target.error());
  const Recheck history = [&]() -> std::expected<void, std::string> {
    if (step.check_collection_current)
      return step.check_collection_current(*target);
    return {};
  };
  const Recheck with_desktop = [&]() -> std::expected<void, std::string> {
    if (auto ok = history(); !ok)
      return ok;
    return windows::require_active_desktop(*target, true);
  };
  if (auto ok = history(); !ok)
    return ok;
  if (auto ok = with_desktop(); !ok)
    return ok;
  auto run = windows::run_capture_helper(*target, false, true, true, with_desktop);
  if (!run)
    return std::unexpected(run.error());
  const capture::Observation& result = run->result;
  if (result.error)
    return std::unexpected(helper_error(*result.error));
  if (run->exit_code != 0)
    return base::fail(windows::incomplete_text);
  if (auto ok = with_desktop(); !ok)
    return ok;
  if (!result.text)
    return base::fail(windows::no_text_text);
  if (windows::char_count(*result.text) > windows::max_text_chars)
    return base::fail(windows::text_limit_text);
  if (auto ok = history(); !ok)
    return ok;
  ComputerInspection inspection{.snapshot_id = base::uuid_v4(),
                                .application = target->application(),
                                .elements = {},
                                .text = *result.text,
                                .truncated = result.truncated,
                                .bounds = target->bounds()};
  if (!step.record_capture)
    return {};
  return step.record_capture(inspection, history);
}

}  // namespace computer
