// Generated from the shell's type metadata. Do not edit.

export type BrowserBounds = { x: number; y: number; width: number; height: number };

/**
 * The front end sends one safe integer; native comparison stays exact on the u64.
 * Only this bounded wire value is exported as a number.
 */
export type ComputerControlEpoch = number;

export type BrowserCaptureContext = { id: string; url: string };

/**
 * `_meta.ui.csp` of a UI resource (spec `McpUiResourceCsp`). Declared by the
 * MCP server and therefore untrusted: every entry is re-validated here.
 */
export type Policy = { connectDomains?: string[]; resourceDomains?: string[]; frameDomains?: string[]; baseUriDomains?: string[] };

export type InitStep = { phase: "server_waiting" } | { phase: "server_connecting"; connection: ServerReadyData } | { phase: "sqlite_waiting" } | { phase: "done" };

export type ServerReadyData = { url: string; username: string | null; password: string | null; is_sidecar: boolean };

export type WslConfig = { enabled: boolean };

export type LinuxDisplayBackend = "wayland" | "auto";

export type WslPathMode = "windows" | "linux";

export type OpenerApp = { name: string; icon: string | null; default: boolean };

export type ShutdownNotice = { id: string | null; generation: number; phase: string };

export type RecoveryNotice = { revision: number; phase: string; attempt: number; limit: number; reason: string | null };

export type DockIconStatus = { supported: boolean; selected: DockIconChoice; options: DockIconOption[]; error: string | null };

export type DockIconChoice = "default" | "graphite" | "indigo";

export type DockIconOption = { id: DockIconChoice; name: string; image: string };

export type MaterialStatus = { supported: boolean; requested: boolean; active: boolean; reduceTransparency: boolean; mode: MaterialMode; error: string | null };

export type MaterialMode = "light" | "dark";

export type CompanionAssetBundle = { directory: string; manifest: string; image: string };

export type CompanionWindowPayload = { selected: string; name: string; locale?: string | null; size: number; image: string | null; sprite?: CompanionSprite | null; tasks: CompanionWindowTask[]; currentTaskID?: string | null; voice?: CompanionWindowVoice | null; context?: CompanionContext[] | null };

export type CompanionSprite = { columns: number; rows: number; frames: number; fps: number };

export type CompanionWindowTask = { id: string; title: string; state: CompanionWindowTaskState; label: string };

export type CompanionWindowTaskState = "attention" | "working" | "retrying" | "idle";

export type CompanionWindowVoice = { token: string; label: string; active: boolean; state?: CompanionVoiceState | null; muted?: boolean | null; outputMuted?: boolean | null; transcript?: CompanionVoiceLine[] | null; attention?: string | null; working?: number | null; screen?: boolean | null; submission?: CompanionVoiceSubmission | null };

export type CompanionVoiceState = "idle" | "connecting" | "listening" | "speaking" | "suspended" | "error";

export type CompanionVoiceLine = { id: string; role: CompanionVoiceRole; text: string };

export type CompanionVoiceRole = "user" | "assistant" | "status";

export type CompanionVoiceSubmission = { id: string; state: CompanionVoiceSubmissionState };

export type CompanionVoiceSubmissionState = "connecting" | "sent" | "failed";

export type CompanionContext = { token: string; kind: CompanionContextKind; label: string; detail?: string | null };

export type CompanionContextKind = "project" | "session" | "tool" | "panel";

export type CompanionWindowSnapshot = { lease: string; payload: CompanionWindowPayload | null; expanded: boolean };

export type CompanionWindowRequest = { lease: string; action: CompanionWindowAction };

export type CompanionWindowAction = { type: "open"; taskID: string } | { type: "voice"; token: string; active: boolean } | { type: "mute"; token: string; muted: boolean } | { type: "output"; token: string; muted: boolean } | { type: "review"; token: string } | { type: "screen"; token: string } | { type: "submit"; token: string; text: string; context?: string[] | null; id?: string | null } | { type: "layout"; height: number } | { type: "paint"; image: string } | { type: "hide" } | { type: "drag" } | { type: "expand"; expanded: boolean };

export type ComputerStatus = { supported: boolean; controlSupported?: boolean | null; screenRecording: boolean; accessibility: boolean; consentRevision: number; desktopSession: ComputerDesktopSession; mainAccessibility: boolean | null; mainScreenRecording: boolean | null; helper: ComputerHelperPermissions | null };

export type ComputerDesktopSession = "active" | "locked" | "unavailable";

export type ComputerHelperPermissions = { accessibility: boolean; screenRecording: boolean; error: string | null };

export type ComputerPermissionKind = "accessibility" | "screenRecording";

export type ComputerControlStatus = { paused: boolean; epoch: number; error?: string | null };

export type ComputerMenuUpdate = { language: string; fresh?: boolean; tasks: ComputerMenuTask[] };

export type ComputerMenuTask = { id: string; title: string; state: ComputerMenuTaskState };

export type ComputerMenuTaskState = "running" | "unread" | "recent";

export type ComputerMenuAction = { id: string; action: ComputerMenuDestination; bundleId: string | null; taskId: string | null };

export type ComputerMenuDestination = "open" | "computer-settings" | "history-settings" | "history-app" | "history-clear" | "task";

export type ComputerApplication = { bundleId: string; name: string; running: boolean; foreground: boolean; icon: string | null };

export type ComputerPreferences = { controlEnabled?: boolean; lockedUseEnabled?: boolean; appshotsEnabled?: boolean; allowedApps?: string[]; allApps?: boolean; consentRevision?: number };

export type ComputerSnapshotInput = { bundleId: string; activate?: boolean; includeText?: boolean };

export type ComputerSnapshot = { application: ComputerApplication; capturedAt: string; image: string; width: number; height: number; bounds: ComputerBounds; text: string | null; textError: string | null; truncated: boolean };

export type ComputerBounds = { x: number; y: number; width: number; height: number };

export type ComputerInspection = { snapshotId: string; application: ComputerApplication; elements: ComputerElement[]; text: string; truncated: boolean; bounds: ComputerBounds };

export type ComputerElement = { actions: string[]; editable: boolean; id: number; role: string; title: string | null; value: string | null; description: string | null; bounds: ComputerBounds | null };

export type ComputerObservation = { changed: boolean; notifications: string[]; inspection: ComputerInspection };

export type ComputerLiveStatus = { owner?: string | null; epoch?: number; active: boolean; starting: boolean; revision: number; windowId: number | null; image: string | null; error: string | null; application: ComputerApplication | null; phase: ComputerLivePhase; pauseReason: ComputerLivePauseReason | null; recoverable: boolean };

export type ComputerLivePhase = "live" | "starting" | "paused" | "stopped";

export type ComputerLivePauseReason = "minimized" | "unavailable" | "locked" | "permission" | "closed" | "user";

export type ComputerPreviewPayload = { owner?: string | null; visible: boolean; busy: boolean; locale?: string; selected: string; windows: ComputerPreviewItem[] };

export type ComputerPreviewItem = { id: string; bundle: string; title: string; image: string | null; message: string | null };

export type ComputerPreviewEvent = { id: string; action: string };

export type ComputerAction = { type: "open" } | { type: "activate" } | { type: "perform"; snapshotId: string; elementId: number; action: string } | { type: "setValue"; snapshotId: string; elementId: number; value: string } | { type: "click"; x: number; y: number; right: boolean } | { type: "move"; x: number; y: number; durationMs: number | null } | { type: "drag"; fromX: number; fromY: number; toX: number; toY: number; durationMs: number | null } | { type: "type"; text: string } | { type: "key"; key: string; modifiers: string[] } | { type: "scroll"; x: number; y: number; dx: number; dy: number };

export type ComputerActionResult = { application: ComputerApplication; status: string; inspection: ComputerInspection | null; inspectionError: string | null };

export type ComputerHistoryStatus = { supported: boolean; accessibility: boolean; collecting: boolean; preferences: ComputerHistoryPreferences; consentRevision: number; recordCount: number; lastRecordedAt: number | null; error: string | null };

export type ComputerHistoryPreferences = { enabled: boolean; allowedApps: string[]; consentRevision: number; retentionDays: number };

export type ComputerHistoryQuery = { search?: string; bundleId: string | null; since: number | null; until: number | null; cursor: ComputerHistoryCursor | null; limit: number | null };

export type ComputerHistoryCursor = { capturedAt: number; id: string };

export type ComputerHistoryPage = { records: ComputerHistoryRecord[]; cursor: ComputerHistoryCursor | null };

export type ComputerHistoryRecord = { id: string; capturedAt: number; bundleId: string; application: string; text: string; truncated: boolean };

export type AppshotsShortcutStatus = { choice: AppshotsShortcutChoice; registered: boolean; generation: number; error: string | null };

export type AppshotsShortcutChoice = "none" | "commandShift2" | "bothCommand";

export type AppshotsShortcutRequest = { bundleId: string; generation: number; token: string };

export type VoiceShortcutStatus = { choice: VoiceShortcutChoice; registered: boolean; generation: number; error: string | null };

export type VoiceShortcutChoice = "none" | "commandShiftSpace" | "commandOptionSpace";

export type VoiceShortcutRequest = { generation: number; token: string };

export type DictationStatus = { supported: boolean; account: string | null; generation: number; revision: string; preferences: DictationPreferences; permissions: DictationPermissions; locale: DictationLocale; locales: string[]; registered: DictationRegistered; phase: DictationPhase; token: string | null; text: string; result: DictationResult | null; error: string | null };

export type DictationPreferences = { hold: DictationShortcut; toggle: DictationShortcut; processing: DictationProcessing; locale: string; dictionary: string[]; saveRecent: boolean };

export type DictationShortcut = "none" | "controlOptionSpace" | "commandShiftD" | "optionSpace";

export type DictationProcessing = "onDevice" | "macosService";

export type DictationPermissions = { microphone: string; speech: string; accessibility: boolean };

export type DictationLocale = { identifier: string; available: boolean; onDevice: boolean };

export type DictationRegistered = { hold: boolean; toggle: boolean };

export type DictationPhase = "idle" | "listening" | "finishing";

export type DictationResult = { token: string; text: string; inserted: boolean; reason: string | null; recordID: string | null };

export type DictationRecord = { id: string; created: number; text: string; duration: number; bytes: number; locale: string; processing: DictationProcessing };

export type DictationAudio = { mime: DictationMime; data: string };

export type DictationMime = "audio/wav";

export type SshInput = { host: string; user: string | null; port: number | null; remotePort: number; localPort: number | null; configFile: string | null; identityFile: string | null; username: string | null; password: string | null };

export type SshConnection = { id: string; host: string; user: string; port: number; remotePort: number; localPort: number; configFile: string | null; identityFile: string | null; status: SshStatus; error: string | null; http: SshHttp };

export type SshStatus = "connecting" | "ready" | "unavailable" | "failed" | "stopped";

export type SshHttp = { url: string; username: string | null; password: string | null };

export type DesktopAccount = { accountId: string; deviceId: string; revision: string };

export type ConnectionRecovery = { phase: string };

export type Status = { phase: Phase; error: string | null; canRetry: boolean; workspace: Workspace | null };

export type Phase = "choosingWorkspace" | "openingStorage" | "awaitingKeychain" | "startingService" | "ready" | "failed" | "closing" | "closeFailed";

export type Workspace = { id: string; currentExists: boolean };

export type Choice = "current" | "previous";

export type WorkspaceOptions = { previousAvailable: boolean };

export type LyceoStatus = { phase: LyceoPhase; username: string | null; remembered: boolean; rememberAvailable: boolean; models: string[]; keyExpiresAt: string | null; notice: LyceoNotice | null; providers: LyceoProvider[]; hasPassword: boolean; inviteCode: string | null; invitesLeft: number; termsVersion: string | null };

export type LyceoPhase = "signedOut" | "restoring" | "signingIn" | "termsRequired" | "signedIn" | "signingOut" | "expired";

export type LyceoNotice = "sessionExpired" | "signedOut" | "networkUnavailable" | "accountDisabled" | "passwordChanged";

export type LyceoProvider = "google" | "github";

export type LyceoSignInInput = { username: string; password: string; remember: boolean };

export type LyceoChangePasswordInput = { currentPassword: string; newPassword: string };

export type LyceoOAuthInput = { provider: LyceoProvider; remember: boolean; invite: string | null };

export type LyceoRequestAccessInput = { email: string; name: string | null; affiliation: string | null; field: string | null; source: string | null };

export type LyceoSetPasswordInput = { password: string };

export type LyceoInviteGraph = { invitedBy: LyceoInvitePerson | null; invited: LyceoInvitePerson[] };

export type LyceoInvitePerson = { username: string | null; email: string | null; joinedAt: string; disabled: boolean };

export type LyceoSignUpInput = { inviteCode: string; email: string; emailCode: string; password: string; remember: boolean; name: string | null; affiliation: string | null; field: string | null; source: string | null };

/**
 * What the person sees after registering: an invited account waits for an admin's review; one at an allowed domain
 * is enabled at once and, when the sign-in that follows went through, already signed in.
 */
export type LyceoRegistered = { email: string; domainListed: boolean; pendingReview: boolean; signedIn: boolean };

export type LyceoEmailCodeInput = { email: string; inviteCode: string | null };

export type LyceoCustomProvider = { id: string; name: string; protocol: LyceoProviderProtocol; baseUrl: string; models: string[]; plan: LyceoPlanVendor | null; signedIn: boolean };

export type LyceoProviderProtocol = "openai" | "anthropic";

export type LyceoPlanVendor = "openai-chatgpt" | "bigmodel-coding" | "zai-coding" | "kimi-code" | "kimi-code-intl";

export type LyceoCustomProviderInput = { id: string | null; name: string; protocol: LyceoProviderProtocol; baseUrl: string; apiKey: string | null; models: string[]; plan?: LyceoPlanVendor | null };

export type LyceoPlanSpec = { id: LyceoPlanVendor; name: string; region: string; auth: string; endpoints: LyceoPlanEndpoint[]; usageUrl: string | null; docsUrl: string; disclosureKey: string; batchAllowed: boolean };

export type LyceoPlanEndpoint = { protocol: LyceoProviderProtocol; baseUrl: string };

export type LoadingWindowComplete = null;

export type SqliteMigrationProgress = { type: "InProgress"; value: number } | { type: "Done" };

/**
 * Emitted when an agent asks for a page while NO panel webview exists yet.
 *
 * The URL is already stashed in `pending_url`; this tells the UI to reveal the
 * panel, whose `open` call then consumes it. Registered with `wire::meta` so the
 * frontend consumes it through generated bindings rather than a raw `listen`.
 *
 * Without a listener the whole path dead-ended: `agent_navigate` returned false,
 * the agent was told "the panel is opening", and it never opened.
 */
export type BrowserPanelOpenRequested = { url: string };

export type LyceoSessionChanged = { status: LyceoStatus };


// A channel the page creates and passes as an argument; the native side sends it messages.
export type Channel<TSend> = { readonly id: number; onmessage: (message: TSend) => void };

// Every command: its arguments under their wire keys, its value, and its error (never for one that
// cannot fail). `returns: void` marks a command without a result type (answered null).
export interface Commands {
  app_store_remember: { async: false; args: { paths: string[] }; returns: null; error: string };
  frontend_log: { async: false; args: { message: string }; returns: void; error: never };
  error_report_context: { async: true; args: {}; returns: string; error: never };
  take_webview_recovery_report: { async: false; args: {}; returns: boolean; error: never };
  kill_sidecar: { async: true; args: {}; returns: null; error: string };
  restart_desktop: { async: true; args: {}; returns: null; error: string };
  /**
   * Creates the panel's child webview at `bounds` and loads the URL; a panel webview that already
   * exists is moved to the bounds and shown, keeping its page. Without a control epoch, a URL the
   * agent asked for while no panel existed is opened instead of `url`.
   */
  browser_panel_open: { async: true; args: { id: string; url: string; bounds: BrowserBounds; controlEpoch?: ComputerControlEpoch | null }; returns: null; error: string };
  browser_panel_navigate: { async: true; args: { id?: string | null; url: string; controlEpoch?: ComputerControlEpoch | null }; returns: null; error: string };
  browser_panel_set_bounds: { async: true; args: { id?: string | null; bounds: BrowserBounds }; returns: null; error: string };
  browser_panel_set_visible: { async: true; args: { id?: string | null; visible: boolean }; returns: null; error: string };
  /**
   * Sets the page zoom of one panel webview (1.0 is unzoomed, clamped to 0.2 to 10). The panel does
   * not follow the application's own zoom, so the front end mirrors it into every panel.
   */
  browser_panel_set_zoom: { async: true; args: { id?: string | null; zoom: number }; returns: null; error: string };
  browser_panel_reload: { async: true; args: { id?: string | null }; returns: null; error: string };
  /**
   * One step back (`forward` false) or forward through the page's own history, the path the page's
   * own gestures and shortcuts take.
   */
  browser_panel_history: { async: true; args: { id?: string | null; forward: boolean }; returns: null; error: string };
  /**
   * Captures the region the user marked on the selected panel page as a PNG data URL, so the model
   * sees the pixels the user saw; the native side verifies the page, zoom and bounds itself.
   */
  browser_panel_capture: { async: true; args: { region: BrowserBounds; context?: BrowserCaptureContext | null }; returns: string; error: string };
  /**
   * The page's own title for a panel, if one has been observed.
   */
  browser_panel_title: { async: true; args: { id?: string | null }; returns: string | null; error: string };
  browser_panel_close: { async: true; args: { id?: string | null }; returns: null; error: string };
  /**
   * The panel page's current URL, so the panel's address bar follows real navigation.
   */
  browser_panel_status: { async: true; args: { id?: string | null }; returns: string | null; error: string };
  /**
   * Page-to-host bridge: checks that the page's text is JSON and re-emits it to the front end.
   */
  browser_panel_message: { async: false; args: { raw: string }; returns: null; error: string };
  /**
   * Host-to-page script evaluation without a result (fire and forget).
   */
  browser_panel_eval: { async: true; args: { id?: string | null; js: string }; returns: null; error: string };
  /**
   * Host-to-page evaluation of an expression that returns its value. The value travels back through
   * the page's document title, which works on every origin.
   */
  browser_panel_eval_result: { async: true; args: { id?: string | null; expression: string; controlEpoch?: ComputerControlEpoch | null; operationId?: string | null }; returns: string; error: string };
  /**
   * Agent navigation, safe at any time: navigates the attached panel (true), or stores the URL as
   * pending and asks the front end to open the panel (false).
   */
  browser_panel_agent_navigate: { async: true; args: { url: string }; returns: boolean; error: string };
  /**
   * Whether the current panel page has finished loading; agent tools wait on it instead of working
   * on a half-built page.
   */
  browser_panel_is_loaded: { async: true; args: { id?: string | null }; returns: boolean; error: string };
  mcp_app_sandbox_create: { async: false; args: { html: string; csp?: Policy | null }; returns: string; error: string };
  mcp_app_sandbox_close: { async: false; args: { token: string }; returns: void; error: never };
  install_cli: { async: false; args: {}; returns: string; error: string };
  await_initialization: { async: true; args: { events: Channel<InitStep> }; returns: ServerReadyData; error: string };
  /**
   * Called by the frontend right after its first painted frame so the main
   * window is revealed with content already on screen (no launch white flash).
   */
  reveal_main_window: { async: false; args: {}; returns: void; error: never };
  get_default_server_url: { async: false; args: {}; returns: string | null; error: string };
  set_default_server_url: { async: true; args: { url?: string | null }; returns: null; error: string };
  get_wsl_config: { async: false; args: {}; returns: WslConfig; error: string };
  set_wsl_config: { async: false; args: { config: WslConfig }; returns: null; error: string };
  get_display_backend: { async: false; args: {}; returns: LinuxDisplayBackend | null; error: never };
  set_display_backend: { async: false; args: { backend: LinuxDisplayBackend }; returns: null; error: string };
  parse_markdown_command: { async: true; args: { markdown: string }; returns: string; error: string };
  check_app_exists: { async: false; args: { appName: string }; returns: boolean; error: never };
  wsl_path: { async: false; args: { path: string; mode?: WslPathMode | null }; returns: string; error: string };
  resolve_app_path: { async: false; args: { appName: string }; returns: string | null; error: never };
  open_path: { async: false; args: { path: string; appName?: string | null }; returns: null; error: string };
  /**
   * Reveal a file in the system file manager (Finder/Explorer).
   */
  reveal_path: { async: false; args: { path: string }; returns: null; error: string };
  open_sign_in_browser: { async: true; args: { url: string }; returns: null; error: string };
  /**
   * Lists the applications for the Open menu; the lookup and the icon decoding stay off the UI thread.
   */
  list_openers: { async: true; args: { path: string }; returns: OpenerApp[]; error: string };
  /**
   * Copy a file to a destination chosen by the user ("Save as…").
   */
  copy_file_to: { async: false; args: { from: string; to: string }; returns: null; error: string };
  /**
   * Keep exports local even when the conversation belongs to a remote server.
   * The destination comes exclusively from the native save dialog.
   */
  save_conversation: { async: true; args: { filename: string; content: string }; returns: boolean; error: string };
  /**
   * A remote browser cannot choose a destination or invoke this chat-only export.
   */
  save_image: { async: true; args: { filename: string; data: string }; returns: boolean; error: string };
  task_shutdown_status: { async: false; args: {}; returns: ShutdownNotice; error: string };
  task_shutdown_cancel: { async: false; args: { id: string }; returns: boolean; error: string };
  service_recovery_status: { async: false; args: {}; returns: RecoveryNotice; error: string };
  service_recovery_stop: { async: false; args: {}; returns: RecoveryNotice; error: string };
  service_recovery_retry: { async: false; args: {}; returns: RecoveryNotice; error: string };
  dock_icon_status: { async: true; args: {}; returns: DockIconStatus; error: string };
  dock_icon_update: { async: true; args: { choice: DockIconChoice }; returns: DockIconStatus; error: string };
  sidebar_material_status: { async: true; args: {}; returns: MaterialStatus; error: string };
  sidebar_material_update: { async: true; args: { enabled: boolean; mode: MaterialMode }; returns: MaterialStatus; error: string };
  /**
   * Remember only the desired owner in this process so a recovered renderer can
   * restore its own call. This neither opens audio nor grants action access.
   */
  companion_voice_intent: { async: true; args: { scope?: string | null; enabled?: boolean | null }; returns: string | null; error: string };
  /**
   * The trusted main audio owner renews independently of pet rendering. This
   * lease only changes scheduling; it does not grant microphone or action access.
   */
  companion_voice_claim: { async: true; args: {}; returns: string; error: string };
  companion_voice_keepalive: { async: true; args: { lease: string; active: boolean }; returns: null; error: string };
  companion_window_claim: { async: true; args: {}; returns: string; error: string };
  companion_pick_assets: { async: true; args: {}; returns: CompanionAssetBundle | null; error: string };
  companion_window_sync: { async: true; args: { lease: string; payload: CompanionWindowPayload }; returns: null; error: string };
  companion_window_hide: { async: true; args: { lease: string }; returns: null; error: string };
  companion_window_focus: { async: true; args: { lease: string; taskId: string }; returns: null; error: string };
  companion_window_read: { async: true; args: {}; returns: CompanionWindowSnapshot; error: string };
  companion_window_action: { async: true; args: { request: CompanionWindowRequest }; returns: null; error: string };
  computer_status: { async: true; args: {}; returns: ComputerStatus; error: string };
  computer_request_permission: { async: true; args: { kind: ComputerPermissionKind }; returns: ComputerStatus; error: string };
  /**
   * Reads the permission state again for "Refresh permissions" and "Check permissions again".
   * Unlike `computer_status` it may relaunch an idle helper, so that a permission granted in the
   * system settings is seen without quitting the app.
   */
  computer_refresh_permissions: { async: true; args: {}; returns: ComputerStatus; error: string };
  computer_open_permission_settings: { async: true; args: { kind: ComputerPermissionKind }; returns: null; error: string };
  computer_control_status: { async: true; args: {}; returns: ComputerControlStatus; error: string };
  computer_control_update: { async: true; args: { paused: boolean }; returns: ComputerControlStatus; error: string };
  computer_menu_update: { async: false; args: { input: ComputerMenuUpdate }; returns: null; error: string };
  computer_menu_pending: { async: false; args: {}; returns: ComputerMenuAction[]; error: string };
  computer_menu_ack: { async: false; args: { id: string }; returns: null; error: string };
  computer_applications: { async: true; args: {}; returns: ComputerApplication[]; error: string };
  computer_preferences: { async: false; args: {}; returns: ComputerPreferences; error: string };
  computer_update_preferences: { async: true; args: { input: ComputerPreferences }; returns: ComputerPreferences; error: string };
  computer_snapshot: { async: true; args: { input: ComputerSnapshotInput; expectedEpoch?: ComputerControlEpoch | null }; returns: ComputerSnapshot; error: string };
  computer_inspect: { async: true; args: { bundleId: string; expectedEpoch?: ComputerControlEpoch | null }; returns: ComputerInspection; error: string };
  computer_observe: { async: true; args: { bundleId: string; timeoutMs: number; expectedEpoch?: ComputerControlEpoch | null }; returns: ComputerObservation; error: string };
  computer_live: { async: true; args: { action: string; bundleId?: string | null; windowId?: number | null; owner?: string | null }; returns: ComputerLiveStatus; error: string };
  computer_preview: { async: true; args: { payload: ComputerPreviewPayload }; returns: ComputerPreviewEvent[]; error: string };
  computer_act: { async: true; args: { bundleId: string; action: ComputerAction; expectedEpoch?: ComputerControlEpoch | null }; returns: ComputerActionResult; error: string };
  computer_cancel: { async: true; args: { expectedEpoch: ComputerControlEpoch }; returns: null; error: string };
  computer_history_status: { async: true; args: {}; returns: ComputerHistoryStatus; error: string };
  computer_history_update: { async: true; args: { input: ComputerHistoryPreferences }; returns: ComputerHistoryStatus; error: string };
  computer_history_pause: { async: true; args: {}; returns: ComputerHistoryStatus; error: string };
  computer_history_clear: { async: true; args: {}; returns: ComputerHistoryStatus; error: string };
  computer_history_query: { async: true; args: { input: ComputerHistoryQuery }; returns: ComputerHistoryPage; error: string };
  appshots_shortcut_status: { async: true; args: {}; returns: AppshotsShortcutStatus; error: string };
  appshots_shortcut_update: { async: true; args: { choice: AppshotsShortcutChoice }; returns: AppshotsShortcutStatus; error: string };
  appshots_shortcut_take: { async: false; args: { request: AppshotsShortcutRequest }; returns: boolean; error: string };
  voice_shortcut_status: { async: false; args: {}; returns: VoiceShortcutStatus; error: string };
  voice_shortcut_update: { async: true; args: { choice: VoiceShortcutChoice }; returns: VoiceShortcutStatus; error: string };
  voice_shortcut_take: { async: false; args: { request: VoiceShortcutRequest }; returns: boolean; error: string };
  dictation_activate: { async: true; args: { account?: string | null }; returns: DictationStatus; error: string };
  dictation_start: { async: true; args: { account: string; token: string }; returns: DictationStatus; error: string };
  dictation_prepare: { async: true; args: { account: string; token: string }; returns: null; error: string };
  dictation_status: { async: true; args: { account: string }; returns: DictationStatus; error: string };
  dictation_update: { async: true; args: { account: string; revision: string; preferences: DictationPreferences }; returns: DictationStatus; error: string };
  dictation_request_permissions: { async: true; args: { account: string }; returns: null; error: string };
  dictation_stop: { async: true; args: { account: string; token: string }; returns: null; error: string };
  dictation_cancel: { async: true; args: { account: string; token: string }; returns: null; error: string };
  dictation_dismiss: { async: true; args: { account: string; token: string }; returns: null; error: string };
  dictation_records: { async: true; args: { account: string }; returns: DictationRecord[]; error: string };
  dictation_audio: { async: true; args: { account: string; id: string }; returns: DictationAudio; error: string };
  dictation_remove: { async: true; args: { account: string; id?: string | null }; returns: null; error: string };
  ssh_start: { async: false; args: { input: SshInput }; returns: SshConnection; error: string };
  ssh_list: { async: false; args: {}; returns: SshConnection[]; error: string };
  ssh_stop: { async: false; args: { id: string }; returns: SshConnection; error: string };
  /**
   * Shows the floating voice orb: a small, transparent, always-on-top window that takes no focus,
   * stays visible while voice chat is active and the main window is unfocused, and brings the
   * application forward when clicked. Created on first use; later calls only show it.
   */
  voice_orb_show: { async: true; args: {}; returns: null; error: string };
  /**
   * Hides the floating voice orb.
   */
  voice_orb_hide: { async: true; args: {}; returns: null; error: string };
  /**
   * Passes the orb its audio level and state, which drive its animation: emits an event that the
   * orb window listens to.
   */
  voice_orb_update: { async: false; args: { level: number; state: string }; returns: null; error: string };
  /**
   * Creates a new application window for the "New Window" menu action.
   */
  new_window: { async: true; args: { dir?: string | null }; returns: null; error: string };
  open_workflow_window: { async: true; args: { directory: string }; returns: null; error: string };
  get_desktop_account: { async: true; args: {}; returns: DesktopAccount | null; error: string };
  private_storage_root: { async: false; args: {}; returns: string | null; error: string };
  /**
   * Saves the account's model-gateway token only while the account revision still equals
   * `expected_revision`: a late caller that cannot show which sign-in produced the token must not
   * overwrite the account's credentials. The token is a companion credential; saving it neither
   * grants nor revokes the device account's authority.
   */
  save_gateway_token_if_current: { async: false; args: { gatewayToken: string; expectedRevision: string }; returns: null; error: string };
  recover_model_connection: { async: true; args: { expectedUrl: string }; returns: ConnectionRecovery; error: string };
  /**
   * The per-install device id: a random UUID version 4 in its lowercase hyphenated form, made on
   * the first call and kept with the account state, the same text on every later call.
   */
  get_device_id: { async: false; args: {}; returns: string; error: string };
  collect_diagnostics: { async: true; args: {}; returns: string; error: string };
  get_startup_status: { async: false; args: {}; returns: Status; error: string };
  retry_startup: { async: true; args: {}; returns: null; error: string };
  choose_private_workspace: { async: false; args: { id: string; choice: Choice }; returns: null; error: string };
  private_workspace_options: { async: false; args: {}; returns: WorkspaceOptions; error: string };
  request_private_workspace_choice: { async: true; args: {}; returns: null; error: string };
  lyceo_status: { async: false; args: {}; returns: LyceoStatus; error: string };
  lyceo_sign_in: { async: true; args: { input: LyceoSignInInput }; returns: null; error: string };
  lyceo_resume: { async: true; args: {}; returns: null; error: string };
  lyceo_forget_session: { async: true; args: {}; returns: null; error: string };
  lyceo_sign_out: { async: true; args: {}; returns: null; error: string };
  lyceo_change_password: { async: true; args: { input: LyceoChangePasswordInput }; returns: null; error: string };
  lyceo_sign_in_oauth: { async: true; args: { input: LyceoOAuthInput }; returns: null; error: string };
  lyceo_cancel_oauth: { async: false; args: {}; returns: null; error: string };
  lyceo_request_access: { async: true; args: { input: LyceoRequestAccessInput }; returns: null; error: string };
  lyceo_set_password: { async: true; args: { input: LyceoSetPasswordInput }; returns: null; error: string };
  lyceo_invites: { async: true; args: {}; returns: LyceoInviteGraph; error: string };
  lyceo_accept_terms: { async: true; args: { version: string }; returns: null; error: string };
  lyceo_decline_terms: { async: true; args: {}; returns: null; error: string };
  lyceo_sign_up: { async: true; args: { input: LyceoSignUpInput }; returns: LyceoRegistered; error: string };
  lyceo_send_email_code: { async: true; args: { input: LyceoEmailCodeInput }; returns: null; error: string };
  lyceo_providers_list: { async: true; args: {}; returns: LyceoCustomProvider[]; error: string };
  lyceo_provider_save: { async: true; args: { input: LyceoCustomProviderInput }; returns: LyceoCustomProvider; error: string };
  lyceo_provider_test: { async: true; args: { id: string }; returns: null; error: string };
  lyceo_plans_list: { async: true; args: {}; returns: LyceoPlanSpec[]; error: string };
  lyceo_provider_sign_in: { async: true; args: { id: string }; returns: null; error: string };
  lyceo_provider_remove: { async: true; args: { id: string }; returns: null; error: string };
}

export interface Events {
  "loading-window-complete": LoadingWindowComplete;
  "sqlite-migration-progress": SqliteMigrationProgress;
  "browser-panel-open-requested": BrowserPanelOpenRequested;
  "computer-menu-action": ComputerMenuAction;
  "lyceo-session-changed": LyceoSessionChanged;
}
