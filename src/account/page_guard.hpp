#pragma once
// The caller check of the account's own commands: the device id and the gateway-token save answer
// only a window's own webview, in a window that the command's grants name, showing a page of the
// application's own origin. The permission tables already refuse other callers; the command bodies
// check again so that a grant widened by mistake does not hand the device's credential to a child
// webview or a remote page.

#include <expected>
#include <string>
#include <string_view>

#include "framework/app.hpp"

namespace desktop_account {

inline constexpr std::string_view own_pages_only_text =
    "This command is available only to Brevaro's own pages";

// Nothing, or "This command is available only to Brevaro's own pages".
std::expected<void, std::string> require_granted_own_page(const framework::Webview& webview,
                                                          std::string_view command);

// The same decision on the caller's labels and page URL.
bool is_granted_own_page(std::string_view window_label, std::string_view webview_label, std::string_view url,
                         std::string_view command);

}  // namespace desktop_account
