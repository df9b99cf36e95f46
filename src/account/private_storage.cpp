#include "account/private_storage.hpp"

#include <system_error>

#include "framework/paths.hpp"

namespace private_storage {

// No private workspace is ever opened on this platform: the record stays empty for the whole run.
bool root_is_set() {
  return false;
}

bool legacy_import_pending() {
  return false;
}

}  // namespace private_storage

namespace private_storage_location {

bool sidecar_database_exists(const std::optional<std::filesystem::path>& student_data_dir) {
  std::filesystem::path data;
  if (student_data_dir && !student_data_dir->empty()) {
    data = *student_data_dir;
  } else if (auto base = framework::PathResolver(std::string()).base(framework::BaseDirectory::data)) {
    // The service keeps its files beside ours, not under our identifier: the resolver's base folder
    // rather than the application's.
    data = *base;
  } else {
    return true;
  }
  std::error_code ec;
  return std::filesystem::exists(data / "vuvuver" / "zuduvodazad.db", ec);
}

}  // namespace private_storage_location
