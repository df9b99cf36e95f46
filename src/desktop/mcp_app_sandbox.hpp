#pragma once
// The tool interfaces of MCP tools, stored for the "mcp-app" scheme: each document the front end
// opens gets a random token and is served under it with its own content security policy, beside a
// fixed proxy page that frames it in a sandboxed inner frame and relays the MCP Apps messages.
//
// The document and its policy declaration come from an MCP server and are untrusted. The view runs
// in an opaque origin (the proxy's inner frame and the policy's own sandbox directive), may be framed
// only by the proxy inside the application, and may reach only the https origins that survived the
// entry check.
//
// Threads: the commands run on the main thread and the scheme handler on the thread the framework
// answers it on; all of them hold the store's lock only for a map look-up or change.

#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.hpp"
#include "desktop/mcp_app.hpp"
#include "framework/app.hpp"

namespace ipc {
class CommandTable;
}

namespace mcp_app {

inline constexpr std::string_view scheme = "mcp-app";

inline constexpr std::size_t max_html_bytes = 4 * 1024 * 1024;
inline constexpr std::size_t max_stored = 48;

inline constexpr std::string_view too_large_text = "The tool interface exceeds the 4 MB limit";
inline constexpr std::string_view storage_unavailable_text = "Tool interface storage is unavailable";
inline constexpr std::string_view too_many_text =
    "Too many tool interfaces are open; close one before opening another";
inline constexpr std::string_view unavailable_body = "Tool interface unavailable";
inline constexpr std::string_view unavailable_policy = "default-src 'none'";

struct StoredView {
  std::string html;
  std::string csp;
};

// Managed state, registered by the assembly. Held through a pointer so the value can be handed to
// the builder.
struct Sandbox {
  using Table = std::map<std::string, StoredView, std::less<>>;
  std::shared_ptr<base::Mutex<Table>> views = std::make_shared<base::Mutex<Table>>();
};

// The origin an entry names, when it is one a view may use: an absolute https URL with a host, no
// user name or password, and a host free of ; ' " * and space. The origin is written as the URL
// standard serialises it (lower-case host, Punycode, the port only when it is not 443).
std::optional<std::string> accepted_origin(std::string_view entry);
// The accepted origins of a list, sorted by bytes, each once.
std::vector<std::string> normalised_sources(const std::vector<std::string>& entries);
// "keyword" alone for an empty list, else "keyword origin origin ...".
std::string source_list(std::string_view keyword, const std::vector<std::string>& sources);

// The policy of a view and the fixed policy of the proxy page.
std::string view_policy(const Policy& policy);
std::string proxy_policy();
// The proxy page as written, its host unknown (such a page does nothing).
std::string_view proxy_page();
// The proxy page served for every stored token, bound to the origin of the page that frames it.
std::string proxy_page(std::string_view host_origin);
// That origin for a proxy at `proxy_url`: the front end's origin in the same address form, or empty
// for an address of neither form.
std::string host_origin_for(std::string_view proxy_url);

// `mcp_app_sandbox_create`: the new token, or one of the texts above.
std::expected<std::string, std::string> create(Sandbox& sandbox, std::string html,
                                               const std::optional<Policy>& csp);
// `mcp_app_sandbox_close`: forgets the token; an unknown one, or an unusable store, changes nothing.
void close(Sandbox& sandbox, std::string_view token);

// The scheme's handler: ".../TOKEN/view" and ".../TOKEN/proxy" of stored tokens, every other request
// the unavailable page; every answer with the five response headers.
framework::SchemeResponse handle_protocol(framework::AppHandle& app, const framework::SchemeRequest& request);
framework::SchemeResponse respond(Sandbox* sandbox, const framework::SchemeRequest& request);

void install_mcp_app_commands(ipc::CommandTable& table);

}  // namespace mcp_app
