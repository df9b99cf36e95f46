#include "framework_webkitgtk/page_bridge.hpp"

#include <fmt/core.h>

#include "framework/app.hpp"
#include "net/url.hpp"

namespace framework_webkitgtk {

namespace {

constexpr std::string_view kHttpPrefix = "http://app.localhost";

// The origin of a hierarchical address: scheme, host and port as written (a default port is left
// out by the parser).
std::optional<std::string> origin_of_href(std::string_view href) {
  auto url = net::Url::parse(href);
  if (!url || url->host_kind() == net::HostKind::none)
    return std::nullopt;
  if (url->is_special()) {
    if (url->scheme() == "file")
      return std::string("null");
    return url->origin().serialize();
  }
  std::string out = url->scheme() + "://" + url->host();
  if (url->port())
    out += ":" + std::to_string(*url->port());
  return out;
}

}  // namespace

std::string to_engine_url(std::string_view url) {
  // Only what the one rule calls ours moves to the scheme; "http://app.localhost.evil.test/" stays.
  if (!framework::is_app_origin(url))
    return std::string(url);
  auto parsed = net::Url::parse(url);
  if (!parsed || parsed->scheme() != "http")
    return std::string(url);
  std::string out(kEngineAppOrigin);
  out += parsed->path_and_query();
  if (parsed->fragment())
    out += "#" + *parsed->fragment();
  return out;
}

std::string from_engine_url(std::string_view url) {
  auto parsed = net::Url::parse(url);
  if (!parsed || parsed->scheme() != kEngineAppScheme || !framework::is_app_origin(url))
    return std::string(url);
  std::string out(kHttpPrefix);
  std::string rest = parsed->path_and_query();
  out += rest.empty() ? "/" : rest;
  if (parsed->fragment())
    out += "#" + *parsed->fragment();
  return out;
}

std::optional<std::string> frame_origin_of(std::string_view reported_origin, std::string_view href) {
  if (reported_origin == "null")
    return std::string("null");
  // The frame's own address decides where it has one; an address without a host (about:blank,
  // about:srcdoc, data:) inherits or is opaque, and the engine's own report is what is left.
  if (auto from_href = origin_of_href(href))
    return from_href;
  if (reported_origin.empty())
    return std::nullopt;
  if (auto from_report = origin_of_href(reported_origin))
    return from_report;
  return std::nullopt;
}

std::string_view page_world_script() {
  return R"JS((function () {
  if (window.__BREVARO_IPC__) return;
  var nextId = 1;
  var pending = new Map();
  var listeners = new Map();
  var nextListener = 1;
  var channels = new Map();
  var nextChannel = 1;
  function send(body) {
    document.dispatchEvent(new CustomEvent('brevaro-ipc-request', { detail: JSON.stringify(body) }));
  }
  document.addEventListener('brevaro-ipc-reply', function (e) {
    var reply;
    try { reply = JSON.parse(e.detail); } catch (_) { return; }
    var p = pending.get(reply.id);
    if (!p) return;
    pending.delete(reply.id);
    if (reply.ok) p.resolve(reply.value); else p.reject(reply.value);
  });
  function toBase64(bytes) {
    var s = '';
    for (var i = 0; i < bytes.length; i += 0x8000)
      s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(s);
  }
  var ipc = {
    invoke: function (command, args) {
      return new Promise(function (resolve, reject) {
        var id = nextId++;
        pending.set(id, { resolve: resolve, reject: reject });
        var body = { kind: 'invoke', id: id, cmd: String(command) };
        if (args instanceof ArrayBuffer) body.bytes = toBase64(new Uint8Array(args));
        else if (ArrayBuffer.isView(args))
          body.bytes = toBase64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength));
        else body.args = args === undefined ? {} : args;
        send(body);
      });
    },
    listen: function (event, handler) {
      var id = nextListener++;
      listeners.set(id, { event: String(event), handler: handler });
      return function () { listeners.delete(id); };
    },
    emit: function (event, payload, target) {
      var body = { kind: 'emit', event: String(event), payload: payload === undefined ? null : payload };
      if (target !== undefined) body.target = String(target);
      send(body);
    },
    channel: function (onmessage) {
      var id = nextChannel++;
      channels.set(id, onmessage);
      return { __channel: id };
    },
    __event: function (event, payload) {
      listeners.forEach(function (l) {
        if (l.event !== event) return;
        try { l.handler({ event: event, payload: payload }); } catch (e) { console.error(e); }
      });
    },
    __channel: function (id, message) {
      var fn = channels.get(id);
      if (fn) try { fn(message); } catch (e) { console.error(e); }
    }
  };
  Object.defineProperty(window, '__BREVARO_IPC__', { value: Object.freeze(ipc), writable: false,
                                                      configurable: false });
})();)JS";
}

std::string_view isolated_world_script() {
  return R"JS((function () {
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.brevaro;
  if (!handler) return;
  var top = window === window.top;
  document.addEventListener('brevaro-ipc-request', function (e) {
    if (typeof e.detail !== 'string') return;
    var message = JSON.stringify({ top: top, origin: String(self.origin), href: String(location.href),
                                   body: e.detail });
    var answered = handler.postMessage(message);
    if (!answered || typeof answered.then !== 'function') return;
    answered.then(function (reply) {
      if (typeof reply === 'string' && reply !== '')
        document.dispatchEvent(new CustomEvent('brevaro-ipc-reply', { detail: reply }));
    }, function () {});
  });
})();)JS";
}

std::string event_delivery_script(std::string_view name_json, std::string_view payload_json) {
  return fmt::format("window.__BREVARO_IPC__ && window.__BREVARO_IPC__.__event({}, {});", name_json,
                     payload_json);
}

std::string channel_delivery_script(std::uint64_t channel, std::string_view message_json) {
  return fmt::format("window.__BREVARO_IPC__ && window.__BREVARO_IPC__.__channel({}, {});", channel,
                     message_json);
}

}  // namespace framework_webkitgtk
