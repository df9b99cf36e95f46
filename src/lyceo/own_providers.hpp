#pragma once
// The signed-in student's own model providers as the main window manages them: the list, a save (with
// a live test of the endpoint before anything is stored), a removal and a test of a saved provider.
// After a change the local service is asked to reload its engine so it reads the regenerated
// configuration.
//
// Saves and removals run one at a time behind the session manager's provider lock, held across the
// live test and the writes and released before the engine reload. Tests and lists take no lock.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "framework/app.hpp"
#include "gateway/catalog.hpp"
#include "gateway/provider_store.hpp"
#include "gateway/provider_test.hpp"
#include "ipc/command_table.hpp"
#include "lyceo/session.hpp"
#include "lyceo/session_providers.hpp"
#include "runtime/runtime.hpp"

namespace lyceo::session {

// The local service's name for the folder under the student's data folder that holds the own
// providers' credentials.
inline constexpr std::string_view provider_tag = "vuvuver";

// The time limits of the live provider test; the application may manage other ones (tests do).
struct OwnProviderSettings {
  lyceo_gateway::providers::TestSettings test;
};

lyceo_gateway::providers::ProviderProtocol to_gateway(LyceoProviderProtocol protocol);
LyceoProviderProtocol from_gateway(lyceo_gateway::providers::ProviderProtocol protocol);
lyceo_gateway::providers::PlanVendor to_gateway(LyceoPlanVendor vendor);
LyceoPlanVendor from_gateway(lyceo_gateway::providers::PlanVendor vendor);

// The front end's view of one saved provider.
LyceoCustomProvider to_front_end(const lyceo_gateway::providers::Provider& provider, bool signed_in);

// The paths of the signed-in student's provider files; LYCEO_SIGNED_OUT unless the phase is signedIn
// with a student root. Takes the session mutex only to copy the root.
std::expected<lyceo_gateway::providers::StorePaths, std::string> provider_store(SessionGlobals& g);

// The student's providers in the store's order; LYCEO_UNAVAILABLE before install, LYCEO_SIGNED_OUT, or
// the code of the store's failure.
std::expected<std::vector<LyceoCustomProvider>, std::string> list_providers();

// `lyceo_provider_save` after its window gate, with the input's API key taken out of it as `key`
// (none: keep the stored key): the saved provider as read back.
runtime::Task<std::expected<LyceoCustomProvider, std::string>> save_provider(framework::AppHandle app,
                                                                             SessionGlobals& g,
                                                                             LyceoCustomProviderInput input,
                                                                             std::optional<base::Secret> key);
// `lyceo_provider_remove` after its window gate.
runtime::Task<std::expected<void, std::string>> remove_provider(framework::AppHandle app, SessionGlobals& g,
                                                                std::string id);
// `lyceo_provider_test` after its window gate.
runtime::Task<std::expected<void, std::string>> test_saved_provider(framework::AppHandle app,
                                                                    SessionGlobals& g, std::string id);

}  // namespace lyceo::session

namespace lyceo::commands {

// Installs the bodies of `lyceo_providers_list`, `lyceo_provider_save`, `lyceo_provider_remove`,
// `lyceo_provider_test`, `lyceo_plans_list` and `lyceo_provider_sign_in`.
void install_provider_commands(ipc::CommandTable& table);

}  // namespace lyceo::commands
