#include "lyceo/coding_plans.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include <boost/json/value.hpp>

#include "account/sign_in_browser.hpp"
#include "gateway/account_client.hpp"
#include "gateway/provider_store.hpp"
#include "local_service/server_state.hpp"
#include "logging/logging.hpp"
#include "lyceo/own_providers.hpp"
#include "lyceo/session_engine.hpp"
#include "net/http_client.hpp"
#include "wire/json.hpp"

namespace lyceo::session {

namespace gp = lyceo_gateway::providers;
namespace sign_in = lyceo_gateway::provider_sign_in;

namespace {

// The method the local service offers first for the plan; the only one the shell uses.
constexpr std::string_view kSignInBody = R"({"method":0})";
// An authorisation answer is a small object with the page's address.
constexpr std::size_t kAuthorizeBodyLimit = 64 * 1024;
constexpr std::string_view kSignInFailed = "Lyceo coding-plan sign-in could not complete";

PlanSignInSettings settings_of(const framework::AppHandle& app) {
  if (const auto settings = app.try_state<PlanSignInSettings>())
    return *settings;
  return {};
}

std::string without_trailing_slashes(std::string_view url) {
  while (url.ends_with('/'))
    url.remove_suffix(1);
  return std::string(url);
}

// The id as one path segment. The id comes from the student's provider file, which anything of the
// student's may have written; an id with "/", "?", "#" or ".." must not reach another path of the
// local service with its credentials.
std::string path_segment(std::string_view id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : id) {
    const bool plain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

net::Request sign_in_request(const std::string& url, const ServerReadyData& connection) {
  net::Request request;
  request.method = "POST";
  request.url = url;
  request.headers.add("Content-Type", "application/json");
  request.body = std::make_shared<const std::string>(kSignInBody);
  return with_engine_auth(std::move(request), connection.username, connection.password);
}

// A non-2xx answer of either stage: logged, then classified by its body.
runtime::Task<std::uint8_t> refused(std::string_view stage, net::Response reply,
                                    sign_in::ReplySettings settings) {
  LOG_WARN_WITH(log_target, logging::fields("stage", stage, "status", reply.status()), "{}", kSignInFailed);
  auto read = sign_in::read_engine_reply(std::move(reply), settings);
  co_return co_await std::move(read);
}

bool is_success(int status) {
  return status >= 200 && status <= 299;
}

// The "url" of an authorisation answer, when it is a string.
std::optional<std::string> authorize_url(std::string_view body) {
  auto parsed = wire::parse(body);
  if (!parsed || !parsed->is_object())
    return std::nullopt;
  const auto* url = parsed->get_object().if_contains("url");
  if (url == nullptr || !url->is_string())
    return std::nullopt;
  return std::string(url->get_string());
}

}  // namespace

std::vector<LyceoPlanSpec> plan_catalogue() {
  std::vector<LyceoPlanSpec> out;
  out.reserve(gp::kPlanVendorCount);
  for (std::size_t i = 0; i < gp::kPlanVendorCount; ++i) {
    const gp::PlanSpec& spec = gp::plan_spec(static_cast<gp::PlanVendor>(i));
    LyceoPlanSpec plan{.id = from_gateway(spec.vendor),
                       .name = std::string(spec.name),
                       .region = std::string(spec.region),
                       .auth = spec.sign_in ? "openai-siwc" : "api-key",
                       .endpoints = {},
                       .usage_url = std::nullopt,
                       .docs_url = std::string(spec.docs_page),
                       .disclosure_key = std::string(spec.family),
                       .batch_allowed = spec.batch_allowed};
    for (const auto& endpoint : spec.endpoints)
      plan.endpoints.push_back(
          {.protocol = from_gateway(endpoint.protocol), .base_url = std::string(endpoint.base_url)});
    if (!spec.usage_page.empty())
      plan.usage_url = std::string(spec.usage_page);
    out.push_back(std::move(plan));
  }
  return out;
}

runtime::Task<std::expected<void, std::string>> sign_in_to_plan(framework::AppHandle app, SessionGlobals& g,
                                                                std::string id) {
  using R = std::expected<void, std::string>;
  auto paths = provider_store(g);
  if (!paths)
    co_return R(std::unexpect, std::move(paths.error()));
  auto loaded = gp::load(*paths);
  if (!loaded)
    co_return failure(loaded.error());
  auto found = std::find_if(loaded->begin(), loaded->end(), [&](const auto& e) { return e.first.id == id; });
  if (found == loaded->end() || !gp::needs_sign_in(found->first))
    co_return failure(lyceo_gateway::account::kInvalidInput);

  const PlanSignInSettings settings = settings_of(app);
  // Held while the readiness is awaited: the exit clears the application's states meanwhile.
  const auto state = app.try_state<server::ServerState>();
  if (state == nullptr)
    co_return R(std::unexpect, std::string(internal_code));
  auto ready = runtime::timeout(settings.connection_wait, state->readiness.wait());
  auto outcome = co_await std::move(ready);
  if (!outcome || !*outcome || !**outcome)
    co_return R(std::unexpect, std::string(internal_code));
  const ServerReadyData connection = ***outcome;

  net::ClientOptions options;
  options.connect_timeout = settings.request_limit;
  options.timeout = settings.request_limit;
  options.proxy = net::ProxySetting::none();
  auto client = net::Client::build(std::move(options));
  if (!client)
    co_return R(std::unexpect, std::string(internal_code));
  const std::string provider_url =
      without_trailing_slashes(connection.url) + "/provider/" + path_segment(id) + "/oauth/";

  // Stage "authorize": the local service starts the sign-in and names the vendor's page.
  auto authorize = client->send(sign_in_request(provider_url + "authorize", connection));
  auto started = co_await std::move(authorize);
  if (!started)
    co_return failure(sign_in::error_index(started.error()));
  if (!is_success(started->status())) {
    auto classified = refused("authorize", std::move(*started), settings.error_reply);
    co_return failure(co_await std::move(classified));
  }
  auto body = started->read_all(kAuthorizeBodyLimit);
  auto read = co_await std::move(body);
  if (!read)
    co_return failure(sign_in::kOAuthFailed);
  auto url = authorize_url(*read);
  // Only the vendor's own authorisation pages are opened, whatever the service answered.
  if (!url || !url->starts_with(plan_authorize_prefix))
    co_return failure(sign_in::kOAuthFailed);

  auto open = [app, page = *url] { return sign_in_browser::open_url(app, page); };
  auto opened = co_await runtime::spawn_blocking(std::move(open));
  if (!opened || !*opened)
    co_return failure(sign_in::kOAuthFailed);

  // Stage "callback": answered once the vendor's sign-in has ended and the credential is stored.
  const auto deadline = std::chrono::steady_clock::now() + settings.callback_wait;
  auto callback = client->send_until(sign_in_request(provider_url + "callback", connection), deadline);
  auto finished = co_await std::move(callback);
  if (!finished)
    co_return failure(sign_in::kOAuthTimeout);
  if (!*finished)
    co_return failure(sign_in::error_index(finished->error()));
  if (!is_success((*finished)->status())) {
    auto classified = refused("callback", std::move(**finished), settings.error_reply);
    co_return failure(co_await std::move(classified));
  }
  finished->value().abort();

  auto reload = reload_engine(app);
  co_await std::move(reload);
  co_return R();
}

}  // namespace lyceo::session
