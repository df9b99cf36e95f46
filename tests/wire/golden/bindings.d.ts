// Generated from the shell's type metadata. Do not edit.

export type JsonValue = null | boolean | number | string | JsonValue[] | { [key: string]: JsonValue };

export type InitStep = { phase: "server_waiting" } | { phase: "server_connecting"; connection: ServerReadyData } | { phase: "sqlite_waiting" } | { phase: "done" };

export type ServerReadyData = { url: string; username: string | null; password: string | null; is_sidecar: boolean };

export type LoadingWindowComplete = null;

export type WslConfig = { enabled: boolean };

export type WslPathMode = "windows" | "linux";

export type LyceoPlanVendor = "kimi-code-intl" | "zhipu";

export type SqliteMigrationProgress = { type: "InProgress"; value: number } | { type: "Done" };

export type ComputerPreferences = { controlEnabled?: boolean; lockedUseEnabled?: boolean; appshotsEnabled?: boolean; allowedApps?: string[]; allApps?: boolean; consentRevision?: number };

export type ComputerHistoryPreferences = { enabled: boolean; allowedApps: string[]; consentRevision: number; retentionDays: number };

/**
 * A menu update.
 * Sent by the page.
 */
export type ComputerMenuUpdate = { taskID: string; title: string | null; detail?: string | null; capturedAt: number; fresh?: boolean; tags?: string[] };

export type ComputerAction = { type: "open" } | { type: "perform"; snapshotId: string; elementId: number; action: string } | { type: "move"; x: number; y: number; durationMs: number | null } | { type: "type"; text: string };

/**
 * The front end sends one safe integer.
 * Native comparison stays exact.
 */
export type ComputerControlEpoch = number;

export type EvalPayload = { id?: string; result: JsonValue; error: string | null; token: number[]; dx: number; scale: number; epoch: ComputerControlEpoch; modes: WslPathMode[] };

export type TreeNode = { name: string; children?: TreeNode[] };
