#pragma once
// Development and test builds can point the online services at stand-ins on loopback without a
// rebuild: documented environment variables say where each online host connects and name one extra
// certificate authority to trust. A release build ignores them.

#include "net/http_client.hpp"

namespace net {

// Adds the development host mappings and the extra trusted CA, when this build honours them and the
// environment sets them, to the options of a client that talks to the online services.
void apply_development_hosts(ClientOptions& options);

}  // namespace net
