#pragma once
// The application's IPC commands as one compile-time list, expanded from commands.def: an id per
// command, its name, owning subsystem and route, and the exact name lookup of the dispatcher.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ipc {

// How a call reaches the command's body.
enum class Route : std::uint8_t {
  task,     // a detached coroutine on the async runtime; the dispatcher only starts it
  wrapper,  // bound and run on the thread that delivers the call, answered before dispatch returns
  inline_,  // answered inside the dispatcher itself, on the calling thread
};

namespace detail {
inline constexpr Route route_task = Route::task;
inline constexpr Route route_wrapper = Route::wrapper;
inline constexpr Route route_inline = Route::inline_;
}  // namespace detail

enum class Cmd : std::uint16_t {
#define LYCEO_IPC_COMMAND(name, subsystem, route) name,
#include "ipc/commands.def"
#undef LYCEO_IPC_COMMAND
};

struct CommandInfo {
  std::string_view name;
  int subsystem;
  Route route;
};

inline constexpr std::array kCommands = {
#define LYCEO_IPC_COMMAND(name, subsystem, route) CommandInfo{#name, subsystem, detail::route_##route},
#include "ipc/commands.def"
#undef LYCEO_IPC_COMMAND
};

inline constexpr std::size_t kCommandCount = kCommands.size();

constexpr std::size_t index_of(Cmd c) {
  return static_cast<std::size_t>(c);
}
constexpr const CommandInfo& info(Cmd c) {
  return kCommands[index_of(c)];
}
constexpr std::string_view name_of(Cmd c) {
  return info(c).name;
}
constexpr Route route_of(Cmd c) {
  return info(c).route;
}
// The signature's asynchronous flag: exactly the commands of the task route.
constexpr bool is_async(Cmd c) {
  return route_of(c) == Route::task;
}

// The command of exactly this name (byte for byte, case-sensitive, nothing trimmed); allocates
// nothing and takes no lock.
std::optional<Cmd> find_command(std::string_view name) noexcept;

}  // namespace ipc
