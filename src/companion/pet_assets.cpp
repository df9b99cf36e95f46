#include "companion/pet_assets.hpp"

#include "companion/policy.hpp"
#include "net/url.hpp"
#include "plugins/dialog.hpp"

namespace companion_assets {

using companion_window::ExpectedWindow;
using companion_window::fail;

std::optional<std::string> local_path_of(std::string_view item) {
  if (item.starts_with("/"))
    return std::string(item);
  auto url = net::Url::parse(item);
  if (!url || url->scheme() != "file" || !(url->host().empty() || url->host() == "localhost"))
    return std::nullopt;
  return url->path();
}

runtime::Task<companion_window::Answer<std::optional<CompanionAssetBundle>>> pick_assets(
    framework::AppHandle app, framework::Webview webview) {
  if (auto ok = companion_window::check_requester(webview, ExpectedWindow::main); !ok)
    co_return std::unexpected(std::move(ok.error()));
  framework::DialogRequest request{.kind = "open",
                                   .title = std::string(picker_title),
                                   .message = {},
                                   .options = boost::json::object{{"directory", true}, {"multiple", false}}};
  // Awaited without holding a thread: the user may keep the picker open as long as they like.
  auto picked = co_await plugins::dialog::ask(app, std::move(request));
  if (!picked)
    co_return fail(picker_closed_text);  // dropped without reporting
  const framework::Json& item = *picked;
  if (item.is_null())
    co_return std::optional<CompanionAssetBundle>{};
  if (auto ok = companion_window::check_requester(webview, ExpectedWindow::main); !ok)
    co_return std::unexpected(std::move(ok.error()));
  if (!item.is_string() || !local_path_of(item.as_string()))
    co_return fail(not_local_text);
  co_return fail(unavailable_text);
}

}  // namespace companion_assets
