#include "desktop/workflow_window.hpp"

#include <span>
#include <utility>

#include "base/base64.hpp"
#include "base/digest.hpp"
#include "base/mutex.hpp"
#include "base/result.hpp"
#include "base/text.hpp"
#include "desktop/commands.hpp"
#include "desktop/windows.hpp"
#include "ipc/command_table.hpp"
#include "server/shutdown_gate.hpp"

namespace workflow_window {

namespace {

// Held while a request looks for its window and creates it; shared with no other code.
base::Mutex<>& workflow_lock() {
  static base::Mutex<> lock;
  return lock;
}

}  // namespace

std::string label_of(std::string_view directory) {
  return std::string(label_prefix) + base::sha256_hex(directory);
}

std::string address_of(std::string_view directory) {
  return std::string(address_prefix) +
         base::base64url_encode(std::span<const unsigned char>(
             reinterpret_cast<const unsigned char*>(directory.data()), directory.size()));
}

std::expected<void, std::string> create(const framework::AppHandle& app, const std::string& directory) {
  // Read without the shutdown lock: the flag is set once the shutdown has finished and never cleared.
  if (const auto shutdown = app.try_state<task_shutdown::Shutdown>();
      shutdown != nullptr && shutdown->stopped.load())
    return base::fail(service_stopped_text);
  if (base::trim(directory).empty())
    return base::fail(directory_required_text);
  std::string label = label_of(directory);
  std::string address = address_of(directory);

  auto held = workflow_lock().lock();
  if (!held)
    return base::fail(poisoned_text);
  if (auto existing = app.get_window(label)) {
    if (auto r = existing->show(); !r)
      return std::unexpected(std::move(r.error()));
    if (auto r = existing->unminimize(); !r)
      return std::unexpected(std::move(r.error()));
    if (auto r = existing->set_focus(); !r)
      return std::unexpected(std::move(r.error()));
    return {};
  }
  windows::WindowBuilder builder = windows::webview_options(
      windows::WindowBuilder(std::move(label), framework::WebviewUrl::app(address)), app, true);
  builder.options.title = std::string(title);
  builder.options.inner_size = inner_size;
  builder.options.min_inner_size = min_inner_size;
  // As for the additional windows: no browser extensions.
  builder.options.webview.browser_extensions = false;
  // A workspace of its own, read at length: the zoom keys work here.
  builder.options.webview.zoom_hotkeys_enabled = true;
  auto window = std::move(builder).build(app);
  if (!window)
    return base::fail(std::string(create_failed_prefix) + window.error());
  return {};
}

void install_workflow_commands(ipc::CommandTable& table) {
  table.set_body<ipc::Cmd::open_workflow_window>(
      [](ipc::AppHandle app, std::string directory) -> runtime::Task<ipc::Fallible<void>> {
        auto job = [app, directory] { return create(app, directory); };
        auto ran = co_await runtime::spawn_blocking(std::move(job));
        if (!ran)
          co_return base::fail(std::string(job_failed_prefix) + ran.error().message);
        co_return std::move(*ran);
      });
}

}  // namespace workflow_window
