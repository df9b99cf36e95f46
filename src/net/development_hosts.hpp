#pragma once
// Development and test builds can point the online services at stand-ins on loopback without a
// rebuild: documented environment variables say where each online host connects and name one extra
// certificate authority to trust. A release build ignores them.
//
//   LYCEO_DEV_HOSTS="account.test=127.0.0.1:4431,gateway.test:443=127.0.0.1:4432"
//       HOST[:PORT]=ADDRESS:PORT entries, comma-separated. A request to HOST (on PORT, or on any port
//       when none is given) connects to ADDRESS:PORT instead; the URL, the Host header and the TLS
//       name checks still name HOST. ADDRESS must be a loopback address (127.x.x.x or [::1]): a
//       mapping is a test convenience, never a way to send credentials to another machine.
//   LYCEO_DEV_EXTRA_CA=/path/ca.pem
//       one PEM file of CA certificates trusted in addition to the client's store.
//
// A value that does not follow these rules is ignored as a whole, with one line on stderr.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.hpp"
#include "net/own_connections.hpp"

namespace net {

inline constexpr const char* kDevHostsVariable = "LYCEO_DEV_HOSTS";
inline constexpr const char* kDevExtraCaVariable = "LYCEO_DEV_EXTRA_CA";

// Whether this build honours the variables (the LYCEO_DEVELOPMENT_HOSTS build option; off in release
// builds).
bool development_hosts_enabled() noexcept;

struct HostMapping {
  std::string host;              // lower case
  std::optional<uint16_t> port;  // none: every port
  std::string address;           // "127.0.0.1", "[::1]"
  uint16_t target_port = 0;

  // The entry for `ClientOptions::connect_to`.
  std::string connect_to() const;
  friend bool operator==(const HostMapping&, const HostMapping&) = default;
};

// Reads a LYCEO_DEV_HOSTS value; the text says what is wrong with it.
std::expected<std::vector<HostMapping>, std::string> parse_development_hosts(std::string_view text);

// Adds the mappings and the extra CA given as texts (as the variables would hold them; unset: none)
// to the options. Each is checked on its own; a refused one adds nothing and is named in the error.
std::expected<void, std::string> apply_development_hosts(ClientOptions& options,
                                                         std::optional<std::string_view> hosts,
                                                         std::optional<std::string_view> extra_ca);

// Adds the development host mappings and the extra trusted CA, when this build honours them and the
// environment sets them, to the options of a client that talks to the online services.
void apply_development_hosts(ClientOptions& options);

// Builds the client of an online service (the account service, the model gateway and the edition's
// services behind the loopback proxy, the update endpoint). Every such client is built here, so that
// a development run's mappings and extra CA reach all of them alike and none of them resolves a
// production host while its stand-in holds the keys. With `own`, over the client's own kept
// connections (see own_connections.hpp).
std::expected<Client, Error> build_online_service_client(
    ClientOptions options, std::optional<OwnConnectionOptions> own = std::nullopt);

}  // namespace net
