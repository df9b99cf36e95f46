#pragma once
// The store of a student's own providers: the provider list (providers.json), the credential file the
// store shares with the local service (auth.json) and the local service's per-student configuration
// (zuduvodazad.json), which is regenerated from the list after every change.
//
// Every operation reads the files afresh and replaces them whole; the shell's own operations run one
// at a time. Failures are error kinds of the session's LYCEO_ table.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/secret.hpp"
#include "gateway/providers.hpp"

namespace lyceo_gateway::providers {

struct StorePaths {
  std::filesystem::path root;       // the student root, kept owner-only
  std::filesystem::path providers;  // root/config/lyceo/providers.json
  std::filesystem::path config;     // root/config/lyceo/zuduvodazad.json
  std::filesystem::path auth;       // root/data/<tag>/auth.json

  static StorePaths for_student(const std::filesystem::path& root, std::string_view tag);
};

// What a save asks for.
struct ProviderInput {
  std::optional<std::string> id;  // present when an existing provider is edited
  std::string name;
  std::string base_url;  // may be empty for a plan
  std::vector<std::string> models;
  ProviderKind kind = ProviderKind::api();
  ProviderProtocol protocol = ProviderProtocol::openai;
};

// The "$schema" of zuduvodazad.json.
std::string_view config_schema_url();

// Each provider with whether it holds a credential (an API key, or a plan sign-in), in file order.
std::expected<std::vector<std::pair<Provider, bool>>, std::uint8_t> load(const StorePaths& paths);

// Checks the input, stores the key (when given) and the provider, and regenerates the configuration.
// An edit without a key keeps the stored credential only for the address and protocol it was given
// for: moving a key-taking provider elsewhere needs the key again.
std::expected<Provider, std::uint8_t> save(const StorePaths& paths, const ProviderInput& input,
                                           const std::optional<base::Secret>& key);

// Deletes the provider's credential, then the provider, then regenerates the configuration.
std::expected<void, std::uint8_t> remove(const StorePaths& paths, std::string_view id);

// Creates the files when missing and rewrites them in the store's own layout.
std::expected<void, std::uint8_t> prepare(const StorePaths& paths);

// The API key stored for `id` (of any type), or none.
std::expected<std::optional<base::Secret>, std::uint8_t> stored_credential(const StorePaths& paths,
                                                                           std::string_view id);

// The stored key of the saved provider `id`, but only while it is still saved with this protocol and
// endpoint: a key is never sent to an address it was not given for. None otherwise.
std::expected<std::optional<base::Secret>, std::uint8_t> reusable_credential(const StorePaths& paths,
                                                                             std::string_view id,
                                                                             ProviderProtocol protocol,
                                                                             std::string_view endpoint);

// A plan whose vendor connects by signing in through the local service (never an Api provider).
bool needs_sign_in(const Provider& provider);

// The id a provider added to `saved` takes: the first of "custom-1" … "custom-8" that no entry uses;
// none when all eight are taken.
std::optional<std::string> next_provider_id(const std::vector<Provider>& saved);

namespace detail {

// Runs between the store's read of auth.json and its replacement of it; tests use it to play the
// local service writing the file at the worst moment.
using AuthWriteProbe = void (*)(const std::filesystem::path& auth);
void set_auth_write_probe(AuthWriteProbe probe);

}  // namespace detail

}  // namespace lyceo_gateway::providers
