#pragma once
// Argument binding and answers: how one parameter of a command gets its value from a call, and how
// the body's outcome answers the call.
//
// The kind of a parameter follows its declared C++ type, never its name:
//   framework::AppHandle    the application of the calling webview (never fails)
//   framework::Webview      the calling webview (never fails)
//   framework::Window       the calling window (the call must come from the window's own webview)
//   std::shared_ptr<T>      the managed state of type T
//   ipc::Channel<T>         a channel back to the caller, carrying T
//   ipc::Bytes              the call's raw byte payload (refused for a JSON call)
//   anything else           decoded from the argument object under the wire key (camelCase of the
//                           declared name); std::optional<T> binds a missing member or null as none
//
// Nothing here logs: arguments may hold secrets, and the rejection texts quote what was sent only to
// the caller that sent it.

#include <any>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "framework/app.hpp"
#include "wire/wire.hpp"

namespace ipc {

using Json = boost::json::value;

// A raw byte payload in place of a JSON argument object.
struct Bytes {
  std::vector<std::uint8_t> data;
};
using Body = std::variant<Json, Bytes>;

// One call as the dispatcher owns it.
struct Call {
  framework::AppHandle app;
  std::string command;
  Body body;
  std::string window_label;
  std::string webview_label;
  std::string url;
  std::any grants;  // the permission entries that admitted the call
  framework::InvokeResolver resolver;
  std::string document;  // the calling document (framework::InvokeMessage::document)
};

// Takes the call out of the framework's invocation (the framework keeps its own resolver copy, which
// stays unanswered once this one has answered).
Call call_from(framework::Invoke& invoke);

// The answer of a command that is declared but whose body its subsystem has not registered yet.
inline constexpr std::string_view kNotAvailable = "This command is not available yet";

// "app_name" -> "appName", "_backend" -> "backend".
std::string wire_key(std::string_view declared_name);

namespace texts {
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);
std::string missing_key(std::string_view command, std::string_view key);
std::string bytes_payload(std::string_view command, std::string_view key);
std::string json_payload(std::string_view command, std::string_view key);
std::string state_not_managed(std::string_view key, std::string_view command);
std::string invalid_channel(std::string_view value);
std::string json_error(std::string_view what);
inline constexpr std::string_view kNotAWebviewWindow = "The calling webview is not a webview window";
}  // namespace texts

// A channel back to the calling page that carries values of T as their JSON.
template <class T>
class Channel {
 public:
  Channel() = default;
  explicit Channel(framework::Channel raw) : raw_(std::move(raw)) {}
  // Written by the type's encoder, so the page reads its keys in declared order.
  void send(const T& message) const { raw_.send_json(wire::to_json(message)); }
  const framework::Channel& raw() const { return raw_; }
  std::uint64_t id() const { return raw_.id(); }

 private:
  framework::Channel raw_;
};

template <class T>
struct is_channel : std::false_type {};
template <class T>
struct is_channel<Channel<T>> : std::true_type {
  using message = T;
};
template <class T>
struct is_state : std::false_type {};
template <class T>
struct is_state<std::shared_ptr<T>> : std::true_type {
  using type = T;
};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {
  using type = T;
};

// Parameters the running application supplies; they have no argument entry in a signature record.
template <class P>
inline constexpr bool is_injected_v =
    std::is_same_v<P, framework::AppHandle> || std::is_same_v<P, framework::Webview> ||
    std::is_same_v<P, framework::Window> || is_state<P>::value;

namespace detail {

// The member named `key` of the argument object: a bytes payload and a missing member are errors
// (null when `optional` and the member is missing).
std::expected<const Json*, std::string> member(const Call& call, std::string_view key, bool optional);
framework::Window calling_window_unchecked(const Call& call);
std::expected<framework::Window, std::string> calling_window(const Call& call);
std::expected<framework::Channel, std::string> channel(const Call& call, std::string_view key);
std::expected<Bytes, std::string> bytes(const Call& call, std::string_view key);

}  // namespace detail

// Binds one parameter of declared type P and name `declared`.
template <class P>
std::expected<P, std::string> bind(const Call& call, std::string_view declared) {
  if constexpr (std::is_same_v<P, framework::AppHandle>) {
    return call.app;
  } else if constexpr (std::is_same_v<P, framework::Webview>) {
    return framework::Webview(call.app, call.webview_label);
  } else if constexpr (std::is_same_v<P, framework::Window>) {
    return detail::calling_window(call);
  } else if constexpr (is_state<P>::value) {
    if (auto s = call.app.states().template try_state<typename is_state<P>::type>())
      return s;
    return std::unexpected(texts::state_not_managed(wire_key(declared), call.command));
  } else if constexpr (is_channel<P>::value) {
    auto ch = detail::channel(call, wire_key(declared));
    if (!ch)
      return std::unexpected(std::move(ch.error()));
    return P(std::move(*ch));
  } else if constexpr (std::is_same_v<P, Bytes>) {
    return detail::bytes(call, wire_key(declared));
  } else {
    const std::string key = wire_key(declared);
    auto m = detail::member(call, key, is_optional<P>::value);
    if (!m)
      return std::unexpected(std::move(m.error()));
    if (*m == nullptr)
      return P{};
    auto v = wire::from_value<P>(**m);
    if (!v)
      return std::unexpected(texts::invalid_args(key, call.command, v.error().message));
    return std::move(*v);
  }
}

// --- answers ------------------------------------------------------------------------------------

template <class T>
struct is_expected : std::false_type {};
template <class T, class E>
struct is_expected<std::expected<T, E>> : std::true_type {
  using ok_type = T;
};

namespace detail {
template <class T>
void resolve_with(const framework::InvokeResolver& resolver, const T& value) {
  std::string out;
  try {
    out = wire::to_json(value);
  } catch (const std::exception& e) {
    resolver.reject(texts::json_error(e.what()));
    return;
  }
  resolver.resolve_json(std::move(out));
}
}  // namespace detail

// Answers with the body's outcome: a value as its JSON (null for nothing), an error string as it is.
template <class R>
void answer(const framework::InvokeResolver& resolver, R&& result) {
  using D = std::remove_cvref_t<R>;
  if constexpr (is_expected<D>::value) {
    if (!result) {
      resolver.reject(std::string_view(result.error()));
      return;
    }
    if constexpr (std::is_void_v<typename is_expected<D>::ok_type>)
      resolver.resolve(Json(nullptr));
    else
      detail::resolve_with(resolver, *result);
  } else {
    detail::resolve_with(resolver, result);
  }
}

inline void answer_nothing(const framework::InvokeResolver& resolver) {
  resolver.resolve(Json(nullptr));
}

}  // namespace ipc
