// Lets a page of the application's own origin shown in a panel post a JSON message to the front end.
// Other pages have no IPC object (or are refused by the access check), so for them this does nothing.
window.__BV_BROWSER_POST__ = function (raw) {
  var ipc = window.__BREVARO_IPC__;
  if (!ipc || typeof ipc.invoke !== "function") return;
  try {
    var pending = ipc.invoke("browser_panel_message", { raw: raw });
    if (pending && typeof pending.catch === "function") pending.catch(function () {});
  } catch (_) {}
};
