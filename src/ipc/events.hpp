#pragma once
// Typed events: a named event of the framework whose payload has a declared IPC type. Native code
// names the payload type, not the event: the event's name is the kebab-case of the type's name
// (`BrowserPanelOpenRequested` is "browser-panel-open-requested"), and every typed emit and listen
// first checks, in the event registry that the setup hook mounted, that the type was registered.
//
//   ipc::emit(app, BrowserPanelOpenRequested{url});
//   auto id = ipc::listen<SqliteMigrationProgress>(app, [](framework::ListenerId, SqliteMigrationProgress)
//   {...});
//
// The registration, mounting and lookup stops are faults of the program's own structure (an event
// never registered, the registry never mounted, a poisoned lock): they panic.
//
// Listeners run on the framework's event thread and must be short; they never wait.

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "base/mutex.hpp"
#include "base/panic.hpp"
#include "base/result.hpp"
#include "framework/app.hpp"
#include "ipc/signatures.hpp"
#include "runtime/channels.hpp"
#include "wire/wire.hpp"

namespace ipc {

// The event name of a payload type.
template <class E>
const std::string& event_name_of() {
  static const std::string name = wire::meta::event_name(wire_traits(static_cast<const E*>(nullptr)).name);
  return name;
}

// One entry of the builder's event list.
struct TypedEvent {
  std::string name;
  std::type_index type;
  SigType (*describe)(SignatureTypes&);
};

// The builder's ordered event list; a name added twice panics.
class EventList {
 public:
  template <class E>
  EventList& add() {
    add_entry(TypedEvent{event_name_of<E>(), typeid(E), [](SignatureTypes& t) { return t.type_of<E>(); }});
    return *this;
  }
  const std::vector<TypedEvent>& events() const { return events_; }

 private:
  void add_entry(TypedEvent e);
  std::vector<TypedEvent> events_;
};

// The entries of a list for the signature registry, registering each payload type in `types`.
std::vector<EventEntry> typed_event_entries(SignatureTypes& types, const EventList& list);

// The managed event registry: the identity of each registered payload type, with the plugin it
// belongs to (none for the application's own events). Filled once by `mount_events`.
struct EventRegistry {
  base::RwLock<std::map<std::type_index, std::optional<std::string>>> entries;
};

// Creates the registry if absent and inserts every event of the list (from the setup hook).
void mount_events(const framework::AppHandle& app, const EventList& list);

namespace detail {
// Panics unless `type` is in the mounted registry; false once the application has ended and its
// registry is gone.
bool check_registered(const framework::AppHandle& app, std::type_index type, std::string_view name);
// Letters, digits, "-", "/", ":" and "_".
bool valid_event_name(std::string_view name);

// A payload as the pages receive it: its value and its own written text, members in declared order.
struct EncodedPayload {
  boost::json::value value;
  std::string text;
};
template <class T>
std::expected<EncodedPayload, std::string> encode_payload(const T& payload) {
  try {
    return EncodedPayload{wire::to_value(payload), wire::to_json(payload)};
  } catch (const std::exception& e) {
    return base::fail(e.what());
  }
}
}  // namespace detail

// The registered event name of E (the name lookup).
template <class E>
const std::string& event_name(const framework::AppHandle& app) {
  (void)detail::check_registered(app, typeid(E), event_name_of<E>());
  return event_name_of<E>();
}

// Emits `payload` to every webview's script listeners and every native listener; after the
// application has ended, drops it.
template <class E>
std::expected<void, std::string> emit(const framework::AppHandle& app, const E& payload) {
  const std::string& name = event_name_of<E>();
  if (!detail::check_registered(app, typeid(E), name))
    return {};
  if (!detail::valid_event_name(name))
    return std::unexpected("invalid event name `" + name + "`");
  auto encoded = detail::encode_payload(payload);
  if (!encoded)
    return std::unexpected(std::move(encoded.error()));
  app.emit_encoded(name, std::move(encoded->value), std::move(encoded->text));
  return {};
}

// A named event (one whose name is not derived from a registered type) with a typed payload, to every
// webview, or with `to_label` to that window or webview alone. The payload travels with its own
// encoding, so the pages read its members in their declared order, never as a value some writer
// re-orders. A payload that cannot be encoded is not sent; the error says why.
template <class T>
std::expected<void, std::string> emit_record(const framework::AppHandle& app, std::string_view name,
                                             const T& payload,
                                             std::optional<std::string_view> to_label = std::nullopt) {
  auto encoded = detail::encode_payload(payload);
  if (!encoded)
    return std::unexpected(std::move(encoded.error()));
  if (to_label)
    app.emit_encoded_to(*to_label, name, std::move(encoded->value), std::move(encoded->text));
  else
    app.emit_encoded(name, std::move(encoded->value), std::move(encoded->text));
  return {};
}

namespace detail {
// A typed payload is read as JSON text, as the wire rules read every event payload: the text the page
// or the emitter wrote where the event carries it (so a repeated key is refused), else its value's.
template <class E>
std::expected<E, wire::Error> decode_payload(const framework::Event& event) {
  if (!event.payload_json.empty())
    return wire::from_json<E>(event.payload_json);
  return wire::from_json<E>(wire::write(event.payload));
}
}  // namespace detail

template <class E>
using TypedHandler = std::function<void(framework::ListenerId id, E payload)>;

// A persistent listener; a payload that does not decode as E never reaches the handler.
template <class E>
framework::ListenerId listen(const framework::AppHandle& app, TypedHandler<E> handler) {
  const std::string& name = event_name<E>(app);
  auto id = std::make_shared<std::atomic<framework::ListenerId>>(0);
  auto lid = app.listen(name, [handler = std::move(handler), id](const framework::Event& event) {
    auto decoded = detail::decode_payload<E>(event);
    if (decoded)
      handler(id->load(), std::move(*decoded));
  });
  id->store(lid);
  return lid;
}

// A listener whose handler runs at most once: it first removes itself, then takes the handler out of
// its one-shot slot, so a delivery that overtakes the removal finds the slot empty.
template <class E>
framework::ListenerId listen_once(const framework::AppHandle& app, TypedHandler<E> handler) {
  const std::string& name = event_name<E>(app);
  struct Slot {
    std::mutex m;
    std::optional<TypedHandler<E>> handler;
    std::atomic<framework::ListenerId> id{0};
  };
  auto slot = std::make_shared<Slot>();
  slot->handler.emplace(std::move(handler));
  // Weak: a listener that never fires must not keep the application alive.
  std::weak_ptr<framework::detail::AppCore> core = app.core_ptr();
  auto lid = app.listen(name, [slot, core](const framework::Event& event) {
    if (auto c = core.lock())
      framework::AppHandle(std::move(c)).unlisten(slot->id.load());
    std::optional<TypedHandler<E>> taken;
    {
      std::lock_guard lock(slot->m);
      taken.swap(slot->handler);
    }
    if (!taken)
      return;  // the handler is already used up
    auto decoded = detail::decode_payload<E>(event);
    if (decoded)
      (*taken)(slot->id.load(), std::move(*decoded));
  });
  slot->id.store(lid);
  return lid;
}

// The one-shot signal of a once-listener of E: the receiving end completes at the first delivery.
template <class E>
runtime::OneShotReceiver<bool> listen_once_signal(const framework::AppHandle& app) {
  auto [tx, rx] = runtime::oneshot<bool>();
  auto sender = std::make_shared<runtime::OneShotSender<bool>>(std::move(tx));
  listen_once<E>(app, [sender](framework::ListenerId, E) { (void)sender->send(true); });
  return std::move(rx);
}

}  // namespace ipc
