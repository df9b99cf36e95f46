#pragma once
// A student's own providers: the records of providers.json, the checks every typed value passes before
// it is stored or sent, and the entries the local service's per-student configuration gets for them.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "base/secret.hpp"
#include "gateway/catalog.hpp"

namespace lyceo_gateway::providers {

// Error kinds of the session's LYCEO_ table that only the own providers produce (LYCEO_INVALID_INPUT
// and LYCEO_INTERNAL are account::kInvalidInput and account::kInternal).
inline constexpr std::uint8_t kProviderLimit = 28;
inline constexpr std::uint8_t kPlanEndpoint = 32;

// Api (a custom endpoint used with the student's API key) or a coding plan of one vendor. Held in one
// byte: 255 for Api, the vendor's index for a plan.
class ProviderKind {
 public:
  static constexpr std::uint8_t kApi = 255;

  static constexpr ProviderKind api() noexcept { return ProviderKind(kApi); }
  static constexpr ProviderKind plan(PlanVendor vendor) noexcept {
    return ProviderKind(static_cast<std::uint8_t>(vendor));
  }

  constexpr bool is_api() const noexcept { return byte_ == kApi; }
  constexpr bool is_plan() const noexcept { return byte_ != kApi; }
  // The vendor of a plan; meaningless for Api.
  constexpr PlanVendor vendor() const noexcept { return static_cast<PlanVendor>(byte_); }
  constexpr std::uint8_t byte() const noexcept { return byte_; }

  friend constexpr bool operator==(ProviderKind, ProviderKind) = default;

 private:
  constexpr explicit ProviderKind(std::uint8_t byte) noexcept : byte_(byte) {}
  std::uint8_t byte_ = kApi;
};

struct Provider {
  std::string id;  // unique in the list; "custom-1" … "custom-8" for providers the store made
  std::string name;
  ProviderProtocol protocol = ProviderProtocol::openai;
  std::string base_url;             // without trailing "/"
  std::vector<std::string> models;  // the first is the one a provider test uses
  ProviderKind kind = ProviderKind::api();

  friend bool operator==(const Provider&, const Provider&) = default;
};

// The whole providers.json document.
struct Saved {
  std::vector<Provider> providers;

  friend bool operator==(const Saved&, const Saved&) = default;
};

// providers.json in its indented layout, each provider's keys in their declared order. Never fails.
std::string write_saved(const Saved& saved);
// Lenient reading: unknown keys are skipped, an absent kind is Api. The error is the decoding message
// (never shown to the student).
std::expected<Saved, std::string> read_saved(std::string_view text);

// --- Input checks: the cleaned value, or none -----------------------------------------------------

std::optional<std::string> check_name(std::string_view name);
std::optional<std::string> check_base_url(std::string_view url);
std::optional<std::vector<std::string>> check_model_ids(const std::vector<std::string>& ids);
std::optional<base::Secret> check_api_key(std::string_view key);

// The endpoint a provider of `kind` talks to: the checked base URL of a custom endpoint, or the plan's
// own endpoint for `protocol` (never the text typed for it). The error is account::kInvalidInput or
// kPlanEndpoint.
std::expected<std::string, std::uint8_t> endpoint_for(ProviderKind kind, ProviderProtocol protocol,
                                                      std::string_view base_url);

// --- Entries of the local service's per-student configuration -------------------------------------

// (provider id, entry) under "provider" of zuduvodazad.json; no key is ever written into it.
std::pair<std::string, boost::json::object> provider_entry(const Provider& provider);
// (model id, entry) under an own provider's "models".
std::pair<std::string, boost::json::object> provider_model_entry(std::string_view model_id);

}  // namespace lyceo_gateway::providers
