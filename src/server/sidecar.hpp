#pragma once
// Starting the local service and watching it: the program path, its command line and environment,
// containment and the memory cap, the two output readers, the output consumer with the server-ready
// marker and the migration filter, and the lifecycle watcher.
//
// Per spawned service, on the async runtime: two line readers (each on a thread of its own, handing
// lines into the bounded output channel and waiting while it is full), one output consumer and one
// lifecycle watcher that polls the child's exit every 100 ms and asks for the tree's end at most once.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/secret.hpp"
#include "framework/app.hpp"
#include "local_service/local_service_client.hpp"
#include "local_service/server_state.hpp"
#include "os/process.hpp"
#include "runtime/channels.hpp"
#include "server/sqlite_migration.hpp"

namespace cli {

inline constexpr std::string_view kTarget = "verizorodar_uva::cli";
inline constexpr std::string_view program_name = "diroziriduz-oza";
inline constexpr std::string_view service_username = local_service::service_username;

inline constexpr std::size_t output_channel_capacity = 256;
inline constexpr std::chrono::milliseconds exit_poll_interval{100};

// --- Output events -----------------------------------------------------------------------------------

struct StdoutLine {
  std::string line;
};
struct StderrLine {
  std::string line;
};
struct ReadError {
  std::string text;
};
struct Terminated {
  std::optional<int> code;
  std::optional<int> signal;
};
using SidecarEvent = std::variant<StdoutLine, StderrLine, ReadError, Terminated>;

// "code=Some(2) signal=None".
std::string describe(const Terminated& t);

// The bound port announced by the service, or why it was not.
using PortOutcome = std::expected<std::uint16_t, std::string>;

// --- Launch ------------------------------------------------------------------------------------------

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Where a launch looks for its parts. Absent fields mean the defaults (the program beside the running
// executable, the framework's resource folder, this process's environment, the default cgroup parent,
// the machine's physical memory). Registered as a managed state by development runs and tests that
// point the launch at a stand-in build.
struct LaunchSettings {
  std::optional<std::filesystem::path> program;
  std::optional<std::filesystem::path> resource_dir;
  std::optional<os::Environment> base_environment;
  std::optional<std::filesystem::path> cgroup_parent;
  std::function<std::expected<std::uint64_t, std::string>()> total_memory;
};

// The running executable's folder joined with the program name.
std::filesystem::path sidecar_program_path(const framework::AppHandle& app);

// Two random UUID texts joined (72 characters), made once per process.
const std::string& native_gateway_secret();
const std::string& native_task_secret();

// Removes the inherited names that must never reach the service (credentials and switches of other
// tools, the private-storage variables).
void clear_inherited_env(os::Environment& env);
// The names, in removal order.
const std::vector<std::string_view>& cleared_names();

// The signed-in student's part of the environment: the gateway's 26 pairs for the session's student and
// gateway handle, then BREVARO_CODEX_PROXY_RESOLVER_TOKEN and _URL; or a LYCEO_ code.
std::expected<Pairs, std::string> student_environment();

// Splits at Unicode white space; empty pieces are dropped.
std::vector<std::string> split_arguments(std::string_view text);

// What `run_cli` hands back: the receiving side of the output channel and the record fields.
struct RunResult {
  framework::AppHandle app;
  runtime::Receiver<SidecarEvent> output;
  server::OwnedService record;  // owner not set
};

// Runs the program with `arguments` (the whole command line after the program path). Synchronous; must
// run on a thread of the async runtime (the readers and the watcher are started on it). Nothing is
// started when it fails.
std::expected<RunResult, std::string> run_cli(const framework::AppHandle& app, std::string_view arguments,
                                              const Pairs& caller_pairs,
                                              std::optional<base::Secret> gateway_token = std::nullopt);

struct SpawnResult {
  server::OwnedService record;  // owner = the caller's binding key
  runtime::OneShotReceiver<PortOutcome> port;
  runtime::OneShotReceiver<Terminated> exit;
};

// Starts the service's `serve` command on host:port with the service credentials; "Cannot start the
// local service: {error}" on failure.
std::expected<SpawnResult, std::string> spawn_sidecar(const framework::AppHandle& app, std::string_view host,
                                                      std::uint16_t port, std::string_view password,
                                                      std::optional<base::Secret> gateway_token,
                                                      std::string_view binding_key);

// --- Memory cap --------------------------------------------------------------------------------------

// The cap for this machine, or why there is none (logged as a warning by the launch).
std::expected<std::uint64_t, std::string> engine_memory_cap(const LaunchSettings* settings);

// --- Output ------------------------------------------------------------------------------------------

// What `parse_server_ready` (cli.hpp) makes of one standard-output line.
using MarkerResult = std::expected<std::optional<std::uint16_t>, std::string>;

namespace sqlite_migration {
// read_progress_line: server/sqlite_migration.hpp.

struct FilterState {
  bool done = false;
};
// Swallows progress lines (emitting "sqlite-migration-progress") until the first "done"; passes the
// rest on unchanged.
std::optional<SidecarEvent> parse_progress_line(FilterState& state, const framework::AppHandle& app,
                                                SidecarEvent event);
// Emits the typed event to every window and native listener.
void emit(const framework::AppHandle& app, const SqliteMigrationProgress& progress);
}  // namespace sqlite_migration

// Reads the output channel for the life of the service: logs lines, sends the bound port (or why not)
// and the termination report, each at most once.
runtime::Task<void> consume_sidecar_output(framework::AppHandle app, runtime::Receiver<SidecarEvent> events,
                                           runtime::OneShotSender<PortOutcome> port,
                                           runtime::OneShotSender<Terminated> exit);

// --- Lifecycle ---------------------------------------------------------------------------------------

// Has the child exited? Sets `exited` when it has.
std::expected<std::optional<os::ExitStatus>, std::string> poll_child_exit(os::Child& child,
                                                                          const server::Lifecycle& lifecycle);

}  // namespace cli
