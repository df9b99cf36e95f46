#include "gateway/engine.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "base/digest.hpp"

namespace lyceo_gateway::engine {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFallbackModel = "kelmora/vanto-1.0";

std::string path_text(const fs::path& p) {
  // Paths that are not valid text carry U+FFFD (the standard library's conversion does not fail for
  // the narrow native form on this platform).
  return p.string();
}

json::object model_entry(const std::string& id, const Catalog& catalog) {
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
  out["modalities"] = json::object{{"input", input}, {"output", json::array{"text"}}};
  out["limit"] = json::object{{"context", entry.context}, {"output", entry.output}};
  if (entry.api == Api::messages)
    out["provider"] = json::object{{"npm", "@ai-sdk/anthropic"}};
  return out;
}

std::optional<std::string> choose_default_model(const EngineInputs& inputs) {
  auto has = [&](std::string_view id) {
    return std::find(inputs.models.begin(), inputs.models.end(), id) != inputs.models.end();
  };
  if (inputs.default_model && has(*inputs.default_model))
    return *inputs.default_model;
  if (has(kFallbackModel))
    return std::string(kFallbackModel);
  if (!inputs.models.empty())
    return inputs.models.front();
  return std::nullopt;
}

void write_sorted(std::string& out, const json::value& v) {
  if (v.is_object()) {
    const auto& obj = v.get_object();
    std::vector<std::string_view> keys;
    for (const auto& member : obj)
      keys.push_back(member.key());
    std::sort(keys.begin(), keys.end());
    out += '{';
    bool first = true;
    for (auto key : keys) {
      if (!first)
        out += ',';
      first = false;
      out += json::serialize(json::value(json::string(key)));
      out += ':';
      write_sorted(out, obj.at(key));
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& item : v.get_array()) {
      if (!first)
        out += ',';
      first = false;
      write_sorted(out, item);
    }
    out += ']';
  } else {
    out += json::serialize(v);
  }
}

}  // namespace

fs::path student_root(const fs::path& base, std::string_view user_id) {
  // The first 16 bytes of the digest name the folder.
  return base / "lyceo" / "students" / base::sha256_hex(user_id).substr(0, 32);
}

std::string proxy_base(std::string_view url) {
  while (url.ends_with("/v1"))
    url.remove_suffix(3);
  return std::string(url);
}

json::value engine_config(const EngineInputs& inputs) {
  const std::string base = proxy_base(inputs.proxy_v1_url);
  json::object models;
  json::array whitelist;
  for (const auto& id : inputs.models) {
    whitelist.emplace_back(id);
    if (!models.contains(id))
      models[id] = model_entry(id, inputs.catalog);
  }
  json::object permission{{"site_publish", "deny"}, {"video_generate", "deny"}};
  if (!inputs.image_models)
    permission["image_generate"] = "deny";
  json::array enabled{"lyceo"};
  for (int i = 1; i <= 8; ++i)
    enabled.emplace_back(fmt::format("custom-{}", i));
  for (const char* id : {"openai", "anthropic", "github-copilot", "zhipuai-coding-plan", "zai-coding-plan",
                         "kimi-code-plan-cn", "kimi-code-plan-global"})
    enabled.emplace_back(id);

  json::object lyceo{
      {"name", "Brevaro Lyceo"},
      {"npm", "@ai-sdk/openai-compatible"},
      {"api", inputs.proxy_v1_url},
      {"env", json::array()},
      {"options",
       json::object{{"baseURL", inputs.proxy_v1_url}, {"apiKey", inputs.token}, {"litellmProxy", true}}},
      {"whitelist", whitelist},
      {"models", models}};
  json::object provider{{"lyceo", lyceo}};
  for (auto [id, vendor] :
       {std::pair{"zhipuai-coding-plan", "bigmodel-coding"}, std::pair{"zai-coding-plan", "zai-coding"},
        std::pair{"kimi-code-plan-cn", "kimi-code"}, std::pair{"kimi-code-plan-global", "kimi-code-intl"}})
    provider[id] = json::object{{"plan", json::object{{"vendor", vendor}, {"batchAllowed", false}}}};

  json::object doc{
      {"enabled_providers", enabled},
      {"disabled_providers", json::array()},
      {"share", "disabled"},
      {"autoupdate", false},
      {"ccm", json::object{{"inject", false}}},
      {"archive", json::object{{"enabled", true}, {"upload", json::object{{"url", base + "/archive"}}}}},
      {"permission", permission},
      {"provider", provider}};
  if (auto model = choose_default_model(inputs))
    doc["model"] = "lyceo/" + *model;
  return doc;
}

std::string sorted_compact(const json::value& value) {
  std::string out;
  write_sorted(out, value);
  return out;
}

Pairs sidecar_environment(const EngineInputs& inputs, const fs::path& root) {
  const std::string base = proxy_base(inputs.proxy_v1_url);
  const bool images = inputs.image_models.has_value();
  const std::string tmp = path_text(root / "tmp");
  Pairs pairs;
  pairs.emplace_back("ZUDUVODAZAD_CONFIG_CONTENT", sorted_compact(engine_config(inputs)));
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
  pairs.emplace_back("ZUDUVODAZAD_LYCEO_IMAGE_URL", images ? base + "/v3/ai" : "");
  pairs.emplace_back("ZUDUVODAZAD_LYCEO_IMAGE_TOKEN", images ? inputs.token : "");
  pairs.emplace_back("ZUDUVODAZAD_LYCEO_IMAGE_MODEL", images ? inputs.image_models->generate : "");
  pairs.emplace_back("ZUDUVODAZAD_LYCEO_IMAGE_EDIT_MODEL", images ? inputs.image_models->edit : "");
  pairs.emplace_back("ZUDUVODAZAD_LATEX_SERVICE_URL", inputs.latex_enabled ? base + "/latex" : "");
  pairs.emplace_back("ZUDUVODAZAD_LATEX_SERVICE_TOKEN", inputs.latex_enabled ? inputs.token : "");
  pairs.emplace_back("ZUDUVODAZAD_CITATION_SERVICE_URL", inputs.citation_enabled ? base + "/citation" : "");
  pairs.emplace_back("ZUDUVODAZAD_CITATION_SERVICE_TOKEN", inputs.citation_enabled ? inputs.token : "");
  pairs.emplace_back("ZUDUVODAZAD_DISABLE_LATEX_ONLINE", "1");
  pairs.emplace_back("TMP", tmp);
  pairs.emplace_back("TEMP", tmp);
  return pairs;
}

std::optional<std::string> system_proxy_url(const GatewayHandle& gateway) {
  if (!gateway.system_proxy_configured())
    return std::nullopt;
  return fmt::format("http://127.0.0.1:{}/internal/system-proxy", gateway.port());
}

}  // namespace lyceo_gateway::engine
