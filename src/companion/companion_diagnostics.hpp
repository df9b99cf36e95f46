#pragma once
// The pet window's diagnostic events: each log record names one of these. They have no JSON form.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace companion_window::diagnostics {

// The numbers are part of the log format: never reorder.
enum class PetEvent : std::uint8_t {
  Claimed = 0,
  Shown = 1,
  Replaced = 2,
  RendererHide = 3,
  UserHide = 4,  // the pet's action "hide"
  WindowDestroyed = 5,
  Shutdown = 6,
  WatchSuperseded = 7,
  WatchExpired = 8,
  WatchOwnerUnavailable = 9,
  WatchFailed = 10,
  ReadExpired = 11,
  SyncCaller = 12,
  SyncPayload = 13,
  SyncLease = 14,
  SyncImage = 15,
  SyncScheduling = 16,
  SyncWindow = 17,
  SyncGeometry = 18,
  SyncPublish = 19,
  SyncSurface = 20,
  SyncShow = 21,
  SyncVisibility = 22,
  SyncDispatch = 23,
};
inline constexpr std::size_t pet_event_count = 24;

// Written to standard error, followed by the event's name, when a record cannot be written.
inline constexpr std::string_view write_failed_prefix = "Desktop pet diagnostic write failed: ";

// The event's name exactly as the log and the standard-error line write it ("WatchOwnerUnavailable");
// an empty view for a value outside the 24.
std::string_view event_name(PetEvent event);

}  // namespace companion_window::diagnostics
