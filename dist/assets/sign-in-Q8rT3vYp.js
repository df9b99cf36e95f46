// The development sign-in page: the form calls lyceo_sign_in through the page bridge and shows the
// session as the program reports it ("lyceo-session-changed" and lyceo_status). It is a fixture for
// running the program by hand and for the engine tests, not the product's front end.
export const signIn = true;

const ipc = window.__BREVARO_IPC__;
const $ = (id) => document.getElementById(id);
const form = $("sign-in");
const submit = $("submit");
const statusLine = $("status");
const errorLine = $("error");
const terms = $("terms");

const phaseText = {
  signedOut: "Signed out",
  restoring: "Restoring the remembered session…",
  signingIn: "Signing in…",
  termsRequired: "The terms must be accepted",
  signedIn: "Signed in",
  signingOut: "Signing out…",
  expired: "The session has expired; sign in again",
};

// Failures cross the bridge as the command's error text; anything else is shown as JSON.
function errorText(error) {
  if (typeof error === "string") return error;
  if (error && typeof error.message === "string") return error.message;
  try {
    return JSON.stringify(error);
  } catch (_) {
    return String(error);
  }
}

let termsVersion = null;

function showStatus(status) {
  if (!status || typeof status !== "object") return;
  const phase = status.phase;
  let line = phaseText[phase] || String(phase);
  if (status.username) line += ` (${status.username})`;
  if (status.notice) line += ` — ${status.notice}`;
  statusLine.textContent = line;
  statusLine.dataset.phase = phase;
  termsVersion = phase === "termsRequired" ? status.termsVersion || null : null;
  terms.hidden = termsVersion === null;
  $("terms-version").textContent = termsVersion || "";
  const busy = phase === "signingIn" || phase === "restoring" || phase === "signingOut";
  submit.disabled = busy || phase === "signedIn";
}

function showError(error) {
  errorLine.textContent = error === null ? "" : errorText(error);
}

function refresh() {
  return ipc.invoke("lyceo_status").then(showStatus, showError);
}

// True when the command answered; its error is shown otherwise.
async function call(command, args) {
  showError(null);
  let answered = true;
  try {
    await ipc.invoke(command, args);
  } catch (error) {
    answered = false;
    showError(error);
  }
  await refresh();
  return answered;
}

if (!ipc) {
  statusLine.textContent = "This window has no page bridge (the headless backend plays the pages instead).";
  submit.disabled = true;
} else {
  ipc.listen("lyceo-session-changed", (event) => showStatus(event.payload && event.payload.status));
  form.addEventListener("submit", (event) => {
    // The page never navigates: the form only hands its fields to the program.
    event.preventDefault();
    const input = {
      username: $("username").value.trim(),
      password: $("password").value,
      remember: $("remember").checked,
    };
    submit.disabled = true;
    // The refreshed status enables the button again unless the session moved on.
    call("lyceo_sign_in", { input }).then((answered) => {
      $("password").value = "";
      // After a refusal the student types the password again.
      if (!answered) $("password").focus();
    });
  });
  $("accept-terms").addEventListener("click", () => {
    if (termsVersion !== null) call("lyceo_accept_terms", { version: termsVersion });
  });
  $("decline-terms").addEventListener("click", () => call("lyceo_decline_terms", {}));
  refresh();
}
