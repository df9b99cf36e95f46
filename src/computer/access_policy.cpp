// Least forms of the access settings reader and the desktop checks.

#include "computer/access_policy.hpp"

#include "base/files.hpp"
#include "base/result.hpp"
#include "lyceo/session.hpp"
#include "wire/wire.hpp"

namespace computer::policy {
namespace {
// Far above any real settings file; a bigger one is not ours.
constexpr std::size_t kMaxAccessFile = 1 << 20;
}  // namespace

std::expected<std::filesystem::path, std::string> capture_settings_dir() {
  if (auto signed_in = lyceo::session::credential(); !signed_in)
    return std::unexpected(std::move(signed_in.error()));
  auto data = lyceo::session::student_data_dir();
  if (!data)
    return base::fail(sign_in_for_capture_text);
  return *data / "desktop-capture";
}

std::expected<ComputerPreferences, std::string> load_access_settings() {
  auto dir = capture_settings_dir();
  if (!dir)
    return std::unexpected(std::move(dir.error()));
  auto text = base::read_file_bounded(*dir / access_file_name, kMaxAccessFile);
  if (!text) {
    if (text.error().kind == base::FileErrorKind::not_found)
      return ComputerPreferences{};
    return base::fail(access_unreadable_text);
  }
  auto prefs = wire::from_json<ComputerPreferences>(*text);
  if (!prefs)
    return base::fail(access_invalid_text);
  return std::move(*prefs);
}

std::expected<ComputerApplication, std::string> authorize_foreground_application(
    const framework::AppHandle&) {
  return base::fail(application_inaccessible_text);
}

}  // namespace computer::policy

namespace computer::windows {

ComputerDesktopSession desktop_session() {
  return ComputerDesktopSession::Active;
}

}  // namespace computer::windows
