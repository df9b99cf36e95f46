// The request bodies of the account commands: registration, access request, e-mail code and the two
// password changes.

#include "lyceo/session_inputs.hpp"
#include "wire/json.hpp"

namespace lyceo::session {

namespace {

// Each byte of a value is at most six bytes escaped ("\u001f"); the keys, the punctuation and the
// writer's working room fit in the rest. Reserving it first keeps the buffer from moving, so no copy
// of a password is left behind in a released block.
constexpr std::size_t kRoom = 256;

std::size_t escaped(std::string_view text) {
  return 6 * text.size();
}
std::size_t escaped(const std::optional<std::string>& text) {
  return text ? escaped(std::string_view(*text)) : 0;
}
std::size_t escaped(const FormTexts& form) {
  return escaped(form.name) + escaped(form.affiliation) + escaped(form.field) + escaped(form.source);
}

void member(std::string& out, std::string_view key, std::string_view value) {
  out += '"';
  out += key;
  out += "\":";
  wire::append_string(out, value);
}

void member_if(std::string& out, std::string_view key, const std::optional<std::string>& value) {
  if (!value)
    return;
  out += ',';
  member(out, key, *value);
}

void form_members(std::string& out, const FormTexts& form) {
  member_if(out, "name", form.name);
  member_if(out, "affiliation", form.affiliation);
  member_if(out, "field", form.field);
  member_if(out, "source", form.source);
}

}  // namespace

void write_change_password_body(std::string& out, std::string_view current_password,
                                std::string_view new_password) {
  out.reserve(out.size() + kRoom + escaped(current_password) + escaped(new_password));
  out += '{';
  member(out, "currentPassword", current_password);
  out += ',';
  member(out, "newPassword", new_password);
  out += '}';
}

void write_set_password_body(std::string& out, std::string_view password) {
  out.reserve(out.size() + kRoom + escaped(password));
  out += '{';
  member(out, "password", password);
  out += '}';
}

void write_sign_up_body(std::string& out, const std::optional<std::string>& invite_code,
                        std::string_view email, std::string_view email_code, std::string_view password,
                        bool remember, const FormTexts& form) {
  out.reserve(out.size() + kRoom + escaped(invite_code) + escaped(email) + escaped(email_code) +
              escaped(password) + escaped(form));
  out += '{';
  if (invite_code) {
    member(out, "inviteCode", *invite_code);
    out += ',';
  }
  member(out, "email", email);
  out += ',';
  member(out, "emailCode", email_code);
  out += ',';
  member(out, "password", password);
  out += remember ? R"(,"rememberMe":true)" : R"(,"rememberMe":false)";
  form_members(out, form);
  out += '}';
}

void write_request_access_body(std::string& out, std::string_view email, const FormTexts& form) {
  out.reserve(out.size() + kRoom + escaped(email) + escaped(form));
  out += '{';
  member(out, "email", email);
  form_members(out, form);
  out += '}';
}

void write_email_code_body(std::string& out, std::string_view email,
                           const std::optional<std::string>& invite_code) {
  out.reserve(out.size() + kRoom + escaped(email) + escaped(invite_code));
  out += '{';
  member(out, "email", email);
  out += R"(,"inviteCode":)";
  if (invite_code)
    wire::append_string(out, *invite_code);
  else
    out += "null";
  out += '}';
}

}  // namespace lyceo::session
