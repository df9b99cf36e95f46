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
             {.doc = " Empty for an address at an allowed domain, which registers without an invitation."});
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
             {.doc = " The invitation typed so far; a usable one lets the service mail a code to a\n"
                     " domain that it does not list."});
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

}  // namespace lyceo::session
