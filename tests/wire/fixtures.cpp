#include "wire/fixtures.hpp"

namespace fixtures {

std::expected<ComputerControlEpoch, std::string> decode_epoch(const boost::json::value& v) {
  auto n = wire::from_value<std::uint64_t>(v);
  if (!n)
    return std::unexpected(n.error().message);
  if (*n > 9007199254740991ULL)
    return std::unexpected("Computer control epoch must be a safe integer");
  return ComputerControlEpoch{*n};
}

void encode_epoch(const ComputerControlEpoch& e, boost::json::value& out) {
  out = e.value;
}

}  // namespace fixtures
