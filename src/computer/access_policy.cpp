// The access policy and the access-settings file.

#include "computer/access_policy.hpp"

#include <algorithm>

#include "base/mutex.hpp"
#include "base/result.hpp"
#include "computer/control_state.hpp"
#include "computer/desktop_windows.hpp"
#include "computer/storage.hpp"
#include "lyceo/session.hpp"
#include "wire/wire.hpp"

namespace computer::policy {
namespace fs = std::filesystem;

namespace {

base::Mutex<>& settings_lock() {
  // Taken after the computer-action lock and before the control-state lock.
  static base::Mutex<> lock(base::LockRank::computer_preferences);
  return lock;
}

bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

bool is_valid_application_id(std::string_view id) {
  if (id.empty() || id.size() > max_application_id_bytes || id.find('.') == std::string_view::npos)
    return false;
  std::size_t part = 0;
  for (char c : id) {
    if (c == '.') {
      if (part == 0)
        return false;
      part = 0;
    } else if (!is_id_char(c)) {
      return false;
    } else {
      ++part;
    }
  }
  return part != 0;
}

std::expected<ComputerPreferences, std::string> validate_preferences(const ComputerPreferences& current,
                                                                     const ComputerPreferences& next,
                                                                     std::string_view own_id) {
  ComputerPreferences out = next;
  // Switching Locked use on needs control with accepted consent in the same change; Locked use that
  // is already on is not asked again.
  if (out.locked_use_enabled && !current.locked_use_enabled &&
      !(out.control_enabled && out.consent_revision == accepted_consent_revision))
    return base::fail(locked_use_text);
  if (!out.control_enabled)
    out.locked_use_enabled = false;
  if (out.all_apps)
    return base::fail(all_apps_text);
  if (out.allowed_apps.size() > max_allowed_apps)
    return base::fail(too_many_apps_text);
  for (const auto& app : out.allowed_apps) {
    if (!is_valid_application_id(app) || app == own_id)
      return base::fail(invalid_apps_text);
  }
  std::sort(out.allowed_apps.begin(), out.allowed_apps.end());
  out.allowed_apps.erase(std::unique(out.allowed_apps.begin(), out.allowed_apps.end()),
                         out.allowed_apps.end());
  if (out.control_enabled || out.appshots_enabled) {
    if (out.consent_revision != accepted_consent_revision)
      return base::fail(consent_text);
    if (out.allowed_apps.empty())
      return base::fail(empty_list_text);
  }
  return out;
}

std::expected<void, std::string> authorize(const ComputerPreferences& preferences, std::string_view own_id,
                                           std::string_view application, AccessFeature feature) {
  if (!is_valid_application_id(application) || application == own_id)
    return base::fail(cannot_access_text);
  if (preferences.consent_revision != accepted_consent_revision)
    return base::fail(not_authorized_text);
  const bool on =
      feature == AccessFeature::control ? preferences.control_enabled : preferences.appshots_enabled;
  if (!on)
    return base::fail(feature_off_text);
  if (std::find(preferences.allowed_apps.begin(), preferences.allowed_apps.end(), application) !=
      preferences.allowed_apps.end())
    return {};
  return base::fail(not_allowed_text);
}

std::expected<fs::path, std::string> capture_settings_dir() {
  auto credential = lyceo::session::credential();
  if (!credential)
    return std::unexpected(credential.error());
  auto data = lyceo::session::student_data_dir();
  if (!data || data->empty())
    return base::fail(sign_in_text);
  // The session may have changed between the two looks: the folder must be the same student's.
  if (auto same = lyceo::session::current_credential(*credential); !same)
    return std::unexpected(same.error());
  return *data / std::string(settings_folder);
}

std::expected<ComputerPreferences, std::string> read_access_settings(const fs::path& file) {
  auto fd = storage::read_private_file(file);
  if (!fd) {
    if (fd.error().not_found)
      return ComputerPreferences{};
    return base::fail(read_disabled_text);
  }
  std::string content;
  if (!storage::read_up_to(fd->get(), max_settings_bytes + 1, content))
    return base::fail(read_failed_text);
  if (content.size() > max_settings_bytes)
    return base::fail(settings_invalid_text);
  auto decoded = wire::from_json<ComputerPreferences>(content);
  if (!decoded)
    return base::fail(read_disabled_text);
  return std::move(*decoded);
}

std::expected<ComputerApplication, std::string> authorize_foreground_application(
    const framework::AppHandle& app) {
  auto target = windows::foreground_target();
  if (!target)
    return std::unexpected(target.error());
  auto dir = capture_settings_dir();
  if (!dir)
    return std::unexpected(dir.error());
  if (auto allowed = authorize_application(*dir / std::string(preferences_file), app.context().identifier,
                                           target->bundle_id, AccessFeature::appshots);
      !allowed)
    return std::unexpected(allowed.error());
  return target->application();
}

std::expected<ComputerPreferences, std::string> load_access_settings(const framework::AppHandle& app) {
  (void)app;
  auto dir = capture_settings_dir();
  if (!dir)
    return std::unexpected(dir.error());
  return read_access_settings(*dir / std::string(preferences_file));
}

std::expected<void, std::string> save_access_settings(const fs::path& file,
                                                      const ComputerPreferences& preferences) {
  return storage::save_private_file(file, "computer-access", wire::to_json(preferences), save_failed_text,
                                    no_settings_folder_text);
}

std::expected<void, std::string> authorize_application(const fs::path& file, std::string_view own_id,
                                                       std::string_view application, AccessFeature feature) {
  auto preferences = read_access_settings(file);
  if (!preferences)
    return std::unexpected(preferences.error());
  return authorize(*preferences, own_id, application, feature);
}

std::expected<ComputerPreferences, std::string> update_preferences(const framework::AppHandle& app,
                                                                   const ComputerPreferences& next,
                                                                   const SessionCheck& session) {
  return update_preferences_in(app, capture_settings_dir(), next, session);
}

std::expected<ComputerPreferences, std::string> update_preferences_in(
    const framework::AppHandle& app, const std::expected<fs::path, std::string>& folder,
    const ComputerPreferences& next, const SessionCheck& session) {
  auto lock = settings_lock().lock();
  if (!lock)
    return base::fail(settings_busy_text);
  if (!folder)
    return std::unexpected(folder.error());
  const fs::path file = *folder / std::string(preferences_file);
  auto current = read_access_settings(file);
  if (!current)
    return std::unexpected(current.error());
  const std::string& own_id = app.context().identifier;
  auto validated = validate_preferences(*current, next, own_id);
  if (!validated)
    return validated;
  if (validated->control_enabled)
    return base::fail(control_unavailable_text);
  if (session) {
    if (auto ok = session(); !ok)
      return std::unexpected(ok.error());
  }
  if (current->control_enabled) {
    if (auto ok = control::invalidate_actions(app); !ok)
      return std::unexpected(ok.error());
  }
  if (auto saved = save_access_settings(file, *validated); !saved)
    return std::unexpected(saved.error());
  if (const auto listener = app.try_state<AccessChangeListener>();
      listener && listener->reload_after_access_change)
    listener->reload_after_access_change(app);
  return validated;
}

}  // namespace computer::policy
