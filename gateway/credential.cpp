#include "gateway/credential.hpp"

#include <algorithm>

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>

#include "base/text.hpp"
#include "gateway/account_input.hpp"
#include "gateway/catalog.hpp"
#include "wire/wire.hpp"

namespace lyceo_gateway::account {

namespace {

constexpr std::size_t kMaxKey = 512;
constexpr std::size_t kMaxModels = 32;
constexpr std::size_t kMaxModelId = 128;
constexpr std::size_t kMaxUserId = 256;
constexpr std::size_t kMaxInviteCode = 64;

// "inviteCode": the member must be there, but null stands for no code.
struct NullableText {
  std::optional<std::string> value;
};

std::expected<NullableText, std::string> decode_nullable_text(const boost::json::value& v) {
  if (v.is_null())
    return NullableText{};
  if (!v.is_string())
    return std::unexpected(wire::errors::invalid_type(wire::errors::describe(v), "a string or null"));
  return NullableText{std::string(v.get_string())};
}

void encode_nullable_text(const NullableText& text, boost::json::value& out) {
  if (text.value)
    out = *text.value;
  else
    out = nullptr;
}

constexpr wire::Custom<NullableText> wire_traits(const NullableText*) {
  return {.name = "NullableText", .decode = &decode_nullable_text, .encode = &encode_nullable_text};
}

// The student record of the reply.
struct User {
  std::string id;
  std::string username;
  bool has_password = false;
  NullableText invite_code;
  std::uint32_t invites_left = 0;
};
BOOST_DESCRIBE_STRUCT(User, (), (id, username, has_password, invite_code, invites_left))
constexpr wire::Record wire_traits(const User*) {
  return {.name = "User", .rename_all = base::CaseRule::camel};
}

// The desktop credential reply as it is read, before any of its values is checked. The settings
// values (catalog, images, services) are kept as parsed JSON; their shape is judged later.
struct Wire {
  std::string gateway_base_url;
  base::Secret key;
  std::string expires_at;
  std::string session_expires_at;
  std::vector<std::string> models;
  std::optional<std::string> default_model;
  std::optional<boost::json::value> catalog;
  std::optional<boost::json::value> images;
  std::optional<boost::json::value> services;
  User user;
};
BOOST_DESCRIBE_STRUCT(Wire, (),
                      (gateway_base_url, key, expires_at, session_expires_at, models, default_model, catalog,
                       images, services, user))
constexpr wire::Record wire_traits(const Wire*) {
  return {.name = "Wire", .rename_all = base::CaseRule::camel};
}

bool is_visible_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x21 && c <= 0x7E; });
}

bool is_id_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_id_char(char c) {
  return is_id_start(c) || c == '-' || c == '.' || c == ':' || c == '_';
}

bool is_segment(std::string_view segment) {
  return !segment.empty() && is_id_start(segment.front()) &&
         std::all_of(segment.begin() + 1, segment.end(), is_id_char);
}

bool has_control(std::string_view text) {
  while (!text.empty()) {
    auto decoded = base::utf8_decode_one(text);
    if (!decoded)
      return true;  // not reachable for text the reader accepted
    const char32_t c = decoded->code_point;
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F))
      return true;
    text.remove_prefix(decoded->length);
  }
  return false;
}

// The gateway is only ever an https origin named by a domain: an address literal or plain http would
// let a reply (or a mistyped configuration) point the student's key at a host no certificate names.
bool is_gateway_origin(const net::Url& url) {
  return url.scheme() == "https" && url.host_kind() == net::HostKind::domain;
}

const boost::json::value* member(const boost::json::value* object, std::string_view key) {
  if (object == nullptr || !object->is_object())
    return nullptr;
  return object->get_object().if_contains(key);
}

const boost::json::value* present(const std::optional<boost::json::value>& value) {
  return value ? &*value : nullptr;
}

}  // namespace

bool is_model_id(std::string_view text) noexcept {
  if (text.size() > kMaxModelId)
    return false;
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos)
    return is_segment(text);
  return is_segment(text.substr(0, slash)) && is_segment(text.substr(slash + 1));
}

std::optional<ImageModels> image_models(const boost::json::value* images) {
  const auto* generate = member(images, "generate");
  const auto* edit = member(images, "edit");
  if (generate == nullptr || !generate->is_string() || !is_model_id(generate->get_string()) ||
      edit == nullptr || !edit->is_string() || !is_model_id(edit->get_string()))
    return std::nullopt;
  return ImageModels{.generate = std::string(generate->get_string()),
                     .edit = std::string(edit->get_string())};
}

ServiceFlags service_flags(const boost::json::value* services) {
  auto flag = [&](std::string_view key) {
    const auto* v = member(services, key);
    return v != nullptr && v->is_bool() && v->get_bool();
  };
  return ServiceFlags{.latex_enabled = flag("latex"), .citation_enabled = flag("citation")};
}

std::expected<DesktopCredential, std::uint8_t> decode_credential(
    std::string_view body, const net::Url& gateway_origin, std::optional<std::string_view> expected_username,
    const base::Clock& clock) {
  // The reader's failure text is never shown: every refusal is the same index. From here on the key
  // lives in `reply.key`, a Secret, so every early return below wipes it on its way out.
  auto read = wire::from_json<Wire>(body);
  if (!read)
    return std::unexpected(kInvalidResponse);
  Wire& reply = *read;

  if (reply.key.empty() || reply.key.size() > kMaxKey || !is_visible_ascii(reply.key.expose()))
    return std::unexpected(kInvalidResponse);

  auto base_url = net::Url::parse(reply.gateway_base_url);
  if (!base_url || !is_gateway_origin(gateway_origin) || base_url->origin().opaque ||
      base_url->origin() != gateway_origin.origin())
    return std::unexpected(kInvalidResponse);

  const auto expires_at = base::parse_rfc3339(reply.expires_at);
  const auto session_expires_at = base::parse_rfc3339(reply.session_expires_at);
  if (!expires_at || !session_expires_at)
    return std::unexpected(kInvalidResponse);
  const base::WallTime now = clock.wall_now();
  if (*expires_at <= now || *expires_at > *session_expires_at)
    return std::unexpected(kInvalidResponse);

  if (reply.models.empty())
    return std::unexpected(kNoModels);
  // The limit counts the list as sent, duplicates included.
  if (reply.models.size() > kMaxModels || !std::all_of(reply.models.begin(), reply.models.end(), is_model_id))
    return std::unexpected(kInvalidResponse);
  std::vector<std::string> models;
  models.reserve(reply.models.size());
  for (auto& id : reply.models)
    if (std::find(models.begin(), models.end(), id) == models.end())
      models.push_back(std::move(id));

  std::optional<std::string> default_model;
  if (reply.default_model && std::find(models.begin(), models.end(), *reply.default_model) != models.end())
    default_model = std::move(reply.default_model);

  Catalog catalog = read_catalog(present(reply.catalog), models);

  User& user = reply.user;
  if (user.id.empty() || user.id.size() > kMaxUserId || has_control(user.id))
    return std::unexpected(kInvalidResponse);
  if (const auto& code = user.invite_code.value;
      code && (code->empty() || code->size() > kMaxInviteCode || !is_visible_ascii(*code)))
    return std::unexpected(kInvalidResponse);
  // A reply must carry the name in the form the rules would give it: a name that normalises to
  // something else may belong to another student.
  const auto canonical = normalize_username(user.username);
  if (!canonical || *canonical != user.username)
    return std::unexpected(kInvalidResponse);
  if (expected_username && user.username != *expected_username)
    return std::unexpected(kInvalidResponse);

  const ServiceFlags flags = service_flags(present(reply.services));
  DesktopCredential out;
  out.key = std::move(reply.key);
  out.models = std::move(models);
  out.user_id = std::move(user.id);
  out.username = std::move(user.username);
  out.default_model = std::move(default_model);
  out.image_models = image_models(present(reply.images));
  out.invite_code = std::move(user.invite_code.value);
  out.catalog = std::move(catalog);
  out.expires_at = *expires_at;
  out.session_expires_at = *session_expires_at;
  out.invites_left = user.invites_left;
  out.latex_enabled = flags.latex_enabled;
  out.citation_enabled = flags.citation_enabled;
  out.has_password = user.has_password;
  return out;
}

}  // namespace lyceo_gateway::account
