#pragma once
// The applications that can open a path, cached per path for a minute: one process-wide map from the
// path text (compared byte for byte, nothing normalised) to the list the platform's lookup produced
// and when it was filled. The map never holds more than 128 entries; when it is full the next store
// empties it first. That is its only eviction.
//
// Calls may block on the cache's mutex: run them on the blocking pool, never on the main thread.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/mutex.hpp"
#include "base/time.hpp"
#include "desktop/file_openers.hpp"

namespace file_openers {

inline constexpr std::string_view poisoned_text = "poisoned lock: another task failed inside";
inline constexpr std::chrono::seconds fresh_for{60};
inline constexpr std::size_t max_cached_paths = 128;

// The platform's application lookup. On this platform's Windows behaviour it consults nothing and
// finds no application.
std::vector<OpenerApp> lookup_openers(std::string_view path);

class OpenerCache {
 public:
  using Lookup = std::function<std::vector<OpenerApp>(std::string_view path)>;

  struct Entry {
    base::SteadyTime filled;
    std::vector<OpenerApp> apps;
  };
  using Map = std::unordered_map<std::string, Entry>;

  explicit OpenerCache(Lookup lookup = lookup_openers,
                       std::shared_ptr<base::Clock> clock = base::system_clock());

  // A copy of the fresh list for `path`, or the lookup's list (then stored); "poisoned lock: another
  // task failed inside" when a holder of the mutex failed.
  std::expected<std::vector<OpenerApp>, std::string> get(std::string_view path);

  // The guarded map, for inspection.
  base::Mutex<Map>& entries() { return entries_; }

 private:
  Lookup lookup_;
  std::shared_ptr<base::Clock> clock_;
  base::Mutex<Map> entries_;
};

// The process-wide cache, created empty on first use.
std::expected<std::vector<OpenerApp>, std::string> cached_openers(std::string_view path);

}  // namespace file_openers
