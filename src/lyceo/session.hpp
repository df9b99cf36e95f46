#pragma once
// The Lyceo session core: the one process-wide student session, its record under the session mutex,
// the signed-in credential and its accessors, and installing a signed-in session.
//
// This is the part of the session that the local-service launch needs: the record, the credential
// check, the reset to signed out and the install of a signed-in student with its directories and its
// account binding. The sign-in flows, restore, renewal and the edition's commands build on it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.hpp"
#include "base/secret.hpp"
#include "framework/app.hpp"
#include "gateway/engine.hpp"
#include "gateway/gateway_handle.hpp"
#include "lyceo/session_status.hpp"

namespace lyceo::session {

inline constexpr std::string_view unavailable_code = "LYCEO_UNAVAILABLE";
inline constexpr std::string_view signed_out_code = "LYCEO_SIGNED_OUT";
inline constexpr std::string_view internal_code = "LYCEO_INTERNAL";
inline constexpr std::string_view restart_required_code = "LYCEO_RESTART_REQUIRED";

struct SessionCredential {
  std::string user_id;
  std::string task_identity;  // a random UUID made with the credential; the local service gets it
  std::filesystem::path root;
  std::chrono::steady_clock::time_point deadline;
  std::chrono::system_clock::time_point expires_at;

  friend bool operator==(const SessionCredential&, const SessionCredential&) = default;
};

SessionCredential new_credential(std::string user_id, std::filesystem::path root,
                                 std::chrono::system_clock::time_point expires_at);

struct Session {
  LyceoPhase phase = LyceoPhase::SignedOut;
  std::optional<LyceoNotice> notice;
  std::optional<std::string> username;
  bool remembered = false;
  bool has_password = false;
  std::vector<std::string> models;
  std::optional<std::string> default_model;
  std::optional<lyceo_gateway::engine::ImageModels> images;
  lyceo_gateway::Catalog catalogue;
  bool latex = false;
  bool citation = false;
  std::optional<lyceo_gateway::GatewayHandle> gateway;
  std::optional<std::filesystem::path> student_root;
  std::optional<SessionCredential> credential;
  std::shared_ptr<const base::Secret> session_token;
};

// Created once per process by `install_state`; never replaced.
struct SessionGlobals {
  base::Mutex<Session> session;  // never held across an await; poisoning is ignored
};

void install_state();
// The globals, or null before `install_state`.
SessionGlobals* globals();

// The session mutex (poisoning ignored).
base::Mutex<Session>::Guard lock_state(SessionGlobals& g);

// A copy of the credential when the record is signed in (the caller holds the mutex): phase signedIn
// with a credential and a session token, a gateway that is not revoked, the student root the credential
// belongs to, a non-empty user id, and neither clock past the session's end. Otherwise LYCEO_SIGNED_OUT.
std::expected<SessionCredential, std::string> credential_if_signed_in(const Session& record);
// The same, taking the mutex; LYCEO_UNAVAILABLE before install.
std::expected<SessionCredential, std::string> credential();

// Back to signed out (the caller holds the mutex): the signed-in values go, the gateway is revoked and
// its token cleared; the user name stays.
void reset_signed_out(Session& record, std::optional<LyceoNotice> notice, bool remembered);

// The student root under the application's local data folder, with its five folders made.
std::expected<std::filesystem::path, std::string> prepare_student_dirs(const framework::AppHandle& app,
                                                                       std::string_view user_id);

// What an account-service sign-in has established about the student.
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

// Makes `student` the signed-in session served through `gateway`: the student's folders, the record in
// phase signedIn with a fresh credential, and the sign-in bound to the desktop account. Refused with
// LYCEO_RESTART_REQUIRED once the local service of this process has been set up. A failure after the
// folders were touched leaves the session signed out.
std::expected<void, std::string> install_session(const framework::AppHandle& app, SignedInStudent student,
                                                 lyceo_gateway::GatewayHandle gateway);

}  // namespace lyceo::session
