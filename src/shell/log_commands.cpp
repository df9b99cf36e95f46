#include "shell/log_commands.hpp"

#include <filesystem>
#include <string>
#include <utility>

#include "config/context.hpp"
#include "ipc/command_table.hpp"
#include "logging/diagnostics.hpp"
#include "logging/frontend.hpp"
#include "plugins/opener.hpp"
#include "runtime/runtime.hpp"
#include "server/sidecar.hpp"
#include "shell/commands.hpp"

namespace shell {

diagnostics::Context diagnostics_context(const framework::AppHandle& app) {
  diagnostics::Context context;
  context.log_dir = [app] { return app.path().app_log_dir(); };
  context.desktop_dir = [app] { return app.path().desktop_dir(); };
  context.sidecar_program_path = [app] { return cli::sidecar_program_path(app); };
  context.reveal = [app](const std::filesystem::path& archive) {
    return plugins::opener::reveal_item_in_dir(app, archive);
  };
  context.bundle_id = app.context().identifier;
  context.version = app.context().version;
  context.console = "https://" + config::build_settings().web_host;
  return context;
}

void install_log_commands(ipc::CommandTable& table) {
  table.set_body<ipc::Cmd::frontend_log>([](std::string message) { logging::frontend_log(message); });
  table.set_body<ipc::Cmd::error_report_context>([]() -> runtime::Task<std::string> {
    // A failed read answers the empty text, as every problem of the excerpt does.
    auto excerpt = co_await runtime::spawn_blocking([] { return logging::error_report_context(); });
    co_return excerpt ? std::move(*excerpt) : std::string();
  });
  table.set_body<ipc::Cmd::collect_diagnostics>(
      [](ipc::AppHandle app) -> runtime::Task<ipc::Fallible<std::string>> {
        // Named before it is awaited: GCC 12 destroys a capturing lambda built inside a co_await
        // expression twice, which freed the context's buffers under the export.
        auto job = [context = diagnostics_context(app)] { return diagnostics::export_archive(context); };
        auto exported = co_await runtime::spawn_blocking(std::move(job));
        if (!exported)
          co_return ipc::Fallible<std::string>(std::unexpect, std::move(exported.error().message));
        co_return std::move(*exported);
      });
}

}  // namespace shell
