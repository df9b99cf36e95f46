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
  // Everything the bridge uses is taken before any script of the page runs, and its tables are
  // objects without a prototype that only this closure holds: a page that later replaces a prototype
  // or a global (Map.prototype.get, JSON.parse, EventTarget.prototype.addEventListener) changes
  // nothing here. What reaches the page is handed over by its own frame's isolated world, only while
  // that world still holds the document the program meant (see isolated_world_script).
  return R"JS((function () {
  if (window.__BREVARO_IPC__) return;
  var apply = Reflect.apply, create = Object.create, define = Object.defineProperty, freeze = Object.freeze;
  var parse = JSON.parse, Prom = Promise, Event = CustomEvent, btoa_ = btoa, fromCharCode = String.fromCharCode;
  var isView = ArrayBuffer.isView, Buffer = ArrayBuffer, Bytes = Uint8Array, log = console.error;
  var listen_ = EventTarget.prototype.addEventListener, dispatch = EventTarget.prototype.dispatchEvent;
  var detailOf = Object.getOwnPropertyDescriptor(Event.prototype, 'detail').get;
  var subarray = Uint8Array.prototype.subarray, stringify = JSON.stringify, doc = document;
  var nextId = 1, nextListener = 1, nextChannel = 1;
  var pending = create(null), listeners = create(null), channels = create(null);
  function send(body) {
    apply(dispatch, doc, [new Event('brevaro-ipc-request', { detail: stringify(body) })]);
  }
  function take(e) {
    var text = apply(detailOf, e, []);
    if (typeof text !== 'string') return undefined;
    try { return parse(text); } catch (_) { return undefined; }
  }
  apply(listen_, doc, ['brevaro-ipc-reply', function (e) {
    var reply = take(e);
    if (!reply || typeof reply.id !== 'number') return;
    var key = 'p' + reply.id, p = pending[key];
    if (!p) return;
    delete pending[key];
    if (reply.ok) p.resolve(reply.value); else p.reject(reply.value);
  }]);
  apply(listen_, doc, ['brevaro-ipc-event', function (e) {
    var m = take(e);
    if (!m || typeof m.event !== 'string') return;
    for (var key in listeners) {
      var l = listeners[key];
      if (!l || l.event !== m.event) continue;
      try { l.handler({ event: m.event, payload: m.payload }); } catch (err) { log(err); }
    }
  }]);
  apply(listen_, doc, ['brevaro-ipc-channel', function (e) {
    var m = take(e);
    if (!m || typeof m.channel !== 'number') return;
    var fn = channels['c' + m.channel];
    if (typeof fn === 'function') try { fn(m.message); } catch (err) { log(err); }
  }]);
  function toBase64(bytes) {
    var s = '';
    for (var i = 0; i < bytes.length; i += 0x8000)
      s += apply(fromCharCode, null, apply(subarray, bytes, [i, i + 0x8000]));
    return btoa_(s);
  }
  var ipc = {
    invoke: function (command, args) {
      return new Prom(function (resolve, reject) {
        var id = nextId++;
        pending['p' + id] = { resolve: resolve, reject: reject };
        var body = { kind: 'invoke', id: id, cmd: String(command) };
        if (args instanceof Buffer) body.bytes = toBase64(new Bytes(args));
        else if (isView(args)) body.bytes = toBase64(new Bytes(args.buffer, args.byteOffset, args.byteLength));
        else body.args = args === undefined ? {} : args;
        send(body);
      });
    },
    listen: function (event, handler) {
      var key = 'l' + nextListener++;
      listeners[key] = { event: String(event), handler: handler };
      return function () { delete listeners[key]; };
    },
    emit: function (event, payload, target) {
      var body = { kind: 'emit', event: String(event), payload: payload === undefined ? null : payload };
      if (target !== undefined) body.target = String(target);
      send(body);
    },
    channel: function (onmessage) {
      var id = nextChannel++;
      channels['c' + id] = onmessage;
      return { __channel: id };
    }
  };
  define(window, '__BREVARO_IPC__', { value: freeze(ipc), writable: false, configurable: false });
})();)JS";
}

std::string_view isolated_world_script() {
  // This world's objects are its own: page code can neither see nor change them. Each document gets
  // a mark of its own, sent with every request; what the program sends back names the document it is
  // for, and is handed over only while this world still holds that document (a navigation or reload
  // starts a new world with a new mark).
  return R"JS((function () {
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.brevaro;
  if (!handler) return;
  var top = window === window.top;
  function newMark() {
    var random = new Uint8Array(16), text = '';
    crypto.getRandomValues(random);
    for (var i = 0; i < random.length; ++i) text += (random[i] < 16 ? '0' : '') + random[i].toString(16);
    return text;
  }
  var mark = newMark();
  // A document brought back from the engine's page cache starts afresh: what it had made before it
  // was left stays closed.
  window.addEventListener('pageshow', function (e) { if (e.persisted) mark = newMark(); }, true);
  function hand(kind, text) {
    document.dispatchEvent(new CustomEvent('brevaro-ipc-' + kind, { detail: text }));
  }
  Object.defineProperty(window, '__brevaroDeliver', { writable: false, configurable: false,
    value: function (kind, forMark, text) {
      if (typeof text !== 'string') return false;
      if (kind === 'channel') {
        if (forMark !== mark) return false;
      } else if (kind === 'event') {
        // The program's events are for our own pages' main frames.
        if (!top || String(self.origin) !== 'app://localhost') return false;
      } else {
        return false;
      }
      hand(kind, text);
      return true;
    } });
  document.addEventListener('brevaro-ipc-request', function (e) {
    if (typeof e.detail !== 'string') return;
    var message = JSON.stringify({ top: top, origin: String(self.origin), href: String(location.href),
                                   document: mark, body: e.detail });
    var answered = handler.postMessage(message);
    if (!answered || typeof answered.then !== 'function') return;
    answered.then(function (reply) {
      if (typeof reply === 'string' && reply !== '') hand('reply', reply);
    }, function () {});
  });
})();)JS";
}

std::string_view delivery_function() {
  return "return typeof window.__brevaroDeliver === 'function' ? "
         "window.__brevaroDeliver(kind, mark, text) : false;";
}

std::string event_message(std::string_view name_json, std::string_view payload_json) {
  return fmt::format(R"({{"event":{},"payload":{}}})", name_json, payload_json);
}

std::string channel_message(std::uint64_t channel, std::string_view message_json) {
  return fmt::format(R"({{"channel":{},"message":{}}})", channel, message_json);
}

}  // namespace framework_webkitgtk
