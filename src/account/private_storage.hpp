#pragma once
// The private local workspace's options: the result of `private_workspace_options`.

#include <boost/describe/class.hpp>

#include <filesystem>
#include <optional>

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

// Whether a legacy import into private storage is pending. Private storage stays locked on this
// platform, so none ever is.
bool legacy_import_pending();

}  // namespace private_storage

namespace private_storage_location {

// Whether the local service's database file "vuvuver/zuduvodazad.db" exists under its data directory:
// the signed-in student's own when one is given, else the user's data folder as the path resolver
// reads it. True also when no location is known. The student's directory comes from the
// session, which stands above this module, so the caller passes it in.
bool sidecar_database_exists(const std::optional<std::filesystem::path>& student_data_dir);

}  // namespace private_storage_location

namespace private_storage {}  // namespace private_storage
