// A program of the desktop tests that makes windows as another application would: it connects to
// the display, makes the windows its arguments describe, prints their ids (one a line), closes its
// output as it runs the program named after "--" with the connection still open, so that the
// X server names that program's process as the windows' client.
//
//   lyceo-test-x-app DISPLAY [window key=value...]... -- PROGRAM [ARGUMENTS...]
//
// Keys: net_name, name, instance, class, pid (a number, or "self": this process's id, which the
// program run next keeps), type, transient_for, x, y, width, height.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "os_x11/x_client.hpp"

int main(int argc, char** argv) {
  if (argc < 2)
    return 2;
  auto client = xtest::Client::connect(argv[1]);
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().c_str());
    return 1;
  }
  std::vector<xtest::NewWindow> windows;
  int at = 2;
  for (; at < argc && std::string_view(argv[at]) != "--"; ++at) {
    const std::string_view arg = argv[at];
    if (arg == "window") {
      windows.emplace_back();
      continue;
    }
    if (windows.empty())
      return 2;
    const auto eq = arg.find('=');
    if (eq == std::string_view::npos)
      return 2;
    const std::string key(arg.substr(0, eq));
    const std::string value(arg.substr(eq + 1));
    xtest::NewWindow& w = windows.back();
    if (key == "net_name")
      w.net_name = value;
    else if (key == "name")
      w.name = value;
    else if (key == "instance")
      w.instance = value;
    else if (key == "class")
      w.class_name = value;
    else if (key == "pid" && value == "self")
      w.own_pid = true;
    else if (key == "pid")
      w.pid = static_cast<std::uint32_t>(std::stoul(value));
    else if (key == "type")
      w.type = value;
    else if (key == "transient_for")
      w.transient_for = static_cast<std::uint32_t>(std::stoul(value));
    else if (key == "x")
      w.x = static_cast<std::int16_t>(std::stoi(value));
    else if (key == "y")
      w.y = static_cast<std::int16_t>(std::stoi(value));
    else if (key == "width")
      w.width = static_cast<std::uint16_t>(std::stoul(value));
    else if (key == "height")
      w.height = static_cast<std::uint16_t>(std::stoul(value));
    else
      return 2;
  }
  if (at + 1 >= argc)
    return 2;
  for (const auto& w : windows)
    std::printf("%u\n", client->make(w));
  std::fflush(stdout);
  // The reader sees the end of the ids once the program runs (its output closes on the exec).
  ::fcntl(1, F_SETFD, FD_CLOEXEC);
  client->keep_across_exec();
  ::execv(argv[at + 1], argv + at + 1);
  return 127;
}
