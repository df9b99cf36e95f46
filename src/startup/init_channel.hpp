#pragma once
// The initialisation channel of `await_initialization` and the loading window's acknowledgement.

#include <string>
#include <string_view>
#include <variant>

#include <boost/describe/class.hpp>

#include "startup/server_ready.hpp"
#include "wire/wire.hpp"

namespace init_step {

struct ServerWaiting {};
BOOST_DESCRIBE_STRUCT(ServerWaiting, (), ())
struct ServerConnecting {
  ServerReadyData connection;
};
BOOST_DESCRIBE_STRUCT(ServerConnecting, (), (connection))
struct SqliteWaiting {};
BOOST_DESCRIBE_STRUCT(SqliteWaiting, (), ())
struct Done {};
BOOST_DESCRIBE_STRUCT(Done, (), ())

}  // namespace init_step

// One step of initialisation, tagged by "phase": {"phase":"server_connecting","connection":{...}}.
// Encoded only. Declared in the library's root module.
struct InitStep : std::variant<init_step::ServerWaiting, init_step::ServerConnecting,
                               init_step::SqliteWaiting, init_step::Done> {
  using variant::variant;
};
constexpr wire::Union wire_traits(const InitStep*) {
  return wire::Union{
      .name = "InitStep", .module = "verizorodar_uva", .tag = "phase", .rename_all = base::CaseRule::snake}
      .variants("ServerWaiting", "ServerConnecting", "SqliteWaiting", "Done");
}

// The compact text of one channel message.
std::string to_channel_json(const InitStep& step);

// Payload of the typed event "loading-window-complete": the JSON text null.
struct LoadingWindowComplete {};
BOOST_DESCRIBE_STRUCT(LoadingWindowComplete, (), ())
constexpr wire::Record wire_traits(const LoadingWindowComplete*) {
  return {.name = "LoadingWindowComplete", .module = "verizorodar_uva"};
}

inline constexpr std::string_view loading_window_complete_event = "loading-window-complete";
