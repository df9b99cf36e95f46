#pragma once
// The desktop that computer use looks at, on an X11 session: the windows the window manager keeps
// (EWMH and ICCCM properties), the screen saver, the screen locker and the login manager as the
// session's lock, and the processes behind the windows from /proc.
//
// Windows are named by their client window ids (the windows the applications made, not the window
// manager's frames); a window's rectangle is its frame's, in root coordinates, which are physical
// pixels. Each answer is read from the server at the moment of the call. One connection serves every
// thread, behind a lock; an X error (a window destroyed between two questions, say) is an answer
// like any other, never a crash. Every answer is awaited until a deadline (`reply_wait`): a server
// that does not answer in time (held by another client's grab, say, or stopped) answers like one
// that is not there, and its connection is made again, so no question holds the others for longer.
// A connection that broke is made again on the next question.
//
// A window's process is the one the X server saw connect for the window's client; the window's own
// claim (_NET_WM_PID) is never believed beyond it. No desktop question belongs on a thread that
// draws windows: even bounded, an answer may take as long as the deadline.
//
// Only the assembly installs this backend, so that nothing else links the X libraries; this header
// names none of them.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "os/desktop.hpp"

namespace os::x11 {

// How long an activation waits for the window manager to answer and make the window the active one.
inline constexpr std::chrono::milliseconds activation_wait{1000};
// How long a connection to the display may take: a display on an unreachable host, or a server that
// takes the connection and never answers, must not hold the program's start or a question.
inline constexpr std::chrono::milliseconds connect_wait{3000};

// How long any one answer of the X server may take.
inline constexpr std::chrono::milliseconds reply_wait{2000};

// How long the login manager may take to tell of the session.
inline constexpr std::chrono::milliseconds login_wait{500};

struct Options {
  std::chrono::milliseconds activation_wait = x11::activation_wait;
  std::chrono::milliseconds connect_wait = x11::connect_wait;
  std::chrono::milliseconds reply_wait = x11::reply_wait;
  // Whether the login manager's record of the session counts (its lock, and whether the session is
  // the one in front on its seat), and on which bus it is asked (empty: the system bus).
  bool ask_login_manager = true;
  std::string login_bus;
  std::chrono::milliseconds login_wait = x11::login_wait;
};

using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The X display of this session, or why computer use has no X11 desktop here: no display named, or
// a Wayland session. Under Wayland an X server (XWayland) sees only the applications that run on it,
// not the session's own windows nor which one is in front, so it is not taken for the desktop.
std::expected<std::string, std::string> session_display(const EnvLookup& env);

// A backend on `display` (empty: the DISPLAY of the environment), or why the display cannot be
// reached.
std::expected<std::shared_ptr<os::desktop::DesktopBackend>, std::string> connect_desktop(
    const std::string& display, Options options = {});

// The session's desktop when it is an X11 one (`session_display`, then a connection as
// `connect_desktop` makes it), or the reason there is none, for the one log line that says so. A
// display that has not answered within `connect_wait` is still taken for the desktop: its backend
// answers as one that is not there (the session unavailable, no windows) until the connection is
// made, and then as the desktop it is, so a slow start does not leave the whole run without one.
std::expected<std::shared_ptr<os::desktop::DesktopBackend>, std::string> session_desktop(
    const EnvLookup& env, Options options = {});

// --- Processes, from /proc -----------------------------------------------------------------------

// One process as the desktop reports it: the executable's path (/proc/PID/exe, as the kernel spells
// it, valid UTF-8 or not), its start (boot time plus its start in clock ticks, in 100-ns units since
// 1601 UTC) and whether it has ended (a zombie, or gone while it was read). A process that is not
// there, or whose executable this user may not read, cannot be opened.
std::expected<os::desktop::ProcessInfo, os::desktop::ProcessError> read_process(os::desktop::ProcessId pid);

// The seconds since 1970 at which the system booted ("btime" of /proc/stat); none when unreadable.
std::optional<std::uint64_t> boot_time();

// 100-ns units since 1601 UTC for a start `ticks` clock ticks after a boot at `boot_seconds`.
std::uint64_t start_time_units(std::uint64_t boot_seconds, std::uint64_t ticks,
                               std::uint64_t ticks_per_second);

// --- Window text ---------------------------------------------------------------------------------

// The number of UTF-16 units of a title, up to its first NUL: UTF-8 text (an invalid byte counts as
// one replaced character), or Latin-1 when `latin1` (ICCCM's STRING).
std::size_t utf16_length(std::string_view text, bool latin1);

}  // namespace os::x11
