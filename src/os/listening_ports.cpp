#include "os/listening_ports.hpp"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "base/files.hpp"
#include "os/process_internal.hpp"

namespace os {

namespace fs = std::filesystem;
using detail::read_small_file;

namespace {

// The inodes of the listening sockets on `port` in one of /proc/net/tcp and /proc/net/tcp6.
std::expected<void, std::string> listening_inodes(const char* table, std::uint16_t port,
                                                  std::vector<std::uint64_t>& out) {
  // Through a close-on-exec descriptor, as every read of ours.
  auto text = base::read_file_bounded(table, 256u << 20);
  if (!text) {
    if (text.error().code.value() == ENOENT)
      return {};  // no IPv6 on this system
    return std::unexpected(
        "cannot read " + std::string(table) + ": " +
        (text.error().code ? os_error_text(text.error().code.value()) : text.error().message));
  }
  std::istringstream in(std::move(*text));
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    std::uint64_t inode = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
          inode))
      continue;
    if (state != "0A")  // TCP_LISTEN
      continue;
    auto colon = local.rfind(':');
    if (colon == std::string::npos)
      continue;
    unsigned long local_port = std::strtoul(local.c_str() + colon + 1, nullptr, 16);
    if (local_port == port && inode != 0)
      out.push_back(inode);
  }
  return {};
}

// `root` and every process below it, from the parent ids in /proc/<pid>/stat.
std::vector<pid_t> process_tree(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    auto stat = read_small_file(entry.path() / "stat");
    if (!stat)
      continue;
    // "pid (comm) state ppid ...": the command may hold spaces and parentheses.
    auto close = stat->rfind(')');
    if (close == std::string::npos)
      continue;
    std::istringstream rest(stat->substr(close + 1));
    char state = 0;
    pid_t parent = 0;
    if (rest >> state >> parent)
      children.emplace(parent, static_cast<pid_t>(std::stol(name)));
  }
  std::vector<pid_t> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    auto [first, last] = children.equal_range(tree[i]);
    for (auto it = first; it != last; ++it)
      tree.push_back(it->second);
  }
  return tree;
}

// The socket inodes among a process's descriptors ("socket:[123]").
void socket_inodes(pid_t pid, std::set<std::uint64_t>& out) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_error;
    const std::string target = fs::read_symlink(entry.path(), link_error).string();
    if (link_error || !target.starts_with("socket:[") || !target.ends_with(']'))
      continue;
    out.insert(std::strtoull(target.c_str() + 8, nullptr, 10));
  }
}

}  // namespace

std::expected<PortHolder, std::string> tcp_port_holder(std::uint16_t port, pid_t root) {
  std::vector<std::uint64_t> listeners;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    if (auto read = listening_inodes(table, port, listeners); !read)
      return std::unexpected(read.error());
  }
  if (listeners.empty())
    return PortHolder::none;
  std::set<std::uint64_t> ours;
  for (pid_t pid : process_tree(root))
    socket_inodes(pid, ours);
  for (std::uint64_t inode : listeners) {
    if (!ours.contains(inode))
      return PortHolder::other;
  }
  return PortHolder::tree;
}

}  // namespace os
