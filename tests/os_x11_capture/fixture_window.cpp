// A plain X window of one colour for the capture tests, drawn by the X server itself (its background),
// so it shows its colour whether or not its program still reads events.
//
//   fixture_window [--title T] [--colour RRGGBB] [--size WxH] [--above] [--orphan]
//
// The window has the title, the class "LyceoWindow", this machine as its client machine, its process
// id and an input hint, so the desktop takes it for an ordinary application window. --above asks the
// window manager to keep it above the others.
//
// Once the window is mapped it prints "window <X id in decimal> pid <pid>" on one line and runs until
// its standard input closes; a window it cannot show is a line "failed <why>" instead. With --orphan the
// window is made by a child process, which then starts a grandchild that keeps its connection to the X server
// (and so its window) open; the line names the child, and the first program reaps it when it reads "reap" on
// its input, so a test can end the window's process (SIGKILL) while the window stays, and see it as a zombie
// or as gone.

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  const xcb_atom_t a = r != nullptr ? r->atom : XCB_ATOM_NONE;
  std::free(r);
  return a;
}

void set_text(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property, xcb_atom_t type,
              const std::string& text) {
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, property, type, 8, static_cast<std::uint32_t>(text.size()),
                      text.data());
}

struct Options {
  std::string title = "Lyceo Window";
  std::uint32_t colour = 0xff00ff;
  int width = 400, height = 300;
  bool above = false;
};

// A failure is printed in the window's place, so the test says why rather than waiting for a line.
int fail(const char* why) {
  std::printf("failed %s\n", why);
  std::fflush(stdout);
  return 2;
}

// The next event, or null once the connection broke or `deadline` passed.
xcb_generic_event_t* next_event(xcb_connection_t* c, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (xcb_generic_event_t* e = xcb_poll_for_event(c))
      return e;
    if (xcb_connection_has_error(c) != 0)
      return nullptr;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return nullptr;
    pollfd fd{.fd = xcb_get_file_descriptor(c), .events = POLLIN, .revents = 0};
    ::poll(&fd, 1, static_cast<int>(left.count()));
  }
}

// Makes and maps the window, waits until it is shown, and prints its line.
int show_window(const Options& o) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c) != 0)
    return fail("to connect to the display");
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t w = xcb_generate_id(c);
  const std::uint32_t values[] = {o.colour, XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_EXPOSURE};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, static_cast<std::uint16_t>(o.width),
                    static_cast<std::uint16_t>(o.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
  const xcb_atom_t utf8 = atom(c, "UTF8_STRING");
  set_text(c, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, o.title);
  set_text(c, w, atom(c, "_NET_WM_NAME"), utf8, o.title);
  set_text(c, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, std::string("lyceo-window\0LyceoWindow\0", 25));
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  set_text(c, w, XCB_ATOM_WM_CLIENT_MACHINE, XCB_ATOM_STRING, host);
  const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom(c, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
  // WM_HINTS: input (flag 1) true.
  const std::uint32_t hints[9] = {1, 1, 0, 0, 0, 0, 0, 0, 0};
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32, 9, hints);
  if (o.above) {
    const xcb_atom_t above = atom(c, "_NET_WM_STATE_ABOVE");
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom(c, "_NET_WM_STATE"), XCB_ATOM_ATOM, 32, 1, &above);
  }
  xcb_map_window(c, w);
  xcb_flush(c);
  // Shown once mapped and drawn; within a bound shorter than the tests' wait for the line.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(45);
  bool mapped = false, exposed = false;
  while (!(mapped && exposed)) {
    xcb_generic_event_t* e = next_event(c, deadline);
    if (e == nullptr) {
      if (xcb_connection_has_error(c) != 0)
        return fail("with the display's connection broken");
      return fail(!mapped ? "to be mapped by the window manager in 45 s"
                          : "to be exposed in 45 s once mapped");
    }
    const int type = e->response_type & 0x7f;
    mapped = mapped || type == XCB_MAP_NOTIFY;
    exposed = exposed || type == XCB_EXPOSE;
    std::free(e);
  }
  std::printf("window %u pid %d\n", w, ::getpid());
  std::fflush(stdout);
  return 0;
}

void wait_for_input_end() {
  char buffer[256];
  while (::read(0, buffer, sizeof buffer) > 0) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  bool orphan = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--title" && has_value)
      o.title = argv[++i];
    else if (arg == "--colour" && has_value)
      o.colour = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 16));
    else if (arg == "--size" && has_value)
      std::sscanf(argv[++i], "%dx%d", &o.width, &o.height);
    else if (arg == "--above")
      o.above = true;
    else if (arg == "--orphan")
      orphan = true;
  }
  if (!orphan) {
    if (int failed = show_window(o))
      return failed;
    wait_for_input_end();
    return 0;
  }
  const pid_t child = ::fork();
  if (child < 0)
    return 2;
  if (child == 0) {
    // The child makes the window; its own child holds the connection from then on.
    if (show_window(o) != 0)
      ::_exit(2);
    if (::fork() == 0) {
      for (;;)
        ::pause();
    }
    for (;;)
      ::pause();
  }
  // Only the child writes the line: a child that fails ends the test's read at once.
  if (const int null = ::open("/dev/null", O_WRONLY); null >= 0)
    ::dup2(null, 1);
  std::string line;
  char c = 0;
  while (::read(0, &c, 1) == 1) {
    if (c != '\n') {
      line.push_back(c);
      continue;
    }
    if (line == "reap")
      ::waitpid(child, nullptr, 0);
    line.clear();
  }
  return 0;
}
