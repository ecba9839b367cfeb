// The local AI clients of the workspace, the groups that decide how each one is connected and
// opened, and the reading of a client's detection record.

export interface ClientInfo {
  /** Client identifier; also the dictionary key of its display name. */
  id: string;
  /** Style name of its icon box. */
  iconStyle: string;
  /** Picture under /assets/agents/. */
  icon: string;
}

/** The cards in their default order. */
export const CLIENTS: readonly ClientInfo[] = [
  { id: 'claude-desktop', iconStyle: 'claude', icon: 'desktop-claude.png' },
  { id: 'codex-desktop', iconStyle: 'codex', icon: 'desktop-codex.png' },
  { id: 'claude-cli', iconStyle: 'claude', icon: 'desktop-claude.png' },
  { id: 'codex-cli', iconStyle: 'codex', icon: 'desktop-codex.png' },
  { id: 'workbuddy', iconStyle: 'workbuddy', icon: 'workbuddy.png' },
  { id: 'deepseek-harness', iconStyle: 'deepseek-harness', icon: 'deepseek-harness.png' },
];

export const CLIENT_IDS: readonly string[] = CLIENTS.map((client) => client.id);

export function clientInfo(id: string): ClientInfo | undefined {
  return CLIENTS.find((client) => client.id === id);
}

/** Clients that receive a list of models; the user picks one inside the client. */
export function isModelImportClient(id: string): boolean {
  return id === 'workbuddy' || id === 'deepseek-harness';
}

/** Clients that open in Terminal. */
export function isCommandLineClient(id: string): boolean {
  return id === 'claude-cli' || id === 'codex-cli' || id === 'kimi-code';
}

export function isClaudeClient(id: string): boolean {
  return id.includes('claude');
}

export function isCodexClient(id: string): boolean {
  return id.includes('codex');
}

/** A client's detection record as the local command `detect` answers it (only these are read). */
export interface DetectionRecord {
  agentId?: string;
  home?: string;
  configPath?: string | null;
  connected?: boolean;
  configuredModel?: string | null;
  configuredModelLabel?: string | null;
  configuredEffort?: string | null;
  configuredProtocol?: string | null;
  incompatibleModel?: string | null;
  cliInstalled?: boolean;
  desktopInstalled?: boolean;
  available?: boolean;
  codexLoginAvailable?: boolean;
  restoreBackupId?: string | null;
  warnings?: unknown;
  version?: string | null;
  versionKind?: string | null;
  versionTarget?: string | null;
  versionStatus?: string | null;
  [key: string]: unknown;
}

export type Detections = Record<string, DetectionRecord>;

export function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

export function nonEmpty(value: unknown): value is string {
  return typeof value === 'string' && value.length > 0;
}

/** A command-line client whose version probe could not start or failed. */
export function cliCheckFailed(record: DetectionRecord | undefined): boolean {
  return (
    record !== undefined &&
    record.available === false &&
    record.versionTarget === 'cli' &&
    (record.versionStatus === 'spawn_failed' || record.versionStatus === 'command_failed')
  );
}

/** Connected through a backup that this application made. */
export function isManaged(record: DetectionRecord | undefined): boolean {
  return record !== undefined && record.connected === true && nonEmpty(record.restoreBackupId);
}

export function isInUse(record: DetectionRecord | undefined): boolean {
  return isManaged(record) && record?.available === true;
}

export function hasIncompatibleModel(record: DetectionRecord | undefined): boolean {
  return record !== undefined && nonEmpty(record.incompatibleModel);
}
