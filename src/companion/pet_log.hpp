#pragma once
// The pet log: one short line per pet event in "brevaro-desktop-pet.log" in the application log
// directory, at most one line per event kind every 5 seconds, rotated to
// "brevaro-desktop-pet.previous.log" before it would pass 64 KiB. It records flags only, never a
// lease or any content.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "companion/pet_state.hpp"

namespace companion_window {

inline constexpr std::string_view pet_log_file = "brevaro-desktop-pet.log";
inline constexpr std::string_view pet_log_previous_file = "brevaro-desktop-pet.previous.log";
inline constexpr std::uintmax_t pet_log_limit = 65536;
inline constexpr std::chrono::seconds pet_log_throttle{5};

struct PetLogFlags {
  bool lease = false;
  bool payload = false;
  bool voice = false;  // the payload's voice record is present and active
  bool expanded = false;
};
PetLogFlags flags_of(const PetState& state);

// "<ms since the epoch> pid=<pid> event=<name> lease=<b> payload=<b> voice=<b> expanded=<b>\n"; the
// time is 0 before the epoch.
std::string pet_log_line(base::WallTime wall, std::uint64_t pid, PetLogEvent event, const PetLogFlags& flags);

// Appends the entry unless the kind tried within the last 5 seconds. The caller holds the pet log
// lock (this is its `table`).
std::expected<void, std::error_code> pet_log(PetLogState& table, const std::filesystem::path& dir,
                                             PetLogEvent event, const PetLogFlags& flags,
                                             base::SteadyTime now, base::WallTime wall);

// Writes one entry for `event` with the pet state's flags; any thread, never fails towards the caller.
// A failed write prints "Desktop pet diagnostic write failed: <kind>" on standard error.
void log_event(const framework::AppHandle& app, PetLogEvent event);

}  // namespace companion_window
