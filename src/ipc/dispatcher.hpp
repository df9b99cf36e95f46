#pragma once
// The command dispatcher: the application's one handler for IPC calls without the "plugin:" prefix,
// reached after the framework's access check. It matches the name exactly and sends the call down the
// command's one route: a detached task on the async runtime, or the command's handler on the calling
// thread (the wrapper and inline routes). It returns false for a name that is no command; the
// framework then answers that the command was not found.
//
// It holds nothing that changes: the table of bodies is fixed once assembly made the dispatcher, and
// the runtime must outlive the application.

#include <memory>

#include "framework/app.hpp"
#include "ipc/binding.hpp"
#include "ipc/command_table.hpp"

namespace runtime {
class Runtime;
}

namespace ipc {

class Dispatcher {
 public:
  Dispatcher(std::shared_ptr<const CommandTable> table, runtime::Runtime& rt);

  // True when the name is a command: the call is answered (or, on the task route, will be).
  bool dispatch(Call call) const;
  // The framework's entry: takes the call out of the invocation only when the name matches.
  bool operator()(framework::Invoke& invoke) const;

 private:
  void run(Cmd cmd, Call&& call) const;

  std::shared_ptr<const CommandTable> table_;
  runtime::Runtime* runtime_;
};

// The forwarding handler for the framework's command-handler slot, holding a second reference to the
// shared dispatcher.
framework::InvokeHandler forwarding_handler(std::shared_ptr<const Dispatcher> dispatcher);

}  // namespace ipc
