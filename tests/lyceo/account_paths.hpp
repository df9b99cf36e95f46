#pragma once
// The account service's paths and the sign-in window, as the session's tests name them when they
// script the stand-in or read what it recorded.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace lyceotest {

inline constexpr std::string_view kSignIn = "lyceo-sign-in";
inline constexpr std::string_view kSignInPath = "/api/auth/sign-in/username";
inline constexpr std::string_view kCredentialPath = "/api/auth/lyceo/desktop/credential";
inline constexpr std::string_view kTermsPath = "/api/auth/lyceo/desktop/tos";
inline constexpr std::string_view kExchangePath = "/api/auth/lyceo/desktop/exchange";
inline constexpr std::string_view kSignOutPath = "/api/auth/sign-out";
inline constexpr std::string_view kEmailCodePath = "/api/auth/lyceo/desktop/email-code";
inline constexpr std::string_view kSignUpPath = "/api/auth/lyceo/desktop/sign-up";
inline constexpr std::string_view kRequestAccessPath = "/api/auth/lyceo/desktop/request-access";
inline constexpr std::string_view kChangePasswordPath = "/api/auth/change-password";
inline constexpr std::string_view kSetPasswordPath = "/api/auth/lyceo/desktop/set-password";
inline constexpr std::string_view kInvitesPath = "/api/auth/lyceo/desktop/invites";

// A whole file the code under test wrote ("" when it is missing).
inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace lyceotest
