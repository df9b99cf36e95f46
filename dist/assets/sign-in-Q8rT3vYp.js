// The development sign-in page: the form calls lyceo_sign_in through the page bridge and shows the
// session as the program reports it ("lyceo-session-changed" and lyceo_status): a remembered session
// being restored (at start or through lyceo_resume), the terms step, and every refusal as a sentence.
// It is a fixture for running the program by hand and for the engine tests, not the product's front
// end.
export const signIn = true;

const ipc = window.__BREVARO_IPC__;
const $ = (id) => document.getElementById(id);
const form = $("sign-in");
const submit = $("submit");
const statusLine = $("status");
const noticeLine = $("notice");
const errorLine = $("error");
const terms = $("terms");
const remembered = $("remembered");

const phaseText = {
  signedOut: "Sign in with your user name or e-mail address and your password.",
  restoring: "Restoring your remembered session…",
  signingIn: "Signing in…",
  termsRequired: "One more step: the terms of use.",
  signedIn: "Signed in. Opening your workspace…",
  signingOut: "Signing out…",
  expired: "Your session has ended. Sign in again.",
};

// Why the last session ended, or why a remembered one was not restored.
const noticeText = {
  sessionExpired: "Your session expired. Sign in again to go on.",
  signedOut: "You are signed out.",
  networkUnavailable:
    "The account service could not be reached, so your remembered session was not restored. It is still kept on this computer: try again once you are online.",
  accountDisabled: "This account has been disabled, so its remembered session was removed from this computer.",
  passwordChanged: "Your password was changed. Sign in with the new password.",
};

// The program answers a refusal with its code; the student reads a sentence.
const codeText = {
  LYCEO_INVALID_INPUT:
    "Enter your user name (3 to 24 letters, digits or underscores) or your e-mail address, and your password.",
  LYCEO_INVALID_CREDENTIALS: "The user name or password is not right. Check them and try again.",
  LYCEO_TOO_MANY_ATTEMPTS: "Too many sign-in attempts. Wait a few minutes, then try again.",
  LYCEO_RATE_LIMITED: "The account service is busy. Wait a moment, then try again.",
  LYCEO_ACCOUNT_DISABLED: "This account has been disabled.",
  LYCEO_PENDING_REVIEW: "This account is waiting for review. You can sign in once it has been approved.",
  LYCEO_NOT_ALLOWED: "This account may not use the desktop application.",
  LYCEO_NO_MODELS: "This account has no models to work with yet.",
  LYCEO_TRY_AGAIN: "The account service asks you to try again in a little while.",
  LYCEO_SERVICE_UNAVAILABLE: "The account service is not available right now. Try again later.",
  LYCEO_NETWORK: "The account service could not be reached. Check your connection and try again.",
  LYCEO_INVALID_RESPONSE: "The account service gave an answer that could not be read. Try again later.",
  LYCEO_SIGNED_OUT: "The session has ended at the account service. Sign in again.",
  LYCEO_TERMS_REQUIRED: "The terms of use must be accepted before the sign-in completes.",
  LYCEO_OAUTH_NOT_AUTHORISED: "The provider did not let this account sign in.",
  LYCEO_OAUTH_CANCELLED: "The sign-in in the browser was cancelled.",
  LYCEO_OAUTH_TIMEOUT: "The sign-in in the browser took too long. Try again.",
  LYCEO_OAUTH_FAILED: "The sign-in in the browser did not complete. Try again.",
  LYCEO_INVITE_INVALID: "That invitation code is not valid.",
  LYCEO_INVITE_REQUIRED: "An invitation code is needed to join.",
  LYCEO_UNAVAILABLE: "Signing in is not available in this window right now.",
  LYCEO_BUSY: "Another sign-in step is still under way. Wait for it to finish, then try again.",
  LYCEO_NOT_REMEMBERED: "No session is remembered on this computer any more. Sign in with your password.",
  LYCEO_RESTART_REQUIRED: "Restart the application to go on.",
  LYCEO_INTERNAL: "Something went wrong inside the application. Try again; if it keeps failing, restart it.",
};

// A failure as the student reads it. The bridge hands over the command's error text: a known code
// becomes its sentence, an unknown code a general one (the code stays on the element for whoever
// debugs the page), and any other text is already a sentence of the program's.
function errorText(error) {
  let text;
  if (typeof error === "string") text = error;
  else if (error && typeof error.message === "string") text = error.message;
  else text = "";
  if (Object.hasOwn(codeText, text)) return { text: codeText[text], code: text };
  if (/^LYCEO_[A-Z_]+$/.test(text)) return { text: "The sign-in could not complete. Try again.", code: text };
  return { text: text || "The sign-in could not complete. Try again.", code: "" };
}

let termsVersion = null;
// The program's last status, and what the page is doing itself (a command it waits for).
let current = null;
let pending = null;

function showStatus(status) {
  if (!status || typeof status !== "object") return;
  current = status;
  const phase = String(status.phase);
  let line = phaseText[phase] || "Waiting for the program…";
  if (phase === "restoring" && status.username) line = `Restoring the remembered session of ${status.username}…`;
  statusLine.textContent = line;
  statusLine.dataset.phase = phase;
  const notice = phase === "signedOut" && status.notice ? noticeText[status.notice] : undefined;
  noticeLine.textContent = notice || "";
  noticeLine.hidden = !notice;
  noticeLine.dataset.notice = notice ? String(status.notice) : "";
  // The terms version may be the empty text: that too is a version to accept.
  termsVersion = phase === "termsRequired" && typeof status.termsVersion === "string" ? status.termsVersion : null;
  terms.hidden = termsVersion === null;
  $("terms-version").textContent = termsVersion === null ? "" : termsVersion || "without a number";
  // A remembered session that was not restored can be tried again, or forgotten; one being restored
  // can be forgotten (the only way out should its restore never end).
  remembered.hidden = !(status.remembered === true && (phase === "signedOut" || phase === "restoring"));
  if (status.username && !$("username").value && phase === "signedOut") $("username").value = status.username;
  showControls();
}

// Signing in is offered only while nobody is signed in and no other step is under way: not while a
// remembered session is restored and not during the terms step (the program would answer busy).
function showControls() {
  const phase = current ? String(current.phase) : null;
  const open = phase === "signedOut" && pending === null;
  submit.disabled = !open;
  for (const field of ["username", "password", "remember"]) $(field).disabled = !open;
  $("resume").disabled = !open;
  $("resume").hidden = phase !== "signedOut";
  // Forgetting also ends a restore that the page asked for and that does not end.
  const forgettable = phase === "signedOut" || phase === "restoring" || phase === "termsRequired";
  $("forget").disabled = !forgettable || !(pending === null || pending === "resume");
  $("accept-terms").disabled = pending !== null || phase !== "termsRequired";
  $("decline-terms").disabled = pending !== null || phase !== "termsRequired";
}

function showError(error) {
  if (error === null) {
    errorLine.textContent = "";
    delete errorLine.dataset.code;
    return;
  }
  const { text, code } = errorText(error);
  errorLine.textContent = text;
  errorLine.dataset.code = code;
}

function refresh() {
  return ipc.invoke("lyceo_status").then(showStatus, showError);
}

// True when the command answered; its error is shown otherwise. `step` names what the page is doing
// meanwhile (its buttons stay disabled), `line` what the status line says until the program reports.
async function call(command, args, step, line) {
  showError(null);
  pending = step;
  if (line) statusLine.textContent = line;
  showControls();
  let answered = true;
  try {
    await ipc.invoke(command, args);
  } catch (error) {
    answered = false;
    showError(error);
  }
  pending = null;
  showControls();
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
    if (submit.disabled) return;
    const input = {
      username: $("username").value.trim(),
      password: $("password").value,
      remember: $("remember").checked,
    };
    call("lyceo_sign_in", { input }, "signIn", phaseText.signingIn).then((answered) => {
      $("password").value = "";
      // After a refusal the student types the password again.
      if (!answered) $("password").focus();
    });
  });
  $("resume").addEventListener("click", () =>
    call("lyceo_resume", {}, "resume", phaseText.restoring),
  );
  $("forget").addEventListener("click", () => call("lyceo_forget_session", {}, "forget", null));
  $("accept-terms").addEventListener("click", () => {
    if (termsVersion !== null) call("lyceo_accept_terms", { version: termsVersion }, "terms", phaseText.signingIn);
  });
  $("decline-terms").addEventListener("click", () => call("lyceo_decline_terms", {}, "terms", null));
  refresh();
}
