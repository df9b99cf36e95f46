#include "gateway/credential.hpp"

namespace lyceo_gateway::account {

std::expected<DesktopCredential, std::uint8_t> decode_credential(std::string_view, const net::Url&,
                                                                 std::optional<std::string_view>,
                                                                 const base::Clock&) {
  // Refuses every reply until the decoder is written.
  return std::unexpected(kInvalidResponse);
}

}  // namespace lyceo_gateway::account
