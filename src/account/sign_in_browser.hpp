#pragma once
// The sign-in browser: `open_sign_in_browser` hands the account service's authorisation page to the
// user's default browser, and nothing else. A page that could name any address here would have a
// native "open this link" with no scope at all, so the address must be the account origin's
// "/auth/authorize", with a query at most, and it is never repaired into one.

#include <expected>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "runtime/runtime.hpp"

namespace sign_in_browser {

inline constexpr std::string_view authorize_path = "/auth/authorize";
inline constexpr std::string_view invalid_url_text = "Invalid sign-in URL";
inline constexpr std::string_view interrupted_text = "Opening the sign-in browser was interrupted";
inline constexpr std::string_view open_failed_prefix = "Could not open the sign-in browser: ";

// Whether `url` is the authorisation page of the account service at `account_origin`: an absolute URL
// with the origin's scheme, host and port (a written default port counts as none), the path exactly
// "/auth/authorize", any query, and no fragment and no user info.
bool is_sign_in_url(std::string_view url, std::string_view account_origin);
// The same against the account service this program talks to.
bool is_sign_in_url(std::string_view url);

// Opens `url` with the application's opener (the system's handler for web addresses).
std::expected<void, std::string> open_url(const framework::AppHandle& app, std::string_view url);

// The command's body: the check, then the opener on the blocking pool.
runtime::Task<std::expected<void, std::string>> open_sign_in_browser(framework::AppHandle app,
                                                                     std::string url);

}  // namespace sign_in_browser
