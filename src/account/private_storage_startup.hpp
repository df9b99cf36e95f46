#pragma once
// What the start-up asks of the private storage before the local service starts: whether a legacy
// import is pending and whether the service's database file exists yet (a missing one means a
// migration may run). On this platform private storage stays locked, so no import is ever pending.

#include <filesystem>
#include <system_error>

#include "framework/paths.hpp"
#include "lyceo/session.hpp"

namespace private_storage {

inline bool legacy_import_pending() {
  return false;
}

}  // namespace private_storage

namespace private_storage_location {

// <data dir>/vuvuver/zuduvodazad.db, the data dir being the signed-in student's own, else the user's
// data folder as the path resolver reads it (the service keeps its files beside ours, not under our
// identifier, so the resolver's base folder rather than the application's). True also when no
// location is known.
inline bool sidecar_database_exists() {
  std::filesystem::path data;
  if (auto credential = lyceo::session::credential(); credential && !credential->root.empty()) {
    data = credential->root / "data";
  } else if (auto base = framework::PathResolver(std::string()).base(framework::BaseDirectory::data)) {
    data = *base;
  } else {
    return true;
  }
  std::error_code ec;
  (void)std::filesystem::status(data / "vuvuver" / "zuduvodazad.db", ec);
  return !ec && std::filesystem::exists(data / "vuvuver" / "zuduvodazad.db", ec);
}

}  // namespace private_storage_location
