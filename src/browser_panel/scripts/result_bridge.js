// The page half of the result transport. The host can observe nothing of a page of another origin
// but its document title, so each evaluation outcome is written there behind a marker prefix: in
// one title when short, else as a header after which the host pulls numbered base64 chunks one by
// one. The host puts the page's own title back after each outcome.
(function () {
  if (window.__BV_RESULT__) return;
  var PREFIX = "__BV_BROWSER_RESULT__:";
  var INLINE_MAX = 800; // UTF-16 code units of JSON text sent in one title
  var CHUNK_SIZE = 700; // base64 characters per chunk title

  // Half of a UTF-16 pair has no UTF-8 form: the host could not read a text that holds one, and would
  // wait for its result in vain. Such a result is reported as failed instead, with its reason.
  var UNPAIRED = "result text holds half of a character (an unpaired UTF-16 surrogate)";
  function wellFormed(text) {
    if (typeof text.isWellFormed === "function") return text.isWellFormed();
    for (var i = 0; i < text.length; i++) {
      var unit = text.charCodeAt(i);
      if ((unit & 0xf800) !== 0xd800) continue;
      if (unit > 0xdbff || i + 1 >= text.length || (text.charCodeAt(i + 1) & 0xfc00) !== 0xdc00) return false;
      i++;
    }
    return true;
  }
  // The page's own title only travels to be put back: a broken one gets U+FFFD for its half character.
  function mended(text) {
    if (wellFormed(text)) return text;
    if (typeof text.toWellFormed === "function") return text.toWellFormed();
    var out = "";
    for (var i = 0; i < text.length; i++) {
      var unit = text.charCodeAt(i);
      if ((unit & 0xf800) !== 0xd800) {
        out += text[i];
      } else if (unit <= 0xdbff && i + 1 < text.length && (text.charCodeAt(i + 1) & 0xfc00) === 0xdc00) {
        out += text[i] + text[i + 1];
        i++;
      } else {
        out += "\ufffd";
      }
    }
    return out;
  }

  // UTF-8 through encodeURIComponent, which throws on an unpaired surrogate instead of replacing it.
  function utf8Base64(text) {
    var bytes = encodeURIComponent(text).replace(/%([0-9A-F]{2})/g, function (_, hex) {
      return String.fromCharCode(parseInt(hex, 16));
    });
    return btoa(bytes);
  }

  window.__BV_CHUNK__ = function (i) {
    var buf = window.__BV_BUF__ || "";
    var size = window.__BV_SIZE__ || CHUNK_SIZE;
    var id = window.__BV_ID__ || "";
    var start = i * size;
    document.title = PREFIX + JSON.stringify({ id: id, chunk_seq: i, chunk_b64: buf.slice(start, start + size) });
  };

  window.__BV_RESULT__ = function (payload) {
    var json;
    var broken = false;
    if (payload && typeof payload.title === "string") payload.title = mended(payload.title);
    try {
      json = JSON.stringify(payload, function (key, value) {
        if (!broken && (!wellFormed(key) || (typeof value === "string" && !wellFormed(value)))) broken = true;
        return value;
      });
    } catch (e) {
      var failedId = (payload && payload.id) || "";
      var message = e && e.message ? e.message : String(e);
      document.title = PREFIX + JSON.stringify({ id: failedId, ok: false, error: "serialize result failed: " + message });
      return;
    }
    if (broken) {
      var brokenId = (payload && payload.id) || "";
      document.title = PREFIX + JSON.stringify({ id: brokenId, ok: false, error: UNPAIRED, title: payload.title });
      return;
    }
    if (typeof json !== "string") json = "null";
    if (json.length <= INLINE_MAX) {
      document.title = PREFIX + json;
      return;
    }
    var buf = utf8Base64(json);
    var count = Math.ceil(buf.length / CHUNK_SIZE) || 1;
    window.__BV_BUF__ = buf;
    window.__BV_SIZE__ = CHUNK_SIZE;
    window.__BV_ID__ = (payload && payload.id) || "";
    document.title = PREFIX + JSON.stringify({ id: window.__BV_ID__, chunks: count, chunk_size: CHUNK_SIZE });
  };
})();
