#include "shell/lib.hpp"

#include "shell/events.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/core.h>

#include "account/account_commands.hpp"
#include "account/account_state.hpp"
#include "account/app_store.hpp"
#include "account/device_authority.hpp"
#include "account/private_storage.hpp"
#include "base/digest.hpp"
#include "base/late_library.hpp"
#include "browser_panel/evaluation.hpp"
#include "browser_panel/panel_commands.hpp"
#include "companion/companion_commands.hpp"
#include "companion/pet_window.hpp"
#include "computer/access_policy.hpp"
#include "computer/computer_commands.hpp"
#include "computer/computer_dev.hpp"
#include "computer/control_sync.hpp"
#include "computer/main_app_guard.hpp"
#include "computer/storage.hpp"
#include "config/capabilities.hpp"
#include "config/context.hpp"
#include "config/embedded_assets.hpp"
#include "config/framework_glue.hpp"
#include "desktop/appearance_commands.hpp"
#include "desktop/inline_commands.hpp"
#include "desktop/markdown.hpp"
#include "desktop/mcp_app_sandbox.hpp"
#include "desktop/menu_bar_state.hpp"
#include "desktop/opener_commands.hpp"
#include "desktop/webview_defaults.hpp"
#include "desktop/window_reopen_state.hpp"
#include "desktop/windows.hpp"
#include "desktop/workflow_window.hpp"
#include "framework/headless.hpp"
#include "framework/paths.hpp"
#include "history/history_commands.hpp"
#include "history/history_lifecycle.hpp"
#include "ipc/command_table.hpp"
#include "ipc/dispatcher.hpp"
#include "logging/logging.hpp"
#include "lyceo/account_commands.hpp"
#include "lyceo/own_providers.hpp"
#include "lyceo/session.hpp"
#include "lyceo/session_commands.hpp"
#include "lyceo/session_start.hpp"
#include "lyceo/sign_in_commands.hpp"
#include "net/development_hosts.hpp"
#include "os/capture_helper.hpp"
#include "os/desktop.hpp"
#include "os_x11/x11_desktop.hpp"
#include "plugins/clipboard.hpp"
#include "plugins/decorum.hpp"
#include "plugins/deep_link.hpp"
#include "plugins/dialog.hpp"
#include "plugins/notification.hpp"
#include "plugins/opener.hpp"
#include "plugins/os.hpp"
#include "plugins/process.hpp"
#include "plugins/single_instance.hpp"
#include "plugins/store.hpp"
#include "plugins/window_state.hpp"
#include "plugins_net/http.hpp"
#include "plugins_net/updater.hpp"
#include "plugins_net/websocket.hpp"
#include "recovery/connection_commands.hpp"
#include "recovery/model_connection.hpp"
#include "recovery/recovery_dev_speed.hpp"
#include "recovery/recovery_states.hpp"
#include "recovery/service_enable.hpp"
#include "recovery/service_watcher.hpp"
#include "recovery/webview_marks.hpp"
#include "recovery/webview_watchdog.hpp"
#include "server/exit_handling.hpp"
#include "server/settings.hpp"
#include "server/shutdown_gate.hpp"
#include "server/shutdown_state.hpp"
#include "server/ssh.hpp"
#include "server/ssh_commands.hpp"
#include "shell/account_startup.hpp"
#include "shell/backend_choice.hpp"
#include "shell/exit_signals.hpp"
#include "shell/log_commands.hpp"
#include "shell/startup_commands.hpp"
#include "shell/startup_supervisor.hpp"
#include "startup/app_runtime.hpp"
#include "startup/startup_state.hpp"
#include "voice/shortcut_restore.hpp"
#include "voice/voice_commands.hpp"
#include "voice/voice_orb.hpp"

namespace lib {

namespace {

constexpr std::string_view kTarget = "verizorodar_uva";

// Size, position, maximised and full screen; not visibility, not decorations.
constexpr std::uint32_t kWindowStateFlags = 39;

std::shared_ptr<framework::Plugin> window_state_plugin() {
  plugins::window_state::Options options;
  options.flags = kWindowStateFlags;
  options.denylist = {"loading", std::string(config::kSignInWindowLabel)};
  options.filter = &window_state_filter;
  return std::make_shared<plugins::window_state::Plugin>(std::move(options));
}

// Which backend runs and why, said in the log once it is open.
struct BackendNote {
  std::string line;
};

// The backend the environment names, or the page engine where a display is reachable.
std::expected<std::pair<std::shared_ptr<framework::Backend>, std::string>, std::string> backend_for(
    const framework::EnvLookup& env) {
#if defined(LYCEO_WITH_WEBKITGTK)
  auto chosen = shell::choose_backend(env, [](std::string_view line) { LOG_INFO(kTarget, "{}", line); });
  if (!chosen)
    return std::unexpected(std::move(chosen.error()));
  return std::pair{std::move(chosen->backend), fmt::format("Backend: {} ({})", chosen->name, chosen->reason)};
#else
  auto backend = framework::backend_from_env(env);
  if (!backend)
    return std::unexpected(std::move(backend.error()));
  return std::pair{std::move(*backend), std::string("Backend: headless (this build has no page engine)")};
#endif
}

}  // namespace

bool window_state_filter(const std::string& label) {
  return label != voice_orb::label;
}

std::expected<void, std::string> setup(framework::AppHandle& app, const ipc::EventList& events) {
  auto log_dir = app.path().app_log_dir();
  if (!log_dir) {
    std::fprintf(stderr, "%s: %s\n", log_dir_failed_text.data(), log_dir.error().c_str());
    std::exit(1);
  }
  // Without its log the application does not start: the failure ends set-up with its own text.
  auto guard = logging::init(*log_dir);
  if (!guard)
    return std::unexpected(std::move(guard.error()));
  app.manage(std::move(*guard));
  LOG_INFO(kTarget, "{}", preserves_sidecars_text);
  if (auto note = app.try_state<BackendNote>(); note && !note->line.empty())
    LOG_INFO(kTarget, "{}", note->line);
  app.manage_with<startup_status::Startup>();
  app.manage_with<task_shutdown::Shutdown>();
  app.manage_with<window_reopen::Reopen>();
  app.manage_with<service_recovery::Recovery>();
  service_recovery::register_arming(app);
  app.manage_with<gateway_recovery::Recovery>();
  gateway_recovery::register_model_connection(app);
  {
    // The exit sequence closes what the built subsystems own; the others add theirs when they exist.
    task_shutdown::ExitHooks hooks;
    hooks.close_account_client = [](const framework::AppHandle& handle) {
      if (auto client = device_authority::registered_client(handle))
        device_authority::close(*client);
    };
    hooks.clear_appshots_registration = [](const framework::AppHandle&) {
      appshots_shortcut::clear_registration();
    };
    hooks.clear_voice_registration = [](const framework::AppHandle&) {
      voice_shortcut::clear_registration();
    };
    hooks.stop_ssh_tunnels = [](const framework::AppHandle& handle) {
      if (const auto state = handle.try_state<ssh::SshState>())
        ssh::policy::stop_all(*state);
    };
    hooks.lock_private_storage =
        [](const framework::AppHandle& handle) -> runtime::Task<std::expected<void, std::string>> {
      // History collection stops before the storage it writes to is locked; a stop that failed has
      // still moved the collection on, so its collector records nothing more.
      // Held while the stop runs: the exit clears the application's states meanwhile.
      if (const auto history = handle.try_state<computer_history::Lifecycle>()) {
        auto stopping = computer_history::stop_collection(*history);
        (void)co_await std::move(stopping);
      }
      co_return private_storage::lock(handle);
    };
    hooks.stop_history_collection = &computer_history::stop_collection_blocking;
    hooks.sign_out_at_quit = [](const framework::AppHandle& handle) {
      lyceo::session::sign_out_at_quit(handle);
    };
    hooks.hide_pet = &companion_window::hide_pet;
    app.manage(std::move(hooks));
  }
  app.manage(shell::session_install_hooks());
  // Saving the computer-access preferences re-registers the appshots shortcut under the new rules.
  app.manage(computer::policy::AccessChangeListener{&appshots_shortcut::reload_after_access_change});
  // Appshots start the capture helper from the system folder, kept in the application's data folder.
  if (auto data = app.path().app_data_dir()) {
    os::capture_helper::set_system_directory(*data / std::string(computer::capture_system_folder));
    computer::storage::set_own_root(*data);
  }
  desktop_account::clear_stored_session(app);
  desktop_account::load_account_state(app);  // once per process; later calls find it done
  desktop_account::install_client(app);
  ipc::mount_events(app, events);
  app.manage_with<menu_bar::ComputerMenuState>();
  lyceo::session::start(app);
  startup::spawn_startup_supervisor(app);
  return {};
}

void on_second_instance(framework::AppHandle& app, std::vector<std::string> args, std::string working_dir) {
  (void)working_dir;
  if (const auto links = app.try_state<plugins::deep_link::DeepLinks>())
    (void)links->handle_args(args);
  auto reopen = window_reopen::reopen_task(app);
  (void)runtime::spawn(startup::runtime_of(app), std::move(reopen));
}

std::expected<Assembly, std::string> assemble(const std::shared_ptr<runtime::Runtime>& rt,
                                              AssemblyOptions options) {
  // 1. The typed events, in their order.
  const ipc::EventList& events = shell::application_events();

  // 2. The generated context, built on its own 8 MiB thread. It is joined where it is first needed
  // (the access check below): the backend and the facilities are made meanwhile, which the context
  // does not need. A failed backend choice still waits for it, so that a context that panics ends
  // the process first, as when it was joined here.
  std::shared_ptr<context::ContextBuild> pending = options.context;
  if (!pending)
    pending = std::make_shared<context::ContextBuild>(config::AssetTable(config::embedded_assets()));

  // 3. The builder, with the backend the environment names.
  framework::AppBuilder builder;
  if (options.env)
    builder.env(options.env);
  builder.reexec_on_restart(options.reexec_on_restart);
  if (!options.backend) {
    auto backend = backend_for(options.env ? options.env : framework::process_env());
    if (!backend) {
      (void)pending->take();
      return std::unexpected(std::move(backend.error()));
    }
    options.backend = std::move(backend->first);
    builder.manage(BackendNote{std::move(backend->second)});
  }
  builder.backend(std::move(options.backend));
  builder.manage(startup::AppRuntime{rt.get()});
  builder.manage(windows::WindowTasks{.runtime = rt.get()});

  // 4. Facilities 1 to 15.
  builder.plugin(app_store::init());
  builder.plugin(std::make_shared<plugins::single_instance::Plugin>(plugins::single_instance::Options{
      .on_second_instance = &on_second_instance, .socket_dir = {}, .args = {}, .exit_process = {}}));
  builder.plugin(std::make_shared<plugins::deep_link::Plugin>());
  builder.plugin(std::make_shared<plugins::os::Plugin>());
  builder.plugin(window_state_plugin());
  // Pages may not open the account store: it holds the device id and the protected gateway token.
  plugins::store::Options stores;
  stores.hidden_from_pages.insert(std::string(desktop_account::account_store_file));
  builder.plugin(std::make_shared<plugins::store::Plugin>(std::move(stores)));
  builder.plugin(std::make_shared<plugins::dialog::Plugin>());
  builder.plugin(std::make_shared<plugins::process::Plugin>());
  plugins::opener::Options opener;
  opener.scope_check = &config::opener_scope_check;
  opener.open_links_in_pages = true;
  builder.plugin(std::make_shared<plugins::opener::Plugin>(std::move(opener)));
  builder.plugin(std::make_shared<plugins::clipboard::Plugin>());
  plugins_net::http::Options http;
  http.scope_check = &config::fetch_scope_check;
  http.runtime = rt;
  builder.plugin(std::make_shared<plugins_net::http::Plugin>(std::move(http)));
  plugins_net::websocket::Options websocket;
  websocket.runtime = rt;
  builder.plugin(std::make_shared<plugins_net::websocket::Plugin>(std::move(websocket)));
  builder.plugin(std::make_shared<plugins::notification::Plugin>());
  builder.plugin(webview_defaults::init());
  webview_recovery::PluginOptions webview_recovery_options;
  webview_recovery_options.runtime = rt;
  webview_recovery_options.open_sign_in_window = &windows::open_sign_in_window;
  webview_recovery_options.watchdog.timings =
      webview_recovery::timings_from_env(options.env ? options.env : framework::process_env());
  builder.plugin(webview_recovery::init(std::move(webview_recovery_options)));
  builder.manage(
      service_recovery::watcher_time_from_env(options.env ? options.env : framework::process_env()));
  std::string desktop_note;
  {
    // Development runs may look at a described stand-in desktop and watch the control confirmation's
    // retries in seconds (release builds read neither). Otherwise computer use looks at the session's
    // own desktop where it is an X11 one; elsewhere it keeps none and says why.
    const framework::EnvLookup env = options.env ? options.env : framework::process_env();
    if (auto desktop = computer::development_desktop(env)) {
      os::desktop::install_backend(std::move(desktop));
    } else if (auto x11 = os::x11::session_desktop(env)) {
      os::desktop::install_backend(std::move(*x11));
      // Captures of that desktop are taken by the program's own helper beside the executable; the
      // stand-in desktop above keeps the system folder's helper that its tests put in place.
      if (auto dir = framework::PathResolver(std::string(), env).executable_dir())
        os::capture_helper::set_helper_program(*dir / std::string(os::capture_helper::helper_name));
      desktop_note = "Computer use looks at the X11 desktop on display " + env("DISPLAY").value_or("");
    } else {
      desktop_note = "Computer use has no desktop: " + x11.error();
    }
    if (auto factor = recovery::development_speed(env, computer::control_sync_speed_variable))
      builder.manage(computer::broker::SyncTime{recovery::faster_time(*factor)});
    if (auto factor = recovery::development_speed(env, computer_history::collection_speed_variable))
      computer_history::set_collector_time(recovery::faster_time(*factor));
  }

  // 5, 6. The "mcp-app" scheme and its sandbox table.
  builder.register_uri_scheme(std::string(mcp_app::scheme), &mcp_app::handle_protocol);
  builder.manage(mcp_app::Sandbox{});

  // 7. The command dispatcher behind the access check.
  auto table = std::make_shared<ipc::CommandTable>();
  inline_commands::install_inline_commands(*table);
  server::install_settings_commands(*table);
  startup::install_startup_commands(*table);
  shell::install_log_commands(*table);
  windows::install_window_commands(*table);
  workflow_window::install_workflow_commands(*table);
  mcp_app::install_mcp_app_commands(*table);
  {
    auto main_app = [](const framework::Webview& webview) {
      return computer::policy::require_main_app(webview);
    };
    menu_bar::install_menu_commands(*table, main_app);
    appearance::install_appearance_commands(*table, main_app);
  }
  markdown::install_markdown_commands(*table);
  desktop_account::install_account_commands(*table);
  lyceo::commands::install_sign_in_commands(*table);
  lyceo::commands::install_session_commands(*table);
  lyceo::commands::install_student_account_commands(*table);
  service_recovery::install_service_recovery_commands(*table);
  gateway_recovery::install_model_connection_commands(*table);
  lyceo::commands::install_provider_commands(*table);
  ssh::install_ssh_commands(*table);
  file_openers::install_opener_commands(*table, *rt);
  task_shutdown::install_shutdown_commands(*table, *rt);
  webview_recovery::install_webview_recovery_commands(*table);
  companion_window::install_companion_commands(*table);
  voice::install_voice_commands(*table);
  computer_history::install_history_commands(*table);
  browser_panel::install_panel_commands(*table);
  browser_panel::install_evaluation_commands(*table);
  computer::install_computer_commands(*table);
  auto dispatcher = std::make_shared<const ipc::Dispatcher>(table, *rt);
  builder.invoke_handler(ipc::forwarding_handler(dispatcher));
  const config::Context context = pending->take();
  config::install_access_check(builder, context);

  // 8. The setup hook, with the typed events to mount.
  // The log opens in set-up, so the desktop chosen above is written down there.
  builder.setup([&events, desktop_note](framework::AppHandle& app) {
    auto ready = setup(app, events);
    if (ready && !desktop_note.empty())
      LOG_INFO(kTarget, "{}", desktop_note);
    return ready;
  });

  // 9. Window decorations and signed updates.
  builder.plugin(std::make_shared<plugins::decorum::Plugin>());
  plugins_net::updater::Plugin::Config updater;
  updater.runtime = rt;
  builder.plugin(std::make_shared<plugins_net::updater::Plugin>(std::move(updater)));

  // 10. Build.
  auto app = builder.build(config::to_framework_context(context));
  if (!app)
    return std::unexpected(std::move(app.error()));
  return Assembly{std::move(*app), std::move(table)};
}

int run() {
  // The generated context takes a few milliseconds on a thread of its own; begun first, it is built
  // while the runtime's threads are made and the application is assembled around it.
  auto generated = std::make_shared<context::ContextBuild>(config::AssetTable(config::embedded_assets()));
  // The runtime outlives the application: tasks still running at exit end with it.
  auto rt = std::make_shared<runtime::Runtime>();
  // The TLS library builds its configuration and algorithm tables on its first digest, a few
  // milliseconds of work the set-up would otherwise do on the main thread (the credential store names
  // its files by digest) before the sign-in window can answer. Here it overlaps the assembly instead.
  rt->post_blocking([] { (void)base::sha256({}); });
  auto assembled = assemble(rt, {.context = std::move(generated)});
  if (!assembled) {
    std::fprintf(stderr, "error while running application: %s\n", assembled.error().c_str());
    return 1;
  }
  // 11. Run.
  auto& app = assembled->app;
  // The desktop's exit request by signal takes the same quit path as the application's own quit.
  shell::ExitSignals signals([handle = app.handle()](int sig) {
    LOG_INFO(kTarget, "Received {}, quitting", shell::signal_name(sig));
    handle.request_quit();
  });
  // A library opened on first use that is missing or broken: its reason is logged, and a call that
  // no caller can take an error for quits the program as its own quit does.
  base::late::set_handlers({
      .report = [](std::string_view why) { LOG_ERROR(kTarget, "A library could not be loaded: {}", why); },
      .cannot_answer =
          [handle = app.handle()](std::string_view) {
            LOG_ERROR(kTarget, "A call into a library that could not be loaded cannot go on: quitting");
            handle.request_quit();
          },
  });
  // Exit requests go through the quit checkpoint; the exit itself runs the exit sequence.
  auto* runtime = rt.get();
  const int code = app.run_return(
      [runtime](framework::AppHandle& h, framework::RunEvent& e) { on_run_event(*runtime, h, e); });
  base::late::set_handlers({});
  rt->shutdown();
  return code;
}

}  // namespace lib
