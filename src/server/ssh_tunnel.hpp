#pragma once
// Starting a tunnel with the system's own SSH client: found on PATH and run by absolute path with an
// argument vector (never a shell), "--" before the destination, no interactive prompts, host keys
// checked strictly and never changed, and the forwarding bound to loopback only.
//
// Every value that reaches the command line has passed `ssh::policy::validate_input` and
// `resolve_file_path`; the host and user are checked again here, so that nothing starting with "-"
// can ever be read as an option.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/process.hpp"
#include "server/ssh.hpp"

namespace ssh::tunnel {

// The port shown for a tunnel whose input named none (the client's configuration may still choose).
inline constexpr std::uint16_t kDefaultSshPort = 22;
inline constexpr std::string_view ssh_not_found = "The system SSH client was not found";
inline constexpr std::string_view registry_closed = "SSH connections are closed while Brevaro quits";

// The first "ssh" on `path_variable` (absolute folders only) that is an executable file.
std::expected<std::filesystem::path, std::string> find_ssh(std::optional<std::string_view> path_variable);

// The files the input names, resolved.
struct Files {
  std::optional<std::string> config;
  std::optional<std::string> identity;
};

// The client's arguments after argv[0].
std::vector<std::string> ssh_arguments(const policy::SshInput& input, std::uint16_t local_port,
                                       const Files& files);

// A free loopback port, for the choice Automatic.
std::expected<std::uint16_t, std::string> pick_local_port();

// The tunnel process: the started client and the reader that collects its error output.
std::unique_ptr<TunnelProcess> child_process(os::Child child, ErrorOutput output);

struct LaunchOptions {
  std::filesystem::path ssh;    // absolute
  os::Environment environment;  // the client's whole environment
};

// Starts the client and adds a `Connecting` entry (watched) to the registry; answers the front end's
// copy of it.
std::expected<policy::SshConnection, std::string> launch(SshState& state, policy::SshInput input,
                                                         const Files& files, const LaunchOptions& options);

}  // namespace ssh::tunnel
