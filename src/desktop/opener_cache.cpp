// The opener list cache.

#include "desktop/opener_cache.hpp"
#include "base/result.hpp"

namespace file_openers {

std::vector<OpenerApp> lookup_openers(std::string_view path) {
  (void)path;
  return {};
}

OpenerCache::OpenerCache(Lookup lookup, std::shared_ptr<base::Clock> clock)
    : lookup_(std::move(lookup)), clock_(std::move(clock)) {}

std::expected<std::vector<OpenerApp>, std::string> OpenerCache::get(std::string_view path) {
  {
    auto held = entries_.lock();
    if (!held)
      return base::fail(poisoned_text);
    if (auto it = (*held)->find(std::string(path)); it != (*held)->end()) {
      // Freshness counts whole seconds: an entry filled 60 s ago or earlier is stale.
      const auto age =
          std::chrono::duration_cast<std::chrono::seconds>(clock_->steady_now() - it->second.filled);
      if (age < fresh_for)
        return it->second.apps;
    }
  }
  // The lookup runs without the lock; two callers missing the same path both run it and the later
  // store wins.
  std::vector<OpenerApp> apps = lookup_(path);
  auto held = entries_.lock();
  if (!held)
    return base::fail(poisoned_text);
  if ((*held)->size() >= max_cached_paths)
    (*held)->clear();
  (**held)[std::string(path)] = Entry{clock_->steady_now(), apps};
  return apps;
}

std::expected<std::vector<OpenerApp>, std::string> cached_openers(std::string_view path) {
  static OpenerCache cache;
  return cache.get(path);
}

}  // namespace file_openers
