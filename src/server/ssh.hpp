#pragma once
// SSH tunnels to a server on another machine: the caller and input checks, the registry of tunnels
// that `ssh_list`, `ssh_start` and `ssh_stop` read and change, the sentence for the SSH client's
// error output, and the stop of every tunnel at exit.
//
// On this edition starting tunnels is refused ("System SSH connections are available on macOS and
// Linux") after every check has run, so the registry stays empty; the client invocation itself is in
// ssh_tunnel.hpp, used only when `SshState::tunnels_enabled` is set.
//
// The remote service's password is a secret: it stays in the tunnel entry as a `base::Secret`, and
// the copies that the commands answer always carry null in its place (the front end gave it and
// keeps it). Nothing here logs.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.hpp"
#include "base/secret.hpp"
#include "framework/app.hpp"
#include "os/process.hpp"
#include "server/ssh_policy.hpp"

namespace ssh {

// A running SSH client as the registry sees it.
class TunnelProcess {
 public:
  virtual ~TunnelProcess() = default;
  // Has it ended? Never waits.
  virtual std::expected<bool, std::string> has_ended() = 0;
  // Stops it; an error text when that failed.
  virtual std::expected<void, std::string> stop() = 0;
};

// What the client has written to its error output so far; its own lock, taken inside the
// registry's only to copy or append.
using ErrorOutput = std::shared_ptr<base::Mutex<std::string>>;

// The most of the error output that is kept (the latest part).
inline constexpr std::size_t kMaxErrorOutputBytes = 64 * 1024;
// Appends `text` and a line feed, dropping the oldest bytes beyond the limit.
void append_error_output(const ErrorOutput& output, std::string_view text);

struct SshTunnel {
  policy::SshConnection connection;  // `http.password` stays null; the secret is below
  std::optional<base::Secret> password;
  std::unique_ptr<TunnelProcess> process;
  ErrorOutput error_output = std::make_shared<base::Mutex<std::string>>();
  bool watch = false;  // `ssh_list` keeps an eye on it
};

struct SshRegistry {
  std::map<std::string, SshTunnel> tunnels;  // by id
  bool closed = false;                       // set once the application exits
};

// The shared registry, registered empty with the other shared states and kept for the process.
struct SshState {
  base::Mutex<SshRegistry> registry;
  // Off on this edition: `ssh_start` answers the refusal after its checks.
  bool tunnels_enabled = false;
  // When tunnels are enabled: the client's environment (this process's own when none), in which
  // PATH also names where the client is looked for.
  std::optional<os::Environment> launch_environment;
};

namespace texts {
inline constexpr std::string_view cannot_verify_caller = "Could not verify the SSH caller";
inline constexpr std::string_view main_app_only =
    "SSH connections are available only in the main Brevaro app";
inline constexpr std::string_view bad_host = "Enter a hostname, IP address or SSH host alias";
inline constexpr std::string_view bad_user = "Enter a valid SSH username";
inline constexpr std::string_view bad_port = "Ports must be between 1 and 65535";
inline constexpr std::string_view bad_sign_in = "The server sign-in details are not valid";
inline constexpr std::string_view path_control =
    "Choose an absolute SSH file path without control characters";
inline constexpr std::string_view no_home = "The home directory is unavailable";
inline constexpr std::string_view path_relative = "Choose an absolute SSH file path or one beginning with ~/";
inline constexpr std::string_view path_not_text = "The SSH file path is not valid text";
inline constexpr std::string_view file_missing = "The selected SSH config or key file does not exist";
inline constexpr std::string_view unsupported = "System SSH connections are available on macOS and Linux";
inline constexpr std::string_view state_unavailable = "SSH state is unavailable";
inline constexpr std::string_view no_such_connection = "This SSH connection no longer exists";

inline constexpr std::string_view host_key =
    "SSH host verification failed. Verify this host in your terminal before connecting; Brevaro never "
    "accepts or changes host keys.";
inline constexpr std::string_view authentication =
    "SSH authentication failed. Use an existing key or an unlocked SSH agent; interactive password prompts "
    "are disabled.";
inline constexpr std::string_view port_in_use =
    "The local forwarding port is already in use. Choose another port or Automatic.";
inline constexpr std::string_view unknown_host =
    "SSH could not find that host. Check the hostname and SSH configuration.";
inline constexpr std::string_view refused =
    "The SSH server refused the connection. Check its address and port.";
inline constexpr std::string_view stopped =
    "The SSH process stopped. Check the host, key or agent, and existing SSH configuration in your terminal.";
}  // namespace texts

namespace policy {

// The caller must be the main window's own webview showing the application's own origin.
std::expected<void, std::string> verify_caller(const framework::Webview& webview);

// "main" and the application's own origin (framework::is_app_origin). No development origin counts.
bool is_main_app(std::string_view window_label, std::string_view page_url);

std::expected<void, std::string> validate_input(const SshInput& input);

// The absolute path of an SSH file the user chose ("~/" is the home folder).
std::expected<std::string, std::string> resolve_file_path(std::string_view path,
                                                          const std::optional<std::filesystem::path>& home);

// A configuration file handed to the client with -F can make it run commands (ProxyCommand, Match
// exec), so it is taken only from the user's own ~/.ssh and only when nobody else can change it: after
// its links are resolved it still lies under ~/.ssh, it is a regular file owned by the user, and
// neither it nor any folder from ~/.ssh down to it is writable by group or others. Answers the
// resolved path that the client is given; a refused file gets the missing-file sentence.
std::expected<std::string, std::string> check_config_file(const std::string& path,
                                                          const std::optional<std::filesystem::path>& home);

// The user sentence for the SSH client's error output (first matching row wins, case ignored).
std::string classify_error(std::string_view output);

// Stops every tunnel and closes the registry; run once by the exit handling.
void stop_all(SshState& state);

}  // namespace policy

// The command bodies, callable directly.
std::expected<std::vector<policy::SshConnection>, std::string> ssh_list(const framework::Webview& caller,
                                                                        SshState& state);
std::expected<policy::SshConnection, std::string> ssh_stop(const framework::Webview& caller, SshState& state,
                                                           std::string_view id);
// `home`: the user's profile folder (none when unknown).
std::expected<policy::SshConnection, std::string> ssh_start(const framework::Webview& caller, SshState& state,
                                                            policy::SshInput input,
                                                            const std::optional<std::filesystem::path>& home);

// The front end's copy of an entry: the password never leaves the entry.
policy::SshConnection public_copy(const SshTunnel& tunnel);

}  // namespace ssh
