#pragma once
// The command signature registry of the whole application: every folder's declarations brought
// together, one record per command in the command list's order, then the typed events. Built for the
// front end's typed bindings by the metadata tool; nothing reads it while the application runs.

#include <vector>

#include "account/commands.hpp"
#include "browser_panel/commands.hpp"
#include "companion/commands.hpp"
#include "computer/commands.hpp"
#include "desktop/commands.hpp"
#include "history/commands.hpp"
#include "ipc/signatures.hpp"
#include "lyceo/commands.hpp"
#include "recovery/commands.hpp"
#include "server/commands.hpp"
#include "shell/commands.hpp"
#include "voice/commands.hpp"

namespace shell {

// The records of the declared commands, in the command list's order.
std::vector<ipc::Record> command_signatures(ipc::SignatureTypes& types);

// The whole registry: the command records, then the application's typed events in their order.
ipc::Registry build_registry();

}  // namespace shell
