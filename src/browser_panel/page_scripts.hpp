#pragma once
// The page scripts every panel webview runs at the start of each document, before the page's own
// scripts: the result bridge, the message bridge and the agent driver. Their text lives in
// browser_panel/scripts/*.js and is embedded at build time.

#include <string>
#include <string_view>

namespace browser_panel {

std::string_view result_bridge_script();
std::string_view message_bridge_script();
std::string_view agent_driver_script();

// The three joined by line feeds, in that order: the panel's one initialization script.
const std::string& init_script();

}  // namespace browser_panel
