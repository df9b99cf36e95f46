#pragma once
// Commands of the companion window and the voice hand-off.

#include <optional>
#include <string>

#include "companion/companion_assets.hpp"
#include "companion/companion_window_policy.hpp"
#include "ipc/declare.hpp"

namespace ipc {

namespace pet = ::companion_window::policy;

LYCEO_IPC_DECL(companion_voice_intent,
               " Remember only the desired owner in this process so a recovered renderer can\n"
               " restore its own call. This neither opens audio nor grants action access.",
               Fallible<std::optional<std::string>>(AppHandle, Webview, std::optional<std::string>,
                                                    std::optional<bool>),
               "app", "webview", "scope", "enabled");
LYCEO_IPC_DECL(companion_voice_claim,
               " The trusted main audio owner renews independently of pet rendering. This\n"
               " lease only changes scheduling; it does not grant microphone or action access.",
               Fallible<std::string>(AppHandle, Webview), "app", "webview");
LYCEO_IPC_DECL(companion_voice_keepalive, "", Fallible<void>(AppHandle, Webview, std::string, bool), "app",
               "webview", "lease", "active");
LYCEO_IPC_DECL(companion_window_claim, "", Fallible<std::string>(AppHandle, Webview), "app", "webview");
LYCEO_IPC_DECL(companion_pick_assets, "",
               Fallible<std::optional<companion_assets::CompanionAssetBundle>>(AppHandle, Webview), "app",
               "webview");
LYCEO_IPC_DECL(companion_window_sync, "",
               Fallible<void>(AppHandle, Webview, std::string, pet::CompanionWindowPayload), "app", "webview",
               "lease", "payload");
LYCEO_IPC_DECL(companion_window_hide, "", Fallible<void>(AppHandle, Webview, std::string), "app", "webview",
               "lease");
LYCEO_IPC_DECL(companion_window_focus, "", Fallible<void>(AppHandle, Webview, std::string, std::string),
               "app", "webview", "lease", "task_id");
LYCEO_IPC_DECL(companion_window_read, "", Fallible<pet::CompanionWindowSnapshot>(AppHandle, Webview), "app",
               "webview");
LYCEO_IPC_DECL(companion_window_action, "", Fallible<void>(AppHandle, Webview, pet::CompanionWindowRequest),
               "app", "webview", "request");

}  // namespace ipc
