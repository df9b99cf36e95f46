#include "plugins/process.hpp"

#include "plugins/common.hpp"

namespace plugins::process {

bool Plugin::on_invoke(framework::Invoke& invoke) {
  const std::string& cmd = invoke.command();
  if (cmd == "restart") {
    // Answered first: the page may be gone once the exit goes ahead.
    invoke.resolver().resolve(nullptr);
    invoke.app().request_restart();
    return true;
  }
  if (cmd == "exit") {
    invoke.resolver().reject(detail::not_supported("process", cmd));
    return true;
  }
  return false;
}

}  // namespace plugins::process
