#include "ipc/binding.hpp"
#include "base/result.hpp"

#include <charconv>

#include <fmt/format.h>

namespace ipc {

namespace {
constexpr std::string_view kChannelPrefix = "__CHANNEL__:";
}

Call call_from(framework::Invoke& invoke) {
  const auto& m = invoke.message();
  Body body = m.bytes ? Body(Bytes{*m.bytes}) : Body(m.args);
  return Call{invoke.app(), m.command,       std::move(body),   m.window_label, m.webview_label,
              m.url,        invoke.grants(), invoke.resolver(), m.document};
}

std::string wire_key(std::string_view declared) {
  if (declared.starts_with('_'))
    declared.remove_prefix(1);
  return base::snake_to_camel(declared);
}

namespace texts {
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return wire::errors::invalid_args(key, command, reason);
}
std::string missing_key(std::string_view command, std::string_view key) {
  return wire::errors::missing_argument(command, key);
}
std::string bytes_payload(std::string_view command, std::string_view key) {
  return wire::errors::bytes_payload(command, key);
}
std::string json_payload(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a bytes payload for key {} but the IPC call used a JSON payload",
                     command, key);
}
std::string state_not_managed(std::string_view key, std::string_view command) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command",
      key, command);
}
std::string invalid_channel(std::string_view value) {
  return fmt::format("invalid channel value `{}`, expected a string in the `{}ID` format", value,
                     kChannelPrefix);
}
std::string json_error(std::string_view what) {
  return fmt::format("JSON error: {}", what);
}
}  // namespace texts

namespace detail {

std::expected<const Json*, std::string> member(const Call& call, std::string_view key, bool optional) {
  const Json* body = std::get_if<Json>(&call.body);
  if (!body)
    return std::unexpected(texts::invalid_args(key, call.command, texts::bytes_payload(call.command, key)));
  // A body that is not an object has no members.
  const auto* obj = body->if_object();
  const Json* v = obj ? obj->if_contains(key) : nullptr;
  if (v && !(optional && v->is_null()))
    return v;
  if (optional)
    return nullptr;
  return std::unexpected(texts::invalid_args(key, call.command, texts::missing_key(call.command, key)));
}

// Browser panels add child webviews to the main window under labels of their own; only the webview
// the call came from decides, so the window's own page can still use the window while a panel is
// open, and a call from a child webview is refused.
std::expected<framework::Window, std::string> calling_window(const Call& call) {
  if (call.webview_label != call.window_label)
    return base::fail(texts::kNotAWebviewWindow);
  return framework::Window(call.app, call.window_label);
}

std::expected<framework::Channel, std::string> channel(const Call& call, std::string_view key) {
  auto m = member(call, key, false);
  if (!m)
    return std::unexpected(std::move(m.error()));
  const Json& v = **m;
  std::uint32_t id = 0;
  if (const auto* s = v.if_string()) {
    std::string_view text = *s;
    std::string_view digits = text;
    bool ok = digits.starts_with(kChannelPrefix);
    if (ok) {
      digits.remove_prefix(kChannelPrefix.size());
      if (digits.starts_with('+'))
        digits.remove_prefix(1);
      ok = !digits.empty() && digits.front() != '-';
    }
    if (ok) {
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
      ok = ec == std::errc() && end == digits.data() + digits.size();
    }
    if (!ok)
      return std::unexpected(texts::invalid_channel(text));
    auto ch = framework::Channel::from_arg(call.app, call.webview_label,
                                           boost::json::object{{"__channel", id}}, call.document);
    if (!ch)
      return std::unexpected(texts::invalid_channel(text));
    return ch;
  }
  // The framework's own page script passes a channel as {"__channel": ID}.
  if (v.is_object() && v.as_object().contains("__channel")) {
    auto ch = framework::Channel::from_arg(call.app, call.webview_label, v, call.document);
    if (!ch)
      return std::unexpected(texts::invalid_args(key, call.command, ch.error()));
    return ch;
  }
  auto as_string = wire::from_value<std::string>(v);
  return std::unexpected(texts::invalid_args(key, call.command, as_string.error().message));
}

// The whole payload is the parameter's value; a JSON call has none to give, whatever its members.
std::expected<Bytes, std::string> bytes(const Call& call, std::string_view key) {
  if (const auto* raw = std::get_if<Bytes>(&call.body))
    return *raw;
  return std::unexpected(texts::invalid_args(key, call.command, texts::json_payload(call.command, key)));
}

}  // namespace detail

}  // namespace ipc
