#pragma once
// An X client of the tests' own, that makes the windows a desktop test looks at (with the titles,
// classes, process ids, owners, types and states applications give theirs) and asks the window
// manager what a user or a pager would: minimise, move to another desktop, lock the screen.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace xtest {

struct NewWindow {
  std::optional<std::string> net_name;  // _NET_WM_NAME (UTF-8)
  std::optional<std::string> name;      // WM_NAME (Latin-1)
  std::string instance = "fixture";
  std::string class_name = "Fixture";  // WM_CLASS; empty: none
  std::optional<std::uint32_t> pid;    // _NET_WM_PID
  bool own_pid = false;                // _NET_WM_PID: the id of the process that makes the window
  std::optional<std::string> machine;  // WM_CLIENT_MACHINE; none: this host's name
  std::uint32_t transient_for = 0;
  std::optional<std::string> type;       // "_NET_WM_WINDOW_TYPE_UTILITY", say
  std::vector<std::string> states;       // initial _NET_WM_STATE atoms
  std::optional<bool> input;             // WM_HINTS input field
  bool take_focus = false;               // WM_TAKE_FOCUS in WM_PROTOCOLS
  std::optional<std::uint32_t> desktop;  // initial _NET_WM_DESKTOP
  bool override_redirect = false;
  std::uint32_t background = 0xffffff;  // its background pixel, 0xRRGGBB on the default visual
  std::int16_t x = 40;
  std::int16_t y = 40;
  std::uint16_t width = 320;
  std::uint16_t height = 200;
};

struct Geometry {
  std::int32_t x = 0;  // the client area's corner in root coordinates
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

class Client {
 public:
  // Connects to `display` (":N").
  static std::expected<Client, std::string> connect(const std::string& display);
  Client(Client&& other) noexcept;
  Client& operator=(Client&&) = delete;
  ~Client();

  // A window made and mapped (unless `map` is false) with `want`'s properties.
  std::uint32_t make(const NewWindow& want, bool map = true);
  void map(std::uint32_t window);
  void destroy(std::uint32_t window);
  void set_property(std::uint32_t window, const std::string& property,
                    const std::vector<std::uint32_t>& cards, const std::string& type = "CARDINAL");
  void set_text(std::uint32_t window, const std::string& property, const std::string& text,
                const std::string& type = "STRING");
  void delete_property(std::uint32_t window, const std::string& property);
  // A property's 32-bit values; empty when it is not set.
  std::vector<std::uint32_t> cards(std::uint32_t window, const std::string& property);

  // What a user or a pager asks of the window manager.
  void iconify(std::uint32_t window);
  void move_to_desktop(std::uint32_t window, std::uint32_t desktop);
  void switch_desktop(std::uint32_t desktop);
  // Makes the window the active one, as a task list does; `active_window` reads the root's record.
  void activate(std::uint32_t window);
  std::uint32_t active_window();
  // The server's screen saver on or off (as `xset s activate` / `xset s reset`).
  void screen_saver(bool on);
  // Holds the server for this client alone (every other client's requests wait), or lets it go.
  void grab_server();
  void ungrab_server();

  // Whether the window manager has taken the window on (it set WM_STATE).
  bool managed(std::uint32_t window);
  // Openbox names its check window before it manages new windows, and a window mapped in between is
  // never managed: the window manager is ready once a probe window is managed (tried for a while).
  bool window_manager_ready();
  // Whether the window manager answers a question (the frame extents of a window it does not
  // manage) in time: once it has, it has handled everything that reached it before. No window of
  // it is mapped, so the focus stays where it is.
  bool window_manager_answers(std::chrono::milliseconds limit = std::chrono::seconds(5));

  Geometry geometry(std::uint32_t window);
  // _NET_FRAME_EXTENTS: left, right, top, bottom; none when unset.
  std::optional<std::vector<std::uint32_t>> frame_extents(std::uint32_t window);
  std::uint32_t root() const { return root_; }
  std::uint32_t atom(const std::string& name);
  // Waits (at most `limit`) until `done` holds; whether it did.
  template <typename F>
  static bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end)
        return false;
      pause();
    }
    return true;
  }
  void sync();
  // Keeps the connection open across an exec, so that the program run next holds the windows.
  void keep_across_exec();

 private:
  Client() = default;
  static void pause();
  void client_message(std::uint32_t window, const std::string& type, std::vector<std::uint32_t> data);

  void* c_ = nullptr;  // the xcb connection, kept out of the tests' includes
  std::uint32_t root_ = 0;
};

// Windows of another process: a child of the test connects to the display on its own, makes the
// windows, and then runs `program` (by default /bin/sleep) with that connection still open, so the
// X server names that program's process as the windows' client. Its windows go when it is ended.
class App {
 public:
  static std::expected<App, std::string> start(const std::string& display,
                                               const std::vector<NewWindow>& windows,
                                               const std::vector<std::string>& program = {"/bin/sleep",
                                                                                          "120"});
  App(App&& other) noexcept;
  App& operator=(App&&) = delete;
  ~App();

  pid_t pid() const { return pid_; }
  std::uint32_t pid32() const { return static_cast<std::uint32_t>(pid_); }
  const std::vector<std::uint32_t>& windows() const { return windows_; }
  void end();

 private:
  App() = default;
  pid_t pid_ = -1;
  std::vector<std::uint32_t> windows_;
};

}  // namespace xtest
