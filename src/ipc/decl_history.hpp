#pragma once
// Commands of computer history.

#include <memory>

#include "history/computer_history_policy.hpp"
#include "ipc/declare.hpp"
#include "ipc/states.hpp"

namespace ipc {

LYCEO_IPC_DECL(computer_history_query, "",
               Fallible<computer_history::policy::ComputerHistoryPage>(
                   AppHandle, Webview, std::shared_ptr<computer_history::HistoryLifecycle>,
                   computer_history::policy::ComputerHistoryQuery),
               "app", "webview", "state", "input");

}  // namespace ipc
