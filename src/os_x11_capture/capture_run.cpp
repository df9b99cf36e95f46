// The capture's stages.

#include "os_x11_capture/capture_run.hpp"

#include "base/text.hpp"
#include "os_x11_capture/accessible_text.hpp"

namespace os::x11_capture {

namespace {

std::unexpected<std::string> fail(std::string_view sentence) {
  return std::unexpected(std::string(sentence));
}

std::expected<void, std::string> capture_image(const Request& r, X11Screen& screen,
                                               computer::capture::Observation& result, const Limits& limits) {
  const std::int64_t width = std::int64_t{r.right} - r.left;
  const std::int64_t height = std::int64_t{r.bottom} - r.top;
  if (width > limits.max_side || height > limits.max_side ||
      !supported_size(static_cast<std::int32_t>(width), static_cast<std::int32_t>(height), limits))
    return fail(dimensions_text);
  auto pixels = screen.grab_window(r.handle, r.left, r.top, r.right, r.bottom, limits.repaint_wait);
  if (!pixels)
    return fail(render_text);
  return finish_image(*pixels, result, limits);
}

}  // namespace

std::expected<void, std::string> verify(os::desktop::DesktopBackend& desktop, const Request& r) {
  const auto window = desktop.window(r.handle);
  if (!window || !window->visible || window->minimized || window->pid == 0 || window->pid != r.pid)
    return fail(window_unavailable_text);
  const auto process = desktop.process(r.pid);
  if (!process || !process->created)
    return fail(process_gone_text);
  if (process->exited || *process->created != r.started)
    return fail(process_changed_text);
  const os::desktop::Rect expected{.left = r.left, .top = r.top, .right = r.right, .bottom = r.bottom};
  if (!window->rect || *window->rect != expected)
    return fail(moved_text);
  if (window->display_affinity && *window->display_affinity != 0)
    return fail(no_capture_text);
  if (!window->cloaked || *window->cloaked)
    return fail(hidden_text);
  if (r.foreground && desktop.foreground_window() != r.handle)
    return fail(foreground_text);
  const auto input = desktop.input_desktop();
  if (!input || !base::ascii_iequals(*input, "Default"))
    return fail(locked_text);
  return {};
}

computer::capture::Observation run_capture(const Request& r, os::desktop::DesktopBackend& desktop,
                                           X11Screen& screen, const Limits& limits) {
  computer::capture::Observation result;
  const auto check = [&] { return verify(desktop, r); };
  if (auto ok = check(); !ok)
    return failure(ok.error());
  if (r.image) {
    if (auto ok = capture_image(r, screen, result, limits); !ok)
      return failure(ok.error());
    if (auto ok = check(); !ok)
      return failure(ok.error());
  }
  if (r.text) {
    auto title = screen.title(r.handle);
    auto text = read_accessible_text({.pid = r.pid,
                                      .title = title ? std::optional(std::move(title->text)) : std::nullopt,
                                      .title_cut = title && title->cut,
                                      .left = r.left,
                                      .top = r.top,
                                      .right = r.right,
                                      .bottom = r.bottom},
                                     check, limits);
    if (text) {
      result.text = std::move(text->text);
      result.truncated = text->truncated;
    } else if (!r.image) {
      return failure(text.error());
    } else {
      // A window whose picture was taken keeps it when its text cannot be read.
      result.text_error = std::string(text_failed_text);
      result.text.reset();
    }
  }
  if (auto ok = check(); !ok)
    return failure(ok.error());
  return result;
}

}  // namespace os::x11_capture
