#include "os/credential_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/digest.hpp"
#include "base/files.hpp"
#include "logging/logging.hpp"
#include "os/sealing.hpp"

namespace os::credentials {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "verizorodar_uva::credential_store";
constexpr std::string_view kKeyFile = "store.key";
constexpr std::string_view kEntrySuffix = ".entry";
// The sealed form of the largest secret (base64 of it, the nonce and the tag) stays well below this.
constexpr std::size_t kMaxEntryFile = 64 * 1024;

Error failure(std::string message) {
  return Error{ErrorKind::failed, std::move(message)};
}

// One file per entry in a private folder. The file name is a digest of the service and the user, the
// service's length first so that no two pairs share a text; no character of either reaches the path.
class FileStore final : public Store {
 public:
  explicit FileStore(fs::path folder) : folder_(std::move(folder)) {}

  std::string_view kind() const noexcept override { return "files"; }

  std::optional<std::string> unavailable() const override {
    if (auto made = base::create_private_dir(folder_); !made)
      return fmt::format("the credential folder cannot be used: {}", made.error().message);
    struct stat st {};
    if (::lstat(folder_.c_str(), &st) != 0)
      return fmt::format("the credential folder {} cannot be read: {}", folder_.string(),
                         std::strerror(errno));
    if (st.st_uid != ::geteuid())
      return fmt::format("the credential folder {} belongs to another user", folder_.string());
    return std::nullopt;
  }

  std::expected<base::Secret, Error> read(std::string_view service, std::string_view user) const override {
    if (auto refused = unavailable())
      return std::unexpected(failure(std::move(*refused)));
    const std::string name = file_name(service, user);
    const fs::path path = folder_ / name;
    auto sealed = base::read_private_file(path, kMaxEntryFile);
    if (!sealed) {
      if (sealed.error().kind == base::FileErrorKind::not_found)
        return std::unexpected(Error{ErrorKind::no_entry, "no entry is stored"});
      return std::unexpected(failure(std::move(sealed.error().message)));
    }
    auto secret = sealing::unseal(folder_ / kKeyFile, purpose(name), *sealed);
    if (!secret)
      return std::unexpected(failure(fmt::format("the credential file {} cannot be opened", path.string())));
    return std::move(*secret);
  }

  std::expected<void, Error> write(std::string_view service, std::string_view user,
                                   std::string_view secret) const override {
    if (auto refused = unavailable())
      return std::unexpected(failure(std::move(*refused)));
    const std::string name = file_name(service, user);
    const fs::path path = folder_ / name;
    if (auto present = check_present(path); !present && present.error().kind != ErrorKind::no_entry)
      return std::unexpected(std::move(present.error()));
    auto sealed = sealing::seal(folder_ / kKeyFile, purpose(name), secret);
    if (!sealed)
      return std::unexpected(failure(std::move(sealed.error())));
    if (auto written = base::write_private_file(path, *sealed); !written)
      return std::unexpected(failure(written.error().message));
    return {};
  }

  std::expected<void, Error> remove(std::string_view service, std::string_view user) const override {
    if (auto refused = unavailable())
      return std::unexpected(failure(std::move(*refused)));
    const fs::path path = folder_ / file_name(service, user);
    if (auto present = check_present(path); !present)
      return std::unexpected(std::move(present.error()));
    if (::unlink(path.c_str()) != 0) {
      if (errno == ENOENT)
        return std::unexpected(Error{ErrorKind::no_entry, "no entry is stored"});
      return std::unexpected(failure(
          fmt::format("the credential file {} cannot be deleted: {}", path.string(), std::strerror(errno))));
    }
    return {};
  }

 private:
  static std::string file_name(std::string_view service, std::string_view user) {
    return base::sha256_hex(fmt::format("{}:{}{}", service.size(), service, user)) +
           std::string(kEntrySuffix);
  }

  // Binds each sealed secret to its own file: a file copied over another entry's does not open.
  static std::string purpose(std::string_view file_name) { return fmt::format("credential {}", file_name); }

  // The entry's file as it stands: present as a regular file, absent (no_entry), or refused when it is
  // a symbolic link or anything but a regular file.
  static std::expected<void, Error> check_present(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT)
        return std::unexpected(Error{ErrorKind::no_entry, "no entry is stored"});
      return std::unexpected(failure(
          fmt::format("the credential file {} cannot be read: {}", path.string(), std::strerror(errno))));
    }
    if (S_ISLNK(st.st_mode))
      return std::unexpected(
          failure(fmt::format("the credential file {} is a symbolic link", path.string())));
    if (!S_ISREG(st.st_mode))
      return std::unexpected(
          failure(fmt::format("the credential file {} is not a regular file", path.string())));
    return {};
  }

  fs::path folder_;
};

struct DefaultStore {
  std::mutex mutex;
  std::shared_ptr<const Store> store;
  StoreOptions options;
  Stores former;
};

DefaultStore& default_slot() {
  static DefaultStore slot;
  return slot;
}

bool usable_name(std::string_view text) {
  return !text.empty() && text.find('\0') == std::string_view::npos;
}

}  // namespace

Entry::Entry(std::shared_ptr<const Store> store, std::string service, std::string user,
             std::size_t max_secret, Stores former)
    : store_(std::move(store)),
      former_(std::move(former)),
      service_(std::move(service)),
      user_(std::move(user)),
      max_secret_(max_secret) {}

std::expected<base::Secret, Error> Entry::read_secret() const {
  return store_->read(service_, user_);
}

std::expected<void, Error> Entry::write_secret(std::string_view secret) const {
  if (secret.size() > max_secret_) {
    return std::unexpected(
        failure(fmt::format("the secret is larger than the credential store takes ({} bytes, at most {})",
                            secret.size(), max_secret_)));
  }
  return store_->write(service_, user_, secret);
}

std::expected<void, Error> Entry::remove() const {
  auto removed = store_->remove(service_, user_);
  bool deleted = removed.has_value();
  std::optional<Error> failure;
  if (!removed && removed.error().kind != ErrorKind::no_entry)
    failure = std::move(removed.error());
  for (const auto& former : former_) {
    if (auto gone = former->remove(service_, user_); gone)
      deleted = true;
    else if (gone.error().kind != ErrorKind::no_entry && !failure)
      failure = std::move(gone.error());
  }
  if (failure)
    return std::unexpected(std::move(*failure));
  if (!deleted)
    return std::unexpected(Error{ErrorKind::no_entry, "no entry is stored"});
  return {};
}

std::expected<bool, Error> Entry::adopt_former() const {
  // The former stores first: the store in use (the desktop's service, which may ask to be unlocked)
  // is asked only when one of them holds the entry.
  std::vector<std::pair<std::shared_ptr<const Store>, base::Secret>> found;
  std::optional<Error> failure;
  for (const auto& former : former_) {
    auto secret = former->read(service_, user_);
    if (secret)
      found.emplace_back(former, std::move(*secret));
    else if (secret.error().kind != ErrorKind::no_entry && !failure)
      failure = std::move(secret.error());
  }
  bool moved = false;
  if (!found.empty()) {
    auto current = store_->read(service_, user_);
    if (!current && current.error().kind != ErrorKind::no_entry)
      return std::unexpected(std::move(current.error()));
    // The first copy found moves, unless the store has its own; a copy is deleted only once the store
    // holds the secret.
    if (!current) {
      if (auto written = write_secret(found.front().second.expose()); !written)
        return std::unexpected(std::move(written.error()));
      moved = true;
    }
    for (const auto& [former, secret] : found) {
      if (auto gone = former->remove(service_, user_);
          !gone && gone.error().kind != ErrorKind::no_entry && !failure)
        failure = std::move(gone.error());
    }
  }
  if (failure)
    return std::unexpected(std::move(*failure));
  return moved;
}

std::shared_ptr<const Store> file_store(fs::path folder) {
  return std::make_shared<FileStore>(std::move(folder));
}

void set_default_store(std::shared_ptr<const Store> store, StoreOptions options, Stores former) {
  auto& slot = default_slot();
  std::lock_guard lock(slot.mutex);
  slot.store = std::move(store);
  slot.options = options;
  slot.former = std::move(former);
}

std::shared_ptr<const Store> configure_default_store(const fs::path& fallback_folder, StoreOptions options,
                                                     const SecretServiceOptions& service_options) {
  std::shared_ptr<const Store> store;
  Stores former;
  if (auto service = secret_service_store(service_options)) {
    store = std::move(*service);
    // A start without the service kept its entries in the folder; a folder that is a link or of
    // another kind is no store of ours.
    std::error_code ec;
    if (fs::symlink_status(fallback_folder, ec).type() == fs::file_type::directory)
      former.push_back(file_store(fallback_folder));
  } else {
    LOG_INFO_WITH(kTarget, logging::fields("reason", service.error()),
                  "The Secret Service is not used; credentials are kept in owner-only files");
    store = file_store(fallback_folder);
  }
  LOG_INFO_WITH(kTarget, logging::fields("kind", store->kind()), "Credential store chosen");
  set_default_store(store, options, std::move(former));
  return store;
}

std::expected<Entry, std::string> open_entry(std::shared_ptr<const Store> store, std::string_view service,
                                             std::string_view user, StoreOptions options, Stores former) {
  if (!store)
    return std::unexpected(std::string("the credential store is not configured"));
  if (!usable_name(service) || !usable_name(user))
    return std::unexpected(std::string("a credential entry needs a service and a user without NUL bytes"));
  if (auto refused = store->unavailable())
    return std::unexpected(std::move(*refused));
  return Entry(std::move(store), std::string(service), std::string(user),
               std::min(options.max_secret, max_secret_bytes), std::move(former));
}

std::expected<Entry, std::string> open_entry(std::string_view service, std::string_view user) {
  std::shared_ptr<const Store> store;
  StoreOptions options;
  Stores former;
  {
    auto& slot = default_slot();
    std::lock_guard lock(slot.mutex);
    store = slot.store;
    options = slot.options;
    former = slot.former;
  }
  return open_entry(std::move(store), service, user, options, std::move(former));
}

}  // namespace os::credentials
