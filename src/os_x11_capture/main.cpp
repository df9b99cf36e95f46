// The capture helper: one request on standard input, one result on standard output, then exit.
//
// Started by the shell with a reduced environment (the display, its authority file and the buses) and
// killed by it when it runs over its time. Exit code 0 whenever a result was written, including one
// that carries `error`; 1 with the fixed initialisation error when the request cannot be read or the
// display cannot be reached. It starts no other program and writes nothing else.

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "os_x11_capture/capture_rules.hpp"
#include "os_x11_capture/capture_run.hpp"
#include "os_x11_capture/helper_desktop.hpp"
#include "os_x11_capture/x11_screen.hpp"

namespace {

// A request is a few hundred bytes; anything far larger is not one.
constexpr std::size_t max_request_bytes = 64 * 1024;

bool read_request(std::string& out) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    if (n == 0)
      return true;
    out.append(buffer, static_cast<std::size_t>(n));
    if (out.size() > max_request_bytes)
      return false;
  }
}

void write_out(const std::string& text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const ssize_t n = ::write(1, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;
    at += static_cast<std::size_t>(n);
  }
}

int initialisation_failed() {
  write_out(os::x11_capture::result_json(os::x11_capture::failure(os::x11_capture::init_error_text)));
  return 1;
}

// Without a session bus address the bus library would start a bus launcher program of its own; the
// helper starts none, so it names the session's default socket, or a path where no bus answers.
void settle_bus_address() {
  if (::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr)
    return;
  const char* runtime = ::getenv("XDG_RUNTIME_DIR");
  const std::string address = runtime != nullptr && runtime[0] == '/'
                                  ? "unix:path=" + std::string(runtime) + "/bus"
                                  : "unix:path=/dev/null";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
}

}  // namespace

int main() {
  std::string input;
  if (!read_request(input))
    return initialisation_failed();
  const auto request = os::x11_capture::parse_request(input);
  if (!request)
    return initialisation_failed();
  settle_bus_address();
  auto screen = os::x11_capture::X11Screen::connect();
  if (!screen)
    return initialisation_failed();
  auto desktop = os::x11_capture::connect_desktop();
  if (!desktop)
    return initialisation_failed();
  write_out(os::x11_capture::result_json(os::x11_capture::run_capture(*request, *desktop, *screen)));
  return 0;
}
