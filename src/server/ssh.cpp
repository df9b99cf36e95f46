#include "server/ssh.hpp"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "base/result.hpp"
#include "base/text.hpp"
#include "framework/app.hpp"
#include "server/ssh_tunnel.hpp"

namespace ssh {

namespace {

std::unexpected<std::string> refuse(std::string_view text) {
  return base::fail(text);
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_';
}

bool only_name_chars(std::string_view text) {
  for (char c : text)
    if (!is_name_char(c))
      return false;
  return true;
}

bool is_ip_address(std::string_view text) {
  const std::string s(text);
  unsigned char buffer[16];
  return inet_pton(AF_INET, s.c_str(), buffer) == 1 || inet_pton(AF_INET6, s.c_str(), buffer) == 1;
}

bool is_control(char32_t c) {
  return c < 32 || (c >= 127 && c <= 159);
}

// True when some code point of (valid UTF-8) `text` is a control character; bytes that do not decode
// count as one too.
bool has_control(std::string_view text) {
  while (!text.empty()) {
    auto c = base::utf8_decode_one(text);
    if (!c)
      return static_cast<unsigned char>(text.front()) < 32 || static_cast<unsigned char>(text.front()) == 127;
    if (is_control(c->code_point))
      return true;
    text.remove_prefix(c->length);
  }
  return false;
}

std::string copy_output(const ErrorOutput& output) {
  if (!output)
    return {};
  auto guard = output->lock();
  if (!guard)
    return {};  // a broken lock counts as no output
  return **guard;
}

// The entry's process is asked to stop (the outcome ignored) and dropped.
void drop_process(SshTunnel& tunnel) {
  if (auto process = std::move(tunnel.process))
    (void)process->stop();
}

void clear_password(SshTunnel& tunnel) {
  if (tunnel.password)
    tunnel.password->clear();
  tunnel.password.reset();
}

}  // namespace

void append_error_output(const ErrorOutput& output, std::string_view text) {
  auto guard = output->lock();
  if (!guard)
    return;
  std::string& s = **guard;
  s.append(text);
  s.push_back('\n');
  if (s.size() > kMaxErrorOutputBytes)
    s.erase(0, s.size() - kMaxErrorOutputBytes);
}

policy::SshConnection public_copy(const SshTunnel& tunnel) {
  policy::SshConnection copy = tunnel.connection;
  copy.http.password.reset();
  return copy;
}

namespace policy {

bool is_main_app(std::string_view window_label, std::string_view page_url) {
  return window_label == "main" && framework::is_app_origin(page_url);
}

std::expected<void, std::string> verify_caller(const framework::Webview& webview) {
  auto url = webview.url();
  auto window = webview.window_label();
  if (!url || !window)
    return refuse(texts::cannot_verify_caller);
  // Only the window's own webview: a child webview inside the main window shows outside content,
  // whatever its address says.
  if (webview.label() != *window || !is_main_app(*window, *url))
    return refuse(texts::main_app_only);
  return {};
}

std::expected<void, std::string> validate_input(const SshInput& input) {
  const std::string& host = input.host;
  if (host.empty() || host.size() > 253 || host.front() == '-' ||
      !(is_ip_address(host) || only_name_chars(host)))
    return refuse(texts::bad_host);
  if (input.user) {
    const std::string& user = *input.user;
    if (user.empty() || user.size() > 64 || user.front() == '-' || !only_name_chars(user))
      return refuse(texts::bad_user);
  }
  if (input.port == std::optional<std::uint16_t>(0) || input.local_port == std::optional<std::uint16_t>(0) ||
      input.remote_port == 0)
    return refuse(texts::bad_port);
  if (input.username && (input.username->size() > 256 || input.username->find(':') != std::string::npos ||
                         has_control(*input.username)))
    return refuse(texts::bad_sign_in);
  if (input.password && (input.password->size() > 4096 || input.password->find('\0') != std::string::npos))
    return refuse(texts::bad_sign_in);
  return {};
}

std::expected<std::string, std::string> resolve_file_path(std::string_view path,
                                                          const std::optional<std::filesystem::path>& home) {
  if (path.empty() || path.size() > 4096 || has_control(path))
    return refuse(texts::path_control);
  std::filesystem::path resolved;
  if (path.starts_with("~/")) {
    if (!home)
      return refuse(texts::no_home);
    resolved = *home / std::filesystem::path(std::string(path.substr(2)));
  } else {
    resolved = std::filesystem::path(std::string(path));
  }
  if (!resolved.is_absolute())
    return refuse(texts::path_relative);
  std::string text = resolved.string();
  if (!base::utf8_valid(text))
    return refuse(texts::path_not_text);
  return text;
}

namespace {

// Owned by this user and writable by nobody else.
bool only_user_writes(const std::filesystem::path& path, bool directory) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return false;
  const bool kind = directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
  return kind && st.st_uid == ::getuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

std::expected<std::string, std::string> check_config_file(const std::string& path,
                                                          const std::optional<std::filesystem::path>& home) {
  namespace fs = std::filesystem;
  if (!home)
    return refuse(texts::no_home);
  std::error_code ec;
  const fs::path folder = fs::canonical(*home / ".ssh", ec);
  if (ec)
    return refuse(texts::file_missing);
  const fs::path file = fs::canonical(path, ec);
  if (ec)
    return refuse(texts::file_missing);
  // Both are canonical: the file lies under the folder when the folder's components start its own.
  auto f = file.begin();
  for (auto d = folder.begin(); d != folder.end(); ++d, ++f)
    if (f == file.end() || *f != *d)
      return refuse(texts::file_missing);
  if (f == file.end() || !only_user_writes(file, false))
    return refuse(texts::file_missing);
  for (fs::path dir = file.parent_path();; dir = dir.parent_path()) {
    if (!only_user_writes(dir, true))
      return refuse(texts::file_missing);
    if (dir == folder)
      break;
  }
  return file.string();
}

std::string classify_error(std::string_view output) {
  const std::string lower = base::ascii_lower(output);
  auto has = [&](std::string_view fragment) { return lower.find(fragment) != std::string::npos; };
  if (has("host key verification failed") || has("remote host identification has changed"))
    return std::string(texts::host_key);
  if (has("permission denied") || has("no more authentication methods"))
    return std::string(texts::authentication);
  if (has("address already in use") || has("cannot listen to port"))
    return std::string(texts::port_in_use);
  if (has("could not resolve hostname"))
    return std::string(texts::unknown_host);
  if (has("connection refused"))
    return std::string(texts::refused);
  return std::string(texts::stopped);
}

void stop_all(SshState& state) {
  auto registry = state.registry.lock();
  if (!registry)
    return;
  (*registry)->closed = true;
  for (auto& [id, tunnel] : (*registry)->tunnels) {
    drop_process(tunnel);
    tunnel.connection.status = SshStatus::Stopped;
    clear_password(tunnel);
  }
}

}  // namespace policy

std::expected<std::vector<policy::SshConnection>, std::string> ssh_list(const framework::Webview& caller,
                                                                        SshState& state) {
  if (auto ok = policy::verify_caller(caller); !ok)
    return std::unexpected(std::move(ok.error()));
  auto registry = state.registry.lock();
  if (!registry)
    return refuse(texts::state_unavailable);
  std::vector<policy::SshConnection> out;
  for (auto& [id, tunnel] : (*registry)->tunnels) {
    const auto status = tunnel.connection.status;
    if (tunnel.watch && (status == policy::SshStatus::Connecting || status == policy::SshStatus::Ready ||
                         status == policy::SshStatus::Unavailable)) {
      bool running = false;
      if (tunnel.process) {
        auto ended = tunnel.process->has_ended();
        running = ended && !*ended;
      }
      if (!running) {
        tunnel.connection.status = policy::SshStatus::Failed;
        tunnel.connection.error = policy::classify_error(copy_output(tunnel.error_output));
        clear_password(tunnel);
        drop_process(tunnel);
      }
    }
    out.push_back(public_copy(tunnel));
  }
  return out;
}

std::expected<policy::SshConnection, std::string> ssh_stop(const framework::Webview& caller, SshState& state,
                                                           std::string_view id) {
  if (auto ok = policy::verify_caller(caller); !ok)
    return std::unexpected(std::move(ok.error()));
  auto registry = state.registry.lock();
  if (!registry)
    return refuse(texts::state_unavailable);
  auto it = (*registry)->tunnels.find(std::string(id));
  if (it == (*registry)->tunnels.end())
    return refuse(texts::no_such_connection);
  SshTunnel& tunnel = it->second;
  if (tunnel.process) {
    if (auto stopped = tunnel.process->stop(); !stopped)
      return std::unexpected(std::move(stopped.error()));  // the entry stays as it was
    tunnel.process.reset();
  }
  tunnel.connection.status = policy::SshStatus::Stopped;
  tunnel.connection.error.reset();
  clear_password(tunnel);
  return public_copy(tunnel);
}

std::expected<policy::SshConnection, std::string> ssh_start(
    const framework::Webview& caller, SshState& state, policy::SshInput input,
    const std::optional<std::filesystem::path>& home) {
  if (auto ok = policy::verify_caller(caller); !ok)
    return std::unexpected(std::move(ok.error()));
  if (auto ok = policy::validate_input(input); !ok)
    return std::unexpected(std::move(ok.error()));
  tunnel::Files files;
  for (auto [given, slot] :
       {std::pair{&input.config_file, &files.config}, {&input.identity_file, &files.identity}}) {
    if (!*given)
      continue;
    auto resolved = policy::resolve_file_path(**given, home);
    if (!resolved)
      return std::unexpected(std::move(resolved.error()));
    std::error_code ec;
    const auto status = std::filesystem::status(*resolved, ec);  // follows links
    if (ec || !std::filesystem::exists(status) || std::filesystem::is_directory(status))
      return refuse(texts::file_missing);
    *slot = std::move(*resolved);
  }
  if (files.config) {
    // Checked whether or not tunnels are enabled, so that the rule is in force before they ever are.
    auto trusted = policy::check_config_file(*files.config, home);
    if (!trusted)
      return std::unexpected(std::move(trusted.error()));
    files.config = std::move(*trusted);
  }
  if (!state.tunnels_enabled)
    return refuse(texts::unsupported);

  tunnel::LaunchOptions options;
  options.environment = state.launch_environment ? *state.launch_environment : os::Environment::inherit();
  auto ssh = tunnel::find_ssh(options.environment.get("PATH"));
  if (!ssh)
    return std::unexpected(std::move(ssh.error()));
  options.ssh = std::move(*ssh);
  return tunnel::launch(state, std::move(input), files, options);
}

}  // namespace ssh
