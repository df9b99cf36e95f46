#include "account/account_store_values.hpp"

#include <fmt/format.h>

#include "account/data_protection.hpp"
#include "base/result.hpp"

namespace desktop_account {

namespace {

bool account_printable_ascii(std::string_view text, std::size_t max) {
  if (text.empty() || text.size() > max)
    return false;
  for (char c : text)
    if (c < '!' || c > '~')
      return false;
  return true;
}

}  // namespace

bool valid_device_id(std::string_view id) {
  return account_printable_ascii(id, max_device_id_length);
}

bool valid_gateway_token(std::string_view token) {
  return account_printable_ascii(token, max_gateway_token_length);
}

std::expected<std::optional<std::string>, std::string> read_store_value(
    const std::optional<boost::json::value>& value, std::string_view key) {
  if (!value || (value->is_string() && value->get_string().empty()))
    return std::nullopt;
  if (!value->is_string())
    return std::unexpected(fmt::format("{} is not a string", key));
  return std::string(value->get_string());
}

std::expected<std::optional<base::Secret>, std::string> open_stored_device_id(
    std::optional<std::string> stored, const ProtectionDir& protection_dir) {
  if (!stored)
    return std::optional<base::Secret>();
  base::Secret text(std::move(*stored));
  std::optional<base::Secret> id;
  if (data_protection::is_protected_form(text.expose())) {
    auto dir = protection_dir();
    if (!dir)
      return std::unexpected(std::move(dir.error()));
    id = data_protection::unprotect(*dir, device_id_key, text.expose());
    if (!id)
      return base::fail(device_id_unopened_text);
  } else {
    id = std::move(text);
  }
  if (!valid_device_id(id->expose()))
    return base::fail("the stored device identity is not valid");
  return id;
}

std::optional<base::Secret> open_stored_gateway_token(std::string_view text,
                                                      const std::filesystem::path& dir) {
  auto token = data_protection::unprotect(dir, gateway_token_key, text);
  if (!token || !valid_gateway_token(token->expose()))
    return std::nullopt;
  return token;
}

}  // namespace desktop_account
