#pragma once
// The choice of the private local workspace: argument `choice` of `choose_private_workspace`.

#include <boost/describe/enum.hpp>

#include "wire/wire.hpp"

namespace private_storage_location {

enum class Choice { Current, Previous };
BOOST_DESCRIBE_ENUM(Choice, Current, Previous)
constexpr wire::Enum wire_traits(const Choice*) {
  return {.name = "Choice",
          .module = "verizorodar_uva::private_storage_location",
          .rename_all = base::CaseRule::camel};
}

}  // namespace private_storage_location
