#pragma once
// The memory cap of a child's whole tree: how much it may use, and where the limit can go on this
// system (a cgroup v2 of its own, a group of the cgroup v1 memory hierarchy, or a transient user scope
// of the session's service manager). The spawner prepares the chosen place before the child starts
// (os/spawn.hpp); `Containment` says what the child got.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace os {

inline constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;

// The share of physical memory the local service and its descendants may use together: the whole
// memory up to 4 GiB, at least 4 GiB, and 60 % (of the total rounded down to tens) above that. A total
// below 1 GiB is not believable: "implausible physical memory {n}".
std::expected<std::uint64_t, std::string> memory_cap_for(std::uint64_t total_physical_bytes);

// Total physical memory of the machine (sysinfo), in bytes.
std::expected<std::uint64_t, std::string> total_physical_memory();

// The cgroup v2 folder under which launches with a memory limit make their own cgroup: the root of
// the hierarchy when this process sits there, otherwise the folder above this process's own cgroup
// (the usual delegated shape: a scope inside a slice the user owns). Only found, nothing written.
std::expected<std::filesystem::path, std::string> default_cgroup_parent();

// Where a memory limit for a child's whole tree can go, tried in this order until one holds it:
// - `v2_parent`: a cgroup v2 folder under which the child gets a group of its own (its memory
//   controller delegated to us, or one we may enable);
// - `v1_parent`: a folder of the cgroup v1 memory hierarchy under which the child gets a group of its
//   own with `memory.limit_in_bytes` (hosts that still keep memory on v1);
// - `scope_runner`: the session's service manager's `systemd-run`, which puts the child in a transient
//   user scope with `MemoryMax` before it runs the program (a unified hierarchy whose memory controller
//   is not delegated to this process, but to the user's manager).
// A place that is absent is not tried; `*_error` says why it is absent.
struct MemoryCapPlaces {
  std::optional<std::filesystem::path> v2_parent;
  std::string v2_error;
  std::optional<std::filesystem::path> v1_parent;
  std::string v1_error;
  std::optional<std::filesystem::path> scope_runner;
  std::string scope_error;
};

// What this system offers, found from /proc/self/mountinfo, /proc/self/cgroup and, for the user scope,
// the user manager's socket under `runtime_dir` (XDG_RUNTIME_DIR) and `systemd-run` in /usr/bin or /bin.
// Only found, nothing written.
MemoryCapPlaces default_memory_cap_places(const std::optional<std::filesystem::path>& runtime_dir);

// The folder of this process's own group in the cgroup v1 memory hierarchy, from the texts of
// /proc/self/mountinfo and /proc/self/cgroup, or why there is none.
std::expected<std::filesystem::path, std::string> v1_memory_cgroup(std::string_view mountinfo,
                                                                   std::string_view own_cgroups);

// The arguments after `systemd-run` that start `program` with `args` in a transient user scope
// holding `limit` bytes (no swap) for the whole tree.
std::vector<std::string> user_scope_arguments(std::uint64_t limit, const std::filesystem::path& program,
                                              const std::vector<std::string>& args);

// What containment a started child got.
struct Containment {
  // The child's own cgroup, when one was made and the child joined it before running the program.
  // Killing the tree then also reaches descendants that left the process group.
  std::optional<std::filesystem::path> cgroup;
  // The child's own group in the cgroup v1 memory hierarchy, when that holds the limit.
  std::optional<std::filesystem::path> memory_cgroup;
  // The program runs in a transient user scope that holds the limit (started by `systemd-run`).
  bool user_scope = false;
  // True when the asked limit is in force: `memory.max` of `cgroup`, `memory.limit_in_bytes` of
  // `memory_cgroup`, or the user scope's `MemoryMax`.
  bool memory_capped = false;
  // Why the memory limit is not in force (empty when capped, or when no limit was asked).
  std::string memory_error;
};

}  // namespace os
