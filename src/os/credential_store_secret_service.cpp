// The Secret Service kind of the credential store. Kept in a file of its own: the GLib and libsecret
// headers are large and nothing else needs them.
//
// libsecret (and with it GLib, GObject, GIO and their own dependencies, a dozen libraries) is loaded
// the first time a store asks for the Secret Service, not when the program starts: a session without a
// bus never loads it, and a start does not wait for their loading and initialisation.

#include <dlfcn.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <libsecret/secret.h>

#include "base/late_library.hpp"
#include "os/credential_store.hpp"

namespace os::credentials {

namespace {

// The functions this file calls, from the library loaded at first use.
struct SecretLibrary {
  decltype(&::g_bus_get_sync) g_bus_get_sync;
  decltype(&::g_cancellable_cancel) g_cancellable_cancel;
  decltype(&::g_cancellable_new) g_cancellable_new;
  decltype(&::g_dbus_connection_set_exit_on_close) g_dbus_connection_set_exit_on_close;
  decltype(&::g_error_free) g_error_free;
  decltype(&::g_error_matches) g_error_matches;
  decltype(&::g_free) g_free;
  decltype(&::g_hash_table_insert) g_hash_table_insert;
  decltype(&::g_hash_table_new) g_hash_table_new;
  decltype(&::g_hash_table_unref) g_hash_table_unref;
  decltype(&::g_io_error_quark) g_io_error_quark;
  decltype(&::g_list_free_full) g_list_free_full;
  decltype(&::g_object_unref) g_object_unref;
  decltype(&::g_str_equal) g_str_equal;
  decltype(&::g_str_hash) g_str_hash;
  decltype(&::secret_item_delete_sync) secret_item_delete_sync;
  decltype(&::secret_item_get_locked) secret_item_get_locked;
  decltype(&::secret_item_get_schema_name) secret_item_get_schema_name;
  decltype(&::secret_item_get_secret) secret_item_get_secret;
  decltype(&::secret_item_load_secret_sync) secret_item_load_secret_sync;
  decltype(&::secret_password_storev_binary_sync) secret_password_storev_binary_sync;
  decltype(&::secret_service_get_sync) secret_service_get_sync;
  decltype(&::secret_service_search_sync) secret_service_search_sync;
  decltype(&::secret_service_unlock_sync) secret_service_unlock_sync;
  decltype(&::secret_value_get) secret_value_get;
  decltype(&::secret_value_new) secret_value_new;
  decltype(&::secret_value_unref) secret_value_unref;
};

struct SecretLibraryLoad {
  SecretLibrary lib{};
  std::string error;  // why it could not be loaded; empty when it was
};

const SecretLibraryLoad& secret_library_load() {
  static const SecretLibraryLoad load = [] {
    SecretLibraryLoad out;
    void* handle = ::dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = ::dlerror();
      out.error = fmt::format("libsecret cannot be loaded: {}", why ? why : "unknown reason");
      base::late::report(out.error);
      return out;
    }
    auto resolve = [&](auto& slot, const char* name) {
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(::dlsym(handle, name));
      if (slot == nullptr && out.error.empty())
        out.error = fmt::format("libsecret has no `{}`", name);
    };
    SecretLibrary& lib = out.lib;
    resolve(lib.g_bus_get_sync, "g_bus_get_sync");
    resolve(lib.g_cancellable_cancel, "g_cancellable_cancel");
    resolve(lib.g_cancellable_new, "g_cancellable_new");
    resolve(lib.g_dbus_connection_set_exit_on_close, "g_dbus_connection_set_exit_on_close");
    resolve(lib.g_error_free, "g_error_free");
    resolve(lib.g_error_matches, "g_error_matches");
    resolve(lib.g_free, "g_free");
    resolve(lib.g_hash_table_insert, "g_hash_table_insert");
    resolve(lib.g_hash_table_new, "g_hash_table_new");
    resolve(lib.g_hash_table_unref, "g_hash_table_unref");
    resolve(lib.g_io_error_quark, "g_io_error_quark");
    resolve(lib.g_list_free_full, "g_list_free_full");
    resolve(lib.g_object_unref, "g_object_unref");
    resolve(lib.g_str_equal, "g_str_equal");
    resolve(lib.g_str_hash, "g_str_hash");
    resolve(lib.secret_item_delete_sync, "secret_item_delete_sync");
    resolve(lib.secret_item_get_locked, "secret_item_get_locked");
    resolve(lib.secret_item_get_schema_name, "secret_item_get_schema_name");
    resolve(lib.secret_item_get_secret, "secret_item_get_secret");
    resolve(lib.secret_item_load_secret_sync, "secret_item_load_secret_sync");
    resolve(lib.secret_password_storev_binary_sync, "secret_password_storev_binary_sync");
    resolve(lib.secret_service_get_sync, "secret_service_get_sync");
    resolve(lib.secret_service_search_sync, "secret_service_search_sync");
    resolve(lib.secret_service_unlock_sync, "secret_service_unlock_sync");
    resolve(lib.secret_value_get, "secret_value_get");
    resolve(lib.secret_value_new, "secret_value_new");
    resolve(lib.secret_value_unref, "secret_value_unref");
    if (!out.error.empty())
      base::late::report(out.error);
    return out;
  }();
  return load;
}

// Only reached once secret_service_store found the library loaded.
const SecretLibrary& secret_lib() {
  return secret_library_load().lib;
}

const SecretSchema* schema() {
  static const SecretSchema s = {
      .name = "org.verizorodar_uva.Credential",
      .flags = SECRET_SCHEMA_NONE,
      .attributes = {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                     {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
  };
  return &s;
}

// The same entries, searched for by their own attributes alone. A keyring the daemon opened locked
// from its file (a login that did not unlock it) matches a search on an item's own attributes only,
// not on the schema name the library stores beside them, so a search that includes the name would
// answer "nothing" while the entry is there. Entries are still written with the name (what a search of
// an unlocked keyring, and the entries written so far, go by); whether a match is one of ours is told
// from its name once it can be read.
const SecretSchema* search_schema() {
  static const SecretSchema s = {
      .name = schema()->name,
      .flags = SECRET_SCHEMA_DONT_MATCH_NAME,
      .attributes = {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                     {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
  };
  return &s;
}

struct GErrorHolder {
  GError* error = nullptr;
  GErrorHolder() = default;
  GErrorHolder(const GErrorHolder&) = delete;
  ~GErrorHolder() {
    if (error != nullptr)
      secret_lib().g_error_free(error);
  }
  bool cancelled() const {
    return secret_lib().g_error_matches(error, secret_lib().g_io_error_quark(), G_IO_ERROR_CANCELLED);
  }
};

// Runs `call` with a cancellable that is cancelled once `limit` has passed, so a service that never
// answers (or a prompt nobody answers) ends the call instead of holding the caller's thread for good.
template <class Call>
auto within(std::chrono::milliseconds limit, Call&& call) {
  GCancellable* cancellable = secret_lib().g_cancellable_new();
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!done_cv.wait_for(lock, limit, [&] { return done; }))
      secret_lib().g_cancellable_cancel(cancellable);
  });
  auto result = call(cancellable);
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  done_cv.notify_one();
  watchdog.join();
  secret_lib().g_object_unref(cancellable);
  return result;
}

std::string error_text(const GErrorHolder& error, std::chrono::milliseconds limit) {
  if (error.cancelled())
    return fmt::format("the Secret Service did not answer within {} ms", limit.count());
  if (error.error == nullptr)
    return "the Secret Service failed without a reason";
  return fmt::format("the Secret Service failed: {}", error.error->message);
}

// The attribute table of one entry; the texts live in the caller's strings.
struct Attributes {
  GHashTable* table;
  Attributes(const std::string& service, const std::string& user)
      : table(secret_lib().g_hash_table_new(secret_lib().g_str_hash, secret_lib().g_str_equal)) {
    secret_lib().g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    secret_lib().g_hash_table_insert(table, const_cast<char*>("user"), const_cast<char*>(user.c_str()));
  }
  Attributes(const Attributes&) = delete;
  ~Attributes() { secret_lib().g_hash_table_unref(table); }
};

// The items that match an entry's attributes, as the Secret Service answers a search for them.
struct Matches {
  GList* items = nullptr;
  Matches() = default;
  Matches(const Matches&) = delete;
  ~Matches() { clear(); }
  void clear() {
    if (items != nullptr)
      secret_lib().g_list_free_full(items, secret_lib().g_object_unref);
    items = nullptr;
  }
  static bool ours(SecretItem* item) {
    gchar* name = secret_lib().secret_item_get_schema_name(item);
    const bool same = name != nullptr && std::string_view(name) == schema()->name;
    secret_lib().g_free(name);
    return same;
  }
  // The unlocked entries of ours, in the service's order.
  std::vector<SecretItem*> unlocked_ours() const {
    std::vector<SecretItem*> out;
    for (GList* at = items; at != nullptr; at = at->next) {
      auto* item = static_cast<SecretItem*>(at->data);
      if (!secret_lib().secret_item_get_locked(item) && ours(item))
        out.push_back(item);
    }
    return out;
  }
  // A locked match: its name cannot be told until its keyring is unlocked, so it may be ours.
  SecretItem* locked() const {
    for (GList* at = items; at != nullptr; at = at->next)
      if (secret_lib().secret_item_get_locked(static_cast<SecretItem*>(at->data)))
        return static_cast<SecretItem*>(at->data);
    return nullptr;
  }
};

const Error kLeftLocked{ErrorKind::failed,
                        "the keyring that holds the entry is locked, and it was not unlocked (its unlock "
                        "prompt was dismissed or could not be shown)"};

// Finds an entry's items, the way the library's simple calls do (an unlocked entry taken at once;
// else the keyring of the first locked match unlocked, with the desktop's prompt), except that a
// keyring left locked (its prompt dismissed, or none could be shown) is a failure of its own: the
// entry may be there, and taking it as absent would drop it without a word. On return `matches`
// holds the service's last answer; `error` is set where the service failed.
std::optional<Error> find_entry(SecretService* secrets, const Attributes& attributes,
                                GCancellable* cancellable, GErrorHolder& error, Matches& matches) {
  const SecretLibrary& lib = secret_lib();
  auto search = [&] {
    matches.clear();
    matches.items = lib.secret_service_search_sync(secrets, search_schema(), attributes.table,
                                                   SECRET_SEARCH_ALL, cancellable, &error.error);
    return error.error == nullptr;
  };
  if (!search() || !matches.unlocked_ours().empty())
    return std::nullopt;
  SecretItem* locked = matches.locked();
  if (locked == nullptr)
    return std::nullopt;
  GList one{locked, nullptr, nullptr};
  GList* unlocked = nullptr;
  const gint count = lib.secret_service_unlock_sync(secrets, &one, cancellable, &unlocked, &error.error);
  if (unlocked != nullptr)
    lib.g_list_free_full(unlocked, lib.g_object_unref);
  if (error.error != nullptr)
    return std::nullopt;
  if (count < 1)
    return kLeftLocked;
  // Unlocked, the entries show all they were stored with: search again, for ours. A match still
  // locked (in another keyring) may be the entry, so it is not taken for "no entry" either.
  if (!search())
    return std::nullopt;
  if (matches.unlocked_ours().empty() && matches.locked() != nullptr)
    return kLeftLocked;
  return std::nullopt;
}

class SecretServiceStore final : public Store {
 public:
  explicit SecretServiceStore(std::chrono::milliseconds call_limit) : limit_(call_limit) {}

  std::string_view kind() const noexcept override { return "secret service"; }
  std::optional<std::string> unavailable() const override { return std::nullopt; }

  std::expected<base::Secret, Error> read(std::string_view service, std::string_view user) const override {
    const SecretLibrary& lib = secret_lib();
    const std::string s(service), u(user);
    Attributes attributes(s, u);
    GErrorHolder error;
    std::optional<Error> failure;
    SecretValue* value = within(limit_, [&](GCancellable* cancellable) -> SecretValue* {
      SecretService* secrets =
          lib.secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancellable, &error.error);
      if (secrets == nullptr)
        return nullptr;
      Matches matches;
      failure = find_entry(secrets, attributes, cancellable, error, matches);
      const std::vector<SecretItem*> ours = matches.unlocked_ours();
      SecretValue* got = nullptr;
      if (!failure && error.error == nullptr && !ours.empty() &&
          lib.secret_item_load_secret_sync(ours.front(), cancellable, &error.error)) {
        got = lib.secret_item_get_secret(ours.front());
        if (got == nullptr)
          failure = Error{ErrorKind::failed, "the Secret Service gave the entry without its secret"};
      }
      matches.clear();
      lib.g_object_unref(secrets);
      return got;
    });
    if (error.error != nullptr || failure) {
      if (value != nullptr)
        lib.secret_value_unref(value);
      return std::unexpected(failure ? std::move(*failure)
                                     : Error{ErrorKind::failed, error_text(error, limit_)});
    }
    if (value == nullptr)
      return std::unexpected(Error{ErrorKind::no_entry, "no entry is stored"});
    gsize size = 0;
    const gchar* bytes = lib.secret_value_get(value, &size);
    base::Secret secret(std::string_view(bytes, size));
    lib.secret_value_unref(value);
    return secret;
  }

  std::expected<void, Error> write(std::string_view service, std::string_view user,
                                   std::string_view secret) const override {
    const std::string s(service), u(user);
    Attributes attributes(s, u);
    GErrorHolder error;
    SecretValue* value =
        secret_lib().secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    const gboolean stored = within(limit_, [&](GCancellable* cancellable) {
      return secret_lib().secret_password_storev_binary_sync(
          schema(), attributes.table, SECRET_COLLECTION_DEFAULT, s.c_str(), value, cancellable, &error.error);
    });
    secret_lib().secret_value_unref(value);
    if (!stored || error.error != nullptr)
      return std::unexpected(Error{ErrorKind::failed, error_text(error, limit_)});
    return {};
  }

  std::expected<void, Error> remove(std::string_view service, std::string_view user) const override {
    const SecretLibrary& lib = secret_lib();
    const std::string s(service), u(user);
    Attributes attributes(s, u);
    GErrorHolder error;
    std::optional<Error> failure;
    const bool removed = within(limit_, [&](GCancellable* cancellable) {
      SecretService* secrets =
          lib.secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancellable, &error.error);
      if (secrets == nullptr)
        return false;
      Matches matches;
      failure = find_entry(secrets, attributes, cancellable, error, matches);
      bool any = false;
      if (!failure && error.error == nullptr)
        for (SecretItem* item : matches.unlocked_ours()) {
          if (!lib.secret_item_delete_sync(item, cancellable, &error.error))
            break;
          any = true;
        }
      matches.clear();
      lib.g_object_unref(secrets);
      return any;
    });
    if (failure)
      return std::unexpected(std::move(*failure));
    if (error.error != nullptr)
      return std::unexpected(Error{ErrorKind::failed, error_text(error, limit_)});
    if (!removed)
      return std::unexpected(Error{ErrorKind::no_entry, "no entry is stored"});
    return {};
  }

 private:
  std::chrono::milliseconds limit_;
};

}  // namespace

std::expected<std::shared_ptr<const Store>, std::string> secret_service_store(
    const SecretServiceOptions& options) {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (bus == nullptr || *bus == '\0')
    return std::unexpected(std::string("no session bus is named"));
  if (const auto& load = secret_library_load(); !load.error.empty())
    return std::unexpected(load.error);
  GErrorHolder error;
  SecretService* service = within(options.probe_limit, [&](GCancellable* cancellable) -> SecretService* {
    // The bus connection is shared by the whole process, and by default a lost bus would end the
    // process; a desktop session bus that goes away must only make the store fail.
    GDBusConnection* connection = secret_lib().g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable, &error.error);
    if (connection == nullptr)
      return nullptr;
    secret_lib().g_dbus_connection_set_exit_on_close(connection, FALSE);
    secret_lib().g_object_unref(connection);
    // Opening a session makes the service answer; a proxy alone is made even with nobody there.
    return secret_lib().secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancellable, &error.error);
  });
  if (service == nullptr || error.error != nullptr) {
    if (service != nullptr)
      secret_lib().g_object_unref(service);
    return std::unexpected(error_text(error, options.probe_limit));
  }
  secret_lib().g_object_unref(service);
  return std::make_shared<SecretServiceStore>(options.call_limit);
}

}  // namespace os::credentials
