#pragma once
// What the process files share among themselves (not for other callers): small file and descriptor
// helpers, and the memory cap as the spawner prepares it for a child before it starts.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "os/spawn.hpp"

namespace os::detail {

// Moves a descriptor to 3 or above (so dup2 onto 0..2 in the child never clobbers it) and marks it
// close-on-exec.
std::expected<UniqueFd, int> high_cloexec(int fd);

// Writes `content` to `path` (created where missing); the errno value where it fails.
std::expected<void, int> write_file(const std::filesystem::path& path, std::string_view content);

std::optional<std::string> read_small_file(const std::filesystem::path& path);

enum class CappedBy { none, v2, v1, scope };

struct PreparedCgroup {
  std::optional<std::filesystem::path> dir;
  UniqueFd procs;  // cgroup.procs of `dir`, for the child to join itself
  bool memory_capped = false;
  std::string memory_error;
  // The v1 memory group, when it holds the limit, and its cgroup.procs for the child.
  std::optional<std::filesystem::path> v1_dir;
  UniqueFd v1_procs;
  std::optional<std::filesystem::path> scope_runner;  // the program starts through it, in a user scope
  CappedBy capped_by = CappedBy::none;
};

// Each place in turn until one holds the limit; the reasons of those that did not, when none does.
PreparedCgroup prepare_memory_cap(const SpawnOptions& options, std::uint64_t limit);

// Removes a launch's cgroup once the kernel has emptied it (a kill takes a moment to land).
void remove_cgroup(const std::filesystem::path& dir);

}  // namespace os::detail
