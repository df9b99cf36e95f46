#include "server/settings.hpp"

#include "ipc/command_table.hpp"
#include "server/cli_install.hpp"
#include "server/commands.hpp"

#include "plugins/store.hpp"
#include "runtime/runtime.hpp"

namespace server {

namespace {

std::expected<std::shared_ptr<plugins::store::Store>, std::string> open_settings(
    const framework::AppHandle& app) {
  auto store = plugins::store::get_store(app, settings_store_file, plugins::store::Protection::none);
  if (!store)
    return std::unexpected("Failed to open settings store: " + store.error());
  return store;
}

std::expected<void, std::string> save(plugins::store::Store& store) {
  if (auto saved = store.save(); !saved)
    return std::unexpected("Failed to save settings: " + saved.error());
  return {};
}

}  // namespace

std::expected<void, std::string> set_default_server_url(const framework::AppHandle& app,
                                                        std::optional<std::string> url) {
  auto store = open_settings(app);
  if (!store)
    return std::unexpected(std::move(store.error()));
  if (url)
    (*store)->set(std::string(default_server_url_key), framework::Json(boost::json::string(*url)));
  else
    (*store)->erase(default_server_url_key);
  return save(**store);
}

std::expected<std::optional<std::string>, std::string> read_default_server_url(
    const framework::AppHandle& app) {
  auto store = open_settings(app);
  if (!store)
    return std::unexpected(std::move(store.error()));
  auto value = (*store)->get(default_server_url_key);
  if (!value || !value->is_string())
    return std::optional<std::string>();
  return std::optional<std::string>(std::string(value->get_string()));
}

std::expected<void, std::string> set_wsl_config(const framework::AppHandle& app, const WslConfig& config) {
  auto store = open_settings(app);
  if (!store)
    return std::unexpected(std::move(store.error()));
  (*store)->set(std::string(wsl_enabled_key), framework::Json(config.enabled));
  return save(**store);
}

WslConfig get_wsl_config_body() {
  return WslConfig{.enabled = false};
}

void install_settings_commands(ipc::CommandTable& table) {
  table.set_body<ipc::Cmd::install_cli>([]() -> ipc::Fallible<std::string> {
    if (auto installed = cli::install_cli(); !installed)
      return std::unexpected(std::move(installed.error()));
    return std::string();
  });
  table.set_body<ipc::Cmd::get_default_server_url>(
      [](ipc::AppHandle app) -> ipc::Fallible<std::optional<std::string>> {
        return read_default_server_url(app);
      });
  table.set_body<ipc::Cmd::set_default_server_url>(
      [](ipc::AppHandle app, std::optional<std::string> url) -> runtime::Task<ipc::Fallible<void>> {
        // The save writes and syncs a file: it runs on the blocking pool, not on an async worker.
        auto job = [app, url = std::move(url)]() mutable {
          return set_default_server_url(app, std::move(url));
        };
        auto saved = co_await runtime::spawn_blocking(std::move(job));
        if (!saved)
          co_return ipc::Fallible<void>(std::unexpect, "Failed to save settings: " + saved.error().message);
        co_return std::move(*saved);
      });
  table.set_body<ipc::Cmd::set_wsl_config>([](ipc::AppHandle app, WslConfig config) -> ipc::Fallible<void> {
    return set_wsl_config(app, config);
  });
  table.set_body<ipc::Cmd::get_wsl_config>(
      [](ipc::AppHandle) -> ipc::Fallible<WslConfig> { return get_wsl_config_body(); });
}

}  // namespace server
