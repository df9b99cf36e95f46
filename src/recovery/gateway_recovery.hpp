#pragma once
// The native gateway authorization with the owned local service ("/global/gateway-auth"), and the
// answer of the manual model-connection recovery, the only one of these records the front end sees.

#include <optional>
#include <string>
#include <string_view>

#include <boost/describe/class.hpp>

#include "base/secret.hpp"
#include "wire/wire.hpp"

namespace boost::json {
class value;
}

namespace gateway_recovery {

// The service's outstanding request for a new gateway token (`Pending` where the recovery flow is
// described). Undeclared keys are ignored; a repeated key is refused.
struct GatewayPending {
  std::string id;
  std::string fingerprint;  // of the token the service held when it asked
};
BOOST_DESCRIBE_STRUCT(GatewayPending, (), (id, fingerprint))
constexpr wire::Record wire_traits(const GatewayPending*) {
  return {.name = "GatewayPending"};
}

// Reply of GET "/global/gateway-auth" (`Status` where the recovery flow is described).
struct GatewayStatus {
  std::string fingerprint;
  std::optional<GatewayPending> pending;
};
BOOST_DESCRIBE_STRUCT(GatewayStatus, (), (fingerprint, pending))
constexpr wire::Record wire_traits(const GatewayStatus*) {
  return {.name = "GatewayStatus"};
}

// Body of POST "/global/gateway-auth": "fingerprint" always, "id" and "token" left out when absent.
// It carries the gateway token: build the body with `delivery_body`, which keeps the text in a
// wiped buffer.
struct GatewayDelivery {
  std::string fingerprint;
  std::optional<std::string> id;
  std::optional<std::string> token;
};
BOOST_DESCRIBE_STRUCT(GatewayDelivery, (), (fingerprint, id, token))
constexpr wire::Record wire_traits(const GatewayDelivery*) {
  return wire::Record{.name = "GatewayDelivery"}
      .field("id", {.skip_if_none = true})
      .field("token", {.skip_if_none = true});
}

// The compact body; the token copy inside `delivery` is wiped.
base::Secret delivery_body(GatewayDelivery&& delivery);

// The delivery's reply, read as any JSON value, counts only when it is an object whose "updated" is
// true.
bool delivery_updated(const boost::json::value& reply);

// The result of `recover_model_connection`: "updated" when a gateway token was delivered and
// accepted, "unchanged" when the service already held it.
struct ConnectionRecovery {
  std::string phase;
};
BOOST_DESCRIBE_STRUCT(ConnectionRecovery, (), (phase))
constexpr wire::Record wire_traits(const ConnectionRecovery*) {
  return {.name = "ConnectionRecovery", .module = "verizorodar_uva::gateway_recovery"};
}

}  // namespace gateway_recovery
