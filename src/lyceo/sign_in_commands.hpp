#pragma once
// The edition's session commands of signing in: the status, the sign-in with a password, the sign-in
// through the browser and its cancellation, and the two answers to pending terms of service, with the
// window gate that every session command passes.

#include <cstdint>
#include <expected>
#include <string>

#include "framework/app.hpp"
#include "ipc/command_table.hpp"

namespace lyceo::commands {

// Which windows may call a session command.
enum class WindowMode : std::uint8_t {
  sign_in = 0,  // the sign-in window only
  main = 1,     // a main window: "main" or "main-" followed by more
  either = 2,
};

// Passes when the calling webview is its window's own webview and the window is one that `mode`
// allows; otherwise "LYCEO_UNAVAILABLE".
std::expected<void, std::string> require_window(const framework::Webview& webview, WindowMode mode);

// Installs the bodies of `lyceo_status`, `lyceo_sign_in`, `lyceo_sign_in_oauth`, `lyceo_cancel_oauth`,
// `lyceo_accept_terms` and `lyceo_decline_terms`.
void install_sign_in_commands(ipc::CommandTable& table);

}  // namespace lyceo::commands
