// Out-of-line helpers of the voice and shortcut wire types.

#include "voice/appshots_shortcut.hpp"
#include "voice/voice_shortcut.hpp"

namespace {

template <class Saved>
auto read_saved_choice(std::string_view text) -> std::expected<decltype(Saved::choice), wire::Error> {
  auto saved = wire::from_json<Saved>(text);
  if (!saved)
    return std::unexpected(std::move(saved.error()));
  return saved->choice;
}

}  // namespace

namespace voice_shortcut {
std::expected<state::VoiceShortcutChoice, wire::Error> read_saved(std::string_view text) {
  return read_saved_choice<Saved>(text);
}
std::string saved_text(state::VoiceShortcutChoice choice) {
  return wire::to_json(Saved{choice});
}
}  // namespace voice_shortcut

namespace appshots_shortcut {
std::expected<state::AppshotsShortcutChoice, wire::Error> read_saved(std::string_view text) {
  return read_saved_choice<Saved>(text);
}
std::string saved_text(state::AppshotsShortcutChoice choice) {
  return wire::to_json(Saved{choice});
}
}  // namespace appshots_shortcut
