#pragma once
// The connection data of the server that the front end is to use: the result of
// `await_initialization` and the "connection" of the init step that announces it.

#include <optional>
#include <string>

#include <boost/describe/class.hpp>

#include "base/secret.hpp"
#include "wire/wire.hpp"

// Declared in the library's root module. No naming rule: the keys stay snake_case ("is_sidecar").
struct ServerReadyData {
  std::string url;
  std::optional<std::string> username;   // basic authentication of the server, when it takes one
  std::optional<base::Secret> password;  // written out only in the answer to the front end
  bool is_sidecar = false;               // the server is the local service that this shell launched and owns
};
BOOST_DESCRIBE_STRUCT(ServerReadyData, (), (url, username, password, is_sidecar))
constexpr wire::Record wire_traits(const ServerReadyData*) {
  return {.name = "ServerReadyData", .module = "verizorodar_uva"};
}
