#pragma once
// Commands of voice, dictation and the global shortcuts.

#include <optional>
#include <string>
#include <vector>

#include "ipc/declare.hpp"
#include "voice/appshots_shortcut.hpp"
#include "voice/dictation.hpp"
#include "voice/voice_shortcut.hpp"

namespace ipc {

namespace shots = ::appshots_shortcut::state;
namespace vshort = ::voice_shortcut::state;

LYCEO_IPC_DECL(appshots_shortcut_status, "", Fallible<shots::AppshotsShortcutStatus>(AppHandle, Webview),
               "app", "webview");
LYCEO_IPC_DECL(appshots_shortcut_update, "",
               Fallible<shots::AppshotsShortcutStatus>(AppHandle, Webview, shots::AppshotsShortcutChoice),
               "app", "webview", "choice");
LYCEO_IPC_DECL(appshots_shortcut_take, "", Fallible<bool>(AppHandle, Webview, shots::AppshotsShortcutRequest),
               "app", "webview", "request");
LYCEO_IPC_DECL(voice_shortcut_status, "", Fallible<vshort::VoiceShortcutStatus>(AppHandle, Webview), "app",
               "webview");
LYCEO_IPC_DECL(voice_shortcut_update, "",
               Fallible<vshort::VoiceShortcutStatus>(AppHandle, Webview, vshort::VoiceShortcutChoice), "app",
               "webview", "choice");
LYCEO_IPC_DECL(voice_shortcut_take, "", Fallible<bool>(AppHandle, Webview, vshort::VoiceShortcutRequest),
               "app", "webview", "request");

LYCEO_IPC_DECL(dictation_activate, "",
               Fallible<dictation::DictationStatus>(AppHandle, Webview, std::optional<std::string>), "app",
               "webview", "account");
LYCEO_IPC_DECL(dictation_start, "",
               Fallible<dictation::DictationStatus>(AppHandle, Webview, std::string, std::string), "app",
               "webview", "account", "token");
LYCEO_IPC_DECL(dictation_prepare, "", Fallible<void>(AppHandle, Webview, std::string, std::string), "app",
               "webview", "account", "token");
LYCEO_IPC_DECL(dictation_status, "", Fallible<dictation::DictationStatus>(AppHandle, Webview, std::string),
               "app", "webview", "account");
LYCEO_IPC_DECL(dictation_update, "",
               Fallible<dictation::DictationStatus>(AppHandle, Webview, std::string, std::string,
                                                    dictation::DictationPreferences),
               "app", "webview", "account", "revision", "preferences");
LYCEO_IPC_DECL(dictation_request_permissions, "", Fallible<void>(AppHandle, Webview, std::string), "app",
               "webview", "account");
LYCEO_IPC_DECL(dictation_stop, "", Fallible<void>(AppHandle, Webview, std::string, std::string), "app",
               "webview", "account", "token");
LYCEO_IPC_DECL(dictation_cancel, "", Fallible<void>(AppHandle, Webview, std::string, std::string), "app",
               "webview", "account", "token");
LYCEO_IPC_DECL(dictation_dismiss, "", Fallible<void>(AppHandle, Webview, std::string, std::string), "app",
               "webview", "account", "token");
LYCEO_IPC_DECL(dictation_records, "",
               Fallible<std::vector<dictation::DictationRecord>>(AppHandle, Webview, std::string), "app",
               "webview", "account");
LYCEO_IPC_DECL(dictation_audio, "",
               Fallible<dictation::DictationAudio>(AppHandle, Webview, std::string, std::string), "app",
               "webview", "account", "id");
LYCEO_IPC_DECL(dictation_remove, "",
               Fallible<void>(AppHandle, Webview, std::string, std::optional<std::string>), "app", "webview",
               "account", "id");

LYCEO_IPC_DECL(
    voice_orb_show,
    " Shows the floating voice orb: a small, transparent, always-on-top window that takes no focus,\n"
    " stays visible while voice chat is active and the main window is unfocused, and brings the\n"
    " application forward when clicked. Created on first use; later calls only show it.",
    Fallible<void>(AppHandle), "app");
LYCEO_IPC_DECL(voice_orb_hide, " Hides the floating voice orb.", Fallible<void>(AppHandle), "app");
LYCEO_IPC_DECL(
    voice_orb_update,
    " Passes the orb its audio level and state, which drive its animation: emits an event that the\n"
    " orb window listens to.",
    Fallible<void>(AppHandle, double, std::string), "app", "level", "state");

}  // namespace ipc
