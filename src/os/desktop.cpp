// The installed desktop backend and the in-memory stand-in desktop.

#include "os/desktop.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

namespace os::desktop {

namespace {

std::mutex& backend_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<DesktopBackend>& backend_slot() {
  static std::shared_ptr<DesktopBackend> slot;
  return slot;
}

}  // namespace

std::shared_ptr<DesktopBackend> backend() {
  std::lock_guard lock(backend_mutex());
  return backend_slot();
}

std::shared_ptr<DesktopBackend> install_backend(std::shared_ptr<DesktopBackend> b) {
  std::lock_guard lock(backend_mutex());
  return std::exchange(backend_slot(), std::move(b));
}

// --- MemoryDesktop --------------------------------------------------------------------------------

void MemoryDesktop::set_connect_state(ConnectState state) {
  std::lock_guard lock(mutex_);
  connect_ = state;
}

void MemoryDesktop::set_input_desktop(std::expected<std::string, InputDesktopError> desktop) {
  std::lock_guard lock(mutex_);
  input_ = std::move(desktop);
}

void MemoryDesktop::add_window(WindowHandle handle, WindowInfo info, bool front) {
  std::lock_guard lock(mutex_);
  if (info.root == 0)
    info.root = handle;
  Window w{handle, std::move(info)};
  if (front)
    windows_.insert(windows_.begin(), std::move(w));
  else
    windows_.push_back(std::move(w));
}

void MemoryDesktop::remove_window(WindowHandle handle) {
  std::lock_guard lock(mutex_);
  std::erase_if(windows_, [&](const Window& w) { return w.handle == handle; });
  if (foreground_ == handle)
    foreground_ = 0;
}

bool MemoryDesktop::update_window(WindowHandle handle, const std::function<void(WindowInfo&)>& change) {
  std::lock_guard lock(mutex_);
  for (auto& w : windows_) {
    if (w.handle == handle) {
      change(w.info);
      return true;
    }
  }
  return false;
}

void MemoryDesktop::set_foreground_window(WindowHandle handle) {
  std::lock_guard lock(mutex_);
  foreground_ = handle;
}

void MemoryDesktop::set_activation_allowed(bool allowed) {
  std::lock_guard lock(mutex_);
  activation_allowed_ = allowed;
}

std::vector<WindowHandle> MemoryDesktop::activations() const {
  std::lock_guard lock(mutex_);
  return activations_;
}

void MemoryDesktop::set_current_pid(ProcessId pid) {
  std::lock_guard lock(mutex_);
  current_pid_ = pid;
}

void MemoryDesktop::add_process(ProcessId pid, ProcessInfo info) {
  std::lock_guard lock(mutex_);
  processes_.insert_or_assign(pid, std::move(info));
}

void MemoryDesktop::remove_process(ProcessId pid) {
  std::lock_guard lock(mutex_);
  processes_.erase(pid);
}

bool MemoryDesktop::update_process(ProcessId pid, const std::function<void(ProcessInfo&)>& change) {
  std::lock_guard lock(mutex_);
  auto it = processes_.find(pid);
  if (it == processes_.end() || !it->second)
    return false;
  change(*it->second);
  return true;
}

void MemoryDesktop::set_process_error(ProcessId pid, ProcessError error) {
  std::lock_guard lock(mutex_);
  processes_.insert_or_assign(pid, std::unexpected(error));
}

void MemoryDesktop::alias_path(std::string path, std::string canonical) {
  std::lock_guard lock(mutex_);
  aliases_.insert_or_assign(std::move(path), std::move(canonical));
}

void MemoryDesktop::set_on_query(std::function<void(WindowHandle)> hook) {
  std::lock_guard lock(mutex_);
  on_query_ = std::move(hook);
}

std::size_t MemoryDesktop::window_queries() const {
  std::lock_guard lock(mutex_);
  return queries_;
}

ConnectState MemoryDesktop::connect_state() {
  std::lock_guard lock(mutex_);
  return connect_;
}

std::expected<std::string, InputDesktopError> MemoryDesktop::input_desktop() {
  std::lock_guard lock(mutex_);
  return input_;
}

std::vector<WindowHandle> MemoryDesktop::top_level_windows() {
  std::lock_guard lock(mutex_);
  std::vector<WindowHandle> out;
  for (const auto& w : windows_)
    out.push_back(w.handle);
  return out;
}

std::optional<WindowInfo> MemoryDesktop::window(WindowHandle handle) {
  std::function<void(WindowHandle)> hook;
  {
    std::lock_guard lock(mutex_);
    ++queries_;
    hook = on_query_;
  }
  if (hook)
    hook(handle);
  std::lock_guard lock(mutex_);
  for (const auto& w : windows_) {
    if (w.handle == handle)
      return w.info;
  }
  return std::nullopt;
}

WindowHandle MemoryDesktop::foreground_window() {
  std::lock_guard lock(mutex_);
  return foreground_;
}

bool MemoryDesktop::set_foreground(WindowHandle handle) {
  std::lock_guard lock(mutex_);
  activations_.push_back(handle);
  if (!activation_allowed_)
    return false;
  foreground_ = handle;
  return true;
}

ProcessId MemoryDesktop::current_pid() {
  std::lock_guard lock(mutex_);
  return current_pid_;
}

std::expected<ProcessInfo, ProcessError> MemoryDesktop::process(ProcessId pid) {
  std::lock_guard lock(mutex_);
  auto it = processes_.find(pid);
  if (it == processes_.end())
    return std::unexpected(ProcessError::cannot_open);
  return it->second;
}

std::optional<std::string> MemoryDesktop::canonical_path(const std::string& image_path) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = aliases_.find(image_path); it != aliases_.end())
      return it->second;
  }
  std::error_code ec;
  auto resolved = std::filesystem::canonical(image_path, ec);
  if (ec)
    return std::nullopt;
  return resolved.string();
}

}  // namespace os::desktop
