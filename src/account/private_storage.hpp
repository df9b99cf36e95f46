#pragma once
// The private local workspace's options: the result of `private_workspace_options`.

#include <boost/describe/class.hpp>

#include "wire/wire.hpp"

namespace private_storage {

struct WorkspaceOptions {
  bool previous_available = false;  // a previous local workspace of the signed-in account exists
};
BOOST_DESCRIBE_STRUCT(WorkspaceOptions, (), (previous_available))
constexpr wire::Record wire_traits(const WorkspaceOptions*) {
  return {.name = "WorkspaceOptions",
          .module = "verizorodar_uva::private_storage",
          .rename_all = base::CaseRule::camel};
}

// Whether a private account's storage root is open. Private storage stays locked on this platform,
// so no root is ever set; a sign-in checks it before binding a new account.
bool root_is_set();

}  // namespace private_storage
