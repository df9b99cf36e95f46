#include "account/data_protection.hpp"

#include "os/sealing.hpp"

namespace desktop_account::data_protection {

namespace fs = std::filesystem;

fs::path key_path(const fs::path& config_dir) {
  return config_dir / "data-protection" / "user.key";
}

std::expected<std::string, std::string> protect(const fs::path& config_dir, std::string_view purpose,
                                                std::string_view plain) {
  return os::sealing::seal(key_path(config_dir), purpose, plain);
}

bool is_protected_form(std::string_view text) {
  return text.starts_with("dp1:");
}

std::optional<base::Secret> unprotect(const fs::path& config_dir, std::string_view purpose,
                                      std::string_view protected_text) {
  return os::sealing::unseal(key_path(config_dir), purpose, protected_text);
}

}  // namespace desktop_account::data_protection
