// The shortcut choice files.

#include "voice/shortcut_support.hpp"

#include <system_error>

#include "base/files.hpp"
#include "base/random.hpp"
#include "base/result.hpp"

namespace shortcut_support {

std::expected<std::filesystem::path, std::string> settings_path(const framework::AppHandle& app,
                                                                std::string_view name) {
  auto dir = app.path().app_config_dir();
  if (!dir)
    return base::fail(settings_dir_text);
  return *dir / name;
}

std::expected<std::optional<std::string>, ReadFailure> read_saved_file(const std::filesystem::path& path) {
  // A private file: a link, or a file another user owns or may write, is not read through; it counts
  // as an invalid file, and the next save puts a regular file of ours in its place.
  auto text = base::read_private_file(path, max_saved_bytes);
  if (text)
    return std::optional<std::string>(std::move(*text));
  switch (text.error().kind) {
    case base::FileErrorKind::not_found:
      return std::optional<std::string>();
    case base::FileErrorKind::too_large:
    case base::FileErrorKind::symlink:
    case base::FileErrorKind::untrusted:
      return std::unexpected(ReadFailure::invalid);
    default:
      return std::unexpected(ReadFailure::unreadable);
  }
}

std::expected<void, SaveFailure> save_file(const std::filesystem::path& path, std::string_view stem,
                                           std::string_view text) {
  const auto folder = path.parent_path();
  if (folder.empty())
    return std::unexpected(SaveFailure::no_folder);
  if (!base::create_private_dir(folder, false))
    return std::unexpected(SaveFailure::no_folder);
  // Owner-only; the rename replaces whatever stands at the name (a link itself, never its target).
  base::WriteOptions options;
  options.mode = 0600;
  options.temp_path = folder / (std::string(stem) + "-" + base::uuid_v4() + ".tmp");
  if (!base::atomic_replace(path, text, options))
    return std::unexpected(SaveFailure::write);
  return {};
}

}  // namespace shortcut_support
