#pragma once
// The user's credential store: small secrets kept under a (service, user) pair, readable only by this
// user. Two kinds stand behind one interface:
//
// - the desktop's Secret Service (through libsecret), in its default persistent collection, with the
//   attributes "service" and "user"; chosen only when a session bus is named and the service answers
//   within a short time;
// - a folder of our own otherwise (headless machines, CI): one owner-only file (0600) per entry in an
//   owner-only folder (0700), named by a digest of the service and user, so no service or user text can
//   reach outside the folder. The file keeps the secret sealed with a key in the same folder (see
//   os/sealing.hpp); both are protected by the file modes alone, which is why the Secret Service is
//   preferred where there is one.
//
// Every operation answers an error value; "there is no such entry" is a kind of its own, apart from the
// failures. Error texts never hold the secret.
//
// The kind is chosen anew at each start, so an entry written while the other kind served may still be
// there. That store stays known as a former one: an entry found only there is moved into the store in
// use (`Entry::adopt_former`), and a deletion deletes there too, so no secret is left behind in it.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"

namespace os::credentials {

enum class ErrorKind {
  no_entry,  // nothing is stored under the service and user
  failed,    // the store could not do it; the message says why
};

struct Error {
  ErrorKind kind = ErrorKind::failed;
  std::string message;
};

// What every store accepts at most; a limit set below it applies to writes.
inline constexpr std::size_t max_secret_bytes = 16 * 1024;

class Store {
 public:
  virtual ~Store() = default;
  // "secret service" or "files", for the log.
  virtual std::string_view kind() const noexcept = 0;
  // Why the store cannot give entries now (a folder that is not ours, say); none when it can.
  virtual std::optional<std::string> unavailable() const = 0;
  virtual std::expected<base::Secret, Error> read(std::string_view service, std::string_view user) const = 0;
  virtual std::expected<void, Error> write(std::string_view service, std::string_view user,
                                           std::string_view secret) const = 0;
  virtual std::expected<void, Error> remove(std::string_view service, std::string_view user) const = 0;
};

using Stores = std::vector<std::shared_ptr<const Store>>;

// One entry of a store. Cheap to copy; each call goes to the store anew.
class Entry {
 public:
  Entry(std::shared_ptr<const Store> store, std::string service, std::string user, std::size_t max_secret,
        Stores former = {});

  std::expected<base::Secret, Error> read_secret() const;
  // Replaces the secret the entry had. Refused (failed) over the store's size limit.
  std::expected<void, Error> write_secret(std::string_view secret) const;
  // Deletes the entry from the store and from every former store; no_entry when none of them had it.
  // The first failure is the answer (the other stores are still cleared).
  std::expected<void, Error> remove() const;
  // Moves the secret a former store holds into the store, and deletes it there: true when one was
  // moved. When the store already holds the entry, that one stands and the former copies are deleted.
  std::expected<bool, Error> adopt_former() const;

 private:
  std::shared_ptr<const Store> store_;
  Stores former_;
  std::string service_;
  std::string user_;
  std::size_t max_secret_;
};

struct StoreOptions {
  // Writes of larger secrets are refused; at most `max_secret_bytes`.
  std::size_t max_secret = max_secret_bytes;
};

// The files kind in `folder` (made 0700 on first use; an existing one must be a folder of ours that is
// no symbolic link, and is made 0700 when it is open to others).
std::shared_ptr<const Store> file_store(std::filesystem::path folder);

struct SecretServiceOptions {
  // How long the first contact may take before the service counts as absent.
  std::chrono::milliseconds probe_limit{2000};
  // How long one read, write or deletion may take (an unlock prompt is answered within it).
  std::chrono::milliseconds call_limit{60000};
};

// The Secret Service kind, when DBUS_SESSION_BUS_ADDRESS names a bus and the service answers within
// the probe limit; otherwise the reason it is not used.
std::expected<std::shared_ptr<const Store>, std::string> secret_service_store(
    const SecretServiceOptions& options = {});

// The process-wide store, set once at start-up (tests replace it), with the former stores its entries
// look in (see above). Entries opened before it is set are refused with "the credential store is not
// configured".
void set_default_store(std::shared_ptr<const Store> store, StoreOptions options = {}, Stores former = {});
// The Secret Service where it answers, else the files kind in `fallback_folder`; made the default and
// returned. With the Secret Service chosen, an existing `fallback_folder` is its former store (a start
// without the service kept its entries there); the folder is not made when it is absent.
std::shared_ptr<const Store> configure_default_store(const std::filesystem::path& fallback_folder,
                                                     StoreOptions options = {},
                                                     const SecretServiceOptions& service_options = {});

// An entry of the default store for (service, user), or why the store cannot give one. Service and user
// must be non-empty texts without NUL bytes.
std::expected<Entry, std::string> open_entry(std::string_view service, std::string_view user);
// The same on a given store (tests, and callers with a store of their own).
std::expected<Entry, std::string> open_entry(std::shared_ptr<const Store> store, std::string_view service,
                                             std::string_view user, StoreOptions options = {},
                                             Stores former = {});

}  // namespace os::credentials
