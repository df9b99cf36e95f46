// The development workspace page: the session (lyceo_status, "lyceo-session-changed") and the local
// service's connection (await_initialization with its steps, then the recovery watcher's
// "brevaro:service-recovery") as the program reports them. Its window is created hidden: the page asks
// for it to be shown once its first frame is ready. A fixture, not the product's front end.
import "./loading-B2xW1kLm.js";

const ipc = window.__BREVARO_IPC__;
const $ = (id) => document.getElementById(id);

// What the page shows goes to the program's log as well (phases only: no names, no addresses, no
// credentials), so a run in a window can be followed from its log.
const reported = {};
function report(topic, text) {
  if (!ipc || reported[topic] === text) return;
  reported[topic] = text;
  ipc.invoke("frontend_log", { message: `workspace page: ${topic} ${text}` }).catch(() => {});
}

const codeText = {
  LYCEO_UNAVAILABLE: "The session cannot be read from this window.",
  LYCEO_SIGNED_OUT: "The session has ended. Sign in again.",
  LYCEO_INTERNAL: "Something went wrong inside the application. Restart it if this keeps happening.",
};

function errorText(error) {
  let text = "";
  if (typeof error === "string") text = error;
  else if (error && typeof error.message === "string") text = error.message;
  if (Object.hasOwn(codeText, text)) return codeText[text];
  if (/^[A-Z][A-Z0-9]*(_[A-Z0-9]+)+$/.test(text)) return "Something went wrong. Restart the application if this keeps happening.";
  return text || "Something went wrong. Restart the application if this keeps happening.";
}

function showError(error) {
  $("error").textContent = errorText(error);
}

// --- session ----------------------------------------------------------------------------------------

const phaseText = {
  signedOut: "signed out",
  restoring: "restoring the remembered session",
  signingIn: "signing in",
  termsRequired: "waiting for the terms to be accepted",
  signedIn: "signed in",
  signingOut: "signing out",
  expired: "ended by the account service",
};

function showSession(status) {
  if (!status || typeof status !== "object") return;
  const phase = String(status.phase);
  $("session-phase").textContent = phaseText[phase] || "unknown";
  $("session-phase").dataset.phase = phase;
  report("session", phase);
  $("session-user").textContent = status.username || "—";
  $("session-remembered").textContent = status.remembered ? "yes" : "no";
  $("session-models").textContent =
    Array.isArray(status.models) && status.models.length ? status.models.join(", ") : "—";
}

// --- local service ----------------------------------------------------------------------------------

// The connection line follows two reports: the start-up's wait for the service (its steps, then its
// answer), and afterwards the recovery watcher's notices, which say when the service stopped answering
// and when it answers again. Only the newest notice counts (by its revision): the status read at load
// may arrive after a newer event.
const connection = {
  start: "waiting", // "waiting", a step's phase, "connected" or "failed"
  revision: -1,
  recovery: null, // the newest notice
  answering: true, // false from a failure the watcher reported until it reports the service restored
};

const stepText = {
  waiting: "Waiting for the program…",
  server_waiting: "Waiting for the local service to start…",
  server_connecting: "Connecting to the local service…",
  sqlite_waiting: "Waiting for the database to be brought up to date…",
  done: "Connecting to the local service…",
};

function attemptText(notice) {
  return notice.limit ? ` (attempt ${notice.attempt} of ${notice.limit})` : "";
}

// The connection line and its state: "connecting", "connected", "recovering", "down" or "failed".
function connectionLine() {
  const notice = connection.recovery;
  const phase = notice ? String(notice.phase) : "idle";
  if (phase === "waiting") return ["recovering", `Not answering: recovery under way${attemptText(notice)}.`];
  if (phase === "restarting") return ["recovering", `Not answering: the local service is being restarted${attemptText(notice)}.`];
  if (phase === "checking") return ["recovering", "Checking whether the local service answers again…"];
  if (phase === "blocked")
    return ["down", `Not answering, and recovery has stopped: ${notice.reason || "review the logs before retrying."}`];
  if (phase === "stopped" && !connection.answering) return ["down", "Not answering, and recovery was stopped."];
  if (connection.start === "failed") return ["failed", "Could not connect to the local service."];
  if (connection.start === "connected") return ["connected", "Connected."];
  return ["connecting", stepText[connection.start] || stepText.waiting];
}

const recoveryText = {
  idle: "Standing by.",
  checking: "Checking the local service again.",
  waiting: "Waiting before the next try.",
  restarting: "Starting a replacement for the local service.",
  restored: "The local service answers again.",
  blocked: "Stopped after failures.",
  stopped: "Stopped on request.",
};

function showConnection() {
  const [state, line] = connectionLine();
  $("service-state").textContent = line;
  $("service-state").dataset.state = state;
  report("local service", state);
  const notice = connection.recovery;
  if (notice) {
    const phase = String(notice.phase);
    $("service-recovery").textContent = recoveryText[phase] || "Unknown state.";
    $("service-recovery").dataset.phase = phase;
    $("recovery-retry").hidden = !(phase === "blocked" || phase === "stopped");
  }
}

function showRecovery(notice) {
  if (!notice || typeof notice !== "object" || typeof notice.revision !== "number") return;
  if (notice.revision <= connection.revision) return;
  connection.revision = notice.revision;
  connection.recovery = notice;
  const phase = String(notice.phase);
  if (phase === "waiting" || phase === "restarting" || phase === "checking" || phase === "blocked")
    connection.answering = false;
  else if (phase === "restored" || phase === "idle") connection.answering = true;
  showConnection();
}

// The connection's credentials are the page's to use, never to show: only the address and who owns
// the service appear.
function showEndpoint(endpoint) {
  if (!endpoint || typeof endpoint !== "object") return;
  $("service-url").textContent = endpoint.url || "—";
  $("service-owned").textContent = endpoint.is_sidecar ? "yes" : "no";
}

function showStep(step) {
  if (!step || typeof step !== "object") return;
  if (connection.start !== "connected" && connection.start !== "failed") connection.start = String(step.phase);
  if (step.phase === "server_connecting") showEndpoint(step.connection);
  showConnection();
}

// --- showing the window -----------------------------------------------------------------------------

// Resolves once the page's first frame is on screen: two animation frames after the content came.
// A hidden window gets no animation frames (nor a size) until it shows, and its page is drawn the
// moment it does: there the content being in place is as far as the page can go, and waiting for a
// frame would wait for the program's fallback.
function firstFrame() {
  if (document.visibilityState !== "visible") return Promise.resolve();
  return new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
}

async function reveal(ready) {
  await ready;
  await firstFrame();
  const hidden = document.visibilityState !== "visible";
  try {
    await ipc.invoke("reveal_main_window");
  } catch (_) {
    // The window shows by itself a little later.
  }
  report("window", hidden ? "revealed (it was hidden)" : "revealed (it was already shown)");
}

if (!ipc) {
  $("service-state").textContent = "No page bridge in this window (the headless backend plays the pages).";
} else {
  ipc.listen("lyceo-session-changed", (event) => showSession(event.payload && event.payload.status));
  ipc.listen("brevaro:service-recovery", (event) => showRecovery(event.payload));
  const session = ipc.invoke("lyceo_status").then(showSession, showError);
  const recovery = ipc.invoke("service_recovery_status").then(showRecovery, () => {});
  // The first frame shows the session and the recovery state, not the fixture's placeholders.
  reveal(Promise.allSettled([session, recovery]));
  $("recovery-retry").addEventListener("click", () => {
    ipc.invoke("service_recovery_retry").then(showRecovery, showError);
  });
  ipc
    .invoke("await_initialization", { events: ipc.channel(showStep) })
    .then((endpoint) => {
      showEndpoint(endpoint);
      connection.start = "connected";
      showConnection();
    })
    .catch((error) => {
      connection.start = "failed";
      showConnection();
      showError(error);
    });
}
