#pragma once
// The Lyceo session as the front end sees it (the status snapshot and its change event), and the two
// records that outlive the process: the settings-store values and the remembered session.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>

#include "base/secret.hpp"
#include "lyceo/session_providers.hpp"
#include "wire/wire.hpp"

namespace lyceo::session {

inline constexpr std::string_view changed_event = "lyceo-session-changed";

// The session settings store and its two keys, each written or removed by itself.
inline constexpr std::string_view settings_store = "lyceo.settings.dat";
inline constexpr std::string_view settings_username_key = "username";
inline constexpr std::string_view settings_notice_key = "notice";

// The remembered session's credential-store entry: service name "<identifier>.lyceo-session".
inline constexpr std::string_view credential_service_suffix = ".lyceo-session";
inline constexpr std::string_view credential_user = "student";

enum class LyceoPhase { SignedOut, Restoring, SigningIn, TermsRequired, SignedIn, SigningOut, Expired };
BOOST_DESCRIBE_ENUM(LyceoPhase, SignedOut, Restoring, SigningIn, TermsRequired, SignedIn, SigningOut, Expired)
constexpr wire::Enum wire_traits(const LyceoPhase*) {
  return {.name = "LyceoPhase", .module = module_path, .rename_all = base::CaseRule::camel};
}

enum class LyceoNotice { SessionExpired, SignedOut, NetworkUnavailable, AccountDisabled, PasswordChanged };
BOOST_DESCRIBE_ENUM(LyceoNotice, SessionExpired, SignedOut, NetworkUnavailable, AccountDisabled,
                    PasswordChanged)
constexpr wire::Enum wire_traits(const LyceoNotice*) {
  return {.name = "LyceoNotice", .module = module_path, .rename_all = base::CaseRule::camel};
}

// The result of `lyceo_status`; every key is always written.
struct LyceoStatus {
  LyceoPhase phase = LyceoPhase::SignedOut;
  std::optional<std::string> username;
  bool remembered = false;
  bool remember_available = false;
  std::vector<std::string> models;
  std::optional<std::string> key_expires_at;
  std::optional<LyceoNotice> notice;
  std::vector<LyceoProvider> providers;
  bool has_password = false;
  std::optional<std::string> invite_code;
  std::uint32_t invites_left = 0;
  std::optional<std::string> terms_version;
};
BOOST_DESCRIBE_STRUCT(LyceoStatus, (),
                      (phase, username, remembered, remember_available, models, key_expires_at, notice,
                       providers, has_password, invite_code, invites_left, terms_version))
constexpr wire::Record wire_traits(const LyceoStatus*) {
  return {.name = "LyceoStatus", .module = module_path, .rename_all = base::CaseRule::camel};
}

struct LyceoSessionChanged {
  LyceoStatus status;
};
BOOST_DESCRIBE_STRUCT(LyceoSessionChanged, (), (status))
constexpr wire::Record wire_traits(const LyceoSessionChanged*) {
  return {.name = "LyceoSessionChanged", .module = module_path, .rename_all = base::CaseRule::camel};
}

// The remembered session, the JSON text of the credential's secret. Undeclared keys are ignored.
struct Loaded {
  std::string username;
  std::string token;  // the account service's session token
};
BOOST_DESCRIBE_STRUCT(Loaded, (), (username, token))
constexpr wire::Record wire_traits(const Loaded*) {
  return {.name = "Loaded"};
}

// The secret's text; the token copy inside `loaded` is wiped.
base::Secret loaded_secret(Loaded&& loaded);

}  // namespace lyceo::session
