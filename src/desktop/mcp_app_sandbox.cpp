#include "desktop/mcp_app_sandbox.hpp"

#include <algorithm>
#include <utility>

#include "base/random.hpp"
#include "desktop/commands.hpp"
#include "framework/app.hpp"
#include "ipc/command_table.hpp"
#include "net/url.hpp"

namespace mcp_app {

namespace {

// Where the proxy and its view may be framed. The framework serves its own front end under
// "app://localhost" and "http://app.localhost", and custom schemes under their own scheme and under
// "http://<scheme>.localhost"; a frame-ancestors list must name every ancestor, the workbench's
// origin included.
constexpr std::string_view kAppAncestors = "app://localhost http://app.localhost";
constexpr std::string_view kSchemeSources = "mcp-app: http://mcp-app.localhost";
// What the view may do even when it is opened outside the proxy: never run in a shared origin. The
// proxy's inner frame narrows this further through its own sandbox attribute.
constexpr std::string_view kViewSandbox =
    "sandbox allow-scripts allow-forms allow-modals allow-popups allow-downloads";

bool forbidden_host_char(char c) {
  return c == ';' || c == '\'' || c == '"' || c == '*' || c == ' ';
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty())
      out.push_back(' ');
    out += s;
  }
  return out;
}

// A token: a random version-4 UUID as 32 lower-case hexadecimal digits.
std::string new_token() {
  std::string id = base::uuid_v4();
  std::erase(id, '-');
  return id;
}

framework::SchemeResponse answer(int status, std::string body, std::string policy) {
  return framework::SchemeResponse{.status = status,
                                   .headers = {{"Content-Type", "text/html; charset=utf-8"},
                                               {"Content-Security-Policy", std::move(policy)},
                                               {"Cache-Control", "no-store"},
                                               {"Referrer-Policy", "no-referrer"},
                                               {"X-Content-Type-Options", "nosniff"}},
                                   .body = std::move(body)};
}

framework::SchemeResponse unavailable() {
  return answer(404, std::string(unavailable_body), std::string(unavailable_policy));
}

// The proxy page. It refuses to run at the top or beside its host, and takes its host's origin from
// the program, which writes it in where the page is served (the engine sends no referrer for frames
// of our own schemes, and a referrer is the framing page's to choose anyway). A page served with no
// host does nothing at all: every message could then come from anyone and nothing it sends could be
// addressed.
constexpr std::string_view kProxyPage = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="color-scheme" content="light dark">
<title>Tool interface</title>
<style>
html, body { margin: 0; padding: 0; width: 100%; height: 100%; overflow: hidden; background: transparent; }
iframe { display: block; border: 0; width: 100%; height: 100%; background: transparent; color-scheme: inherit; }
</style>
</head>
<body>
<script>
(() => {
  "use strict";
  if (window.top === window) {
    throw new Error("mcp-app proxy must run inside an iframe");
  }
  let sameOrigin = false;
  try {
    void window.top.document;
    sameOrigin = true;
  } catch (_) {
    // Cross-origin: the expected case.
  }
  if (sameOrigin) {
    throw new Error("mcp-app proxy is not isolated from its host");
  }
  const hostOrigin = /*host-origin*/null;
  if (!hostOrigin || hostOrigin === "null") {
    return;
  }
  const frame = document.createElement("iframe");
  frame.setAttribute("sandbox", "allow-scripts");
  frame.setAttribute("referrerpolicy", "no-referrer");
  frame.setAttribute("title", "Tool interface");
  document.body.appendChild(frame);
  const sandboxTokens = ["allow-scripts", "allow-forms", "allow-modals", "allow-popups", "allow-downloads"];
  const permissions = [
    ["camera", "camera"],
    ["microphone", "microphone"],
    ["geolocation", "geolocation"],
    ["clipboardWrite", "clipboard-write"],
  ];
  let loaded = false;
  window.addEventListener("message", (event) => {
    if (event.source === window.parent) {
      if (event.origin !== hostOrigin) {
        return;
      }
      const data = event.data;
      if (data && typeof data === "object" && data.method === "ui/notifications/sandbox-resource-ready") {
        if (loaded) {
          return;
        }
        loaded = true;
        const params = data.params && typeof data.params === "object" ? data.params : {};
        if (typeof params.sandbox === "string") {
          const kept = [];
          for (const token of params.sandbox.split(/\s+/).concat(["allow-scripts"])) {
            if (sandboxTokens.includes(token) && !kept.includes(token)) {
              kept.push(token);
            }
          }
          frame.setAttribute("sandbox", kept.join(" "));
        }
        const wanted = params.permissions && typeof params.permissions === "object" ? params.permissions : {};
        const allow = permissions.filter(([key]) => wanted[key]).map(([, feature]) => feature);
        if (allow.length > 0) {
          frame.setAttribute("allow", allow.join("; "));
        }
        const address = new URL(window.location.href);
        address.pathname = address.pathname.replace(/proxy$/, "view");
        address.search = "";
        address.hash = "";
        frame.src = address.href;
        return;
      }
      if (frame.contentWindow) {
        frame.contentWindow.postMessage(data, "*");
      }
      return;
    }
    if (frame.contentWindow && event.source === frame.contentWindow) {
      const data = event.data;
      if (data && typeof data === "object" && data.jsonrpc === "2.0") {
        window.parent.postMessage(data, hostOrigin);
      }
    }
  });
  window.parent.postMessage({ jsonrpc: "2.0", method: "ui/notifications/sandbox-proxy-ready", params: {} }, hostOrigin);
})();
</script>
</body>
</html>
)html";

}  // namespace

std::optional<std::string> accepted_origin(std::string_view entry) {
  auto url = net::Url::parse(entry);
  if (!url || url->scheme() != "https" || !url->username().empty() || !url->password().empty())
    return std::nullopt;
  if (url->host_kind() == net::HostKind::none || url->host_kind() == net::HostKind::empty ||
      url->host().empty())
    return std::nullopt;
  if (std::any_of(url->host().begin(), url->host().end(), forbidden_host_char))
    return std::nullopt;
  net::Origin origin = url->origin();
  if (origin.opaque)
    return std::nullopt;
  // A comma starts another policy in the header and a semicolon another directive; white space
  // separates sources. None of them belongs in an origin.
  std::string text = origin.serialize();
  if (text.find_first_of(",; \t\n\r\f\v") != std::string::npos)
    return std::nullopt;
  return text;
}

std::vector<std::string> normalised_sources(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries)
    if (auto origin = accepted_origin(e))
      out.push_back(std::move(*origin));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string source_list(std::string_view keyword, const std::vector<std::string>& sources) {
  std::string out(keyword);
  if (!sources.empty())
    out += " " + joined(sources);
  return out;
}

std::string view_policy(const Policy& policy) {
  const auto resources = normalised_sources(policy.resource_domains);
  const auto listed = [](const std::vector<std::string>& entries) {
    auto sources = normalised_sources(entries);
    return sources.empty() ? std::string("'none'") : joined(sources);
  };
  const std::string scripts = source_list("'unsafe-inline'", resources);
  const std::string media = source_list("data: blob:", resources);
  std::string out = "default-src 'none'; script-src " + scripts + "; style-src " + scripts + "; img-src " +
                    media + "; media-src " + media + "; font-src " + media + "; connect-src " +
                    listed(policy.connect_domains) + "; frame-src " + listed(policy.frame_domains) +
                    "; object-src 'none'; base-uri " + listed(policy.base_uri_domains) +
                    "; form-action 'none'";
  out += "; frame-ancestors " + std::string(kSchemeSources) + " " + std::string(kAppAncestors);
  out += "; " + std::string(kViewSandbox);
  return out;
}

std::string proxy_policy() {
  return "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; frame-src " +
         std::string(kSchemeSources) + "; object-src 'none'; base-uri 'none'; form-action 'none'" +
         "; frame-ancestors " + std::string(kAppAncestors);
}

std::string_view proxy_page() {
  return kProxyPage;
}

std::string proxy_page(std::string_view host_origin) {
  std::string page(kProxyPage);
  constexpr std::string_view marker = "/*host-origin*/null";
  const auto at = page.find(marker);
  if (at == std::string::npos)
    return page;
  // Written as a JSON string: a quote or a closing script tag in it stays inside the literal.
  std::string literal = "\"";
  for (const char c : host_origin) {
    if (c == '"' || c == '\\')
      literal.push_back('\\');
    if (c == '<' || static_cast<unsigned char>(c) < 0x20) {
      literal += "\\u00";
      literal.push_back("0123456789abcdef"[(static_cast<unsigned char>(c) >> 4) & 0xf]);
      literal.push_back("0123456789abcdef"[static_cast<unsigned char>(c) & 0xf]);
      continue;
    }
    literal.push_back(c);
  }
  literal.push_back('"');
  page.replace(at, marker.size(), literal);
  return page;
}

std::string host_origin_for(std::string_view proxy_url) {
  // The front end is served under "app://localhost" beside pages of our schemes, and under
  // "http://app.localhost" beside pages of "http://<scheme>.localhost": the form of the proxy's own
  // address names the one that frames it.
  auto url = net::Url::parse(proxy_url);
  if (!url)
    return {};
  if (url->scheme() == scheme)
    return std::string(framework::kAppScheme) + "://localhost";
  if (url->scheme() == "http" && url->host() == std::string(scheme) + ".localhost")
    return std::string(framework::kAppOrigin);
  return {};
}

std::expected<std::string, std::string> create(Sandbox& sandbox, std::string html,
                                               const std::optional<Policy>& csp) {
  if (html.size() > max_html_bytes)
    return std::unexpected(std::string(too_large_text));
  auto views = sandbox.views->lock();
  if (!views)
    return std::unexpected(std::string(storage_unavailable_text));
  if ((*views)->size() >= max_stored)
    return std::unexpected(std::string(too_many_text));
  std::string token = new_token();
  std::string policy = view_policy(csp.value_or(Policy{}));
  (**views)[token] = StoredView{std::move(html), std::move(policy)};
  return token;
}

void close(Sandbox& sandbox, std::string_view token) {
  auto views = sandbox.views->lock();
  if (!views)
    return;
  if (auto it = (*views)->find(token); it != (*views)->end())
    (*views)->erase(it);
}

framework::SchemeResponse respond(Sandbox* sandbox, const framework::SchemeRequest& request) {
  auto url = net::Url::parse(request.url);
  if (!url)
    return unavailable();
  std::string_view path = url->path();
  if (path.empty())
    path = "/";
  while (!path.empty() && path.front() == '/')
    path.remove_prefix(1);
  std::string_view token, page;
  if (auto slash = path.find('/'); slash != std::string_view::npos) {
    token = path.substr(0, slash);
    page = path.substr(slash + 1);
  }
  if (sandbox == nullptr)
    return unavailable();
  std::optional<StoredView> found;
  {
    auto views = sandbox->views->lock();
    if (!views)
      return unavailable();
    if (auto it = (*views)->find(token); it != (*views)->end())
      found = it->second;
  }
  if (!found)
    return unavailable();
  if (page == "view")
    return answer(200, std::move(found->html), std::move(found->csp));
  if (page == "proxy")
    return answer(200, proxy_page(host_origin_for(request.url)), proxy_policy());
  return unavailable();
}

framework::SchemeResponse handle_protocol(framework::AppHandle& app,
                                          const framework::SchemeRequest& request) {
  return respond(app.try_state<Sandbox>().get(), request);
}

void install_mcp_app_commands(ipc::CommandTable& table) {
  table.set_body<ipc::Cmd::mcp_app_sandbox_create>(
      [](std::shared_ptr<Sandbox> sandbox, std::string html,
         std::optional<Policy> csp) -> ipc::Fallible<std::string> {
        return create(*sandbox, std::move(html), csp);
      });
  table.set_body<ipc::Cmd::mcp_app_sandbox_close>(
      [](std::shared_ptr<Sandbox> sandbox, std::string token) { close(*sandbox, token); });
}

}  // namespace mcp_app
