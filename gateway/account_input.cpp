#include "gateway/account_input.hpp"

#include <memory>
#include <optional>

#include <unicode/ucasemap.h>

#include "base/late_library.hpp"
#include "base/text.hpp"
#include "gateway/credential.hpp"

namespace lyceo_gateway::account {

namespace {

constexpr std::size_t kMinUsername = 3;
constexpr std::size_t kMaxUsername = 24;
constexpr std::size_t kMaxEmail = 320;
constexpr std::size_t kMaxPasswordChars = 128;
constexpr std::size_t kMinNewPasswordChars = 8;
constexpr std::string_view kInviteAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

bool is_lower_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool is_control(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// The full Unicode lower-case mapping (U+0130 becomes "i" and a combining dot), independent of the
// process locale; none for text that is not valid UTF-8.
std::optional<std::string> unicode_lower(std::string_view text) {
  if (!base::utf8_valid(text))
    return std::nullopt;
  if (text.empty())
    return std::string();
  // The Unicode library is opened on first use: without it the text has no lower case of ours.
  if (base::late::unavailable(base::late::Library::icu_uc))
    return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status), &ucasemap_close);
  if (U_FAILURE(status))
    return std::nullopt;
  std::string out(text.size() * 2, '\0');
  auto lower = [&] {
    status = U_ZERO_ERROR;
    return ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                                static_cast<int32_t>(text.size()), &status);
  };
  int32_t n = lower();
  if (status == U_BUFFER_OVERFLOW_ERROR && n > 0) {
    out.resize(static_cast<std::size_t>(n));
    n = lower();
  }
  if (U_FAILURE(status) || n < 0)
    return std::nullopt;
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::expected<void, std::uint8_t> check_chars(std::string_view password, std::size_t min,
                                              std::uint8_t error) {
  if (!base::utf8_valid(password))
    return std::unexpected(error);
  const std::size_t chars = base::utf8_length(password);
  if (chars < min || chars > kMaxPasswordChars)
    return std::unexpected(error);
  return {};
}

}  // namespace

std::expected<SignInIdentifier, std::uint8_t> parse_sign_in_identifier(std::string_view typed) {
  if (typed.find('@') != std::string_view::npos) {
    auto email = normalize_email(typed);
    if (!email)
      return std::unexpected(kInvalidInput);
    return SignInIdentifier{SignInIdentifier::Kind::email, std::move(*email)};
  }
  auto name = normalize_username(typed);
  if (!name)
    return std::unexpected(kInvalidInput);
  return SignInIdentifier{SignInIdentifier::Kind::username, std::move(*name)};
}

std::expected<std::string, std::uint8_t> normalize_username(std::string_view name) {
  std::string out = base::ascii_lower(base::trim(name));
  if (out.size() < kMinUsername || out.size() > kMaxUsername || !is_lower_alnum(out.front()))
    return std::unexpected(kInvalidInput);
  for (char c : out)
    if (!is_lower_alnum(c) && c != '_')
      return std::unexpected(kInvalidInput);
  return out;
}

std::expected<std::string, std::uint8_t> normalize_email(std::string_view address) {
  auto lower = unicode_lower(base::trim(address));
  if (!lower || lower->size() > kMaxEmail)
    return std::unexpected(kInvalidInput);
  std::string_view rest = *lower;
  while (!rest.empty()) {
    auto decoded = base::utf8_decode_one(rest);
    if (!decoded || is_control(decoded->code_point) || base::is_unicode_white_space(decoded->code_point))
      return std::unexpected(kInvalidInput);
    rest.remove_prefix(decoded->length);
  }
  const std::size_t at = lower->find('@');
  if (at == std::string::npos || at == 0)
    return std::unexpected(kInvalidInput);
  const std::string_view domain = std::string_view(*lower).substr(at + 1);
  if (domain.empty() || domain.find('.') == std::string_view::npos ||
      domain.find('@') != std::string_view::npos)
    return std::unexpected(kInvalidInput);
  return std::move(*lower);
}

std::expected<void, std::uint8_t> check_password(std::string_view password) {
  return check_chars(password, 1, kInvalidInput);
}

std::expected<void, std::uint8_t> check_new_password(std::string_view password) {
  return check_chars(password, kMinNewPasswordChars, kPasswordRejected);
}

std::expected<std::string, std::uint8_t> normalize_invite_code(std::string_view code) {
  std::string out(base::trim(code));
  if (auto hyphen = out.find('-'); hyphen != std::string::npos)
    out.erase(hyphen, 1);
  out = base::ascii_upper(out);
  if (out.size() != 6 && out.size() != 8)
    return std::unexpected(kInviteInvalid);
  for (char c : out)
    if (kInviteAlphabet.find(c) == std::string_view::npos)
      return std::unexpected(kInviteInvalid);
  return out;
}

std::expected<std::string, std::uint8_t> check_email_code(std::string_view code) {
  const std::string_view digits = base::trim(code);
  if (digits.size() != 6)
    return std::unexpected(kEmailCodeInvalid);
  for (char c : digits)
    if (c < '0' || c > '9')
      return std::unexpected(kEmailCodeInvalid);
  return std::string(digits);
}

}  // namespace lyceo_gateway::account
