#pragma once
// The start-up shell's command bodies: `get_startup_status`, `await_initialization` and
// `retry_startup`.

#include <memory>
#include <string>

#include "ipc/binding.hpp"
#include "runtime/runtime.hpp"
#include "startup/init_channel.hpp"
#include "startup/server_ready.hpp"

namespace ipc {
class CommandTable;
}
namespace server {
struct ServerState;
}
struct InitState;

namespace startup {

inline constexpr std::string_view server_status_failed_text = "Failed to get server status";

// `get_startup_status`: the status of the managed `startup_status::Startup`, or its error text.
void install_startup_status_commands(ipc::CommandTable& table);

// `await_initialization`: sends every initialisation step from now on over `events` until done was
// sent or nobody publishes any more, and answers the connection data once the connection set-up has
// delivered them (after the last step message), or "Failed to get server status".
runtime::Task<std::expected<ServerReadyData, std::string>> await_initialization(
    std::shared_ptr<server::ServerState> state, std::shared_ptr<InitState> init,
    ipc::Channel<InitStep> events);

// All three bodies.
void install_startup_commands(ipc::CommandTable& table);

}  // namespace startup
