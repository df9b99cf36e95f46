#pragma once
// Processes as /proc shows them, for the tests and benchmarks that start programs and must find, measure
// and end everything those started; and the null-ended pointer arrays that exec and posix_spawn take.

#include <dirent.h>
#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace proctest {

// Pointers to `strings`, then a null one: an argv or envp for exec, valid while `strings` lives unchanged.
inline std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings)
    out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// How many descriptors of this process have `file` open.
inline int open_descriptors(const std::filesystem::path& file) {
  std::error_code ec;
  const std::filesystem::path wanted = std::filesystem::weakly_canonical(file, ec);
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), link_ec);
    n += !link_ec && target == wanted ? 1 : 0;
  }
  return n;
}

// The ids of every process /proc lists now.
inline std::vector<pid_t> all_pids() {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (!proc)
    return out;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end != entry->d_name && *end == '\0' && pid > 0)
      out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return out;
}

struct Stat {
  char state = 0;  // 'R', 'S', ... 'Z' for a zombie
  pid_t ppid = 0;
  pid_t pgrp = 0;
  pid_t sid = 0;
};

// Fields 3 to 6 of /proc/PID/stat, read after the command's last parenthesis (a command may hold
// spaces and parentheses of its own); nullopt once the process is gone.
inline std::optional<Stat> stat_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat))
    return std::nullopt;
  const auto close = stat.rfind(')');
  if (close == std::string::npos)
    return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  Stat s;
  if (!(rest >> s.state >> s.ppid >> s.pgrp >> s.sid))
    return std::nullopt;
  return s;
}

// The resident memory of `pid` (VmRSS) in KiB; 0 once it is gone.
inline double resident_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:"))
      return std::stod(line.substr(6));
  return 0;
}

}  // namespace proctest
