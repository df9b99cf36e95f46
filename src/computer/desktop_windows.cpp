// Capture targets, application identities and the desktop session.

#include "computer/desktop_windows.hpp"

#include <algorithm>
#include <array>
#include <map>

#include <sys/stat.h>

#include <unicode/ucasemap.h>

#include "base/digest.hpp"
#include "base/late_library.hpp"
#include "base/result.hpp"
#include "base/text.hpp"

namespace computer::windows {

namespace {

// The taskbars and the desktop itself belong to the shell, whatever their titles say.
constexpr std::array<std::string_view, 4> system_classes = {"Shell_SecondaryTrayWnd", "Shell_TrayWnd",
                                                            "Progman", "WorkerW"};
constexpr std::size_t max_desktop_name_chars = 256;

}  // namespace

ComputerApplication WindowTarget::application() const {
  return {.bundle_id = bundle_id, .name = name, .running = running, .foreground = foreground, .icon = icon};
}

ComputerBounds WindowTarget::bounds() const {
  return {.x = static_cast<double>(left),
          .y = static_cast<double>(top),
          .width = static_cast<double>(right) - static_cast<double>(left),
          .height = static_cast<double>(bottom) - static_cast<double>(top)};
}

bool WindowTarget::same_as(const WindowTarget& o) const {
  return pid == o.pid && started == o.started && bundle_id == o.bundle_id && left == o.left && top == o.top &&
         right == o.right && bottom == o.bottom;
}

std::string unicode_lower(std::string_view text) {
  // The Unicode library is opened on first use; without it, ASCII lower-casing.
  if (base::late::unavailable(base::late::Library::icu_uc))
    return base::ascii_lower(text);
  UErrorCode status = U_ZERO_ERROR;
  UCaseMap* map = ucasemap_open("", 0, &status);
  if (U_FAILURE(status))
    return base::ascii_lower(text);
  const std::string source = base::utf8_lossy(text);
  std::string out(source.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    const int32_t n = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), source.data(),
                                           static_cast<int32_t>(source.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(n), '\0');
      continue;
    }
    if (U_FAILURE(status))
      break;
    out.resize(static_cast<std::size_t>(n));
    ucasemap_close(map);
    return out;
  }
  ucasemap_close(map);
  return base::ascii_lower(source);
}

std::string normalize_identity_path(std::string_view path, bool fold_case) {
  constexpr std::string_view extended = "\\\\?\\";
  while (path.starts_with(extended))
    path.remove_prefix(extended.size());
  std::string text = base::utf8_lossy(path);
  std::replace(text.begin(), text.end(), '/', '\\');
  return fold_case ? unicode_lower(text) : text;
}

bool folds_case(std::string_view path) {
  const std::string original(path);
  if (original.find('\0') != std::string::npos)
    return false;
  std::string swapped = original;
  const auto name_start = swapped.find_last_of('/');
  bool changed = false;
  for (std::size_t i = name_start == std::string::npos ? 0 : name_start + 1; i < swapped.size(); ++i) {
    char& c = swapped[i];
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
      changed = true;
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
      changed = true;
    }
  }
  if (!changed)
    return false;
  struct stat a {};
  struct stat b {};
  if (::stat(original.c_str(), &a) != 0 || ::stat(swapped.c_str(), &b) != 0)
    return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string bundle_id_for(std::string_view canonical_path) {
  return "windows." + base::sha256_hex(normalize_identity_path(canonical_path, folds_case(canonical_path)));
}

std::optional<std::string> file_stem(std::string_view path) {
  const auto sep = path.find_last_of("/\\");
  std::string_view name = sep == std::string_view::npos ? path : path.substr(sep + 1);
  if (name.empty() || name == "." || name == "..")
    return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos && dot != 0)
    name = name.substr(0, dot);
  return base::utf8_lossy(name);
}

ComputerDesktopSession desktop_session() {
  auto desktop = os::desktop::backend();
  if (!desktop)
    return ComputerDesktopSession::Unavailable;
  if (desktop->connect_state() != os::desktop::ConnectState::active)
    return ComputerDesktopSession::Unavailable;
  auto input = desktop->input_desktop();
  if (!input) {
    return input.error() == os::desktop::InputDesktopError::cannot_open ? ComputerDesktopSession::Locked
                                                                        : ComputerDesktopSession::Unavailable;
  }
  std::string_view name = *input;
  if (auto nul = name.find('\0'); nul != std::string_view::npos)
    name = name.substr(0, nul);
  name = base::utf8_truncate(name, max_desktop_name_chars * 3);
  return base::ascii_iequals(name, "Default") ? ComputerDesktopSession::Active
                                              : ComputerDesktopSession::Locked;
}

std::expected<ApplicationIdentity, std::string> application_identity(std::uint32_t pid) {
  auto desktop = os::desktop::backend();
  if (!desktop)
    return base::fail(inaccessible_text);
  auto process = desktop->process(pid);
  if (!process) {
    // A process that is ending loses its executable before it is seen to have ended; asked again, it
    // may be gone or say that it ended.
    if (process.error() == os::desktop::ProcessError::no_image_path) {
      auto again = desktop->process(pid);
      if (again ? again->exited : again.error() == os::desktop::ProcessError::cannot_open)
        return base::fail(closed_text);
    }
    return base::fail(process.error() == os::desktop::ProcessError::cannot_open ? inaccessible_text
                                                                                : identity_unavailable_text);
  }
  // An ended process keeps no executable to name it by.
  if (process->exited)
    return base::fail(closed_text);
  if (!process->image_path_valid || !base::utf8_valid(process->image_path))
    return base::fail(invalid_path_text);
  auto name = file_stem(process->image_path);
  if (!name)
    return base::fail(no_name_text);
  auto canonical = desktop->canonical_path(process->image_path);
  if (!canonical)
    return base::fail(unverified_path_text);
  ApplicationIdentity out{.bundle_id = bundle_id_for(*canonical), .name = std::move(*name)};
  // Read once more: the process may have ended while its path was resolved.
  auto times = desktop->process(pid);
  if (!times || !times->created || times->exited)
    return base::fail(closed_text);
  out.started = *times->created;
  return out;
}

std::expected<WindowTarget, std::string> check_capture_target(os::desktop::WindowHandle handle) {
  auto desktop = os::desktop::backend();
  if (!desktop || handle == 0)
    return base::fail(ordinary_window_text);
  auto info = desktop->window(handle);
  if (!info || !info->visible || info->minimized || info->root != handle || info->owner != 0 ||
      info->no_activate || info->tool_window)
    return base::fail(ordinary_window_text);
  if (info->pid == 0 || info->pid == desktop->current_pid())
    return base::fail(own_windows_text);
  if (info->title_length == 0)
    return base::fail(untitled_text);
  if (std::find(system_classes.begin(), system_classes.end(), info->class_name) != system_classes.end())
    return base::fail(system_window_text);
  if (!info->cloaked || *info->cloaked)
    return base::fail(cloaked_text);
  if (!info->rect)
    return base::fail(too_small_text);
  const auto& r = *info->rect;
  if (static_cast<std::int64_t>(r.right) - r.left < min_window_width ||
      static_cast<std::int64_t>(r.bottom) - r.top < min_window_height)
    return base::fail(too_small_text);
  auto identity = application_identity(info->pid);
  if (!identity)
    return std::unexpected(identity.error());
  if (auto own = application_identity(desktop->current_pid()); own && own->bundle_id == identity->bundle_id)
    return base::fail(own_application_text);
  return WindowTarget{.bundle_id = std::move(identity->bundle_id),
                      .name = std::move(identity->name),
                      .foreground = desktop->foreground_window() == handle,
                      .handle = handle,
                      .started = identity->started,
                      .left = r.left,
                      .top = r.top,
                      .right = r.right,
                      .bottom = r.bottom,
                      .pid = info->pid};
}

std::expected<void, std::string> require_active_desktop(const WindowTarget& target,
                                                        bool foreground_required) {
  if (desktop_session() != ComputerDesktopSession::Active)
    return base::fail(desktop_text);
  auto fresh = check_capture_target(target.handle);
  if (!fresh) {
    // The target's process could be read when it was chosen. Where a window can outlive its process
    // for a moment (an X client's window stays until the server has seen the connection close), a
    // process of the same window that can no longer be read at all has ended.
    if (fresh.error() == inaccessible_text || fresh.error() == identity_unavailable_text) {
      auto desktop = os::desktop::backend();
      auto info = desktop ? desktop->window(target.handle) : std::nullopt;
      if (info && info->pid == target.pid)
        return base::fail(closed_text);
    }
    return std::unexpected(fresh.error());
  }
  if (!fresh->same_as(target))
    return base::fail(changed_text);
  if (foreground_required && !fresh->foreground)
    return base::fail(foreground_lost_text);
  return {};
}

std::expected<WindowTarget, std::string> foreground_target() {
  if (desktop_session() != ComputerDesktopSession::Active)
    return base::fail(desktop_text);
  auto desktop = os::desktop::backend();
  auto target = check_capture_target(desktop ? desktop->foreground_window() : 0);
  if (!target)
    return target;
  if (auto ok = require_active_desktop(*target, true); !ok)
    return std::unexpected(ok.error());
  return target;
}

std::vector<WindowTarget> capture_targets() {
  std::vector<WindowTarget> out;
  auto desktop = os::desktop::backend();
  if (!desktop)
    return out;
  for (auto handle : desktop->top_level_windows()) {
    if (auto target = check_capture_target(handle))
      out.push_back(std::move(*target));
  }
  return out;
}

std::expected<std::vector<ComputerApplication>, std::string> list_applications(std::string_view own_id) {
  if (desktop_session() != ComputerDesktopSession::Active)
    return base::fail(desktop_text);
  std::map<std::string, ComputerApplication> by_id;
  for (auto& target : capture_targets()) {
    if (target.bundle_id == own_id)
      continue;
    auto [it, inserted] = by_id.try_emplace(target.bundle_id, target.application());
    // A later window of the same application counts only when it is the one in front.
    if (!inserted && target.foreground)
      it->second = target.application();
  }
  std::vector<std::pair<std::string, ComputerApplication>> keyed;
  keyed.reserve(by_id.size());
  for (auto& [id, application] : by_id)
    keyed.emplace_back(unicode_lower(application.name), std::move(application));
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<ComputerApplication> out;
  out.reserve(keyed.size());
  for (auto& [key, application] : keyed)
    out.push_back(std::move(application));
  return out;
}

}  // namespace computer::windows

namespace computer {

std::expected<std::vector<ComputerApplication>, std::string> collect_applications(
    std::string_view own_id, const std::function<std::expected<void, std::string>()>& session) {
  auto list = windows::list_applications(own_id);
  if (!list)
    return list;
  if (session) {
    if (auto ok = session(); !ok)
      return std::unexpected(ok.error());
  }
  return list;
}

}  // namespace computer
