#include "plugins/os.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include "plugins/common.hpp"

namespace plugins::os {

std::string os_type() {
  return "linux";
}
std::string platform() {
  return "linux";
}
std::string family() {
  return "unix";
}

std::string version() {
  utsname u{};
  if (::uname(&u) != 0)
    return "";
  return u.release;
}

std::string arch() {
  utsname u{};
  if (::uname(&u) != 0)
    return "";
  std::string m = u.machine;
  if (m == "amd64")
    return "x86_64";
  if (m == "arm64")
    return "aarch64";
  return m;
}

std::string locale() {
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (!v || !*v)
      continue;
    std::string s = v;
    s = s.substr(0, s.find_first_of(".@"));
    if (s == "C" || s == "POSIX")
      return "";
    for (auto& c : s)
      if (c == '_')
        c = '-';
    return s;
  }
  return "";
}

std::string hostname() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0)
    return "";
  return buf;
}

bool Plugin::on_invoke(framework::Invoke& invoke) {
  static const std::set<std::string, std::less<>> kOthers = {"platform",      "family", "version", "arch",
                                                             "exe_extension", "locale", "hostname"};
  const std::string& cmd = invoke.command();
  if (cmd == "os_type") {
    invoke.resolver().resolve(framework::Json(os_type()));
    return true;
  }
  if (!kOthers.contains(cmd))
    return false;
  invoke.resolver().reject(detail::not_supported("os", cmd));
  return true;
}

}  // namespace plugins::os
