#include "lyceo/own_providers.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/secret.hpp"
#include "base/text.hpp"
#include "gateway/account_client.hpp"
#include "lyceo/coding_plans.hpp"
#include "lyceo/commands.hpp"
#include "lyceo/session_engine.hpp"
#include "lyceo/sign_in_commands.hpp"

namespace lyceo::session {

namespace gp = lyceo_gateway::providers;

namespace {

constexpr std::uint8_t kProviderNotSignedIn = 36;

gp::TestSettings test_settings(const framework::AppHandle& app) {
  if (const auto settings = app.try_state<OwnProviderSettings>())
    return settings->test;
  return {};
}

gp::ProviderKind kind_of(const std::optional<LyceoPlanVendor>& plan) {
  return plan ? gp::ProviderKind::plan(to_gateway(*plan)) : gp::ProviderKind::api();
}

gp::ProviderInput store_input(const LyceoCustomProviderInput& input) {
  return gp::ProviderInput{.id = input.id,
                           .name = input.name,
                           .base_url = input.base_url,
                           .models = input.models,
                           .kind = kind_of(input.plan),
                           .protocol = to_gateway(input.protocol)};
}

// The store's refusals that do not depend on the live test, checked before the test sends the key
// anywhere: a provider that could not be stored afterwards must not have had its key sent out. The
// store checks them again when it writes.
std::expected<void, std::uint8_t> precheck_store(const gp::StorePaths& paths,
                                                 const LyceoCustomProviderInput& input) {
  if (!gp::check_name(input.name))
    return std::unexpected(lyceo_gateway::account::kInvalidInput);
  auto loaded = gp::load(paths);
  if (!loaded)
    return std::unexpected(loaded.error());
  std::vector<gp::Provider> saved;
  saved.reserve(loaded->size());
  for (auto& [provider, signed_in] : *loaded)
    saved.push_back(std::move(provider));
  if (input.id) {
    const bool known =
        std::any_of(saved.begin(), saved.end(), [&](const gp::Provider& p) { return p.id == *input.id; });
    if (!known)
      return std::unexpected(lyceo_gateway::account::kInvalidInput);
  } else if (!gp::next_provider_id(saved)) {
    return std::unexpected(gp::kProviderLimit);
  }
  return {};
}

// The checks, the live test and the writes of a save; the caller holds the provider lock.
runtime::Task<std::expected<gp::Provider, std::uint8_t>> save_locked(gp::TestSettings settings,
                                                                     gp::StorePaths paths,
                                                                     LyceoCustomProviderInput input,
                                                                     std::optional<base::Secret> typed_key) {
  using R = std::expected<gp::Provider, std::uint8_t>;
  constexpr std::uint8_t invalid = lyceo_gateway::account::kInvalidInput;
  const gp::ProviderInput request = store_input(input);

  // A plan that connects by signing in gets its credential from the local service, never a key.
  if (request.kind.is_plan() && gp::plan_spec(request.kind.vendor()).sign_in) {
    if (typed_key && !base::trim(typed_key->expose()).empty())
      co_return R(std::unexpect, gp::kPlanEndpoint);
    if (auto endpoint = gp::endpoint_for(request.kind, request.protocol, request.base_url); !endpoint)
      co_return R(std::unexpect, endpoint.error());
    if (!gp::check_model_ids(request.models))
      co_return R(std::unexpect, invalid);
    co_return gp::save(paths, request, std::nullopt);
  }

  std::optional<base::Secret> new_key;
  if (typed_key) {
    new_key = gp::check_api_key(typed_key->expose());
    if (!new_key)
      co_return R(std::unexpect, invalid);
  } else if (!request.id) {
    co_return R(std::unexpect, invalid);
  }
  auto models = gp::check_model_ids(request.models);
  if (!models)
    co_return R(std::unexpect, invalid);
  auto endpoint = gp::endpoint_for(request.kind, request.protocol, request.base_url);
  if (!endpoint)
    co_return R(std::unexpect, endpoint.error());
  if (auto checked = precheck_store(paths, input); !checked)
    co_return R(std::unexpect, checked.error());

  // Without a new key the stored one is tested, but only where it was given for: a key never goes
  // to an address or a protocol the student has just changed.
  base::Secret key;
  if (new_key) {
    key = *new_key;
  } else {
    auto reusable = gp::reusable_credential(paths, *request.id, request.protocol, *endpoint);
    if (!reusable)
      co_return R(std::unexpect, reusable.error());
    if (!*reusable)
      co_return R(std::unexpect, invalid);
    key = std::move(**reusable);
  }
  std::optional<std::string> model = models->front();
  auto test = gp::test_provider(*endpoint, request.protocol, std::move(key), std::move(model), settings);
  if (auto tested = co_await std::move(test); !tested)
    co_return R(std::unexpect, tested.error());
  co_return gp::save(paths, request, new_key);
}

}  // namespace

gp::ProviderProtocol to_gateway(LyceoProviderProtocol protocol) {
  return protocol == LyceoProviderProtocol::Anthropic ? gp::ProviderProtocol::anthropic
                                                      : gp::ProviderProtocol::openai;
}

LyceoProviderProtocol from_gateway(gp::ProviderProtocol protocol) {
  return protocol == gp::ProviderProtocol::anthropic ? LyceoProviderProtocol::Anthropic
                                                     : LyceoProviderProtocol::Openai;
}

// Both enumerations list the vendors in the catalogue's order.
gp::PlanVendor to_gateway(LyceoPlanVendor vendor) {
  return static_cast<gp::PlanVendor>(static_cast<std::uint8_t>(vendor));
}

LyceoPlanVendor from_gateway(gp::PlanVendor vendor) {
  return static_cast<LyceoPlanVendor>(static_cast<std::uint8_t>(vendor));
}

LyceoCustomProvider to_front_end(const gp::Provider& provider, bool signed_in) {
  LyceoCustomProvider out{.id = provider.id,
                          .name = provider.name,
                          .protocol = from_gateway(provider.protocol),
                          .base_url = provider.base_url,
                          .models = provider.models,
                          .plan = std::nullopt,
                          .signed_in = signed_in};
  if (provider.kind.is_plan())
    out.plan = from_gateway(provider.kind.vendor());
  return out;
}

std::expected<gp::StorePaths, std::string> provider_store(SessionGlobals& g) {
  std::filesystem::path root;
  {
    auto record = lock_state(g);
    if (record->phase != LyceoPhase::SignedIn || !record->student_root)
      return session::failure(signed_out_code);
    root = *record->student_root;
  }
  return gp::StorePaths::for_student(root, provider_tag);
}

std::expected<std::vector<LyceoCustomProvider>, std::string> list_providers() {
  SessionGlobals* g = globals();
  if (g == nullptr)
    return session::failure(unavailable_code);
  auto paths = provider_store(*g);
  if (!paths)
    return std::unexpected(std::move(paths.error()));
  auto loaded = gp::load(*paths);
  if (!loaded)
    return session::failure(loaded.error());
  std::vector<LyceoCustomProvider> out;
  out.reserve(loaded->size());
  for (const auto& [provider, signed_in] : *loaded)
    out.push_back(to_front_end(provider, signed_in));
  return out;
}

runtime::Task<std::expected<LyceoCustomProvider, std::string>> save_provider(
    framework::AppHandle app, SessionGlobals& g, LyceoCustomProviderInput input,
    std::optional<base::Secret> typed_key) {
  using R = std::expected<LyceoCustomProvider, std::string>;
  const bool had_key = typed_key.has_value();
  auto paths = provider_store(g);
  if (!paths)
    co_return R(std::unexpect, std::move(paths.error()));

  std::expected<gp::Provider, std::uint8_t> saved;
  {
    auto change = co_await g.provider_lock.lock();
    auto job = save_locked(test_settings(app), *paths, input, std::move(typed_key));
    saved = co_await std::move(job);
  }
  if (!saved)
    co_return R(std::unexpect, error_code(saved.error()));

  auto reload = reload_engine(app);
  co_await std::move(reload);

  // Read back, so that signedIn says whether a usable credential is stored now.
  auto loaded = gp::load(*paths);
  if (!loaded)
    co_return R(std::unexpect, std::string(internal_code));
  for (const auto& [provider, signed_in] : *loaded)
    if (provider.id == saved->id)
      co_return to_front_end(provider, signed_in);
  co_return to_front_end(*saved, had_key);
}

runtime::Task<std::expected<void, std::string>> remove_provider(framework::AppHandle app, SessionGlobals& g,
                                                                std::string id) {
  using R = std::expected<void, std::string>;
  auto paths = provider_store(g);
  if (!paths)
    co_return R(std::unexpect, std::move(paths.error()));
  {
    auto change = co_await g.provider_lock.lock();
    if (auto removed = gp::remove(*paths, id); !removed)
      co_return R(std::unexpect, error_code(removed.error()));
  }
  auto reload = reload_engine(app);
  co_await std::move(reload);
  co_return R();
}

runtime::Task<std::expected<void, std::string>> test_saved_provider(framework::AppHandle app,
                                                                    SessionGlobals& g, std::string id) {
  using R = std::expected<void, std::string>;
  auto paths = provider_store(g);
  if (!paths)
    co_return R(std::unexpect, std::move(paths.error()));
  auto loaded = gp::load(*paths);
  if (!loaded)
    co_return R(std::unexpect, std::string(internal_code));
  auto found = std::find_if(loaded->begin(), loaded->end(), [&](const auto& e) { return e.first.id == id; });
  if (found == loaded->end())
    co_return R(std::unexpect, error_code(lyceo_gateway::account::kInvalidInput));
  const gp::Provider& provider = found->first;
  // A plan that signs in is tested by its sign-in; only whether it has one is answered here.
  if (gp::needs_sign_in(provider)) {
    if (found->second)
      co_return R();
    co_return R(std::unexpect, error_code(kProviderNotSignedIn));
  }
  auto stored = gp::stored_credential(*paths, id);
  if (!stored)
    co_return R(std::unexpect, std::string(internal_code));
  if (!*stored)
    co_return R(std::unexpect, error_code(lyceo_gateway::account::kInvalidInput));
  std::optional<std::string> model;
  if (!provider.models.empty())
    model = provider.models.front();
  auto test = gp::test_provider(provider.base_url, provider.protocol, std::move(**stored), std::move(model),
                                test_settings(app));
  if (auto tested = co_await std::move(test); !tested)
    co_return R(std::unexpect, error_code(tested.error()));
  co_return R();
}

}  // namespace lyceo::session

namespace lyceo::commands {

void install_provider_commands(ipc::CommandTable& table) {
  using session::LyceoCustomProvider;
  using session::LyceoCustomProviderInput;
  using session::SessionGlobals;

  table.set_body<ipc::Cmd::lyceo_providers_list>(
      [](ipc::AppHandle,
         ipc::Webview webview) -> runtime::Task<ipc::Fallible<std::vector<LyceoCustomProvider>>> {
        if (auto allowed = require_window(webview, WindowMode::main); !allowed)
          co_return std::unexpected(std::move(allowed.error()));
        co_return session::list_providers();
      });

  table.set_body<ipc::Cmd::lyceo_provider_save>(
      [](ipc::AppHandle app, ipc::Webview webview,
         LyceoCustomProviderInput input) -> runtime::Task<ipc::Fallible<LyceoCustomProvider>> {
        // The key is a secret from here on, whichever way the call ends.
        std::optional<base::Secret> key;
        if (input.api_key) {
          key.emplace(std::move(*input.api_key));
          input.api_key.reset();
        }
        auto gated = gated_session(webview, WindowMode::main);
        if (!gated)
          co_return std::unexpected(std::move(gated.error()));
        SessionGlobals* g = *gated;
        auto job = session::save_provider(std::move(app), *g, std::move(input), std::move(key));
        co_return co_await std::move(job);
      });

  table.set_body<ipc::Cmd::lyceo_provider_remove>(
      [](ipc::AppHandle app, ipc::Webview webview, std::string id) -> runtime::Task<ipc::Fallible<void>> {
        auto gated = gated_session(webview, WindowMode::main);
        if (!gated)
          co_return std::unexpected(std::move(gated.error()));
        SessionGlobals* g = *gated;
        auto job = session::remove_provider(std::move(app), *g, std::move(id));
        co_return co_await std::move(job);
      });

  table.set_body<ipc::Cmd::lyceo_provider_test>(
      [](ipc::AppHandle app, ipc::Webview webview, std::string id) -> runtime::Task<ipc::Fallible<void>> {
        auto gated = gated_session(webview, WindowMode::main);
        if (!gated)
          co_return std::unexpected(std::move(gated.error()));
        SessionGlobals* g = *gated;
        auto job = session::test_saved_provider(std::move(app), *g, std::move(id));
        co_return co_await std::move(job);
      });

  table.set_body<ipc::Cmd::lyceo_plans_list>(
      [](ipc::AppHandle,
         ipc::Webview webview) -> runtime::Task<ipc::Fallible<std::vector<session::LyceoPlanSpec>>> {
        if (auto allowed = require_window(webview, WindowMode::main); !allowed)
          co_return std::unexpected(std::move(allowed.error()));
        co_return session::plan_catalogue();
      });

  table.set_body<ipc::Cmd::lyceo_provider_sign_in>(
      [](ipc::AppHandle app, ipc::Webview webview, std::string id) -> runtime::Task<ipc::Fallible<void>> {
        auto gated = gated_session(webview, WindowMode::main);
        if (!gated)
          co_return std::unexpected(std::move(gated.error()));
        SessionGlobals* g = *gated;
        auto job = session::sign_in_to_plan(std::move(app), *g, std::move(id));
        co_return co_await std::move(job);
      });
}

}  // namespace lyceo::commands
