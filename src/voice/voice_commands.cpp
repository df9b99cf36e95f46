// The voice, dictation and shortcut command bodies.

#include "voice/voice_commands.hpp"

#include "voice/appshots_shortcut_state.hpp"
#include "voice/commands.hpp"
#include "voice/dictation_commands.hpp"
#include "voice/voice_orb.hpp"
#include "voice/voice_shortcut_state.hpp"

namespace voice {

void install_voice_commands(ipc::CommandTable& table) {
  using ipc::AppHandle;
  using ipc::Cmd;
  using ipc::Fallible;
  using ipc::Webview;
  namespace shots = appshots_shortcut::state;
  namespace vshort = voice_shortcut::state;

  table.set_body<Cmd::voice_shortcut_status>(
      [](AppHandle, Webview webview) { return voice_shortcut::status_command(webview); });
  table.set_body<Cmd::voice_shortcut_update>(
      [](AppHandle app, Webview webview, vshort::VoiceShortcutChoice choice) {
        return voice_shortcut::update_command(std::move(app), std::move(webview), choice);
      });
  table.set_body<Cmd::voice_shortcut_take>(
      [](AppHandle, Webview webview, vshort::VoiceShortcutRequest request) {
        return voice_shortcut::take_command(webview, request);
      });

  table.set_body<Cmd::appshots_shortcut_status>([](AppHandle app, Webview webview) {
    return appshots_shortcut::status_command(std::move(app), std::move(webview));
  });
  table.set_body<Cmd::appshots_shortcut_update>(
      [](AppHandle app, Webview webview, shots::AppshotsShortcutChoice choice) {
        return appshots_shortcut::update_command(std::move(app), std::move(webview), choice);
      });
  table.set_body<Cmd::appshots_shortcut_take>(
      [](AppHandle app, Webview webview, shots::AppshotsShortcutRequest request) {
        return appshots_shortcut::take_command(app, webview, request);
      });

  table.set_body<Cmd::voice_orb_show>([](AppHandle app) { return voice_orb::show(std::move(app)); });
  table.set_body<Cmd::voice_orb_hide>([](AppHandle app) { return voice_orb::hide(std::move(app)); });
  table.set_body<Cmd::voice_orb_update>(
      [](AppHandle app, double level, std::string state) { return voice_orb::update(app, level, state); });

  table.set_body<Cmd::dictation_status>([](AppHandle app, Webview webview, std::string account) {
    return dictation::status(std::move(app), std::move(webview), std::move(account));
  });
  table.set_body<Cmd::dictation_prepare>(
      [](AppHandle app, Webview webview, std::string account, std::string token) {
        return dictation::prepare(std::move(app), std::move(webview), std::move(account), std::move(token));
      });
  table.set_body<Cmd::dictation_start>(
      [](AppHandle app, Webview webview, std::string account, std::string token) {
        return dictation::start(std::move(app), std::move(webview), std::move(account), std::move(token));
      });
  table.set_body<Cmd::dictation_activate>(
      [](AppHandle app, Webview webview, std::optional<std::string> account) {
        return dictation::activate(std::move(app), std::move(webview), std::move(account));
      });
  table.set_body<Cmd::dictation_update>([](AppHandle app, Webview webview, std::string account,
                                           std::string revision,
                                           dictation::DictationPreferences preferences) {
    return dictation::update(std::move(app), std::move(webview), std::move(account), std::move(revision),
                             std::move(preferences));
  });
  table.set_body<Cmd::dictation_request_permissions>([](AppHandle app, Webview webview, std::string account) {
    return dictation::flag_command(std::move(app), std::move(webview), "permissions", std::move(account),
                                   std::nullopt);
  });
  table.set_body<Cmd::dictation_stop>(
      [](AppHandle app, Webview webview, std::string account, std::string token) {
        return dictation::flag_command(std::move(app), std::move(webview), "stop", std::move(account),
                                       std::move(token));
      });
  table.set_body<Cmd::dictation_cancel>(
      [](AppHandle app, Webview webview, std::string account, std::string token) {
        return dictation::flag_command(std::move(app), std::move(webview), "cancel", std::move(account),
                                       std::move(token));
      });
  table.set_body<Cmd::dictation_dismiss>(
      [](AppHandle app, Webview webview, std::string account, std::string token) {
        return dictation::flag_command(std::move(app), std::move(webview), "dismiss", std::move(account),
                                       std::move(token));
      });
  table.set_body<Cmd::dictation_records>([](AppHandle app, Webview webview, std::string account) {
    return dictation::records(std::move(app), std::move(webview), std::move(account));
  });
  table.set_body<Cmd::dictation_audio>(
      [](AppHandle app, Webview webview, std::string account, std::string id) {
        return dictation::audio(std::move(app), std::move(webview), std::move(account), std::move(id));
      });
  table.set_body<Cmd::dictation_remove>(
      [](AppHandle app, Webview webview, std::string account, std::optional<std::string> id) {
        return dictation::remove(std::move(app), std::move(webview), std::move(account), std::move(id));
      });
}

}  // namespace voice
