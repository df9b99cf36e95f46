#pragma once
// What the voice and Daduvazo shortcuts share: the saved choice file (read whole and bounded, written
// through a temporary file of a fresh name), the taking of a pending press and the sentences of their
// main-thread jobs.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.hpp"
#include "framework/app.hpp"

namespace shortcut_support {

inline constexpr std::string_view settings_dir_text = "Application settings directory is unavailable";
inline constexpr std::string_view service_unavailable_text = "The desktop shortcut service is unavailable";
inline constexpr std::string_view service_closed_text = "The desktop shortcut service closed";
inline constexpr std::string_view main_window_text = "The main Brevaro window is unavailable";
// A saved choice is a few bytes; a file larger than this is not one of ours.
inline constexpr std::size_t max_saved_bytes = 4096;

// The file `name` in the application's configuration folder.
std::expected<std::filesystem::path, std::string> settings_path(const framework::AppHandle& app,
                                                                std::string_view name);

// `invalid`: too large, a link, or a file that is not trusted as ours.
enum class ReadFailure { unreadable, invalid };
// The whole file; a missing file is an empty answer.
std::expected<std::optional<std::string>, ReadFailure> read_saved_file(const std::filesystem::path& path);

// The saved choice at `path` as `read` decodes it: `none` for a missing file, `invalid` for a file that
// is too large or does not decode, `unreadable` for one that cannot be read.
template <class Choice, class Reader>
std::expected<Choice, std::string> load_saved_choice(const std::filesystem::path& path, Choice none,
                                                     Reader read, std::string_view unreadable,
                                                     std::string_view invalid) {
  auto text = read_saved_file(path);
  if (!text)
    return std::unexpected(std::string(text.error() == ReadFailure::invalid ? invalid : unreadable));
  if (!*text)
    return none;
  auto choice = read(**text);
  if (!choice)
    return std::unexpected(std::string(invalid));
  return *choice;
}

enum class SaveFailure { no_folder, write };
// Creates the folder with its missing parents, writes `text` to "<stem>-<uuid>.tmp" beside `path`
// (created exclusively, owner-only, synced) and renames it over `path`. On failure the temporary is
// gone and the previous file is as it was.
std::expected<void, SaveFailure> save_file(const std::filesystem::path& path, std::string_view stem,
                                           std::string_view text);

// With the shortcut's state locked: removes the first pending press of the request's generation that
// `same` matches and answers whether it is younger than `lifetime` at `now` (a press stamped later
// than `now` counts as new); false without a change while unregistered or for another generation.
template <class State, class Request, class Same>
bool take_press(State& state, const Request& request, base::SteadyTime now, std::chrono::seconds lifetime,
                Same same) {
  if (!state.registered || request.generation != state.generation)
    return false;
  auto found = std::find_if(state.pending.begin(), state.pending.end(), [&](const auto& press) {
    return press.generation == request.generation && same(press);
  });
  if (found == state.pending.end())
    return false;
  const base::SteadyTime pressed_at = found->pressed_at;
  state.pending.erase(found);
  const auto age = pressed_at > now ? base::SteadyTime::duration::zero() : now - pressed_at;
  return age < lifetime;
}

}  // namespace shortcut_support
