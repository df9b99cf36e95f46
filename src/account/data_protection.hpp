#pragma once
// Protection of secrets at rest for the current user: what the account store file keeps of the model
// gateway's token is never the token itself. The sealing itself is the operating-system layer's
// (os/sealing.hpp); this names where the account's key lives.
//
// The key is 32 random bytes in an owner-only file (0600) in an owner-only folder (0700) under the
// application's configuration folder, made on first use.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/secret.hpp"

namespace desktop_account::data_protection {

// Where the key lives for an application whose configuration folder is `config_dir`.
std::filesystem::path key_path(const std::filesystem::path& config_dir);

// The protected form of `plain` for `purpose` (the store key it is kept under). Makes the key when
// there is none (or when the key file is damaged: nothing protected with it can be read back anyway).
// A key file or folder that is a symbolic link, of the wrong kind or another user's is refused with
// a text that says which; one of ours that others may read is made owner-only first.
std::expected<std::string, std::string> protect(const std::filesystem::path& config_dir,
                                                std::string_view purpose, std::string_view plain);

// Whether a stored text is in the protected form (the os layer's sealed form begins "dp1:"), as
// opposed to a value written in the clear by an older version.
bool is_protected_form(std::string_view text);

// The secret back, or none when the text is not a protected form made with this key and purpose.
std::optional<base::Secret> unprotect(const std::filesystem::path& config_dir, std::string_view purpose,
                                      std::string_view protected_text);

}  // namespace desktop_account::data_protection
