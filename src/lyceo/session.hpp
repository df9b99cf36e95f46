#pragma once
// The Lyceo session core: the one process-wide student session (the session manager), its record
// under the session mutex, the phases and LYCEO_ codes, the signed-in credential and its accessors,
// the status snapshot and its announcement, expiry, and the sign-outs in the background and at quit.
//
// Lock order: the operation lock (asynchronous, held across a whole session operation and its network
// requests) before the session mutex (blocking, only for short sections that copy or set fields,
// never across a wait), before the gateway handle's own mutex. The restore slot's and the OAuth slot's
// mutexes are each taken alone. The session mutex is never held across network I/O, so the main
// thread's `lyceo_status` never waits behind a request.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.hpp"
#include "base/secret.hpp"
#include "base/time.hpp"
#include "framework/app.hpp"
#include "gateway/account_client.hpp"
#include "gateway/credential.hpp"
#include "gateway/engine.hpp"
#include "gateway/gateway_handle.hpp"
#include "lyceo/keychain.hpp"
#include "lyceo/session_status.hpp"
#include "net/http_client.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

namespace lyceo_gateway::proxy {
struct KeyTimings;
}

namespace lyceo::session {

using lyceo_gateway::SharedSecret;
// Aborts one spawned task (a restore); calling it after the task ended does nothing.
using AbortHandle = std::function<void()>;

inline constexpr std::string_view unavailable_code = "LYCEO_UNAVAILABLE";
inline constexpr std::string_view signed_out_code = "LYCEO_SIGNED_OUT";
inline constexpr std::string_view internal_code = "LYCEO_INTERNAL";
inline constexpr std::string_view restart_required_code = "LYCEO_RESTART_REQUIRED";
inline constexpr std::string_view busy_code = "LYCEO_BUSY";
inline constexpr std::string_view not_remembered_code = "LYCEO_NOT_REMEMBERED";

inline constexpr std::string_view log_target = "verizorodar_uva::lyceo::session";

// The maker's two fixed https origins: the web application (also the account service and the
// edition's archive, image, LaTeX and citation services) and the model gateway.
// The build's own web application (which is also the account service) and model gateway.
std::string default_web_app_origin();
std::string default_gateway_origin();

// A background sign-out gives up after this; the sign-out at quit after the shorter limit.
inline constexpr std::chrono::milliseconds background_sign_out_limit{5000};
inline constexpr std::chrono::milliseconds quit_sign_out_limit{2000};

// The code of an error index (0 to 41; anything larger is LYCEO_INTERNAL). 8 and 9 share one code.
std::string error_code(std::uint8_t index);
// A command's failure: the code of an error index, or a code given as it stands.
inline std::unexpected<std::string> failure(std::uint8_t index) {
  return std::unexpected(error_code(index));
}
inline std::unexpected<std::string> failure(std::string_view code) {
  return std::unexpected(std::string(code));
}

// The student's signed-in credential as the other subsystems see it.
struct SessionCredential {
  std::string user_id;
  std::string task_identity;  // a random UUID made with the credential; the local service gets it
  std::filesystem::path root;
  std::chrono::steady_clock::time_point deadline;
  std::chrono::system_clock::time_point expires_at;

  friend bool operator==(const SessionCredential& a, const SessionCredential& b) {
    return a.user_id == b.user_id && a.task_identity == b.task_identity && a.expires_at == b.expires_at &&
           a.deadline == b.deadline && std::equal(a.root.begin(), a.root.end(), b.root.begin(), b.root.end());
  }
};

// A fresh credential: a new task identity, and the monotonic deadline of `expires_at` (now when it
// has passed).
SessionCredential new_credential(std::string user_id, std::filesystem::path root,
                                 std::chrono::system_clock::time_point expires_at);

// A sign-in that waits for the terms to be accepted.
struct PendingTerms {
  SharedSecret session_token;
  std::optional<std::string> username;
  bool remember = false;
};

// The session record.
struct Session {
  LyceoPhase phase = LyceoPhase::SignedOut;
  std::optional<LyceoNotice> notice;
  std::optional<std::string> username;
  bool remembered = false;
  bool remember_available = true;
  bool has_password = false;
  std::vector<std::string> models;
  std::optional<std::string> key_expires_at;
  std::vector<LyceoProvider> providers;
  std::optional<std::string> invite_code;
  std::uint32_t invites_left = 0;
  std::optional<std::string> terms_version;
  std::optional<std::string> default_model;
  std::optional<lyceo_gateway::engine::ImageModels> images;
  lyceo_gateway::Catalog catalogue;
  bool latex = false;
  bool citation = false;
  // Stored by the first successful gateway start of the process, re-keyed by later installs, revoked
  // when a session ends, never removed.
  std::optional<lyceo_gateway::GatewayHandle> gateway;
  std::optional<std::filesystem::path> student_root;
  std::optional<SessionCredential> credential;
  SharedSecret session_token;
  std::optional<PendingTerms> pending_terms;
};

// The remembered session's and the settings store's operations. Each member may be unset; an unset
// one behaves as a store that holds nothing and keeps nothing.
struct SessionStores {
  struct Settings {
    std::optional<LyceoNotice> notice;
    std::optional<std::string> username;
  };
  std::function<Settings(const framework::AppHandle&)> load_settings;
  std::function<void(const framework::AppHandle&, std::optional<LyceoNotice>)> save_notice;
  std::function<void(const framework::AppHandle&, std::optional<std::string>)> save_username;
  // True only when the entry {username, token} was stored.
  std::function<bool(const framework::AppHandle&, const std::string& username, const base::Secret& token)>
      store_remembered;
  // A missing entry is not an error.
  std::function<void(const framework::AppHandle&)> delete_remembered;
  // The remembered entry {username, token}, or none (also when it is unreadable).
  std::function<std::optional<keychain::Loaded>(const framework::AppHandle&)> load_remembered;
};

// What the session is set up with. Production passes none: the fixed origins and the real stores.
struct SessionOptions {
  std::string web_app_origin = default_web_app_origin();
  std::string gateway_origin = default_gateway_origin();
  // How the account client and the loopback proxy's upstream client reach their services (tests).
  std::optional<lyceo_gateway::account::TransportSettings> account_transport;
  net::ClientOptions upstream_client;
  // The loopback proxy's key lifetime durations; none: the production values.
  std::shared_ptr<const lyceo_gateway::proxy::KeyTimings> key_timings;
  std::chrono::milliseconds renewal_retry_delay{250};
  // The restore's pause before asking once more after a plain "try again", and how long one second
  // of the service's own "too soon" wait lasts.
  std::chrono::milliseconds restore_retry_delay{250};
  std::chrono::milliseconds restore_wait_second{1000};
  // How long the engine reload waits for the local service's connection, and for its answer.
  std::chrono::milliseconds engine_connection_wait{2000};
  std::chrono::milliseconds engine_reload_timeout{10000};
  std::chrono::milliseconds background_sign_out_limit = session::background_sign_out_limit;
  std::chrono::milliseconds quit_sign_out_limit = session::quit_sign_out_limit;
  // How long a provider sign-in waits for the browser's callback; none: the production limit.
  std::optional<std::chrono::milliseconds> oauth_callback_limit;
  SessionStores stores;
};

// The session manager: created once by `install_state`, never replaced.
struct SessionGlobals {
  // Held by a session operation from its first step to its last, across its network requests.
  runtime::AsyncMutex operation_lock;
  // Serialises provider changes with the engine reload that follows them.
  runtime::AsyncMutex provider_lock;
  base::Mutex<Session> session;  // poisoning is ignored
  // The restore slot: the abort handle of the most recent restore task.
  base::Mutex<std::optional<AbortHandle>> restore_slot;
  std::atomic<std::uint64_t> restore_generation{0};
  // The OAuth slot: the cancellation of the provider sign-in waiting for its browser callback.
  struct OAuthWaiter {
    std::function<void()> cancel;  // notifies the waiting sign-in once
  };
  base::Mutex<std::optional<OAuthWaiter>> oauth_slot;
  // Absent when the account client could not be built.
  std::shared_ptr<const lyceo_gateway::account::AccountClient> account_client;
  runtime::Runtime* runtime = nullptr;
  SessionOptions options;
  // The operation lock of a session that ended and is restarting the application, kept so that no
  // other session operation starts before the process goes.
  std::optional<runtime::AsyncMutex::Guard> ending_hold;
};

// Installs the manager once (later calls only log "Lyceo session state was already installed"):
// the account client, the record in signedOut with the stored notice and, after a notice of
// sessionExpired or passwordChanged, the stored user name.
void install_state(const framework::AppHandle& app = {}, SessionOptions options = {});
// The manager, or null before `install_state`.
SessionGlobals* globals();

namespace testing {
// Drops the installed manager so that a test can install another; the old one stays alive for
// tasks that still hold it.
void uninstall_state();

// A signed-in record for rigs that need a student but not a sign-in (the local-service launch's):
// the student's folders, the record in phase signedIn served through `gateway`, and the sign-in bound
// to the desktop account.
struct SignedInStudent {
  std::string user_id;
  std::string username;
  std::vector<std::string> models;
  std::optional<std::string> default_model;
  std::optional<lyceo_gateway::engine::ImageModels> images;
  lyceo_gateway::Catalog catalogue;
  bool latex = false;
  bool citation = false;
  std::chrono::system_clock::time_point expires_at;
  base::Secret session_token;
};
std::expected<void, std::string> install_signed_in(const framework::AppHandle& app, SignedInStudent student,
                                                   lyceo_gateway::GatewayHandle gateway);
}  // namespace testing

base::Mutex<Session>::Guard lock_state(SessionGlobals& g);
base::Mutex<std::optional<SessionGlobals::OAuthWaiter>>::Guard lock_oauth(SessionGlobals& g);

// The web application's origin, parsed; none when it does not parse.
std::optional<net::Url> app_origin();

// The status snapshot, copied under the session mutex.
LyceoStatus status(SessionGlobals& g);
// Emits "lyceo-session-changed" with the snapshot; does nothing before install. A failed emit is
// only logged.
void announce(const framework::AppHandle& app);

// Back to signed out (the caller holds the mutex): the signed-in values go, the gateway is revoked
// and its token cleared; the user name, the providers and rememberAvailable stay.
void reset_signed_out(Session& record, std::optional<LyceoNotice> notice, bool remembered);

// Logs "Lyceo sign-in could not complete" with the error, and answers LYCEO_INTERNAL.
std::string log_sign_in_failure(std::string_view error);

// A copy of the credential when the record is signed in (the caller holds the mutex): phase signedIn
// with a credential and a session token, a gateway that is not revoked, the student root the
// credential belongs to, a non-empty user id, and neither clock past the session's end. Otherwise
// LYCEO_SIGNED_OUT.
std::expected<SessionCredential, std::string> credential_if_signed_in(const Session& record);
// The same, taking the mutex; LYCEO_UNAVAILABLE before install.
std::expected<SessionCredential, std::string> credential();
// Success while `earlier` is still the signed-in credential; otherwise LYCEO_SIGNED_OUT.
std::expected<void, std::string> current_credential(const SessionCredential& earlier);
// The student root joined with "data" while signed in; nothing otherwise (also before install).
std::optional<std::filesystem::path> student_data_dir();
// The session token while phase is signedIn; otherwise LYCEO_SIGNED_OUT.
std::expected<SharedSecret, std::string> signed_in_token(SessionGlobals& g);
// The account client; LYCEO_INTERNAL without one.
std::expected<std::shared_ptr<const lyceo_gateway::account::AccountClient>, std::string>
require_account_client(SessionGlobals& g);

// Stores `handle` (or none) in the restore slot and answers the previous one.
std::optional<AbortHandle> replace_restore_handle(SessionGlobals& g, std::optional<AbortHandle> handle);
// Notifies the provider sign-in that waits for its callback; LYCEO_UNAVAILABLE before install.
std::expected<void, std::string> cancel_oauth();

// The student root under the application's local data folder, with its five folders made.
std::expected<std::filesystem::path, std::string> prepare_student_dirs(const framework::AppHandle& app,
                                                                       std::string_view user_id);

// Ends a session that the account service no longer accepts: the remembered entry is deleted, phase
// signedIn becomes expired (other phases stay), the token, the credential and the account values go,
// the notice is saved and the change announced.
void expire(const framework::AppHandle& app, SessionGlobals& g, LyceoNotice notice);

// Ends `token` at the account service without waiting for it (within the background limit); without
// an account client the token is only released.
void spawn_detached(SessionGlobals& g, SharedSecret token);
runtime::Task<void> sign_out_in_background(
    std::shared_ptr<const lyceo_gateway::account::AccountClient> client, SharedSecret token,
    std::chrono::milliseconds limit);

// The last step of the exit: revokes the gateway key and, unless the session is remembered, ends
// the session token at the account service, blocking for at most the quit limit. Logs "Lyceo sign-out
// at quit did not finish in time" when the limit passed.
void sign_out_at_quit(const framework::AppHandle& app);

}  // namespace lyceo::session
