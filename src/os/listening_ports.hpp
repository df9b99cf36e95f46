#pragma once
// Who listens on a TCP port of this machine, from the kernel's socket tables and the descriptors of
// a process tree.

#include <sys/types.h>
#include <cstdint>
#include <expected>
#include <string>

namespace os {

// Who listens on a TCP port of this machine (IPv4 or IPv6, on any address).
enum class PortHolder {
  none,  // nobody listens there yet
  tree,  // every listening socket on the port is held by the given process or one of its descendants
  other  // at least one is held by a process outside that tree (or by one we may not look into)
};

// Looks the listening sockets of `port` up in the kernel's socket tables and their inodes among the
// descriptors of `root` and its descendants. A fixed port proves nothing by itself: whatever listens
// there may be another program, and the credentials of our own child must not go to it.
std::expected<PortHolder, std::string> tcp_port_holder(std::uint16_t port, pid_t root);

}  // namespace os
