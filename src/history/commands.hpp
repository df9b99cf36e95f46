#pragma once
// Commands of computer history.

#include <memory>

#include "history/computer_history.hpp"
#include "history/computer_history_policy.hpp"
#include "ipc/declare.hpp"

// Managed states the declarations inject; their owners define them and install the bodies.
namespace computer_history {
struct HistoryLifecycle;  // the history collector's lifecycle
}

namespace ipc {

using HistoryState = std::shared_ptr<computer_history::HistoryLifecycle>;

LYCEO_IPC_DECL(computer_history_status, "",
               Fallible<computer_history::ComputerHistoryStatus>(AppHandle, Webview, HistoryState), "app",
               "webview", "state");
LYCEO_IPC_DECL(computer_history_update, "",
               Fallible<computer_history::ComputerHistoryStatus>(
                   AppHandle, Webview, HistoryState, computer_history::policy::ComputerHistoryPreferences),
               "app", "webview", "state", "input");
LYCEO_IPC_DECL(computer_history_pause, "",
               Fallible<computer_history::ComputerHistoryStatus>(AppHandle, Webview, HistoryState), "app",
               "webview", "state");
LYCEO_IPC_DECL(computer_history_clear, "",
               Fallible<computer_history::ComputerHistoryStatus>(AppHandle, Webview, HistoryState), "app",
               "webview", "state");
LYCEO_IPC_DECL(computer_history_query, "",
               Fallible<computer_history::policy::ComputerHistoryPage>(
                   AppHandle, Webview, HistoryState, computer_history::policy::ComputerHistoryQuery),
               "app", "webview", "state", "input");

}  // namespace ipc
