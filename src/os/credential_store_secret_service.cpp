// The Secret Service kind of the credential store. Kept in a file of its own: the GLib and libsecret
// headers are large and nothing else needs them.

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <libsecret/secret.h>

#include "os/credential_store.hpp"

namespace os::credentials {

namespace {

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

struct GErrorHolder {
  GError* error = nullptr;
  GErrorHolder() = default;
  GErrorHolder(const GErrorHolder&) = delete;
  ~GErrorHolder() {
    if (error != nullptr)
      g_error_free(error);
  }
  bool cancelled() const { return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED); }
};

// Runs `call` with a cancellable that is cancelled once `limit` has passed, so a service that never
// answers (or a prompt nobody answers) ends the call instead of holding the caller's thread for good.
template <class Call>
auto within(std::chrono::milliseconds limit, Call&& call) {
  GCancellable* cancellable = g_cancellable_new();
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!done_cv.wait_for(lock, limit, [&] { return done; }))
      g_cancellable_cancel(cancellable);
  });
  auto result = call(cancellable);
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  done_cv.notify_one();
  watchdog.join();
  g_object_unref(cancellable);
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
      : table(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(table, const_cast<char*>("user"), const_cast<char*>(user.c_str()));
  }
  Attributes(const Attributes&) = delete;
  ~Attributes() { g_hash_table_unref(table); }
};

class SecretServiceStore final : public Store {
 public:
  explicit SecretServiceStore(std::chrono::milliseconds call_limit) : limit_(call_limit) {}

  std::string_view kind() const noexcept override { return "secret service"; }
  std::optional<std::string> unavailable() const override { return std::nullopt; }

  std::expected<base::Secret, Error> read(std::string_view service, std::string_view user) const override {
    const std::string s(service), u(user);
    Attributes attributes(s, u);
    GErrorHolder error;
    SecretValue* value = within(limit_, [&](GCancellable* cancellable) {
      return secret_password_lookupv_binary_sync(schema(), attributes.table, cancellable, &error.error);
    });
    if (error.error != nullptr) {
      if (value != nullptr)
        secret_value_unref(value);
      return std::unexpected(Error{ErrorKind::failed, error_text(error, limit_)});
    }
    if (value == nullptr)
      return std::unexpected(Error{ErrorKind::no_entry, "no entry is stored"});
    gsize size = 0;
    const gchar* bytes = secret_value_get(value, &size);
    base::Secret secret(std::string_view(bytes, size));
    secret_value_unref(value);
    return secret;
  }

  std::expected<void, Error> write(std::string_view service, std::string_view user,
                                   std::string_view secret) const override {
    const std::string s(service), u(user);
    Attributes attributes(s, u);
    GErrorHolder error;
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    const gboolean stored = within(limit_, [&](GCancellable* cancellable) {
      return secret_password_storev_binary_sync(schema(), attributes.table, SECRET_COLLECTION_DEFAULT,
                                                s.c_str(), value, cancellable, &error.error);
    });
    secret_value_unref(value);
    if (!stored || error.error != nullptr)
      return std::unexpected(Error{ErrorKind::failed, error_text(error, limit_)});
    return {};
  }

  std::expected<void, Error> remove(std::string_view service, std::string_view user) const override {
    const std::string s(service), u(user);
    Attributes attributes(s, u);
    GErrorHolder error;
    const gboolean removed = within(limit_, [&](GCancellable* cancellable) {
      return secret_password_clearv_sync(schema(), attributes.table, cancellable, &error.error);
    });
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
  GErrorHolder error;
  SecretService* service = within(options.probe_limit, [&](GCancellable* cancellable) -> SecretService* {
    // The bus connection is shared by the whole process, and by default a lost bus would end the
    // process; a desktop session bus that goes away must only make the store fail.
    GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable, &error.error);
    if (connection == nullptr)
      return nullptr;
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    g_object_unref(connection);
    // Opening a session makes the service answer; a proxy alone is made even with nobody there.
    return secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancellable, &error.error);
  });
  if (service == nullptr || error.error != nullptr) {
    if (service != nullptr)
      g_object_unref(service);
    return std::unexpected(error_text(error, options.probe_limit));
  }
  g_object_unref(service);
  return std::make_shared<SecretServiceStore>(options.call_limit);
}

}  // namespace os::credentials
