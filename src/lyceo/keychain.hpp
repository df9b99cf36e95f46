#pragma once
// The one remembered session in the operating system's credential store: the student's user name and
// the account service's session token, kept under (service, "student") where the service is the
// application's identifier followed by ".lyceo-session". Nothing here fails towards the caller: every
// failure is logged as a warning and becomes an empty read, a false write or a deletion that did
// nothing. The module keeps no state; each call opens the entry anew on the process's credential store
// (os/credential_store.hpp), which start-up configures.

#include <optional>
#include <string>
#include <string_view>

#include "base/secret.hpp"
#include "framework/app.hpp"
#include "lyceo/stored_records.hpp"  // Loaded, max_token_bytes
#include "os/credential_store.hpp"

namespace lyceo::keychain {

inline constexpr std::string_view entry_user = "student";
inline constexpr std::string_view service_suffix = ".lyceo-session";
// The service name of the remembered session for this application.
std::string service_name(const framework::AppHandle& app);

// The entry (service, "student"), or none (logged) when the credential store cannot give one.
std::optional<os::credentials::Entry> open_entry(std::string_view service);

std::optional<Loaded> load_session(std::string_view service);
// True when the secret was written.
bool store_session(std::string_view service, std::string_view username, const base::Secret& token);
// Deletes the entry, also from a store a former start used.
void delete_session(std::string_view service);
// Moves a remembered session that only a store a former start used holds (the owner-only files, when
// the desktop's Secret Service answers now) into the store in use, so that reading, resuming,
// forgetting and signing out find it. Run once at start, before the first read.
void adopt_session(std::string_view service);

}  // namespace lyceo::keychain
