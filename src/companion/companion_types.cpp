// Out-of-line helpers of the companion-window wire types.

#include <array>

#include "companion/companion_assets.hpp"
#include "companion/companion_diagnostics.hpp"

namespace companion_assets {

std::string result_json(const std::optional<CompanionAssetBundle>& bundle) {
  return bundle ? wire::to_json(*bundle) : std::string("null");
}

}  // namespace companion_assets

namespace companion_window::diagnostics {

std::string_view event_name(PetEvent event) {
  static constexpr std::array<std::string_view, pet_event_count> names = {
      "Claimed",         "Shown",          "Replaced",        "RendererHide", "UserHide",
      "WindowDestroyed", "Shutdown",       "WatchSuperseded", "WatchExpired", "WatchOwnerUnavailable",
      "WatchFailed",     "ReadExpired",    "SyncCaller",      "SyncPayload",  "SyncLease",
      "SyncImage",       "SyncScheduling", "SyncWindow",      "SyncGeometry", "SyncPublish",
      "SyncSurface",     "SyncShow",       "SyncVisibility",  "SyncDispatch",
  };
  const auto i = static_cast<std::size_t>(event);
  return i < names.size() ? names[i] : std::string_view{};
}

}  // namespace companion_window::diagnostics
