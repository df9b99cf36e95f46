#pragma once
// Reading back the values of the account store file: what another version, a damaged file or another
// program may have left there is outside input, so each value passes its rule here before the state
// takes it. The store file itself is opened by account_state.hpp.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/secret.hpp"

namespace desktop_account {

// The account store's keys; a protected form is bound to the key it is kept under.
inline constexpr std::string_view device_id_key = "deviceId";
inline constexpr std::string_view gateway_token_key = "gatewayToken";

inline constexpr std::size_t max_device_id_length = 256;
inline constexpr std::size_t max_gateway_token_length = 65536;

// 1 to 256 characters, each from "!" to "~".
bool valid_device_id(std::string_view id);
// 1 to 65,536 characters, each from "!" to "~".
bool valid_gateway_token(std::string_view token);

// A stored value: absent (missing key or ""), a non-empty text, or a failure when the value is not a
// JSON string.
std::expected<std::optional<std::string>, std::string> read_store_value(
    const std::optional<boost::json::value>& value, std::string_view key);

// Where the key of the protected forms lives (the application's configuration folder), asked only
// when a value is in the protected form.
using ProtectionDir = std::function<std::expected<std::filesystem::path, std::string>()>;

// The failure of a stored device id in the protected form that does not open with this key (the key is
// missing, damaged or another's): the value is not damaged, only unreadable here.
inline constexpr std::string_view device_id_unopened_text = "the stored device identity could not be opened";

// The stored device id: absent, its protected form opened again, or (from an older version that kept
// it in the clear) the plain text. Anything that breaks the device-id rule or a protected form that
// does not open is a failure.
std::expected<std::optional<base::Secret>, std::string> open_stored_device_id(std::optional<std::string> text,
                                                                              const ProtectionDir& dir);

// The stored gateway token opened again, or none when it does not open or breaks the token rule.
std::optional<base::Secret> open_stored_gateway_token(std::string_view text,
                                                      const std::filesystem::path& dir);

}  // namespace desktop_account
