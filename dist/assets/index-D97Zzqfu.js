// The development workspace page: the session (lyceo_status, "lyceo-session-changed") and the local
// service's connection (await_initialization with its steps, the recovery watcher's
// "brevaro:service-recovery") as the program reports them. A fixture, not the product's front end.
import "./loading-B2xW1kLm.js";

const ipc = window.__BREVARO_IPC__;
const $ = (id) => document.getElementById(id);

function errorText(error) {
  if (typeof error === "string") return error;
  if (error && typeof error.message === "string") return error.message;
  try {
    return JSON.stringify(error);
  } catch (_) {
    return String(error);
  }
}

// What the page shows goes to the program's log as well (phases only: no names, no addresses, no
// credentials), so a run in a window can be followed from its log.
const reported = {};
function report(topic, text) {
  if (!ipc || reported[topic] === text) return;
  reported[topic] = text;
  ipc.invoke("frontend_log", { message: `workspace page: ${topic} ${text}` }).catch(() => {});
}

function showError(error) {
  $("error").textContent = errorText(error);
}

function showSession(status) {
  if (!status || typeof status !== "object") return;
  $("session-phase").textContent = String(status.phase);
  $("session-phase").dataset.phase = String(status.phase);
  report("session", String(status.phase));
  $("session-user").textContent = status.username || "—";
  $("session-remembered").textContent = status.remembered ? "yes" : "no";
  $("session-models").textContent =
    Array.isArray(status.models) && status.models.length ? status.models.join(", ") : "—";
}

// The connection's credentials are the page's to use, never to show: only the address and who owns
// the service appear.
function showConnection(connection) {
  if (!connection || typeof connection !== "object") return;
  $("service-url").textContent = connection.url || "—";
  $("service-owned").textContent = connection.is_sidecar ? "yes" : "no";
}

const stepText = {
  server_waiting: "waiting for the local service",
  server_connecting: "connecting",
  sqlite_waiting: "waiting for the database migration",
  done: "connected",
};

function showStep(step) {
  if (!step || typeof step !== "object") return;
  $("service-state").textContent = stepText[step.phase] || String(step.phase);
  $("service-state").dataset.phase = String(step.phase);
  report("local service", String(step.phase));
  if (step.phase === "server_connecting") showConnection(step.connection);
}

function showRecovery(notice) {
  if (!notice || typeof notice !== "object") return;
  let line = String(notice.phase);
  if (notice.limit) line += ` (attempt ${notice.attempt} of ${notice.limit})`;
  if (notice.reason) line += ` — ${notice.reason}`;
  $("service-recovery").textContent = line;
}

if (!ipc) {
  $("service-state").textContent = "no page bridge in this window (the headless backend plays the pages)";
} else {
  ipc.listen("lyceo-session-changed", (event) => showSession(event.payload && event.payload.status));
  ipc.listen("brevaro:service-recovery", (event) => showRecovery(event.payload));
  ipc.invoke("lyceo_status").then(showSession, showError);
  ipc.invoke("service_recovery_status").then(showRecovery, () => {});
  ipc
    .invoke("await_initialization", { events: ipc.channel(showStep) })
    .then((connection) => {
      showConnection(connection);
      $("service-state").textContent = "connected";
      $("service-state").dataset.phase = "connected";
      report("local service", "connected");
    })
    .catch((error) => {
      $("service-state").textContent = "not connected";
      $("service-state").dataset.phase = "failed";
      report("local service", "not connected");
      showError(error);
    });
}
