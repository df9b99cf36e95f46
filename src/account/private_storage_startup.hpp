#pragma once
// What the start-up asks of the private storage before the local service starts: whether a legacy
// import is pending and whether the service's database file exists yet (a missing one means a
// migration may run). On this platform private storage stays locked, so no import is ever pending.

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "lyceo/session.hpp"

namespace private_storage {

inline bool legacy_import_pending() {
  return false;
}

}  // namespace private_storage

namespace private_storage_location {

// <data dir>/vuvuver/zuduvodazad.db, the data dir being the signed-in student's own, else
// XDG_DATA_HOME (when set and not empty) or ~/.local/share. True also when no location is known.
inline bool sidecar_database_exists() {
  std::filesystem::path data;
  if (auto credential = lyceo::session::credential(); credential && !credential->root.empty()) {
    data = credential->root / "data";
  } else if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
    data = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    data = std::filesystem::path(home) / ".local" / "share";
  } else {
    return true;
  }
  std::error_code ec;
  (void)std::filesystem::status(data / "vuvuver" / "zuduvodazad.db", ec);
  return !ec && std::filesystem::exists(data / "vuvuver" / "zuduvodazad.db", ec);
}

}  // namespace private_storage_location
