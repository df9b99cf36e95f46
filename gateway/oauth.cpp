#include "gateway/oauth.hpp"

#include <span>

#include "base/base64.hpp"
#include "base/digest.hpp"
#include "gateway/proxy_state.hpp"
#include "net/url.hpp"

namespace lyceo_gateway::oauth {

std::expected<base::Secret, std::uint8_t> new_code_verifier() {
  // The same making as the proxy's local token: 32 random bytes, wiped after encoding, 43 characters.
  return proxy::new_local_token();
}

std::string code_challenge(std::string_view verifier) {
  const auto digest = base::sha256(verifier);
  return base::base64url_encode(std::span<const unsigned char>(digest.data(), digest.size()));
}

std::string_view provider_name(LyceoProvider provider) noexcept {
  switch (provider) {
    case LyceoProvider::Google:
      return "google";
    case LyceoProvider::Github:
      return "github";
  }
  return "google";
}

namespace {

void append_pair(std::string& query, std::string_view key, std::string_view value) {
  if (!query.empty())
    query.push_back('&');
  net::append_form_encoded(query, key);
  query.push_back('=');
  net::append_form_encoded(query, value);
}

}  // namespace

net::Url start_url(const net::Url& origin, const OAuthPending& pending, LyceoProvider provider,
                   std::optional<std::string_view> invite) {
  std::string query = origin.query().value_or("");
  append_pair(query, "provider", provider_name(provider));
  append_pair(query, "port", std::to_string(pending.port));
  append_pair(query, "state", pending.state.expose());
  append_pair(query, "code_challenge", code_challenge(pending.verifier.expose()));
  if (invite)
    append_pair(query, "invite", *invite);

  // The origin's parts are already in their serialised form, so the text reads back as the same URL
  // with only its path and query replaced.
  std::string text = origin.scheme() + "://";
  if (!origin.username().empty() || !origin.password().empty()) {
    text += origin.username();
    if (!origin.password().empty())
      text += ":" + origin.password();
    text += "@";
  }
  text += origin.host();
  if (origin.port())
    text += ":" + std::to_string(*origin.port());
  text += kStartPath;
  text += "?" + query;
  if (origin.fragment())
    text += "#" + *origin.fragment();
  auto url = net::Url::parse(text);
  base::wipe(text);
  base::wipe(query);
  // An origin that parsed once parses again with a plain path and an encoded query.
  return url ? std::move(*url) : origin;
}

}  // namespace lyceo_gateway::oauth
