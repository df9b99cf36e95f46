#include "browser_panel/page_scripts.hpp"

namespace browser_panel {

const std::string& init_script() {
  static const std::string script = [] {
    std::string joined(result_bridge_script());
    joined += '\n';
    joined += message_bridge_script();
    joined += '\n';
    joined += agent_driver_script();
    return joined;
  }();
  return script;
}

}  // namespace browser_panel
