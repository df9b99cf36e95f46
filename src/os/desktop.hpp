#pragma once
// The desktop that computer use looks at: the interactive session, the top-level windows in z-order
// with the properties that decide whether one may be captured, the foreground window and its
// activation, and the processes behind the windows.
//
// The interface follows the services a Windows desktop offers (session connect state and the input
// desktop, window enumeration, styles, owner and root ancestor, the compositor's cloaking, process
// image paths and creation times), because the capture rules are written against them. A backend
// answers each question as it stands at the moment of the call; nothing is cached, and the state may
// change between any two calls.
//
// One backend is installed for the process (`install_backend`). Without one the session is
// unavailable, so every list and capture is refused with the desktop sentence. `MemoryDesktop` is the
// stand-in that tests (and the headless driver) fill in and change between polls. The real Linux
// backend (the X11 window list through EWMH, /proc for the processes, os_x11/) is a `DesktopBackend`
// installed the same way.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace os::desktop {

// A top-level window; 0 names none.
using WindowHandle = std::uint64_t;
using ProcessId = std::uint32_t;

struct Rect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// What the system tells of one window. A query that failed is empty.
struct WindowInfo {
  bool visible = false;
  bool minimized = false;
  WindowHandle root = 0;   // its root ancestor (itself for a top-level window)
  WindowHandle owner = 0;  // the window that owns it (a dialog's parent); 0 for none
  bool no_activate = false;
  bool tool_window = false;
  std::size_t title_length = 0;                   // in UTF-16 units; 0 for an untitled window
  std::string class_name;                         // at most 256 characters
  std::optional<bool> cloaked;                    // hidden by the compositor (another virtual desktop, say)
  std::optional<Rect> rect;                       // in physical pixels
  ProcessId pid = 0;                              // 0 when the owning process cannot be read
  std::optional<std::uint32_t> display_affinity;  // non-zero: the window excludes itself from captures
};

// The session's connection to the console or a remote client.
enum class ConnectState { active, inactive, unknown };

// The desktop that receives input: its name ("Default" for the user's own, "Winlogon" while locked),
// or why it could not be had.
enum class InputDesktopError { cannot_open, name_unreadable };

// A process as seen through a limited-information handle.
struct ProcessInfo {
  std::string image_path;                // the executable's full path, as the system reports it
  bool image_path_valid = true;          // false when the path is not valid Unicode
  std::optional<std::uint64_t> created;  // creation time, 100-ns units since 1601 (UTC); none: unreadable
  bool exited = false;
};
enum class ProcessError { cannot_open, no_image_path };

class DesktopBackend {
 public:
  virtual ~DesktopBackend() = default;

  virtual ConnectState connect_state() = 0;
  virtual std::expected<std::string, InputDesktopError> input_desktop() = 0;

  // Every top-level window, front to back.
  virtual std::vector<WindowHandle> top_level_windows() = 0;
  // None when the handle names no window (any more).
  virtual std::optional<WindowInfo> window(WindowHandle handle) = 0;
  virtual WindowHandle foreground_window() = 0;
  // Brings the window to the front; false when the system refused.
  virtual bool set_foreground(WindowHandle handle) = 0;

  virtual ProcessId current_pid() = 0;
  virtual std::expected<ProcessInfo, ProcessError> process(ProcessId pid) = 0;
  // The executable's path with every link and relative part resolved, as the file system reports
  // the final path; none when it cannot be resolved.
  virtual std::optional<std::string> canonical_path(const std::string& image_path) = 0;
};

// The process's backend; empty when none is installed.
std::shared_ptr<DesktopBackend> backend();
// Installs `b` (or none) and answers the previous one.
std::shared_ptr<DesktopBackend> install_backend(std::shared_ptr<DesktopBackend> b);

// Installs a backend for the guard's life, then puts the previous one back.
class ScopedBackend {
 public:
  explicit ScopedBackend(std::shared_ptr<DesktopBackend> b) : previous_(install_backend(std::move(b))) {}
  ~ScopedBackend() { install_backend(std::move(previous_)); }
  ScopedBackend(const ScopedBackend&) = delete;
  ScopedBackend& operator=(const ScopedBackend&) = delete;

 private:
  std::shared_ptr<DesktopBackend> previous_;
};

// --- The stand-in desktop ------------------------------------------------------------------------

// An in-memory desktop: windows in z-order, processes, the session. Every method is safe from any
// thread. `on_query` (when set) runs at the start of every `window()` question, outside the lock, so a
// test can change the desktop at an exact step of a capture ("on the third look, move the window").
class MemoryDesktop final : public DesktopBackend {
 public:
  struct Window {
    WindowHandle handle = 0;
    WindowInfo info;
  };

  // Session and input desktop.
  void set_connect_state(ConnectState state);
  void set_input_desktop(std::expected<std::string, InputDesktopError> desktop);

  // Windows: added at the back of the z-order unless `front`.
  void add_window(WindowHandle handle, WindowInfo info, bool front = false);
  void remove_window(WindowHandle handle);
  // Changes one window in place; false when there is no such window.
  bool update_window(WindowHandle handle, const std::function<void(WindowInfo&)>& change);
  void set_foreground_window(WindowHandle handle);
  // Whether set_foreground succeeds (it then makes the window the foreground one).
  void set_activation_allowed(bool allowed);
  std::vector<WindowHandle> activations() const;  // every window set_foreground was asked for

  // Processes.
  void set_current_pid(ProcessId pid);
  void add_process(ProcessId pid, ProcessInfo info);
  void remove_process(ProcessId pid);
  bool update_process(ProcessId pid, const std::function<void(ProcessInfo&)>& change);
  void set_process_error(ProcessId pid, ProcessError error);
  // A path that resolves to `canonical` without touching the file system; other paths resolve
  // through the real file system (std::filesystem::canonical).
  void alias_path(std::string path, std::string canonical);

  void set_on_query(std::function<void(WindowHandle)> hook);
  std::size_t window_queries() const;

  // DesktopBackend
  ConnectState connect_state() override;
  std::expected<std::string, InputDesktopError> input_desktop() override;
  std::vector<WindowHandle> top_level_windows() override;
  std::optional<WindowInfo> window(WindowHandle handle) override;
  WindowHandle foreground_window() override;
  bool set_foreground(WindowHandle handle) override;
  ProcessId current_pid() override;
  std::expected<ProcessInfo, ProcessError> process(ProcessId pid) override;
  std::optional<std::string> canonical_path(const std::string& image_path) override;

 private:
  mutable std::mutex mutex_;
  ConnectState connect_ = ConnectState::active;
  std::expected<std::string, InputDesktopError> input_{"Default"};
  std::vector<Window> windows_;
  WindowHandle foreground_ = 0;
  bool activation_allowed_ = true;
  std::vector<WindowHandle> activations_;
  ProcessId current_pid_ = 1;
  std::map<ProcessId, std::expected<ProcessInfo, ProcessError>> processes_;
  std::map<std::string, std::string> aliases_;
  std::function<void(WindowHandle)> on_query_;
  std::size_t queries_ = 0;
};

}  // namespace os::desktop
