// Out-of-line helpers of the recovery wire types.

#include <boost/json/value.hpp>

#include "recovery/gateway_recovery.hpp"

namespace gateway_recovery {

base::Secret delivery_body(GatewayDelivery&& delivery) {
  // Reserved up front so that no reallocation leaves a copy of the token behind. Escapes take at
  // most six bytes per input byte.
  std::string text;
  text.reserve(64 + 6 * (delivery.fingerprint.size() + (delivery.id ? delivery.id->size() : 0) +
                         (delivery.token ? delivery.token->size() : 0)));
  wire::append_json(text, delivery);
  if (delivery.token) {
    base::wipe(*delivery.token);
    delivery.token.reset();
  }
  return base::Secret(std::move(text));
}

bool delivery_updated(const boost::json::value& reply) {
  const auto* object = reply.if_object();
  if (!object)
    return false;
  const auto* updated = object->if_contains("updated");
  return updated && updated->is_bool() && updated->get_bool();
}

}  // namespace gateway_recovery
