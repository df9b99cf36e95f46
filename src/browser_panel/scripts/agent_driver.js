// The agent driver: reads a page as a numbered list of interactive elements with some visible text,
// and acts on those numbers. It works on any site, so it uses only the page's DOM and standard web
// interfaces, and answers only as the value of the expression the host evaluated. Input actions run
// through a control gate that the host moves to each new control epoch and pauses, so a pause stops
// every gesture before its next step.
(function () {
  "use strict";
  // A private mark set first: if a later step throws, `__BV_AGENT__` stays unset, and a second run
  // must still not add a second click listener or a second window.open wrapper.
  var MARK = typeof Symbol === "function" ? Symbol.for("bv.browser.agent.installed") : "__bv_agent_installed";
  if (window.__BV_AGENT__ || window[MARK]) return;
  try {
    Object.defineProperty(window, MARK, { value: true });
  } catch (_) {
    return;
  }

  // ---- Control state --------------------------------------------------------------------------
  var TICKET_MS = 10000;
  var CANCELLED_KEEP = 1000;
  var controlEpoch = 0;
  var controlPaused = false;
  var activeControl = null;
  var cancelledControls = [];
  var pointerMarker = null;
  var pointerPosition = null;
  var pointerHide = null;

  var STOPPED = "Browser control was stopped. Observe the page before a new action.";
  var OUTSIDE = "Choose a point inside the visible browser viewport";
  var CHANGED = "The target changed; snapshot again";

  // ---- Keeping navigation inside the panel ----------------------------------------------------
  function isWebUrl(text) {
    return typeof text === "string" && /^https?:\/\//i.test(text);
  }
  function navigateHere(href) {
    try {
      location.assign(href);
    } catch (_) {
      location.href = href;
    }
  }
  document.addEventListener(
    "click",
    function sameTab(e) {
      if (e.metaKey || e.ctrlKey || e.shiftKey || e.button !== 0) return;
      var node = e.target;
      if (node && node.nodeType !== 1) node = node.parentElement;
      var link = node && node.closest ? node.closest("a[href]") : null;
      if (!link) return;
      var target = (link.getAttribute("target") || "").toLowerCase();
      if (target !== "_blank" && target !== "_new") return;
      var href = link.href;
      if (!isWebUrl(href)) return;
      e.preventDefault();
      e.stopPropagation();
      navigateHere(href);
    },
    true
  );
  var savedOpen = window.open;
  window.open = function (url) {
    if (isWebUrl(url)) {
      navigateHere(url);
      return null;
    }
    try {
      return savedOpen.apply(window, arguments);
    } catch (_) {
      return null;
    }
  };

  // ---- Tables ----------------------------------------------------------------------------------
  var INTERACTIVE_ELEMENTS = ["a", "button", "input", "select", "textarea", "details", "summary", "option"];
  var INTERACTIVE_ROLES = ["button", "link", "menu", "menubar", "menuitem", "menuitemradio", "menuitemcheckbox",
    "radio", "checkbox", "tab", "switch", "slider", "spinbutton", "combobox", "searchbox", "textbox", "listbox",
    "option", "scrollbar"];
  var INTERACTIVE_CURSORS = ["pointer", "move", "grab", "grabbing", "cell", "copy", "alias", "all-scroll",
    "col-resize", "context-menu", "crosshair", "e-resize", "ew-resize", "n-resize", "ne-resize", "nesw-resize",
    "ns-resize", "nw-resize", "nwse-resize", "row-resize", "s-resize", "se-resize", "sw-resize", "vertical-text",
    "w-resize", "zoom-in", "zoom-out"];
  var NON_INTERACTIVE_CURSORS = ["not-allowed", "no-drop", "wait", "progress", "initial", "inherit"];
  var INCLUDE_ATTRS = ["title", "type", "checked", "name", "role", "value", "contenteditable", "placeholder", "alt",
    "aria-label", "aria-expanded", "data-state", "href", "selected"];
  var OVERLAY_ID = "bv-browser-overlay-root";
  var SELECT_ID = "bv-browser-select-root";
  var POINTER_ATTR = "data-brevaro-pointer";
  var PALETTE = ["#EA4335", "#4285F4", "#34A853", "#FF9800", "#9C27B0", "#00BCD4", "#E91E63", "#3F51B5", "#795548",
    "#607D8B"];
  var SKIPPED_TEXT_TAGS = ["script", "style", "noscript", "template", "iframe", "canvas"];
  var CLIPPING_OVERFLOW = ["hidden", "clip", "scroll", "auto"];

  var MAX_ELEMENTS = 400;
  var MAX_REGIONS = 80;
  var MAX_VISITED = 4000;
  var MAX_LEVELS = 80;

  var selectorMap = new Map();
  var textMap = new Map();
  var selectState = null;

  function has(list, value) {
    return list.indexOf(value) >= 0;
  }
  function styleOf(el) {
    try {
      return window.getComputedStyle(el);
    } catch (_) {
      return null;
    }
  }
  function tagOf(el) {
    return String(el.tagName || "").toLowerCase();
  }
  function squash(text) {
    return String(text).replace(/\s+/g, " ").trim();
  }
  function sleep(ms) {
    return new Promise(function (resolve) {
      setTimeout(resolve, ms);
    });
  }
  function messageOf(e) {
    return e && e.message ? e.message : String(e);
  }
  // Where `limit` characters (code points) starting at `start` end, as an index of `text`. A cut
  // by UTF-16 units could split a pair and leave half a character, which has no UTF-8 form.
  function pointsEnd(text, start, limit) {
    var i = start;
    for (var n = 0; i < text.length && n < limit; n++) {
      var unit = text.charCodeAt(i);
      var paired = unit >= 0xd800 && unit <= 0xdbff && i + 1 < text.length &&
        (text.charCodeAt(i + 1) & 0xfc00) === 0xdc00;
      i += paired ? 2 : 1;
    }
    return i;
  }
  // The first `limit` characters of `text`.
  function cut(text, limit) {
    text = String(text);
    return text.length <= limit ? text : text.slice(0, pointsEnd(text, 0, limit));
  }

  // ---- Interactive and visible -------------------------------------------------------------
  function interactive(el) {
    if (!el || el.nodeType !== 1) return false;
    var style = styleOf(el);
    var cursor = style ? style.cursor : null;
    if (cursor && has(INTERACTIVE_CURSORS, cursor)) return true;
    var tag = tagOf(el);
    if (has(INTERACTIVE_ELEMENTS, tag)) {
      if (cursor && has(NON_INTERACTIVE_CURSORS, cursor)) return false;
      if (el.disabled === true || el.readOnly === true || el.inert === true) return false;
      if (el.hasAttribute("disabled") || el.hasAttribute("readonly")) return false;
      return true;
    }
    if (tag === "label") {
      var control = el.control;
      if (control && !control.matches(":disabled")) return true;
    }
    var role = el.getAttribute("role");
    if (role !== null && has(INTERACTIVE_ROLES, role)) return true;
    if (el.getAttribute("contenteditable") === "true" || el.isContentEditable) return true;
    if (el.hasAttribute("onclick") || typeof el.onclick === "function") return true;
    if (el.tabIndex >= 0 && tag !== "body") return true;
    return false;
  }

  function visible(el) {
    var r = el.getBoundingClientRect();
    if (!(r.width > 0 && r.height > 0)) return false;
    var style = styleOf(el);
    if (!style) return false;
    if (style.visibility === "hidden" || style.display === "none") return false;
    var opacity = style.opacity === "" ? 1 : Number(style.opacity);
    if (opacity === 0) return false;
    if (r.top > window.innerHeight || r.bottom < 0 || r.left > window.innerWidth || r.right < 0) return false;
    return true;
  }

  // ---- Describing elements -----------------------------------------------------------------
  function textOf(el) {
    var candidates = [el.getAttribute("aria-label"), el.getAttribute("placeholder"), el.getAttribute("title"),
      el.value ? String(el.value) : "", el.innerText, el.textContent];
    for (var i = 0; i < candidates.length; i++) {
      if (candidates[i]) return cut(squash(candidates[i]), 120);
    }
    return "";
  }
  function attrsOf(el) {
    var attrs = {};
    for (var i = 0; i < INCLUDE_ATTRS.length; i++) {
      var name = INCLUDE_ATTRS[i];
      if (name === "contenteditable" && el.isContentEditable) {
        attrs[name] = "true";
        continue;
      }
      var value = el.getAttribute(name);
      if (value !== null && value !== "") attrs[name] = cut(value, 160);
    }
    return attrs;
  }

  // ---- Text regions ------------------------------------------------------------------------
  function textRegions() {
    var answer = { regions: [], clipped: false };
    var body = document.body;
    if (!body || typeof document.createRange !== "function") return answer;
    var range = document.createRange();
    if (!range || typeof range.getBoundingClientRect !== "function") return answer;
    var stack = [{ next: body.firstChild, tail: body.nextSibling,
      clip: { left: 0, top: 0, right: window.innerWidth, bottom: window.innerHeight } }];
    var visited = 0;
    for (;;) {
      while (stack.length) {
        var top = stack[stack.length - 1];
        if (top.next) break;
        if (top.tail) {
          top.next = top.tail;
          top.tail = null;
          break;
        }
        stack.pop();
      }
      if (!stack.length || visited >= MAX_VISITED || answer.regions.length >= MAX_REGIONS) break;
      var level = stack[stack.length - 1];
      var node = level.next;
      level.next = node.nextSibling;
      visited++;
      if (node.nodeType === 1) {
        var style = styleOf(node);
        if (!style) continue;
        var tag = tagOf(node);
        if (has(SKIPPED_TEXT_TAGS, tag) || node.id === OVERLAY_ID || node.id === SELECT_ID) continue;
        if (node.hasAttribute(POINTER_ATTR) || node.hidden === true || node.inert === true) continue;
        if (node.getAttribute("aria-hidden") === "true" || style.display === "none") continue;
        if (style.visibility === "hidden" || style.visibility === "collapse") continue;
        if (style.contentVisibility === "hidden" || Number(style.opacity) === 0 && style.opacity !== "") continue;
        if (has(INTERACTIVE_ELEMENTS, tag) || interactive(node)) continue;
        var clip = { left: level.clip.left, top: level.clip.top, right: level.clip.right, bottom: level.clip.bottom };
        var clipX = has(CLIPPING_OVERFLOW, style.overflowX);
        var clipY = has(CLIPPING_OVERFLOW, style.overflowY);
        if (clipX || clipY) {
          var r = node.getBoundingClientRect();
          if (clipX) {
            clip.left = Math.max(clip.left, r.left);
            clip.right = Math.min(clip.right, r.right);
          }
          if (clipY) {
            clip.top = Math.max(clip.top, r.top);
            clip.bottom = Math.min(clip.bottom, r.bottom);
          }
        }
        if (!(clip.right > clip.left) || !(clip.bottom > clip.top)) continue;
        if (node.firstChild) {
          if (stack.length >= MAX_LEVELS) {
            answer.clipped = true;
            continue;
          }
          stack.push({ next: node.firstChild, tail: null, clip: clip });
        }
      } else if (node.nodeType === 3) {
        var data = node.data;
        var first = data.slice(0, 2048).search(/\S/);
        if (first < 0) continue;
        var piece = data.slice(first, pointsEnd(data, first, 120));
        var text = squash(piece);
        if (!text) continue;
        range.setStart(node, first);
        range.setEnd(node, first + piece.length);
        var rect = range.getBoundingClientRect();
        var c = level.clip;
        var left = Math.max(rect.left, c.left);
        var top2 = Math.max(rect.top, c.top);
        var right = Math.min(rect.right, c.right);
        var bottom = Math.min(rect.bottom, c.bottom);
        if (!isFinite(left) || !isFinite(top2) || !isFinite(right) || !isFinite(bottom)) continue;
        if (!(right > left) || !(bottom > top2)) continue;
        answer.regions.push({ text: text, bounds: { x: left, y: top2, width: right - left, height: bottom - top2 } });
        if (first + piece.length < data.length) answer.clipped = true;
      }
    }
    if (stack.length) answer.clipped = true;
    return answer;
  }

  // ---- Page text ---------------------------------------------------------------------------
  function textContent(maxChars) {
    var limit = typeof maxChars === "number" && maxChars > 0 ? maxChars : 8000;
    var raw = document.body ? document.body.innerText || "" : "";
    var folded = raw.replace(/\n{3,}/g, "\n\n");
    var text = cut(folded, limit);
    // Whether text was cut off: folding blank lines alone shortens nothing the agent misses.
    return { url: location.href, title: document.title, text: text, truncated: text.length < folded.length };
  }

  // ---- Highlight overlay -------------------------------------------------------------------
  function overlayRoot(create) {
    var root = document.getElementById(OVERLAY_ID);
    if (!root && create) {
      root = document.createElement("div");
      root.id = OVERLAY_ID;
      root.style.cssText = "position:fixed;inset:0;pointer-events:none;z-index:2147483647";
      document.documentElement.appendChild(root);
    }
    return root;
  }
  function clearHighlights() {
    var root = overlayRoot(false);
    if (root) root.textContent = "";
  }
  function drawHighlights() {
    var root = overlayRoot(true);
    root.textContent = "";
    selectorMap.forEach(function (el, index) {
      var r;
      try {
        r = el.getBoundingClientRect();
      } catch (_) {
        return;
      }
      if (!r.width || !r.height) return;
      var colour = PALETTE[index % PALETTE.length];
      var box = document.createElement("div");
      box.style.cssText = "position:fixed;pointer-events:none;border:2px solid " + colour + ";left:" + r.left +
        "px;top:" + r.top + "px;width:" + r.width + "px;height:" + r.height + "px;box-sizing:border-box";
      var label = document.createElement("div");
      label.textContent = String(index);
      label.style.cssText = "position:fixed;pointer-events:none;background:" + colour +
        ";color:#fff;font:11px/1.4 -apple-system,system-ui,sans-serif;padding:0 4px;border-radius:3px;left:" +
        r.left + "px;top:" + Math.max(0, r.top - 16) + "px";
      root.appendChild(box);
      root.appendChild(label);
    });
  }

  // ---- Snapshot ----------------------------------------------------------------------------
  function snapshot(options) {
    var highlight = !!(options && options.highlight);
    selectorMap = new Map();
    textMap = new Map();
    var seen = new Map();
    function clickable(el) {
      if (!seen.has(el)) seen.set(el, interactive(el) && visible(el));
      return seen.get(el);
    }
    var elements = [];
    var all = document.querySelectorAll("*");
    for (var k = 0; k < all.length && elements.length < MAX_ELEMENTS; k++) {
      var el = all[k];
      if (!clickable(el)) continue;
      var tag = tagOf(el);
      var editable = tag === "input" || tag === "textarea" || tag === "select" ||
        (el.isContentEditable && !(el.parentElement && el.parentElement.isContentEditable));
      if (!editable) {
        var nested = false;
        for (var p = el.parentElement; p && p !== document.body; p = p.parentElement) {
          if (clickable(p)) {
            nested = true;
            break;
          }
        }
        if (nested) continue;
      }
      var index = elements.length;
      var text = textOf(el);
      var r = el.getBoundingClientRect();
      selectorMap.set(index, el);
      textMap.set(index, text || tag);
      elements.push({ i: index, tag: tag, text: text, attrs: attrsOf(el),
        bounds: { x: r.x, y: r.y, width: r.width, height: r.height } });
    }
    if (highlight) drawHighlights();
    else clearHighlights();
    var regions = textRegions();
    return {
      url: location.href,
      title: document.title,
      viewport: { width: window.innerWidth, height: window.innerHeight },
      scrollY: Math.round(window.scrollY),
      scrollHeight: Math.round(document.documentElement.scrollHeight),
      elements: elements,
      textRegions: regions.regions,
      textRegionsClipped: regions.clipped,
      text: textContent(2500).text,
      ready: document.readyState
    };
  }

  // ---- Region selection --------------------------------------------------------------------
  function endSelect() {
    if (!selectState) return;
    var state = selectState;
    selectState = null;
    window.removeEventListener("keydown", state.onKey, true);
    if (state.layer.parentNode) state.layer.parentNode.removeChild(state.layer);
  }
  function selectRegion() {
    endSelect();
    return new Promise(function (resolve) {
      var layer = document.createElement("div");
      layer.id = SELECT_ID;
      layer.style.cssText = "position:fixed;inset:0;z-index:2147483647;cursor:crosshair;background:rgba(0,0,0,0.08)";
      var box = document.createElement("div");
      box.style.cssText = "position:fixed;border:2px solid #4285F4;background:rgba(66,133,244,0.12);" +
        "box-sizing:border-box;display:none";
      layer.appendChild(box);
      var start = null;
      function place(current) {
        box.style.left = Math.min(start.x, current.x) + "px";
        box.style.top = Math.min(start.y, current.y) + "px";
        box.style.width = Math.abs(current.x - start.x) + "px";
        box.style.height = Math.abs(current.y - start.y) + "px";
      }
      layer.addEventListener("mousedown", function (e) {
        start = { x: e.clientX, y: e.clientY };
        box.style.display = "block";
        place(start);
        e.preventDefault();
      });
      layer.addEventListener("mousemove", function (e) {
        if (start) place({ x: e.clientX, y: e.clientY });
      });
      layer.addEventListener("mouseup", function (e) {
        if (!start) return;
        var end = { x: e.clientX, y: e.clientY };
        var r = { x: Math.min(start.x, end.x), y: Math.min(start.y, end.y),
          width: Math.abs(end.x - start.x), height: Math.abs(end.y - start.y) };
        if (r.width < 15 || r.height < 15) r = { x: Math.max(0, end.x - 80), y: Math.max(0, end.y - 30), width: 160, height: 60 };
        var sx = window.scrollX || 0;
        var sy = window.scrollY || 0;
        endSelect();
        var found = null;
        try {
          found = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
        } catch (_) {
          found = null;
        }
        resolve({
          url: location.href,
          title: document.title,
          area: { x: Math.round(r.x + sx), y: Math.round(r.y + sy), width: Math.round(r.width), height: Math.round(r.height) },
          viewportArea: { x: Math.round(r.x), y: Math.round(r.y), width: Math.round(r.width), height: Math.round(r.height) },
          viewport: { width: window.innerWidth, height: window.innerHeight, scrollX: sx, scrollY: sy },
          target: found ? { tag: tagOf(found), text: cut(squash(found.innerText || ""), 400) } : null
        });
      });
      var onKey = function (e) {
        if (e.key !== "Escape") return;
        e.preventDefault();
        e.stopPropagation();
        endSelect();
        resolve(null);
      };
      selectState = { layer: layer, onKey: onKey };
      window.addEventListener("keydown", onKey, true);
      document.documentElement.appendChild(layer);
    });
  }
  function cancelSelectRegion() {
    endSelect();
    return { ok: true };
  }

  // ---- Control gate ------------------------------------------------------------------------
  function safeInteger(n) {
    return typeof n === "number" && Number.isSafeInteger(n);
  }
  function controlState(epoch, paused) {
    if (!safeInteger(epoch) || epoch < controlEpoch) return;
    if (paused || epoch !== controlEpoch) {
      if (activeControl) activeControl.cancelled = true;
      hidePointer();
    }
    controlEpoch = epoch;
    controlPaused = !!paused;
  }
  function cancelControl(id) {
    if (typeof id !== "string") return;
    cancelledControls.push(id);
    if (cancelledControls.length > CANCELLED_KEEP) cancelledControls.shift();
    if (activeControl && activeControl.id === id) {
      activeControl.cancelled = true;
      hidePointer();
    }
  }
  async function controlled(epoch, id, action) {
    if (typeof id !== "string" || has(cancelledControls, id) || !safeInteger(epoch) || epoch < controlEpoch ||
        (epoch === controlEpoch && controlPaused))
      throw new Error("Browser control is paused or changed");
    if (activeControl) throw new Error("A browser gesture is still finishing; observe before trying again");
    controlEpoch = epoch;
    controlPaused = false;
    var ticket = { id: id, epoch: epoch, cancelled: false, deadline: Date.now() + TICKET_MS };
    activeControl = ticket;
    try {
      checkControl(ticket);
      return await action();
    } finally {
      if (activeControl === ticket) activeControl = null;
    }
  }
  function checkControl(ticket) {
    if (!ticket) return;
    if (ticket.cancelled || controlPaused || ticket.epoch !== controlEpoch || Date.now() > ticket.deadline)
      throw new Error(STOPPED);
  }

  // ---- Pointer marker ----------------------------------------------------------------------
  function showPointer(ticket, x, y) {
    checkControl(ticket);
    if (pointerHide) {
      clearTimeout(pointerHide);
      pointerHide = null;
    }
    if (!pointerMarker) {
      var marker = document.createElement("div");
      marker.setAttribute("aria-hidden", "true");
      marker.setAttribute(POINTER_ATTR, "");
      marker.style.cssText = "position:fixed;width:34px;height:42px;z-index:2147483647;pointer-events:none;" +
        "filter:drop-shadow(0 0 9px #8075c9);transform:translate(-3px,-2px)";
      var ns = "http://www.w3.org/2000/svg";
      var svg = document.createElementNS(ns, "svg");
      svg.setAttribute("viewBox", "0 0 34 42");
      svg.setAttribute("width", "34");
      svg.setAttribute("height", "42");
      var path = document.createElementNS(ns, "path");
      path.setAttribute("d", "M4 3 Q3 2 3 5 L4 31 Q4 34 7 31 L13 25 L19 37 Q20 39 23 37 L25 36 Q27 35 25 32 L19 21 L29 20 Q32 20 29 17 Z");
      path.setAttribute("fill", "#24282b");
      path.setAttribute("stroke", "white");
      path.setAttribute("stroke-width", "2");
      path.setAttribute("stroke-linejoin", "round");
      svg.appendChild(path);
      marker.appendChild(svg);
      document.documentElement.appendChild(marker);
      pointerMarker = marker;
    }
    pointerMarker.style.left = x + "px";
    pointerMarker.style.top = y + "px";
    pointerPosition = { x: x, y: y };
    pointerHide = setTimeout(hidePointer, 900);
  }
  function hidePointer() {
    if (pointerHide) {
      clearTimeout(pointerHide);
      pointerHide = null;
    }
    if (pointerMarker) {
      if (pointerMarker.parentNode) pointerMarker.parentNode.removeChild(pointerMarker);
      pointerMarker = null;
    }
  }

  // ---- Synthetic input ---------------------------------------------------------------------
  var hasPointerEvents = typeof window.PointerEvent === "function";
  function viewportPoint(x, y) {
    if (typeof x !== "number" || typeof y !== "number" || !isFinite(x) || !isFinite(y) || x < 0 || y < 0 ||
        x >= window.innerWidth || y >= window.innerHeight)
      throw new Error(OUTSIDE);
    return { x: x, y: y };
  }
  function eventOptions(point, buttons, extra) {
    var options = { bubbles: true, cancelable: true, composed: true, view: window, clientX: point.x,
      clientY: point.y, button: 0, buttons: buttons, pointerId: 1, pointerType: "mouse", isPrimary: true };
    if (extra) for (var key in extra) options[key] = extra[key];
    return options;
  }
  function pointerEvent(name, point, target, buttons, allowMouse) {
    var options = eventOptions(point, buttons);
    var accepted = true;
    if (hasPointerEvents) accepted = target.dispatchEvent(new PointerEvent("pointer" + name, options));
    if (allowMouse && (name !== "down" || accepted)) target.dispatchEvent(new MouseEvent("mouse" + name, options));
    return accepted;
  }
  async function gesture(isDrag, start, end, duration) {
    var ticket = activeControl;
    checkControl(ticket);
    if (duration === null || duration === undefined) duration = isDrag ? 500 : 200;
    if (!Number.isInteger(duration) || duration < 100 || duration > 2000)
      throw new Error("Gesture duration must be between 100 and 2000 milliseconds");
    var target = document.elementFromPoint(start.x, start.y);
    if (!target) throw new Error("No visible browser target at this point");
    var held = false;
    var mouseAllowed = true;
    var last = start;
    try {
      showPointer(ticket, start.x, start.y);
      if (isDrag) {
        held = true;
        mouseAllowed = pointerEvent("down", start, target, 1, true);
      }
      var began = performance.now();
      for (;;) {
        await sleep(16);
        checkControl(ticket);
        if (document.hidden || !target.isConnected) throw new Error("Browser target is no longer visible");
        var progress = Math.min(1, (performance.now() - began) / duration);
        var current = viewportPoint(start.x + (end.x - start.x) * progress, start.y + (end.y - start.y) * progress);
        last = current;
        showPointer(ticket, current.x, current.y);
        if (isDrag) pointerEvent("move", current, target, 1, mouseAllowed);
        else pointerEvent("move", current, document.elementFromPoint(current.x, current.y) || target, 0, true);
        if (progress >= 1) break;
      }
      return { ok: true, message: isDrag ? "drag input dispatched" : "pointer moved", x: end.x, y: end.y };
    } finally {
      if (held) {
        try {
          pointerEvent("up", last, target, 0, mouseAllowed);
        } catch (_) {}
      }
      if (ticket && ticket.cancelled) hidePointer();
    }
  }
  async function move(x, y, duration) {
    var end = viewportPoint(x, y);
    var start = end;
    if (pointerPosition && pointerPosition.x < window.innerWidth && pointerPosition.y < window.innerHeight)
      start = { x: pointerPosition.x, y: pointerPosition.y };
    return gesture(false, start, end, duration);
  }
  async function drag(fromX, fromY, toX, toY, duration) {
    var start = viewportPoint(fromX, fromY);
    var end = viewportPoint(toX, toY);
    return gesture(true, start, end, duration);
  }

  async function intoView(el) {
    try {
      var r = el.getBoundingClientRect();
      if (r.top < 0 || r.bottom > window.innerHeight) {
        el.scrollIntoView({ block: "center", behavior: "instant" });
        await sleep(80);
      }
    } catch (_) {}
  }
  function centre(el) {
    var r = el.getBoundingClientRect();
    return viewportPoint(r.left + r.width / 2, r.top + r.height / 2);
  }
  function labelOf(index) {
    return textMap.get(index) || "element " + index;
  }
  function noElement(index) {
    return { ok: false, message: "no element at index " + index + " (snapshot first)" };
  }

  // ---- Actions -----------------------------------------------------------------------------
  async function click(index) {
    var ticket = activeControl;
    var el = selectorMap.get(index);
    if (!el) return noElement(index);
    var link = null;
    var savedTarget = null;
    try {
      await intoView(el);
      await sleep(60);
      checkControl(ticket);
      if (!el.isConnected) throw new Error(CHANGED);
      var anchor = el.closest ? el.closest("a[target]") : null;
      if (anchor) {
        var written = anchor.getAttribute("target");
        var lowered = String(written || "").toLowerCase();
        if (lowered === "_blank" || lowered === "_new") {
          link = anchor;
          savedTarget = written;
          anchor.setAttribute("target", "_self");
        }
      }
      var point = centre(el);
      showPointer(ticket, point.x, point.y);
      var up = eventOptions(point, 0, { detail: 1 });
      var down = eventOptions(point, 1, { detail: 1 });
      var flat = eventOptions(point, 0, { detail: 1, bubbles: false });
      if (hasPointerEvents) {
        el.dispatchEvent(new PointerEvent("pointerover", up));
        el.dispatchEvent(new PointerEvent("pointerenter", flat));
      }
      el.dispatchEvent(new MouseEvent("mouseover", up));
      el.dispatchEvent(new MouseEvent("mouseenter", flat));
      var compatible = true;
      if (hasPointerEvents) compatible = el.dispatchEvent(new PointerEvent("pointerdown", down));
      if (compatible) {
        var notCancelled = el.dispatchEvent(new MouseEvent("mousedown", down));
        if (notCancelled && typeof el.focus === "function") el.focus();
      }
      if (hasPointerEvents) el.dispatchEvent(new PointerEvent("pointerup", up));
      if (compatible) el.dispatchEvent(new MouseEvent("mouseup", up));
      el.dispatchEvent(hasPointerEvents ? new PointerEvent("click", up) : new MouseEvent("click", up));
      await sleep(150);
    } catch (e) {
      return { ok: false, message: "click failed: " + messageOf(e) };
    } finally {
      if (link) link.setAttribute("target", savedTarget);
    }
    return { ok: true, message: "click input dispatched to " + labelOf(index) };
  }

  async function type(index, text) {
    var ticket = activeControl;
    var el = selectorMap.get(index);
    if (!el) return noElement(index);
    var tag = tagOf(el);
    if (!(tag === "input" || tag === "textarea" || el.isContentEditable))
      return { ok: false, message: "element " + index + " is not a text field" };
    try {
      await intoView(el);
      checkControl(ticket);
      if (typeof el.focus === "function") el.focus();
      await sleep(60);
      checkControl(ticket);
      if (!el.isConnected) throw new Error(CHANGED);
      var point = centre(el);
      showPointer(ticket, point.x, point.y);
      if (el.isContentEditable) {
        el.innerText = "";
        el.dispatchEvent(new InputEvent("input", { bubbles: true, inputType: "deleteContent" }));
        el.innerText = text;
        el.dispatchEvent(new InputEvent("input", { bubbles: true, inputType: "insertText", data: text }));
        el.dispatchEvent(new Event("change", { bubbles: true }));
      } else {
        // The setter of the element's own prototype, so that frameworks tracking the property see it.
        var descriptor = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(el), "value");
        if (descriptor && descriptor.set) descriptor.set.call(el, text);
        else el.value = text;
        el.dispatchEvent(new Event("input", { bubbles: true }));
        el.dispatchEvent(new Event("change", { bubbles: true }));
      }
      await sleep(60);
    } catch (e) {
      return { ok: false, message: "type failed: " + messageOf(e) };
    }
    return { ok: true, message: "typed \"" + text + "\" into " + labelOf(index) };
  }

  async function select(index, optionText) {
    checkControl(activeControl);
    var el = selectorMap.get(index);
    if (!el || tagOf(el) !== "select") return { ok: false, message: "element " + index + " is not a <select>" };
    var options = Array.prototype.slice.call(el.options);
    var found = null;
    for (var i = 0; i < options.length; i++) {
      if (options[i].text.trim() === optionText || options[i].value === optionText) {
        found = options[i];
        break;
      }
    }
    if (!found) {
      return { ok: false, message: "option not found; available: " +
        options.map(function (o) { return o.text; }).join(" | ") };
    }
    el.value = found.value;
    el.dispatchEvent(new Event("change", { bubbles: true }));
    return { ok: true, message: "selected \"" + optionText + "\"" };
  }

  async function pressKey(key) {
    checkControl(activeControl);
    var target = document.activeElement || document.body;
    target.dispatchEvent(new KeyboardEvent("keydown", { key: key, bubbles: true, cancelable: true }));
    target.dispatchEvent(new KeyboardEvent("keyup", { key: key, bubbles: true, cancelable: true }));
    if (key === "Enter" && target.form && typeof target.form.requestSubmit === "function") {
      try {
        target.form.requestSubmit();
      } catch (_) {}
    }
    await sleep(120);
    return { ok: true, message: "pressed " + key };
  }

  async function scroll(direction, px) {
    checkControl(activeControl);
    var amount = typeof px === "number" && px > 0 ? px : Math.round(window.innerHeight * 0.8);
    var dx = 0;
    var dy = 0;
    if (direction === "left") dx = -amount;
    else if (direction === "right") dx = amount;
    else if (direction === "up") dy = -amount;
    else if (direction === "down") dy = amount;
    window.scrollBy({ left: dx, top: dy, behavior: "instant" });
    await sleep(120);
    return { ok: true, message: "scrolled " + direction + " " + amount + "px", scrollY: Math.round(window.scrollY) };
  }

  window.__BV_AGENT__ = {
    controlled: controlled,
    controlState: controlState,
    cancelControl: cancelControl,
    move: move,
    drag: drag,
    snapshot: snapshot,
    click: click,
    type: type,
    select: select,
    pressKey: pressKey,
    scroll: scroll,
    text: textContent,
    highlight: function (on) {
      if (on) drawHighlights();
      else clearHighlights();
      return { ok: true };
    },
    selectRegion: selectRegion,
    cancelSelectRegion: cancelSelectRegion
  };
})();
