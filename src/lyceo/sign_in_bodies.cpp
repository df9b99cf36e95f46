// The request bodies of a sign-in.

#include "lyceo/session_inputs.hpp"
#include "wire/json.hpp"

namespace lyceo::session {

namespace {
// Each byte of a string is at most six bytes escaped ("\u001f"); the keys, the punctuation and the
// writer's working room fit in the rest.
std::size_t worst_case(std::string_view a, std::string_view b) {
  return 192 + 6 * (a.size() + b.size());
}
}  // namespace

void write_username_sign_in_body(std::string& out, std::string_view username, std::string_view password,
                                 bool remember) {
  out.reserve(out.size() + worst_case(username, password));
  out += R"({"username":)";
  wire::append_string(out, username);
  out += R"(,"password":)";
  wire::append_string(out, password);
  out += remember ? R"(,"rememberMe":true})" : R"(,"rememberMe":false})";
}

void write_exchange_body(std::string& out, std::string_view code, std::string_view code_verifier) {
  out.reserve(out.size() + worst_case(code, code_verifier));
  out += R"({"code":)";
  wire::append_string(out, code);
  out += R"(,"codeVerifier":)";
  wire::append_string(out, code_verifier);
  out += '}';
}

}  // namespace lyceo::session
