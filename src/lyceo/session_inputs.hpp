#pragma once
// The `input` records of the Lyceo session commands that act on the student's account. Decoded only,
// from the parsed argument; undeclared keys are ignored and nothing is defaulted, so the array form
// needs every element (null where the key is optional).

#include <optional>
#include <string>
#include <string_view>

#include <boost/describe/class.hpp>

#include "lyceo/session_providers.hpp"
#include "wire/wire.hpp"

namespace lyceo::session {

// `lyceo_sign_in`.
struct LyceoSignInInput {
  std::string username;  // the user name or e-mail address typed by the student
  std::string password;
  bool remember = false;
};
BOOST_DESCRIBE_STRUCT(LyceoSignInInput, (), (username, password, remember))
constexpr wire::Record wire_traits(const LyceoSignInInput*) {
  return {.name = "LyceoSignInInput", .module = module_path, .rename_all = base::CaseRule::camel};
}

// `lyceo_sign_in_oauth`.
struct LyceoOAuthInput {
  LyceoProvider provider = LyceoProvider::Google;
  bool remember = false;
  std::optional<std::string> invite;
};
BOOST_DESCRIBE_STRUCT(LyceoOAuthInput, (), (provider, remember, invite))
constexpr wire::Record wire_traits(const LyceoOAuthInput*) {
  return {.name = "LyceoOAuthInput", .module = module_path, .rename_all = base::CaseRule::camel};
}

// `lyceo_sign_up`.
struct LyceoSignUpInput {
  std::string invite_code;
  std::string email;
  std::string email_code;
  std::string password;
  bool remember = false;
  std::optional<std::string> name;
  std::optional<std::string> affiliation;
  std::optional<std::string> field;
  std::optional<std::string> source;
};
BOOST_DESCRIBE_STRUCT(LyceoSignUpInput, (),
                      (invite_code, email, email_code, password, remember, name, affiliation, field, source))
constexpr wire::Record wire_traits(const LyceoSignUpInput*) {
  return wire::Record{.name = "LyceoSignUpInput", .module = module_path, .rename_all = base::CaseRule::camel}
      .field("invite_code",
             {.doc = " Empty for an address at an allowed domain, which registers without an invitation "
                     "(owner, 2026-11-20)."});
}

// `lyceo_send_email_code`.
struct LyceoEmailCodeInput {
  std::string email;
  std::optional<std::string> invite_code;
};
BOOST_DESCRIBE_STRUCT(LyceoEmailCodeInput, (), (email, invite_code))
constexpr wire::Record wire_traits(const LyceoEmailCodeInput*) {
  return wire::Record{
      .name = "LyceoEmailCodeInput", .module = module_path, .rename_all = base::CaseRule::camel}
      .field("invite_code",
             {.doc = " The invitation typed so far; a usable one lets the service mail a code to a domain "
                     "it does not list."});
}

// `lyceo_request_access`.
struct LyceoRequestAccessInput {
  std::string email;
  std::optional<std::string> name;
  std::optional<std::string> affiliation;
  std::optional<std::string> field;
  std::optional<std::string> source;
};
BOOST_DESCRIBE_STRUCT(LyceoRequestAccessInput, (), (email, name, affiliation, field, source))
constexpr wire::Record wire_traits(const LyceoRequestAccessInput*) {
  return {.name = "LyceoRequestAccessInput", .module = module_path, .rename_all = base::CaseRule::camel};
}

// `lyceo_set_password`.
struct LyceoSetPasswordInput {
  std::string password;
};
BOOST_DESCRIBE_STRUCT(LyceoSetPasswordInput, (), (password))
constexpr wire::Record wire_traits(const LyceoSetPasswordInput*) {
  return {.name = "LyceoSetPasswordInput", .module = module_path};
}

// `lyceo_change_password`.
struct LyceoChangePasswordInput {
  std::string current_password;
  std::string new_password;
};
BOOST_DESCRIBE_STRUCT(LyceoChangePasswordInput, (), (current_password, new_password))
constexpr wire::Record wire_traits(const LyceoChangePasswordInput*) {
  return {.name = "LyceoChangePasswordInput", .module = module_path, .rename_all = base::CaseRule::camel};
}

// The request bodies of a sign-in: compact JSON objects in a fixed key order, every key present. Both
// append to `out` and reserve the worst case first, so the buffer never moves and leaves no copy of the
// password or code behind; the caller wipes it.

// POST "/api/auth/sign-in/username": {"username":…,"password":…,"rememberMe":…}.
void write_username_sign_in_body(std::string& out, std::string_view username, std::string_view password,
                                 bool remember);
// POST "/api/auth/lyceo/desktop/exchange": {"code":…,"codeVerifier":…}.
void write_exchange_body(std::string& out, std::string_view code, std::string_view code_verifier);

// The request bodies of the account commands, written the same way. A key whose value is absent is
// left out, never written as null, except in the e-mail code body, which always names "inviteCode".

// The optional texts of the registration and access request forms, already trimmed (absent when
// empty).
struct FormTexts {
  std::optional<std::string> name;
  std::optional<std::string> affiliation;
  std::optional<std::string> field;
  std::optional<std::string> source;
};

// POST "/api/auth/change-password": {"currentPassword":…,"newPassword":…}.
void write_change_password_body(std::string& out, std::string_view current_password,
                                std::string_view new_password);
// POST "/api/auth/lyceo/desktop/set-password": {"password":…}.
void write_set_password_body(std::string& out, std::string_view password);
// POST "/api/auth/lyceo/desktop/sign-up": {["inviteCode"],"email","emailCode","password","rememberMe",
// ["name"],["affiliation"],["field"],["source"]}.
void write_sign_up_body(std::string& out, const std::optional<std::string>& invite_code,
                        std::string_view email, std::string_view email_code, std::string_view password,
                        bool remember, const FormTexts& form);
// POST "/api/auth/lyceo/desktop/request-access": {"email",["name"],["affiliation"],["field"],["source"]}.
void write_request_access_body(std::string& out, std::string_view email, const FormTexts& form);
// POST "/api/auth/lyceo/desktop/email-code": {"email":…,"inviteCode":… or null}.
void write_email_code_body(std::string& out, std::string_view email,
                           const std::optional<std::string>& invite_code);

}  // namespace lyceo::session
