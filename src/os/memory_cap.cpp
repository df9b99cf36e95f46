#include "os/memory_cap.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include "base/result.hpp"
#include "base/text.hpp"
#include "os/process_internal.hpp"

namespace os {

namespace fs = std::filesystem;
using detail::CappedBy;
using detail::high_cloexec;
using detail::PreparedCgroup;
using detail::read_small_file;
using detail::remove_cgroup;
using detail::write_file;

namespace {

bool has_word(std::string_view list, std::string_view word) {
  std::size_t pos = 0;
  while (pos < list.size()) {
    while (pos < list.size() && base::is_ascii_white_space(list[pos]))
      ++pos;
    std::size_t end = pos;
    while (end < list.size() && !base::is_ascii_white_space(list[end]))
      ++end;
    if (list.substr(pos, end - pos) == word)
      return true;
    pos = end;
  }
  return false;
}

// Undoes the octal escapes (\040 for a space) of /proc/self/mountinfo fields.
std::string unescape_mount_field(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      auto octal = field.substr(i + 1, 3);
      if (octal.size() == 3 && octal.find_first_not_of("01234567") == std::string_view::npos) {
        out.push_back(static_cast<char>((octal[0] - '0') * 64 + (octal[1] - '0') * 8 + (octal[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

}  // namespace

// --- Memory cap ----------------------------------------------------------------------------------

std::expected<std::uint64_t, std::string> memory_cap_for(std::uint64_t total) {
  if (total < kGiB)
    return std::unexpected("implausible physical memory " + std::to_string(total));
  const std::uint64_t sixty = total / 10 * 6;
  const std::uint64_t small = std::min<std::uint64_t>(total, 4 * kGiB);
  return std::max(small, sixty);
}

std::expected<std::uint64_t, std::string> total_physical_memory() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0)
    return std::unexpected(os_error_text(errno));
  return static_cast<std::uint64_t>(info.totalram) * static_cast<std::uint64_t>(info.mem_unit);
}

namespace {

struct CgroupMount {
  fs::path point;
  std::string root;  // the mount's root inside its hierarchy
};

// The first mount of `fstype` in a mountinfo text; with `option`, the first whose super options name it.
std::optional<CgroupMount> find_mount(std::string_view mountinfo, std::string_view fstype,
                                      std::string_view option = {}) {
  std::size_t start = 0;
  while (start < mountinfo.size()) {
    std::size_t end = mountinfo.find('\n', start);
    if (end == std::string_view::npos)
      end = mountinfo.size();
    const std::string line(mountinfo.substr(start, end - start));
    start = end + 1;
    auto sep = line.find(" - ");
    if (sep == std::string::npos)
      continue;
    std::istringstream tail(line.substr(sep + 3));
    std::string type, source, options;
    tail >> type >> source >> options;
    if (type != fstype)
      continue;
    if (!option.empty()) {
      std::replace(options.begin(), options.end(), ',', ' ');
      if (!has_word(options, option))
        continue;
    }
    std::istringstream head(line.substr(0, sep));
    std::string id, parent, device, root, point;
    head >> id >> parent >> device >> root >> point;
    return CgroupMount{unescape_mount_field(point), unescape_mount_field(root)};
  }
  return std::nullopt;
}

// The folder of the cgroup `relative` (as /proc/self/cgroup names it) under its mount, and whether it
// is the mount's own root.
std::pair<fs::path, bool> folder_under(const CgroupMount& mount, std::string rel) {
  if (mount.root != "/" && rel.starts_with(mount.root))
    rel = rel.substr(mount.root.size());
  while (!rel.empty() && rel.front() == '/')
    rel.erase(rel.begin());
  return {rel.empty() ? mount.point : mount.point / rel, rel.empty()};
}

}  // namespace

std::expected<fs::path, std::string> default_cgroup_parent() {
  const auto mountinfo = read_small_file("/proc/self/mountinfo");
  if (!mountinfo)
    return base::fail("cannot read /proc/self/mountinfo");
  const auto mount = find_mount(*mountinfo, "cgroup2");
  if (!mount)
    return base::fail("no cgroup v2 hierarchy is mounted");

  std::istringstream groups(read_small_file("/proc/self/cgroup").value_or(""));
  std::optional<std::string> relative;
  std::string line;
  while (groups && std::getline(groups, line)) {
    if (line.starts_with("0::")) {
      relative = line.substr(3);
      break;
    }
  }
  if (!relative)
    return base::fail("this process is not in a cgroup v2 hierarchy");
  const auto [own, is_root] = folder_under(*mount, *relative);
  // A cgroup that holds processes cannot hand memory to children of its own (except the root), so the
  // launch's cgroup goes beside ours.
  return is_root ? own : own.parent_path();
}

std::expected<fs::path, std::string> v1_memory_cgroup(std::string_view mountinfo,
                                                      std::string_view own_cgroups) {
  // The v1 mount whose super options name the memory controller.
  const auto mount = find_mount(mountinfo, "cgroup", "memory");
  if (!mount)
    return base::fail("no cgroup v1 memory hierarchy is mounted");
  // "4:memory:/some/group": the hierarchy's id, its controllers, and our group in it.
  std::optional<std::string> relative;
  std::size_t start = 0;
  while (start < own_cgroups.size()) {
    std::size_t end = own_cgroups.find('\n', start);
    if (end == std::string_view::npos)
      end = own_cgroups.size();
    const std::string_view line = own_cgroups.substr(start, end - start);
    start = end + 1;
    const auto first = line.find(':');
    const auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos)
      continue;
    std::string controllers(line.substr(first + 1, second - first - 1));
    std::replace(controllers.begin(), controllers.end(), ',', ' ');
    if (has_word(controllers, "memory")) {
      relative = std::string(line.substr(second + 1));
      break;
    }
  }
  if (!relative)
    return base::fail("this process is not in the cgroup v1 memory hierarchy");
  return folder_under(*mount, *relative).first;
}

std::vector<std::string> user_scope_arguments(std::uint64_t limit, const fs::path& program,
                                              const std::vector<std::string>& args) {
  // "--scope" makes systemd-run ask for the scope and then execute the program in its own process, so
  // the child stays the process we started, with its process group and descriptors.
  std::vector<std::string> out = {"--user",
                                  "--scope",
                                  "--quiet",
                                  "--collect",
                                  "--property=MemoryMax=" + std::to_string(limit),
                                  "--property=MemorySwapMax=0",
                                  "--"};
  out.push_back(program.string());
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

MemoryCapPlaces default_memory_cap_places(const std::optional<fs::path>& runtime_dir) {
  MemoryCapPlaces places;
  if (auto v2 = default_cgroup_parent())
    places.v2_parent = *v2;
  else
    places.v2_error = v2.error();

  const auto mountinfo = read_small_file("/proc/self/mountinfo");
  const auto own = read_small_file("/proc/self/cgroup");
  if (!mountinfo || !own) {
    places.v1_error = "cannot read this process's cgroups";
  } else if (auto v1 = v1_memory_cgroup(*mountinfo, *own); !v1) {
    places.v1_error = v1.error();
  } else if (::access(v1->c_str(), W_OK) != 0) {
    places.v1_error = "cannot create a cgroup in " + v1->string() + ": " + os_error_text(errno);
  } else {
    places.v1_parent = *v1;
  }

  // The user's manager can hold a limit only where the unified hierarchy has the memory controller.
  auto unified_memory = [&]() -> bool {
    if (!places.v2_parent)
      return false;
    fs::path top = *places.v2_parent;
    while (top.has_parent_path() && top.parent_path() != top &&
           fs::exists(top.parent_path() / "cgroup.controllers"))
      top = top.parent_path();
    auto controllers = read_small_file(top / "cgroup.controllers");
    return controllers && has_word(*controllers, "memory");
  };
  std::optional<fs::path> runner;
  for (const char* candidate : {"/usr/bin/systemd-run", "/bin/systemd-run"})
    if (::access(candidate, X_OK) == 0) {
      runner = candidate;
      break;
    }
  if (!runner)
    places.scope_error = "no systemd-run to start a user scope";
  else if (!runtime_dir || !fs::exists(*runtime_dir / "systemd" / "private"))
    places.scope_error = "no user service manager answers in this session";
  else if (!unified_memory())
    places.scope_error = "the unified cgroup hierarchy has no memory controller";
  else
    places.scope_runner = *runner;
  return places;
}

namespace {

std::atomic<std::uint64_t> cgroup_counter{0};

PreparedCgroup prepare_cgroup(const std::optional<fs::path>& requested_parent, std::uint64_t limit) {
  PreparedCgroup out;
  fs::path base;
  if (requested_parent) {
    base = *requested_parent;
  } else {
    auto found = default_cgroup_parent();
    if (!found) {
      out.memory_error = found.error();
      return out;
    }
    base = *found;
  }
  auto controllers = read_small_file(base / "cgroup.controllers");
  if (!controllers) {
    out.memory_error = "no cgroup at " + base.string();
    return out;
  }
  bool memory = has_word(*controllers, "memory");
  if (!memory) {
    out.memory_error = "the memory controller is not available in " + base.string();
  } else {
    auto subtree = read_small_file(base / "cgroup.subtree_control");
    if (!subtree || !has_word(*subtree, "memory")) {
      if (auto enabled = write_file(base / "cgroup.subtree_control", "+memory"); !enabled) {
        out.memory_error =
            "cannot enable the memory controller in " + base.string() + ": " + os_error_text(enabled.error());
        memory = false;
      }
    }
  }
  const fs::path dir =
      base / ("lyceo-" + std::to_string(::getpid()) + "-" + std::to_string(cgroup_counter.fetch_add(1) + 1));
  if (::mkdir(dir.c_str(), 0755) != 0) {
    out.memory_error = "cannot create a cgroup in " + base.string() + ": " + os_error_text(errno);
    return out;
  }
  if (memory) {
    if (auto set = write_file(dir / "memory.max", std::to_string(limit)); !set) {
      out.memory_error = "cannot set " + (dir / "memory.max").string() + ": " + os_error_text(set.error());
    } else {
      out.memory_capped = true;
      // Without swap in the budget the limit comes closer to a commit limit; not every system allows it.
      (void)write_file(dir / "memory.swap.max", "0");
    }
  }
  int procs = ::open((dir / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC | O_CREAT, 0644);
  if (procs < 0) {
    int error = errno;
    ::rmdir(dir.c_str());
    out.memory_capped = false;
    out.memory_error = "cannot join the cgroup " + dir.string() + ": " + os_error_text(error);
    return out;
  }
  auto high = high_cloexec(procs);
  if (!high) {
    ::rmdir(dir.c_str());
    out.memory_capped = false;
    out.memory_error = "cannot join the cgroup " + dir.string() + ": " + os_error_text(high.error());
    return out;
  }
  out.procs = std::move(*high);
  out.dir = dir;
  return out;
}

// A v1 memory group of its own under `parent` holding `limit`, opened for the child to join.
// Groups of earlier runs that ended without removing theirs (a killed shell) are removed once empty:
// the kernel never removes a v1 group by itself, and a folder left behind keeps its parent from being
// removed in turn.
void remove_stale_groups(const fs::path& parent) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(parent, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("lyceo-"))
      continue;
    const auto dash = name.find('-', 6);
    const std::string pid = name.substr(6, dash == std::string::npos ? std::string::npos : dash - 6);
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        pid == std::to_string(::getpid()) || fs::exists("/proc/" + pid, ec))
      continue;
    (void)::rmdir(entry.path().c_str());
  }
}

std::expected<std::pair<fs::path, UniqueFd>, std::string> prepare_v1_group(const fs::path& parent,
                                                                           std::uint64_t limit) {
  remove_stale_groups(parent);
  const fs::path dir = parent / ("lyceo-" + std::to_string(::getpid()) + "-" +
                                 std::to_string(cgroup_counter.fetch_add(1) + 1));
  if (::mkdir(dir.c_str(), 0755) != 0)
    return base::fail("cannot create a cgroup in " + parent.string() + ": " + os_error_text(errno));
  if (auto set = write_file(dir / "memory.limit_in_bytes", std::to_string(limit)); !set) {
    const int error = set.error();
    remove_cgroup(dir);
    return base::fail("cannot set " + (dir / "memory.limit_in_bytes").string() + ": " + os_error_text(error));
  }
  // Memory and swap together, where the kernel accounts swap; without it the limit holds memory alone.
  (void)write_file(dir / "memory.memsw.limit_in_bytes", std::to_string(limit));
  int procs = ::open((dir / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC | O_CREAT, 0644);
  if (procs < 0) {
    const int error = errno;
    remove_cgroup(dir);
    return base::fail("cannot join the cgroup " + dir.string() + ": " + os_error_text(error));
  }
  auto high = high_cloexec(procs);
  if (!high) {
    remove_cgroup(dir);
    return base::fail("cannot join the cgroup " + dir.string() + ": " + os_error_text(high.error()));
  }
  return std::pair<fs::path, UniqueFd>(dir, std::move(*high));
}

}  // namespace

namespace detail {

// Removes a launch's cgroup once the kernel has emptied it (a kill takes a moment to land).
void remove_cgroup(const fs::path& dir) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (::rmdir(dir.c_str()) == 0 || errno == ENOENT)
      return;
    if (errno != EBUSY)
      return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Each place in turn until one holds the limit; the reasons of those that did not, when none does.
PreparedCgroup prepare_memory_cap(const SpawnOptions& options, std::uint64_t limit) {
  MemoryCapPlaces places;
  if (options.memory_cap_places) {
    places = *options.memory_cap_places;
  } else if (options.cgroup_parent) {
    places.v2_parent = options.cgroup_parent;
  } else {
    // The runner finds the user's manager through the child's own environment, so that is where the
    // session's runtime folder is read.
    const auto runtime = options.environment.get("XDG_RUNTIME_DIR");
    places = default_memory_cap_places(runtime && !runtime->empty() ? std::optional<fs::path>(*runtime)
                                                                    : std::nullopt);
  }
  PreparedCgroup out;
  std::vector<std::string> reasons;
  if (places.v2_parent) {
    out = prepare_cgroup(places.v2_parent, limit);
    if (out.memory_capped) {
      out.capped_by = CappedBy::v2;
      return out;
    }
    reasons.push_back(out.memory_error);
  } else if (!places.v2_error.empty()) {
    reasons.push_back(places.v2_error);
  }
  if (places.v1_parent) {
    if (auto group = prepare_v1_group(*places.v1_parent, limit)) {
      out.v1_dir = std::move(group->first);
      out.v1_procs = std::move(group->second);
      out.memory_capped = true;
      out.memory_error.clear();
      out.capped_by = CappedBy::v1;
      return out;
    } else {
      reasons.push_back(group.error());
    }
  } else if (!places.v1_error.empty()) {
    reasons.push_back(places.v1_error);
  }
  if (places.scope_runner) {
    out.scope_runner = places.scope_runner;
    out.memory_capped = true;
    out.memory_error.clear();
    out.capped_by = CappedBy::scope;
    return out;
  }
  if (!places.scope_error.empty())
    reasons.push_back(places.scope_error);
  std::string joined;
  for (const auto& r : reasons) {
    if (r.empty())
      continue;
    if (!joined.empty())
      joined += "; ";
    joined += r;
  }
  out.memory_capped = false;
  out.memory_error = joined;
  return out;
}

}  // namespace detail

}  // namespace os
