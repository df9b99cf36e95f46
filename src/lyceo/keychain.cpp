#include "lyceo/keychain.hpp"

#include <algorithm>

#include "logging/logging.hpp"

namespace lyceo::keychain {

namespace {

constexpr std::string_view kTarget = "verizorodar_uva::lyceo::keychain";
constexpr std::string_view kBackendTarget = "verizorodar_uva::lyceo::keychain::backend";

}  // namespace

std::string service_name(const framework::AppHandle& app) {
  return app.context().identifier + std::string(service_suffix);
}

std::optional<os::credentials::Entry> open_entry(std::string_view service) {
  auto entry = os::credentials::open_entry(service, entry_user);
  if (!entry) {
    LOG_WARN_WITH(kBackendTarget, logging::fields("error", entry.error()), "Lyceo keychain is unavailable");
    return std::nullopt;
  }
  return std::move(*entry);
}

std::optional<Loaded> load_session(std::string_view service) {
  auto entry = open_entry(service);
  if (!entry)
    return std::nullopt;
  // The secret text is a base::Secret: it is wiped when this call returns, whatever the outcome.
  auto secret = entry->read_secret();
  if (!secret) {
    if (secret.error().kind != os::credentials::ErrorKind::no_entry) {
      LOG_WARN_WITH(kBackendTarget, logging::fields("error", secret.error().message),
                    "Lyceo keychain entry could not be read");
    }
    return std::nullopt;
  }
  auto stored = read_stored(secret->expose());
  if (!stored) {
    // The reader's error text may quote the secret: the message goes alone. An entry that fails
    // the checks is left in place; a deleting flow removes it.
    if (stored.error() == StoredFault::not_text)
      LOG_WARN_WITH(kBackendTarget, logging::fields("error", "the stored secret is not UTF-8 text"),
                    "Lyceo keychain entry could not be read");
    else if (stored.error() == StoredFault::unreadable)
      LOG_WARN(kTarget, "Lyceo keychain entry is unreadable");
    return std::nullopt;
  }
  return std::move(*stored);
}

bool store_session(std::string_view service, std::string_view username, const base::Secret& token) {
  std::string text;
  // Room for the whole text up front (every byte escaped at worst), so that no growth leaves a copy of
  // the token behind in freed memory.
  text.reserve(std::max<std::size_t>(128, 32 + 6 * (username.size() + token.size())));
  append_stored(text, username, token);
  bool written = false;
  if (auto entry = open_entry(service)) {
    if (auto saved = entry->write_secret(text); saved) {
      written = true;
    } else {
      LOG_WARN_WITH(kBackendTarget, logging::fields("error", saved.error().message),
                    "Lyceo keychain entry could not be saved");
    }
  }
  base::wipe(text);
  return written;
}

void delete_session(std::string_view service) {
  auto entry = open_entry(service);
  if (!entry)
    return;
  if (auto removed = entry->remove();
      !removed && removed.error().kind != os::credentials::ErrorKind::no_entry) {
    LOG_WARN_WITH(kBackendTarget, logging::fields("error", removed.error().message),
                  "Lyceo keychain entry could not be deleted");
  }
}

void adopt_session(std::string_view service) {
  auto entry = open_entry(service);
  if (!entry)
    return;
  auto adopted = entry->adopt_former();
  if (!adopted) {
    LOG_WARN_WITH(kBackendTarget, logging::fields("error", adopted.error().message),
                  "Lyceo keychain entry could not be moved into the credential store in use");
  } else if (*adopted) {
    LOG_INFO(kBackendTarget, "Lyceo keychain entry moved into the credential store in use");
  }
}

}  // namespace lyceo::keychain
