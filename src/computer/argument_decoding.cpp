// The action and snapshot-request decoders: the wire form of the two records, read on the value path.

#include "computer/argument_decoding.hpp"

#include <boost/json/value.hpp>

#include "wire/wire.hpp"

namespace computer {

std::expected<ComputerAction, std::string> decode_action_argument(const boost::json::value& value) {
  auto decoded = wire::from_value<ComputerAction>(value);
  if (!decoded)
    return std::unexpected(std::move(decoded.error().message));
  return std::move(*decoded);
}

std::expected<ComputerSnapshotInput, std::string> decode_snapshot_input_argument(
    const boost::json::value& value) {
  auto decoded = wire::from_value<ComputerSnapshotInput>(value);
  if (!decoded)
    return std::unexpected(std::move(decoded.error().message));
  return std::move(*decoded);
}

}  // namespace computer
