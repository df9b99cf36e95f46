// The body of `list_openers`.

#include "desktop/opener_list.hpp"

#include "desktop/opener_cache.hpp"

namespace file_openers {

runtime::Task<std::expected<std::vector<OpenerApp>, std::string>> list_openers(runtime::Runtime& rt,
                                                                               std::string path,
                                                                               OpenerSource source) {
  // The process-wide cache unless the caller names another source.
  auto job = [path = std::move(path), source = std::move(source)] {
    return source ? source(path) : cached_openers(path);
  };
  auto joined = co_await runtime::spawn_blocking(rt, std::move(job));
  if (!joined) {
    std::string text(lookup_failed_format.substr(0, lookup_failed_format.find("{}")));
    text += joined.error().message;
    co_return std::unexpected(std::move(text));
  }
  co_return std::move(*joined);
}

std::string openers_json(const std::vector<OpenerApp>& apps) {
  return wire::to_json(apps);
}

}  // namespace file_openers
