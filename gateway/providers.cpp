#include "gateway/providers.hpp"

#include <algorithm>
#include <array>

#include <boost/describe/class.hpp>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "base/text.hpp"
#include "net/url.hpp"
#include "wire/wire.hpp"

namespace lyceo_gateway::providers {

namespace {

constexpr std::size_t kMaxNameChars = 40;
constexpr std::size_t kMaxBaseUrlBytes = 512;
constexpr std::size_t kMaxModelIdBytes = 128;
constexpr std::size_t kMaxModels = 32;
constexpr std::size_t kMaxKeyBytes = 1024;

// Own providers get the limits the local service assumes for a model it knows nothing about.
constexpr std::uint64_t kOwnModelContext = 128000;
constexpr std::uint64_t kOwnModelOutput = 16000;

constexpr std::string_view kNpmAnthropic = "@ai-sdk/anthropic";
constexpr std::string_view kNpmOpenai = "@ai-sdk/openai";
constexpr std::string_view kNpmCompatible = "@ai-sdk/openai-compatible";

// --- Reading providers.json -----------------------------------------------------------------------

// "vendor": a wire name, or the vendor's index as a whole number (null is handled by the optional).
struct VendorValue {
  PlanVendor vendor = PlanVendor::openai_chatgpt;
};

std::expected<VendorValue, std::string> decode_vendor(const boost::json::value& v) {
  if (v.is_string()) {
    const std::string_view text(v.get_string().data(), v.get_string().size());
    for (std::size_t i = 0; i < kPlanVendorCount; ++i) {
      const auto vendor = static_cast<PlanVendor>(i);
      if (plan_vendor_name(vendor) == text)
        return VendorValue{vendor};
    }
    return std::unexpected("unknown plan vendor " + wire::errors::describe_string(text));
  }
  if (v.is_int64() && v.get_int64() >= 0 && v.get_int64() < static_cast<std::int64_t>(kPlanVendorCount))
    return VendorValue{static_cast<PlanVendor>(v.get_int64())};
  if (v.is_uint64() && v.get_uint64() < kPlanVendorCount)
    return VendorValue{static_cast<PlanVendor>(v.get_uint64())};
  return std::unexpected(wire::errors::invalid_value(wire::errors::describe(v), "a plan vendor"));
}

void encode_vendor(const VendorValue& value, boost::json::value& out) {
  const std::string_view name = plan_vendor_name(value.vendor);
  out = boost::json::string_view(name.data(), name.size());
}

constexpr wire::Custom<VendorValue> wire_traits(const VendorValue*) {
  return {.name = "PlanVendor", .decode = &decode_vendor, .encode = &encode_vendor};
}

// A provider as the file holds it; "kind" and "vendor" become the ProviderKind afterwards.
struct ProviderWire {
  std::string id;
  std::string name;
  ProviderProtocol protocol = ProviderProtocol::openai;
  std::string base_url;
  std::vector<std::string> models;
  std::optional<std::string> kind;
  std::optional<VendorValue> vendor;
};
BOOST_DESCRIBE_STRUCT(ProviderWire, (), (id, name, protocol, base_url, models, kind, vendor))
constexpr wire::Record wire_traits(const ProviderWire*) {
  return wire::Record{.name = "Provider"}
      .field("base_url", {.rename = "baseUrl"})
      .field("kind", {.defaulted = true})
      .field("vendor", {.defaulted = true});
}

struct SavedWire {
  std::vector<ProviderWire> providers;
};
BOOST_DESCRIBE_STRUCT(SavedWire, (), (providers))
constexpr wire::Record wire_traits(const SavedWire*) {
  return {.name = "Saved"};
}

std::expected<ProviderKind, std::string> kind_of(const ProviderWire& wire) {
  if (!wire.kind || *wire.kind == "api")
    return ProviderKind::api();
  if (*wire.kind == "coding-plan") {
    if (!wire.vendor)
      return std::unexpected(std::string("coding-plan provider without vendor"));
    return ProviderKind::plan(wire.vendor->vendor);
  }
  return std::unexpected("unknown provider kind " + *wire.kind);
}

// --- Writing providers.json -----------------------------------------------------------------------

void indent(std::string& out, std::size_t level) {
  out.push_back('\n');
  out.append(level * 2, ' ');
}

void append_member(std::string& out, std::size_t level, std::string_view key, std::string_view value,
                   bool first = false) {
  if (!first)
    out.push_back(',');
  indent(out, level);
  wire::append_string(out, key);
  out.append(": ");
  wire::append_string(out, value);
}

std::string_view protocol_text(ProviderProtocol protocol) {
  return protocol == ProviderProtocol::anthropic ? "anthropic" : "openai";
}

void append_provider(std::string& out, const Provider& p, std::size_t level) {
  out.push_back('{');
  append_member(out, level + 1, "id", p.id, true);
  append_member(out, level + 1, "name", p.name);
  append_member(out, level + 1, "protocol", protocol_text(p.protocol));
  append_member(out, level + 1, "baseUrl", p.base_url);
  out.push_back(',');
  indent(out, level + 1);
  out.append("\"models\": ");
  if (p.models.empty()) {
    out.append("[]");
  } else {
    out.push_back('[');
    for (std::size_t i = 0; i < p.models.size(); ++i) {
      if (i)
        out.push_back(',');
      indent(out, level + 2);
      wire::append_string(out, p.models[i]);
    }
    indent(out, level + 1);
    out.push_back(']');
  }
  append_member(out, level + 1, "kind", p.kind.is_api() ? "api" : "coding-plan");
  if (p.kind.is_plan())
    append_member(out, level + 1, "vendor", plan_vendor_name(p.kind.vendor()));
  indent(out, level);
  out.push_back('}');
}

// --- Checks ---------------------------------------------------------------------------------------

bool is_control(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// No control character and no brace: what a name or an address may never hold, because the local
// service reads both inside its own configuration templates. Text that is not UTF-8 counts as unsafe.
bool is_safe_text(std::string_view text) {
  while (!text.empty()) {
    auto decoded = base::utf8_decode_one(text);
    if (!decoded)
      return false;
    const char32_t c = decoded->code_point;
    if (is_control(c) || c == U'{' || c == U'}')
      return false;
    text.remove_prefix(decoded->length);
  }
  return true;
}

bool is_model_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.' || c == '/' || c == ':' || c == '@' || c == '_';
}

const PlanEndpoint* plan_endpoint(PlanVendor vendor, ProviderProtocol protocol) {
  const auto& endpoints = plan_spec(vendor).endpoints;
  auto found = std::find_if(endpoints.begin(), endpoints.end(),
                            [&](const PlanEndpoint& e) { return e.protocol == protocol; });
  return found == endpoints.end() ? nullptr : &*found;
}

boost::json::string_view json_view(std::string_view text) {
  return {text.data(), text.size()};
}

}  // namespace

std::string write_saved(const Saved& saved) {
  std::string out = "{";
  indent(out, 1);
  out.append("\"providers\": ");
  if (saved.providers.empty()) {
    out.append("[]");
  } else {
    out.push_back('[');
    for (std::size_t i = 0; i < saved.providers.size(); ++i) {
      if (i)
        out.push_back(',');
      indent(out, 2);
      append_provider(out, saved.providers[i], 2);
    }
    indent(out, 1);
    out.push_back(']');
  }
  indent(out, 0);
  out.push_back('}');
  return out;
}

std::expected<Saved, std::string> read_saved(std::string_view text) {
  auto wire = wire::from_json<SavedWire>(text);
  if (!wire)
    return std::unexpected(std::move(wire.error().message));
  Saved saved;
  saved.providers.reserve(wire->providers.size());
  for (auto& p : wire->providers) {
    auto kind = kind_of(p);
    if (!kind)
      return std::unexpected(std::move(kind.error()));
    saved.providers.push_back(Provider{.id = std::move(p.id),
                                       .name = std::move(p.name),
                                       .protocol = p.protocol,
                                       .base_url = std::move(p.base_url),
                                       .models = std::move(p.models),
                                       .kind = *kind});
  }
  return saved;
}

std::optional<std::string> check_name(std::string_view name) {
  const std::string_view trimmed = base::trim(name);
  if (!is_safe_text(trimmed))
    return std::nullopt;
  const std::size_t chars = base::utf8_length(trimmed);
  if (chars == 0 || chars > kMaxNameChars)
    return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> check_base_url(std::string_view url) {
  // Judged before trimming: a control character is refused even where trimming would remove it.
  if (!is_safe_text(url))
    return std::nullopt;
  auto parsed = net::Url::parse(base::trim(url));
  if (!parsed)
    return std::nullopt;
  const bool https = parsed->scheme() == "https";
  const bool local_http =
      parsed->scheme() == "http" && (parsed->host() == "127.0.0.1" || parsed->host() == "localhost");
  if (!https && !local_http)
    return std::nullopt;
  if (!parsed->username().empty() || !parsed->password().empty() || parsed->query() || parsed->fragment())
    return std::nullopt;
  if (parsed->host().empty())
    return std::nullopt;
  std::string out = parsed->href();
  while (out.ends_with('/'))
    out.pop_back();
  if (out.size() > kMaxBaseUrlBytes || !is_safe_text(out))
    return std::nullopt;
  return out;
}

std::optional<std::vector<std::string>> check_model_ids(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const auto& raw : ids) {
    const std::string_view id = base::trim(raw);
    if (id.empty() || id.size() > kMaxModelIdBytes || !std::all_of(id.begin(), id.end(), is_model_id_char))
      return std::nullopt;
    if (std::find(out.begin(), out.end(), id) == out.end())
      out.emplace_back(id);
  }
  if (out.empty() || out.size() > kMaxModels)
    return std::nullopt;
  return out;
}

std::optional<base::Secret> check_api_key(std::string_view key) {
  const std::string_view trimmed = base::trim(key);
  if (trimmed.empty() || trimmed.size() > kMaxKeyBytes ||
      !std::all_of(trimmed.begin(), trimmed.end(), [](char c) { return c >= 0x21 && c <= 0x7E; }))
    return std::nullopt;
  return base::Secret(trimmed);
}

std::expected<std::string, std::uint8_t> endpoint_for(ProviderKind kind, ProviderProtocol protocol,
                                                      std::string_view base_url) {
  if (kind.is_api()) {
    auto checked = check_base_url(base_url);
    if (!checked)
      return std::unexpected(account::kInvalidInput);
    return std::move(*checked);
  }
  const PlanEndpoint* endpoint = plan_endpoint(kind.vendor(), protocol);
  if (endpoint == nullptr)
    return std::unexpected(kPlanEndpoint);
  const std::string_view typed = base::trim(base_url);
  if (!typed.empty() && !plan_endpoint_matches(kind.vendor(), protocol, typed))
    return std::unexpected(kPlanEndpoint);
  return std::string(endpoint->base_url);
}

std::pair<std::string, boost::json::object> provider_entry(const Provider& provider) {
  std::string_view npm = kNpmCompatible;
  if (provider.protocol == ProviderProtocol::anthropic) {
    npm = kNpmAnthropic;
  } else if (provider.kind.is_plan()) {
    const PlanEndpoint* endpoint = plan_endpoint(provider.kind.vendor(), ProviderProtocol::openai);
    if (endpoint != nullptr && endpoint->native_openai)
      npm = kNpmOpenai;
  }

  boost::json::object entry;
  entry["name"] = json_view(provider.name);
  entry["npm"] = json_view(npm);
  entry["api"] = json_view(provider.base_url);
  entry["env"] = boost::json::array();
  entry["options"] = boost::json::object{{"baseURL", json_view(provider.base_url)}};

  boost::json::array whitelist;
  boost::json::object models;
  for (const auto& id : provider.models) {
    whitelist.emplace_back(json_view(id));
    auto [key, model] = provider_model_entry(id);
    models[key] = std::move(model);
  }
  // A plan that signs in through the local service is given no list of models to keep to.
  if (!(provider.kind.is_plan() && plan_spec(provider.kind.vendor()).sign_in))
    entry["whitelist"] = std::move(whitelist);
  entry["models"] = std::move(models);

  if (provider.kind.is_plan()) {
    const PlanSpec& plan = plan_spec(provider.kind.vendor());
    entry["plan"] = boost::json::object{{"vendor", json_view(plan_vendor_name(plan.vendor))},
                                        {"batchAllowed", plan.batch_allowed}};
  }
  return {provider.id, std::move(entry)};
}

std::pair<std::string, boost::json::object> provider_model_entry(std::string_view model_id) {
  boost::json::object entry;
  entry["name"] = json_view(model_id);
  entry["tool_call"] = true;
  entry["reasoning"] = false;
  entry["attachment"] = false;
  entry["temperature"] = true;
  entry["limit"] = boost::json::object{{"context", kOwnModelContext}, {"output", kOwnModelOutput}};
  return {std::string(model_id), std::move(entry)};
}

}  // namespace lyceo_gateway::providers
