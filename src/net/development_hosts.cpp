#include "net/development_hosts.hpp"

namespace net {

void apply_development_hosts(ClientOptions&) {}

}  // namespace net
