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
  auto text = base::read_file_bounded(path, max_saved_bytes);
  if (text)
    return std::optional<std::string>(std::move(*text));
  switch (text.error().kind) {
    case base::FileErrorKind::not_found:
      return std::optional<std::string>();
    case base::FileErrorKind::too_large:
      return std::unexpected(ReadFailure::too_large);
    default:
      return std::unexpected(ReadFailure::unreadable);
  }
}

std::expected<void, SaveFailure> save_file(const std::filesystem::path& path, std::string_view stem,
                                           std::string_view text) {
  const auto folder = path.parent_path();
  if (folder.empty())
    return std::unexpected(SaveFailure::no_folder);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec || !std::filesystem::is_directory(folder, ec))
    return std::unexpected(SaveFailure::no_folder);
  base::WriteOptions options;
  options.owner_only = true;
  options.temp_path = folder / (std::string(stem) + "-" + base::uuid_v4() + ".tmp");
  if (!base::atomic_replace(path, text, options))
    return std::unexpected(SaveFailure::write);
  return {};
}

}  // namespace shortcut_support
