// The login manager's record of this session, over the bus.

#include "os_x11/login_session.hpp"

#include <cstring>
#include <string_view>

#include <dbus/dbus.h>

#include "base/late_library.hpp"

namespace os::x11 {

namespace {

constexpr const char* login_service = "org.freedesktop.login1";
// The session of the caller, or where the caller has none the user's display session.
constexpr const char* own_session = "/org/freedesktop/login1/session/auto";
constexpr const char* session_interface = "org.freedesktop.login1.Session";

DBusConnection* as_bus(void* p) {
  return static_cast<DBusConnection*>(p);
}

// The boolean in a variant; none for any other type.
std::optional<bool> variant_bool(DBusMessageIter* variant) {
  DBusMessageIter inner;
  dbus_message_iter_recurse(variant, &inner);
  if (dbus_message_iter_get_arg_type(&inner) != DBUS_TYPE_BOOLEAN)
    return std::nullopt;
  dbus_bool_t value = FALSE;
  dbus_message_iter_get_basic(&inner, &value);
  return value != FALSE;
}

}  // namespace

LoginManager::LoginManager(std::string address, std::chrono::milliseconds wait)
    : address_(std::move(address)), wait_(wait) {}

LoginManager::~LoginManager() {
  if (bus_) {
    dbus_connection_close(as_bus(bus_));
    dbus_connection_unref(as_bus(bus_));
  }
}

bool LoginManager::connected() {
  // The bus library is opened on first use: without it there is no login manager to ask.
  if (base::late::unavailable(base::late::Library::dbus))
    return false;
  if (bus_ && dbus_connection_get_is_connected(as_bus(bus_)))
    return true;
  if (bus_) {
    dbus_connection_close(as_bus(bus_));
    dbus_connection_unref(as_bus(bus_));
    bus_ = nullptr;
  }
  DBusError error;
  dbus_error_init(&error);
  DBusConnection* bus = address_.empty() ? dbus_bus_get_private(DBUS_BUS_SYSTEM, &error)
                                         : dbus_connection_open_private(address_.c_str(), &error);
  if (bus && !address_.empty() && !dbus_bus_register(bus, &error)) {
    dbus_connection_close(bus);
    dbus_connection_unref(bus);
    bus = nullptr;
  }
  dbus_error_free(&error);
  if (!bus)
    return false;
  // A bus that goes away is a missing answer, never the end of the program.
  dbus_connection_set_exit_on_disconnect(bus, FALSE);
  bus_ = bus;
  return true;
}

std::optional<LoginSession> LoginManager::session() {
  if (!connected())
    return std::nullopt;
  DBusMessage* call =
      dbus_message_new_method_call(login_service, own_session, "org.freedesktop.DBus.Properties", "GetAll");
  if (!call)
    return std::nullopt;
  const char* interface = session_interface;
  dbus_message_append_args(call, DBUS_TYPE_STRING, &interface, DBUS_TYPE_INVALID);
  DBusError error;
  dbus_error_init(&error);
  DBusMessage* reply =
      dbus_connection_send_with_reply_and_block(as_bus(bus_), call, static_cast<int>(wait_.count()), &error);
  dbus_message_unref(call);
  dbus_error_free(&error);
  if (!reply)
    return std::nullopt;
  std::optional<bool> active;
  std::optional<bool> locked;
  DBusMessageIter top;
  if (dbus_message_iter_init(reply, &top) && dbus_message_iter_get_arg_type(&top) == DBUS_TYPE_ARRAY) {
    DBusMessageIter entries;
    dbus_message_iter_recurse(&top, &entries);
    while (dbus_message_iter_get_arg_type(&entries) == DBUS_TYPE_DICT_ENTRY) {
      DBusMessageIter entry;
      dbus_message_iter_recurse(&entries, &entry);
      if (dbus_message_iter_get_arg_type(&entry) == DBUS_TYPE_STRING) {
        const char* key = nullptr;
        dbus_message_iter_get_basic(&entry, &key);
        if (dbus_message_iter_next(&entry) && dbus_message_iter_get_arg_type(&entry) == DBUS_TYPE_VARIANT) {
          const std::string_view name = key ? key : "";
          if (name == "Active")
            active = variant_bool(&entry);
          else if (name == "LockedHint")
            locked = variant_bool(&entry);
        }
      }
      dbus_message_iter_next(&entries);
    }
  }
  dbus_message_unref(reply);
  if (!active && !locked)
    return std::nullopt;
  return LoginSession{.active = active.value_or(true), .locked = locked.value_or(false)};
}

}  // namespace os::x11
