#pragma once
// The start of a browser sign-in with a Google or GitHub identity: the random values of one attempt
// (the anti-forgery state and the PKCE verifier, S256) and the address at which the edition's web
// application starts the provider sign-in. The browser comes back through the loopback listener of
// the attempt (oauth_callback.hpp).
//
// Calling order within one attempt: `Listener::bind`, `new_code_verifier` for the state,
// `new_code_verifier` for the verifier, `start_url`, open the address in the browser, then
// `wait_for_callback`, and with a code the exchange (the code and the verifier, never the challenge).

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/secret.hpp"
#include "lyceo/session_providers.hpp"
#include "net/url.hpp"

namespace runtime {
class Runtime;
}

namespace lyceo_gateway::oauth {

// Error indexes of a browser sign-in in the session's LYCEO_ table.
inline constexpr std::uint8_t kOAuthNotAuthorised = 17;
inline constexpr std::uint8_t kOAuthCancelled = 18;
inline constexpr std::uint8_t kOAuthTimeout = 19;
inline constexpr std::uint8_t kOAuthFailed = 20;

// The path of the web application's start page.
inline constexpr std::string_view kStartPath = "/desktop/oauth/start";

// A browser that has not sent a whole request head within this is dropped.
inline constexpr std::chrono::milliseconds kHeadReadLimit{10'000};
// The result page (a few kilobytes) is taken by the browser within this, or the connection is dropped.
inline constexpr std::chrono::milliseconds kPageWriteLimit{10'000};
// At most this many browser connections are served at a time; a newcomer takes the place of the one
// that has waited longest without sending a request.
inline constexpr std::size_t kMaxConnections = 32;

struct ListenerLimits {
  std::chrono::milliseconds head_read = kHeadReadLimit;
  std::chrono::milliseconds page_write = kPageWriteLimit;
};

// The loopback listener of one attempt: 127.0.0.1 at a port the system picks, nowhere else. It
// accepts from the moment it is bound; a browser that arrives before the wait starts is held until
// it does. Dropping it closes the port and every connection. The server behind it lives in
// oauth_callback.cpp.
class Listener {
 public:
  struct Impl;

  Listener() noexcept;
  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;
  ~Listener();

  // Index 41 (LYCEO_INTERNAL) when the port cannot be bound or read.
  static std::expected<Listener, std::uint8_t> bind(runtime::Runtime& rt, ListenerLimits limits = {});

  std::uint16_t port() const noexcept;
  explicit operator bool() const noexcept { return static_cast<bool>(impl_); }
  Impl* impl() const noexcept { return impl_.get(); }

 private:
  std::unique_ptr<Impl> impl_;
};

// One pending attempt, handed first to `start_url` and then to `wait_for_callback`.
struct OAuthPending {
  Listener listener;
  base::Secret state;     // 43 characters; the callback must carry it back
  base::Secret verifier;  // 43 characters; the PKCE code verifier
  std::uint16_t port = 0;
};

using lyceo::session::LyceoProvider;

// 32 bytes from the system's random generator in URL-safe base64 without padding: 43 characters of
// A-Z, a-z, 0-9, "-" and "_". Index 41 when the generator fails (the process's generator aborts
// instead, so this is not seen in practice).
std::expected<base::Secret, std::uint8_t> new_code_verifier();

// base64url without padding of the SHA-256 of the verifier's text (RFC 7636 S256): 43 characters.
std::string code_challenge(std::string_view verifier);

// "google" or "github".
std::string_view provider_name(LyceoProvider provider) noexcept;

// The account origin with the path "/desktop/oauth/start" and the query pairs provider, port, state,
// code_challenge and, given one, invite, in that order, form-encoded after any query of the origin.
// No pair names the challenge method: the web application applies S256.
net::Url start_url(const net::Url& origin, const OAuthPending& pending, LyceoProvider provider,
                   std::optional<std::string_view> invite);

}  // namespace lyceo_gateway::oauth
