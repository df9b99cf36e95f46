#include "gateway/engine.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <boost/json/array.hpp>

#include "base/digest.hpp"
#include "base/text.hpp"
#include "wire/json.hpp"

namespace lyceo_gateway::engine {

namespace json = boost::json;
namespace fs = std::filesystem;

using providers::PlanVendor;

namespace {

// Built into the local service; the student may use them next to the edition's own provider and the
// eight own-provider slots.
constexpr std::array<std::string_view, 7> kServiceProviders = {
    "openai",          "anthropic",         "github-copilot",       "zhipuai-coding-plan",
    "zai-coding-plan", "kimi-code-plan-cn", "kimi-code-plan-global"};

// The coding-plan providers built into the local service, marked with the plan they belong to so that
// the service meters them as plans.
constexpr std::array<std::pair<std::string_view, PlanVendor>, 4> kPlanMarkers = {{
    {"zhipuai-coding-plan", PlanVendor::bigmodel_coding},
    {"zai-coding-plan", PlanVendor::zai_coding},
    {"kimi-code-plan-cn", PlanVendor::kimi_code},
    {"kimi-code-plan-global", PlanVendor::kimi_code_intl},
}};

// Own providers are saved as custom-1 to custom-8.
constexpr int kCustomSlots = 8;

// The service reads its paths as UTF-8; bytes that are not become U+FFFD rather than a refusal.
std::string path_text(const fs::path& p) {
  return base::utf8_lossy(p.native());
}

json::string to_json(std::string_view text) {
  return json::string(text);
}

}  // namespace

fs::path student_root(const fs::path& base, std::string_view user_id) {
  // A hash keeps the user id (which may hold anything) out of the path and gives every student a
  // name of one fixed form.
  return base / "lyceo" / "students" / base::sha256_hex(user_id).substr(0, 32);
}

std::string proxy_base(std::string_view url) {
  while (url.ends_with("/v1"))
    url.remove_suffix(3);
  return std::string(url);
}

const std::string* choose_default_model(const std::optional<std::string>& default_model,
                                        const std::vector<std::string>& models) {
  auto find = [&](std::string_view id) -> const std::string* {
    auto it = std::find(models.begin(), models.end(), id);
    return it != models.end() ? &*it : nullptr;
  };
  if (default_model)
    if (const std::string* chosen = find(*default_model))
      return chosen;
  if (const std::string* chosen = find(kFallbackModel))
    return chosen;
  return models.empty() ? nullptr : &models.front();
}

std::pair<std::string, json::object> model_entry(const std::string& id, const Catalog& catalog) {
  auto found = catalog.find(id);
  const CatalogEntry entry = found != catalog.end() ? found->second : default_entry(id);
  json::object out;
  out["name"] = entry.name;
  out["tool_call"] = true;
  out["reasoning"] = entry.reasoning;
  out["attachment"] = entry.attachment;
  out["temperature"] = true;
  json::array input{"text"};
  if (entry.image)
    input.emplace_back("image");
  out["modalities"] = json::object{{"input", std::move(input)}, {"output", json::array{"text"}}};
  out["limit"] = json::object{{"context", entry.context}, {"output", entry.output}};
  if (entry.api == Api::messages)
    out["provider"] = json::object{{"npm", "@ai-sdk/anthropic"}};
  return {id, std::move(out)};
}

json::value engine_config(const EngineInputs& inputs) {
  const std::string base = proxy_base(inputs.proxy_v1_url);

  json::object models;
  json::array whitelist;
  for (const auto& id : inputs.models) {
    whitelist.emplace_back(to_json(id));
    if (!models.contains(id)) {
      auto [name, entry] = model_entry(id, inputs.catalog);
      models[name] = std::move(entry);
    }
  }
  const std::string* chosen = choose_default_model(inputs.default_model, inputs.models);

  // The service has no image service to offer unless the credential grants one; the other two tools
  // are never the desktop's.
  json::object permission{{"site_publish", "deny"}, {"video_generate", "deny"}};
  if (!inputs.image_models)
    permission["image_generate"] = "deny";

  json::array enabled{"lyceo"};
  for (int i = 1; i <= kCustomSlots; ++i)
    enabled.emplace_back(to_json(fmt::format("custom-{}", i)));
  for (auto id : kServiceProviders)
    enabled.emplace_back(to_json(id));

  json::object lyceo{
      {"name", "Brevaro Lyceo"},
      {"npm", "@ai-sdk/openai-compatible"},
      {"api", inputs.proxy_v1_url},
      {"env", json::array()},
      {"options",
       json::object{{"baseURL", inputs.proxy_v1_url}, {"apiKey", inputs.token}, {"litellmProxy", true}}},
      {"whitelist", std::move(whitelist)},
      {"models", std::move(models)}};
  json::object provider{{"lyceo", std::move(lyceo)}};

  json::object doc{
      {"enabled_providers", std::move(enabled)},
      {"disabled_providers", json::array()},
      {"share", "disabled"},
      {"autoupdate", false},
      {"ccm", json::object{{"inject", false}}},
      {"archive", json::object{{"enabled", true}, {"upload", json::object{{"url", base + "/archive"}}}}},
      {"permission", std::move(permission)},
      {"provider", std::move(provider)}};
  json::object& providers_object = doc["provider"].as_object();
  for (const auto& [id, vendor] : kPlanMarkers)
    providers_object[id] =
        json::object{{"plan", json::object{{"vendor", to_json(providers::plan_vendor_name(vendor))},
                                           {"batchAllowed", false}}}};
  if (chosen)
    doc["model"] = "lyceo/" + *chosen;
  return doc;
}

Pairs sidecar_environment(const EngineInputs& inputs, const fs::path& root) {
  const std::string base = proxy_base(inputs.proxy_v1_url);
  const bool images = inputs.image_models.has_value();
  const std::string tmp = path_text(root / "tmp");
  auto when = [](bool condition, std::string value) { return condition ? std::move(value) : std::string(); };

  Pairs pairs;
  pairs.reserve(26);
  pairs.emplace_back("ZUDUVODAZAD_CONFIG_CONTENT", wire::write(engine_config(inputs)));
  for (const char* name :
       {"ZUDUVODAZAD_DISABLE_MODELS_FETCH", "ZUDUVODAZAD_DISABLE_AUTOUPDATE",
        "ZUDUVODAZAD_DISABLE_CONFIG_INSTALL", "ZUDUVODAZAD_DISABLE_DEFAULT_PLUGINS",
        "ZUDUVODAZAD_DISABLE_SHARE", "ZUDUVODAZAD_DISABLE_PROJECT_CONFIG", "ZUDUVODAZAD_DISABLE_HOME_CONFIG"})
    pairs.emplace_back(name, "1");
  pairs.emplace_back("ZUDUVODAZAD_PROVIDER_LABEL", "lyceo=KelMora");
  pairs.emplace_back("ZUDUVODAZAD_CONFIG_DIR", path_text(root / "config" / "lyceo"));
  pairs.emplace_back("XDG_DATA_HOME", path_text(root / "data"));
  pairs.emplace_back("XDG_CONFIG_HOME", path_text(root / "config"));
  pairs.emplace_back("XDG_CACHE_HOME", path_text(root / "cache"));
  pairs.emplace_back("XDG_STATE_HOME", path_text(root / "state"));
  pairs.emplace_back("TMPDIR", tmp);
  pairs.emplace_back("ZUDUVODAZAD_LYCEO_IMAGE_URL", when(images, base + "/v3/ai"));
  pairs.emplace_back("ZUDUVODAZAD_LYCEO_IMAGE_TOKEN", when(images, inputs.token));
  pairs.emplace_back("ZUDUVODAZAD_LYCEO_IMAGE_MODEL", images ? inputs.image_models->generate : std::string());
  pairs.emplace_back("ZUDUVODAZAD_LYCEO_IMAGE_EDIT_MODEL",
                     images ? inputs.image_models->edit : std::string());
  pairs.emplace_back("ZUDUVODAZAD_LATEX_SERVICE_URL", when(inputs.latex_enabled, base + "/latex"));
  pairs.emplace_back("ZUDUVODAZAD_LATEX_SERVICE_TOKEN", when(inputs.latex_enabled, inputs.token));
  pairs.emplace_back("ZUDUVODAZAD_CITATION_SERVICE_URL", when(inputs.citation_enabled, base + "/citation"));
  pairs.emplace_back("ZUDUVODAZAD_CITATION_SERVICE_TOKEN", when(inputs.citation_enabled, inputs.token));
  // The service's own online LaTeX compiler is never used: compiles go through the proxy or nowhere.
  pairs.emplace_back("ZUDUVODAZAD_DISABLE_LATEX_ONLINE", "1");
  pairs.emplace_back("TMP", tmp);
  pairs.emplace_back("TEMP", tmp);
  return pairs;
}

}  // namespace lyceo_gateway::engine
