#pragma once
// Sealing of secrets at rest for the current user: what a file keeps of a secret is never the secret
// itself, and only this user's key can open it again.
//
// The sealed form is "dp1:" followed by base64 of a 12-byte nonce, the AES-256-GCM ciphertext and its
// 16-byte tag, with the purpose bound in as associated data. The key is 32 random bytes in an
// owner-only file (0600) in an owner-only folder (0700), made on first use. An existing key file or
// folder is used only when it is this user's own and no symbolic link; one that is ours but open to
// others is tightened first, since a key others could read protects nothing.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/secret.hpp"

namespace os::sealing {

// The sealed form of `plain` for `purpose`, with the key in `key_file`. Makes the key when there is
// none (or when the key file is damaged: nothing sealed with it can be opened anyway). Refuses a key
// file or folder that is a symbolic link, not a regular file or folder, or another user's.
std::expected<std::string, std::string> seal(const std::filesystem::path& key_file, std::string_view purpose,
                                             std::string_view plain);

// The secret back, or none when the text is not a sealed form made with this key and purpose (or the
// key is refused as above; the reason is logged).
std::optional<base::Secret> unseal(const std::filesystem::path& key_file, std::string_view purpose,
                                   std::string_view sealed);

}  // namespace os::sealing
