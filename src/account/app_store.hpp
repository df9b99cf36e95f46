#pragma once
// The app-store facility, the application's first: it tells the application's own pages whether
// this is a store edition of the program (it is not), through `window.__ZUDUVODAZAD__.appStore`, and
// answers `app_store_remember`, which keeps file bookmarks only in a store edition.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.hpp"

namespace app_store {

inline constexpr std::string_view plugin_name = "app-store";
inline constexpr std::string_view remember_unavailable_text =
    "File bookmarks are only enabled in the App Store build";
// This edition is not a store edition.
inline constexpr bool store_edition = false;

// The origins the application's own pages are served under, as a page's location shows them
// (protocol, "//", host).
std::vector<std::string> app_origins();

// The script every page gets before its own: in a top-level page of one of `app_origins()` it makes
// sure `window.__ZUDUVODAZAD__` exists and sets its `appStore` to the store-edition flag; anywhere
// else it does nothing.
std::string init_script();

std::shared_ptr<framework::Plugin> init();

// The body of `app_store_remember`: this edition keeps no bookmarks, whatever the paths.
std::expected<void, std::string> remember(const std::vector<std::string>& paths);

}  // namespace app_store
