#pragma once
// The browser panel's URL policy and the read of a panel page's current URL.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "runtime/runtime.hpp"

namespace browser_panel_url {

inline constexpr std::string_view empty_url_text = "empty url";
inline constexpr std::string_view unsupported_scheme_prefix = "unsupported url scheme: ";
inline constexpr std::string_view own_host_prefix = "url names the application's own host: ";
inline constexpr std::string_view closed_before_url_text =
    "The browser page closed before its URL was available";
inline constexpr std::string_view no_response_text = "The browser page did not respond";
inline constexpr std::chrono::seconds current_url_wait{5};

// The trimmed URL when it begins with "http://" or "https://" (any ASCII case) and does not name one
// of the hosts the shell serves its own pages under ("app.localhost", "ipc.localhost", every
// "<scheme>.localhost"): a panel page there would be taken for the shell's own. Else the refusal.
std::expected<std::string, std::string> validate_url(std::string_view url);

// Whether a parsed http(s) URL's host is one the shell serves its own content under.
bool names_shell_host(std::string_view url);

// The URL as the URL standard serialises it; text that does not parse stays as it is.
std::string serialized(std::string_view url);

// The page's current URL, read on the main thread and waited for at most `wait`.
runtime::Task<std::expected<std::string, std::string>> current_url(
    framework::Webview webview, std::chrono::steady_clock::duration wait = current_url_wait);

}  // namespace browser_panel_url
