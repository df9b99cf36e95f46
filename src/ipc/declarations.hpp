#pragma once
// Every command's declaration, one header per owning subsystem.

#include "ipc/decl_account.hpp"
#include "ipc/decl_browser_panel.hpp"
#include "ipc/decl_companion.hpp"
#include "ipc/decl_computer.hpp"
#include "ipc/decl_desktop.hpp"
#include "ipc/decl_history.hpp"
#include "ipc/decl_lyceo.hpp"
#include "ipc/decl_recovery.hpp"
#include "ipc/decl_server.hpp"
#include "ipc/decl_startup.hpp"
#include "ipc/decl_voice.hpp"
