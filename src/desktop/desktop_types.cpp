// Out-of-line helpers of the desktop-integration wire types.

#include "desktop/appearance.hpp"

namespace appearance {

std::expected<DockIconChoice, wire::Error> read_saved(std::string_view text) {
  auto saved = wire::from_json<Saved>(text);
  if (!saved)
    return std::unexpected(std::move(saved.error()));
  return saved->choice;
}

}  // namespace appearance
