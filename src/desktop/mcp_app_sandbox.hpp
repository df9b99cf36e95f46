#pragma once
// The tool interfaces stored for the "mcp-app" scheme (token to document and its security policy),
// registered empty before the build, and the scheme's handler. Until tools store interfaces, every
// request finds no stored document and is answered 404.

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/mutex.hpp"
#include "framework/app.hpp"

namespace mcp_app {

inline constexpr std::string_view scheme = "mcp-app";

struct StoredView {
  std::string html;
  std::string csp;
};

struct Sandbox {
  // By per-sandbox token. Held through a pointer so the table can be handed to the builder.
  std::shared_ptr<base::Mutex<std::map<std::string, StoredView>>> views =
      std::make_shared<base::Mutex<std::map<std::string, StoredView>>>();
};

framework::SchemeResponse handle_protocol(framework::AppHandle& app, const framework::SchemeRequest& request);

}  // namespace mcp_app
