#pragma once
// Who may talk to the desktop pet, where the pet window may navigate, and what the pet may be shown.
// Every rule is a pure decision: a boolean, or success and the one sentence of the first rule that
// failed, which the caller answers unchanged.

#include <expected>
#include <string>
#include <string_view>

#include "companion/companion_window_policy.hpp"
#include "framework/app.hpp"
#include "net/url.hpp"

namespace companion_window {

inline constexpr std::string_view main_label = "main";
inline constexpr std::string_view pet_label = "companion-window";
inline constexpr std::string_view pet_page = "/companion-window.html";

inline constexpr std::string_view unverified_text = "The pet window could not be verified";
inline constexpr std::string_view refused_text = "This window cannot access the desktop pet";

enum class ExpectedWindow { main, pet };

// The calling (or target) webview is the expected window's own webview on a page of the application's
// own origin (the pet only on its one page).
std::expected<void, std::string> check_requester(const framework::Webview& webview, ExpectedWindow expected);

// The pet window's navigation callback: only its own page of the application's origin.
bool pet_navigation_handler(const std::string& url);

}  // namespace companion_window

namespace companion_window::policy {

inline constexpr std::size_t message_limit = 5000;
inline constexpr std::size_t transcript_text_limit = 1200;

// Label text: not blank after trimming Unicode white space, at most `limit` code points, no control
// character at all.
bool valid_text(std::string_view text, std::size_t limit);
// Message text: the same with 5,000 code points, tab, line feed and carriage return allowed.
bool valid_message(std::string_view text);
bool valid_message(std::string_view text, std::size_t limit);

bool navigation_allowed(std::string_view webview_label, std::string_view window_label, const net::Url& url,
                        bool main);

// The first failing rule's sentence, in the rules' order.
std::expected<void, std::string> validate_payload(const CompanionWindowPayload& payload);

// A custom pet image: a "data:image/png;base64," URL of a static PNG, checked chunk by chunk (nothing
// is inflated). Answers the decoded bytes.
std::expected<std::string, std::string> validate_pet_png(std::string_view data_url);

}  // namespace companion_window::policy
