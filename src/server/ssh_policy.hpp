#pragma once
// The SSH tunnel commands' values (`ssh_start`, `ssh_list`, `ssh_stop`) and the development-origin
// test shared by the SSH commands and the main-window guard of computer use.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>

#include "wire/wire.hpp"

namespace net {
class Url;
}

namespace ssh::policy {

// Argument `input` of `ssh_start`. The decoder checks only the form; the command checks the values
// (host and user form, port range, file paths) before any of them reaches a command line.
struct SshInput {
  std::string host;
  std::optional<std::string> user;
  std::optional<std::uint16_t> port;
  std::uint16_t remote_port = 0;
  std::optional<std::uint16_t> local_port;
  std::optional<std::string> config_file;
  std::optional<std::string> identity_file;
  std::optional<std::string> username;  // basic authentication of the server behind the tunnel
  std::optional<std::string> password;
};
BOOST_DESCRIBE_STRUCT(SshInput, (),
                      (host, user, port, remote_port, local_port, config_file, identity_file, username,
                       password))
constexpr wire::Record wire_traits(const SshInput*) {
  return {.name = "SshInput",
          .module = "verizorodar_uva::ssh::policy",
          .rename_all = base::CaseRule::camel,
          .deny_unknown_fields = true};
}

enum class SshStatus { Connecting, Ready, Unavailable, Failed, Stopped };
BOOST_DESCRIBE_ENUM(SshStatus, Connecting, Ready, Unavailable, Failed, Stopped)
constexpr wire::Enum wire_traits(const SshStatus*) {
  return {.name = "SshStatus", .module = "verizorodar_uva::ssh::policy", .rename_all = base::CaseRule::lower};
}

struct SshHttp {
  std::string url;
  std::optional<std::string> username;
  std::optional<std::string> password;
};
BOOST_DESCRIBE_STRUCT(SshHttp, (), (url, username, password))
constexpr wire::Record wire_traits(const SshHttp*) {
  return {.name = "SshHttp", .module = "verizorodar_uva::ssh::policy", .rename_all = base::CaseRule::camel};
}

// One tunnel: the result of `ssh_start` and `ssh_stop`, an element of `ssh_list`.
struct SshConnection {
  std::string id;
  std::string host;
  std::string user;
  std::uint16_t port = 0;
  std::uint16_t remote_port = 0;
  std::uint16_t local_port = 0;
  std::optional<std::string> config_file;
  std::optional<std::string> identity_file;
  SshStatus status = SshStatus::Connecting;
  std::optional<std::string> error;
  SshHttp http;
};
BOOST_DESCRIBE_STRUCT(SshConnection, (),
                      (id, host, user, port, remote_port, local_port, config_file, identity_file, status,
                       error, http))
constexpr wire::Record wire_traits(const SshConnection*) {
  return {
      .name = "SshConnection", .module = "verizorodar_uva::ssh::policy", .rename_all = base::CaseRule::camel};
}

// True when the configured development URL's host is exactly "localhost", "127.0.0.1" or "[::1]"
// (as the URL parser writes it) and the page URL has the same tuple origin (scheme, host, port, the
// scheme's default port standing in for none). Opaque origins match nothing.
bool is_loopback_url(const net::Url& page, const net::Url& development);

}  // namespace ssh::policy
