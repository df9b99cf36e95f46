#include "companion/companion_commands.hpp"

#include "companion/commands.hpp"
#include "companion/pet_assets.hpp"
#include "companion/pet_lease.hpp"
#include "companion/pet_requests.hpp"
#include "companion/voice_handoff.hpp"

namespace companion_window {

void install_companion_commands(ipc::CommandTable& table) {
  using ipc::Cmd;
  table.set_body<Cmd::companion_window_claim>(&window_claim);
  table.set_body<Cmd::companion_window_sync>(&window_sync);
  table.set_body<Cmd::companion_window_read>(&window_read);
  table.set_body<Cmd::companion_window_action>(&window_action);
  table.set_body<Cmd::companion_window_focus>(&window_focus);
  table.set_body<Cmd::companion_window_hide>(&window_hide);
  table.set_body<Cmd::companion_voice_claim>(&voice_claim);
  table.set_body<Cmd::companion_voice_keepalive>(&voice_keepalive);
  table.set_body<Cmd::companion_voice_intent>(&voice_intent);
  table.set_body<Cmd::companion_pick_assets>(&companion_assets::pick_assets);
}

}  // namespace companion_window
