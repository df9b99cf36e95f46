#include "account/device_authority.hpp"

#include <limits>

namespace device_authority {

DesktopAccountClient::DesktopAccountClient() : status_(runtime::watch<std::uint64_t>(0).publisher) {
  settings_.clock = base::system_clock();
}

DesktopAccountClient::DesktopAccountClient(ClientSettings settings, net::Client http)
    : status_(runtime::watch<std::uint64_t>(0).publisher),
      settings_(std::move(settings)),
      me_url_(settings_.service.origin + std::string(me_path)),
      http_(std::move(http)) {
  if (!settings_.clock)
    settings_.clock = base::system_clock();
}

void publish_status(DesktopAccountClient& client, ClientInner& held, std::uint8_t status) {
  held.cached.reset();
  held.in_flight.reset();
  held.status = status;
  if (held.generation == std::numeric_limits<std::uint64_t>::max()) {
    held.closed = true;
    held.status = status_of(VerificationFailure::Closed);
  } else {
    ++held.generation;
  }
  // Stored even with nobody subscribed: a verification that subscribes later starts from it.
  client.status_.publish_replace(held.generation);
}

void close(DesktopAccountClient& client) {
  auto held = client.inner.lock();
  if (!held)
    return;
  (*held)->closed = true;
  publish_status(client, **held, VerificationFailure::Closed);
}

}  // namespace device_authority
