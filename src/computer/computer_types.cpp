// Out-of-line helpers of the computer-use wire types.

#include <boost/json/value.hpp>

#include "base/result.hpp"
#include "computer/computer_control.hpp"

namespace computer::control {

std::expected<ComputerControlEpoch, std::string> deserialize_epoch(const boost::json::value& v) {
  auto n = wire::from_value<std::uint64_t>(v);
  if (!n)
    return std::unexpected(std::move(n.error().message));
  if (!is_safe_epoch(*n))
    return base::fail(epoch_not_safe);
  return ComputerControlEpoch{*n};
}

void serialize_epoch(const ComputerControlEpoch& epoch, boost::json::value& out) {
  out = epoch.value;
}

}  // namespace computer::control
