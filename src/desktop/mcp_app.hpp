#pragma once
// The content-security declaration of an MCP tool's user interface: argument `csp` of
// `mcp_app_sandbox_create`.

#include <string>
#include <vector>

#include <boost/describe/class.hpp>

#include "wire/wire.hpp"

namespace mcp_app {

// Comes from the MCP server and is untrusted: decoding keeps the strings exactly as sent, and every
// entry must pass the sandbox's own origin check before it reaches a Content-Security-Policy header
// (";", ",", quotes or line breaks would otherwise add directives or header lines). Undeclared keys
// are ignored.
struct Policy {
  std::vector<std::string> connect_domains;
  std::vector<std::string> resource_domains;
  std::vector<std::string> frame_domains;
  std::vector<std::string> base_uri_domains;
};
BOOST_DESCRIBE_STRUCT(Policy, (), (connect_domains, resource_domains, frame_domains, base_uri_domains))
constexpr wire::Record wire_traits(const Policy*) {
  return wire::Record{.name = "Policy",
                      .module = "verizorodar_uva::mcp_app",
                      .doc =
                          " `_meta.ui.csp` of a UI resource (spec `McpUiResourceCsp`). Declared by the\n"
                          " MCP server and therefore untrusted: every entry is re-validated here.",
                      .rename_all = base::CaseRule::camel}
      .field("connect_domains", {.defaulted = true})
      .field("resource_domains", {.defaulted = true})
      .field("frame_domains", {.defaulted = true})
      .field("base_uri_domains", {.defaulted = true});
}

}  // namespace mcp_app
