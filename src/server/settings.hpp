#pragma once
// The desktop-side settings of the local-service connection, kept in the settings store file: the
// server address saved for the front end (never used to connect) and the WSL switch.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "server/server.hpp"

namespace ipc {
class CommandTable;
}

namespace server {

inline constexpr std::string_view settings_store_file = "brevaro.settings.dat";
inline constexpr std::string_view default_server_url_key = "defaultServerUrl";
inline constexpr std::string_view wsl_enabled_key = "wslEnabled";

// `set_default_server_url`: a string is stored as it is, null (or a missing argument) removes it.
std::expected<void, std::string> set_default_server_url(const framework::AppHandle& app,
                                                        std::optional<std::string> url);
// `get_default_server_url`: the saved string; none when absent or not a string.
std::expected<std::optional<std::string>, std::string> read_default_server_url(
    const framework::AppHandle& app);
// `set_wsl_config`.
std::expected<void, std::string> set_wsl_config(const framework::AppHandle& app, const WslConfig& config);
// `get_wsl_config`: never reads the file.
inline WslConfig get_wsl_config() {
  return WslConfig{false};
}

// `get_wsl_config`, answered inside the dispatcher: WSL stays off on this platform whatever
// `set_wsl_config` stored, so the setting is not read.
WslConfig get_wsl_config_body();

// Installs the settings commands that have bodies (`get_wsl_config`).
void install_settings_commands(ipc::CommandTable& table);

}  // namespace server
