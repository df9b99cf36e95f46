#pragma once
// The student's desktop credential and the few types that the account client, the loopback proxy and
// the local service's configuration all speak: the checked credential, the model catalogue's entries,
// an account-service failure and a shared secret.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/secret.hpp"
#include "base/time.hpp"
#include "net/url.hpp"

namespace boost::json {
class value;
}

namespace lyceo_gateway {

// An immutable secret shared by its holders (the session, the proxy's key state, requests in flight);
// base::Secret wipes its buffer when the last holder lets go.
using SharedSecret = std::shared_ptr<const base::Secret>;

inline SharedSecret make_shared_secret(base::Secret secret) {
  return std::make_shared<const base::Secret>(std::move(secret));
}

// How a model is reached through the gateway: the OpenAI-style chat completions API or the
// Anthropic-style messages API.
enum class Api : std::uint8_t { chat = 0, messages = 1 };

// One checked entry of the student's model catalogue.
struct CatalogEntry {
  std::string name;
  std::uint64_t context = 0;
  std::uint64_t output = 0;
  bool image = false;
  bool reasoning = false;
  bool attachment = false;
  Api api = Api::chat;

  bool operator==(const CatalogEntry&) const = default;
};

// Model identifier -> entry, in ascending byte order of the identifiers.
using Catalog = std::map<std::string, CatalogEntry, std::less<>>;

struct ImageModels {
  std::string generate;
  std::string edit;

  bool operator==(const ImageModels&) const = default;
};

// The checked credential of a signed-in student.
struct DesktopCredential {
  base::Secret key;                 // the gateway key: 1 to 512 visible ASCII bytes
  std::vector<std::string> models;  // 1 to 32 distinct identifiers, in the reply's order
  std::string user_id;
  std::string username;                      // canonical form
  std::optional<std::string> default_model;  // always one of `models`
  std::optional<ImageModels> image_models;
  std::optional<std::string> invite_code;
  Catalog catalog;
  base::WallTime expires_at{};          // later than the moment of decoding
  base::WallTime session_expires_at{};  // not earlier than expires_at
  std::uint32_t invites_left = 0;
  bool latex_enabled = false;
  bool citation_enabled = false;
  bool has_password = false;
};

namespace account {

// The failure of an account-service call or of a key renewal: an index into the session's table of
// LYCEO_ error codes, and the seconds to wait before trying again (1 to 60, meaningful only with
// index 9).
struct AccountFailure {
  std::uint8_t error_index = 0;
  std::uint64_t retry_after = 0;

  bool operator==(const AccountFailure&) const = default;
};

// Error indexes the gateway itself produces most often.
inline constexpr std::uint8_t kInvalidInput = 0;
inline constexpr std::uint8_t kAccountDisabled = 4;
inline constexpr std::uint8_t kNotAllowed = 6;
inline constexpr std::uint8_t kNoModels = 7;
inline constexpr std::uint8_t kTryAgain = 8;
inline constexpr std::uint8_t kTryAgainAfter = 9;
inline constexpr std::uint8_t kServiceUnavailable = 10;
inline constexpr std::uint8_t kNetwork = 11;
inline constexpr std::uint8_t kInvalidResponse = 12;
inline constexpr std::uint8_t kSignedOut = 13;
inline constexpr std::uint8_t kInternal = 41;

// A model identifier: at most 128 bytes, one segment or two joined by a single "/", each segment an
// ASCII letter or digit followed by letters, digits, "-", ".", ":" or "_".
bool is_model_id(std::string_view text) noexcept;

// The reply's "images" value (null when the reply has none): both "generate" and "edit" as model
// identifiers, else none.
std::optional<ImageModels> image_models(const boost::json::value* images);

// The reply's "services" value (null when the reply has none): "latex" and "citation", each true only
// when given as the boolean true.
struct ServiceFlags {
  bool latex_enabled = false;
  bool citation_enabled = false;

  bool operator==(const ServiceFlags&) const = default;
};
ServiceFlags service_flags(const boost::json::value* services);

// Turns the body of a successful desktop credential reply into a checked credential, or into error
// index 12 (a refused reply) or 7 (no models). `gateway_origin` is the account client's configured
// gateway: a reply can only confirm it. With an `expected_username` the reply must be for that
// student. The clock is read once, for the expiry checks.
std::expected<DesktopCredential, std::uint8_t> decode_credential(
    std::string_view body, const net::Url& gateway_origin, std::optional<std::string_view> expected_username,
    const base::Clock& clock = *base::system_clock());

}  // namespace account

}  // namespace lyceo_gateway
