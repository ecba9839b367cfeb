// The rules of the client cards: install line and release check, model series, card texts and
// buttons, the card order kept in local storage, card drop targets and the balance amount.
import {
  CLIENT_IDS,
  hasIncompatibleModel,
  isClaudeClient,
  isInUse,
  isManaged,
  isModelImportClient,
  nonEmpty,
  cliCheckFailed,
  type DetectionRecord,
} from './clients';

export interface TextKey {
  key: string;
  values?: Record<string, string>;
}

/** The card's install line. */
export function versionLabel(record: DetectionRecord | undefined, busy: boolean, agentId: string): TextKey {
  if (!record) return { key: busy ? 'checkingAgent' : 'agentStatusUnknown' };
  if (cliCheckFailed(record)) return { key: 'cliFailed' };
  if (record.available === false) return { key: 'notInstalled' };
  if (nonEmpty(record.version)) {
    const values = { version: record.version };
    if (record.versionKind === 'build') return { key: 'installedBuildVersion', values };
    if (agentId === 'deepseek-harness' && record.versionTarget === 'cli') return { key: 'installedCliVersion', values };
    return { key: 'installedVersion', values };
  }
  if (record.available === true) return { key: 'versionUnavailable' };
  return { key: busy ? 'checkingAgent' : 'agentStatusUnknown' };
}

export interface ClientVersion {
  parts: number[];
  tag: string | null;
}

const VERSION_PATTERN = /^v?(\d+(?:\.\d+){1,3})(?:-([\w.-]+))?(?:\+[\w.-]+)?$/;

/** Two to four numbers, an optional pre-release tag; build data after "+" is ignored. */
export function parseClientVersion(text: string): ClientVersion | null {
  const match = VERSION_PATTERN.exec(text);
  if (!match) return null;
  const parts = match[1].split('.').map(Number);
  if (!parts.every((part) => Number.isSafeInteger(part))) return null;
  return { parts, tag: match[2] ?? null };
}

const tagCollator = new Intl.Collator('en', { numeric: true });

/** Whether the latest published version is newer than the installed one. */
export function hasNewerRelease(agentId: string, record: DetectionRecord | undefined, latest: string | undefined): boolean {
  if (!record || record.available !== true || !nonEmpty(record.version) || record.versionKind === 'build') return false;
  if (!nonEmpty(latest)) return false;
  const installed = parseClientVersion(record.version);
  const published = parseClientVersion(latest);
  if (!installed || !published) return false;
  const workbuddy = agentId === 'workbuddy';
  const count = workbuddy ? Math.min(installed.parts.length, published.parts.length) : 4;
  for (let index = 0; index < count; index += 1) {
    const mine = installed.parts[index] ?? 0;
    const theirs = published.parts[index] ?? 0;
    if (mine !== theirs) return theirs > mine;
  }
  if (workbuddy) return false;
  if (installed.tag !== null && published.tag === null) return true;
  if (installed.tag !== null && published.tag !== null) return tagCollator.compare(installed.tag, published.tag) < 0;
  return false;
}

export type Series = 'domestic' | 'claude' | 'gpt' | 'other';

export interface SeriesModel {
  id: string;
  display_name?: unknown;
  provider?: unknown;
  owned_by?: unknown;
}

const DOMESTIC =
  /deep[\s_-]?seek|深度求索|kimi|moonshot|月之暗面|glm|zhipu|智谱|z\.ai|qwen|tong[\s_-]?yi|千问|通义|doubao|豆包|seed[-_ ]|minimax|海螺|mimo|baichuan|百川|ernie|hunyuan|混元|wenxin|文心|spark|星火|stepfun|阶跃/i;
const CLAUDE = /claude|sonnet|haiku|opus|fable/i;
const GPT = /gpt|codex|(?:^|[\s/])o[134](?:[-_\s]|$)/i;
const CLAUDE_VENDOR = /anthropic|claude/i;

const textOf = (value: unknown) => (typeof value === 'string' ? value : '');

/** The series a model belongs to, by its names, else by its provider and owner. */
export function modelSeries(model: SeriesModel): Series {
  const names = `${model.id} ${textOf(model.display_name)}`;
  if (DOMESTIC.test(names)) return 'domestic';
  if (CLAUDE.test(names)) return 'claude';
  if (GPT.test(names)) return 'gpt';
  const vendor = `${textOf(model.provider)} ${textOf(model.owned_by)}`;
  if (DOMESTIC.test(vendor)) return 'domestic';
  if (CLAUDE_VENDOR.test(vendor)) return 'claude';
  return 'other';
}

export const SERIES_KEYS: Record<string, string> = {
  claude: 'claudeSeries',
  gpt: 'gptSeries',
  domestic: 'domesticSeries',
};

/** The model part of a card's status: a label kept with the model, the identifier or its series. */
export function cardModelLabel(agentId: string, record: DetectionRecord): TextKey | string {
  if (agentId === 'claude-desktop' && nonEmpty(record.configuredModelLabel)) return record.configuredModelLabel;
  const model = nonEmpty(record.configuredModel) ? record.configuredModel : '';
  const series = modelSeries({ id: model });
  if (isClaudeClient(agentId) || series === 'other') return model;
  return { key: SERIES_KEYS[series] };
}

export interface CardView {
  managed: boolean;
  inUse: boolean;
  /** The status line, absent before a record exists or for a client that is not installed. */
  status: { text: TextKey | { model: TextKey | string }; connected: boolean } | null;
  recoveryGuide: boolean;
  restore: boolean;
  /** The switch button: "configureModels" or "switchModel", or null. */
  switchKey: 'configureModels' | 'switchModel' | null;
  /** The download button: "repairCli" or "download", or null. */
  downloadKey: 'repairCli' | 'download' | null;
  main: 'disconnect' | 'agentReselectModel' | 'connectRouter';
  cliFailed: boolean;
}

/** Texts and buttons of one card. */
export function cardView(agentId: string, record: DetectionRecord | undefined): CardView {
  const managed = isManaged(record);
  const inUse = isInUse(record);
  const incompatible = hasIncompatibleModel(record);
  const modelImport = isModelImportClient(agentId);
  let status: CardView['status'] = null;
  if (record && record.available !== false) {
    let key = 'notConnected';
    if (incompatible) key = 'agentIncompatibleModel';
    else if (record.connected === true) {
      if (!nonEmpty(record.restoreBackupId)) key = 'externalConfig';
      else key = modelImport ? 'connectionConfigured' : 'connectedConfig';
    }
    const label = cardModelLabel(agentId, record);
    const labelShown = typeof label === 'string' ? label.length > 0 : true;
    const text = inUse && labelShown && !modelImport && !incompatible ? { model: label } : { key };
    status = { text, connected: inUse && !incompatible };
  }
  return {
    managed,
    inUse,
    status,
    recoveryGuide: record?.connected === true && !nonEmpty(record.restoreBackupId),
    restore: nonEmpty(record?.restoreBackupId) && record?.connected !== true,
    switchKey: inUse ? (modelImport ? 'configureModels' : 'switchModel') : null,
    downloadKey: record?.available === false ? (cliCheckFailed(record) ? 'repairCli' : 'download') : null,
    main: managed ? 'disconnect' : incompatible ? 'agentReselectModel' : 'connectRouter',
    cliFailed: cliCheckFailed(record),
  };
}

export interface MenuItems {
  open: 'openTerminal' | 'openAgent' | null;
  reconnect: boolean;
  disconnect: boolean;
}

/** The entries of a card's context menu (diagnostics is always there). */
export function menuItems(agentId: string, record: DetectionRecord | undefined, commandLine: boolean): MenuItems {
  const inUse = isInUse(record);
  const restorable =
    nonEmpty(record?.restoreBackupId) &&
    (record?.connected === true || hasIncompatibleModel(record) || isModelImportClient(agentId));
  return { open: inUse ? (commandLine ? 'openTerminal' : 'openAgent') : null, reconnect: inUse, disconnect: restorable };
}

// ---------- card order ----------

export const LAYOUT_STORAGE_KEY = 'zeptu.agent-layout.v1';

export interface CardLayout {
  order: string[];
}

/** Keeps the known identifiers once each, in their given order, then adds the missing ones. */
export function sanitiseOrder(order: unknown): string[] {
  const kept: string[] = [];
  if (Array.isArray(order)) {
    for (const id of order) {
      if (typeof id === 'string' && CLIENT_IDS.includes(id) && !kept.includes(id)) kept.push(id);
    }
  }
  return [...kept, ...CLIENT_IDS.filter((id) => !kept.includes(id))];
}

function storage(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

export function loadCardLayout(): CardLayout {
  const store = storage();
  if (!store) return { order: [...CLIENT_IDS] };
  try {
    const value: unknown = JSON.parse(store.getItem(LAYOUT_STORAGE_KEY) ?? 'null');
    const order = typeof value === 'object' && value !== null ? (value as { order?: unknown }).order : undefined;
    return { order: sanitiseOrder(order) };
  } catch {
    return { order: [...CLIENT_IDS] };
  }
}

export function saveCardLayout(layout: CardLayout): void {
  try {
    storage()?.setItem(LAYOUT_STORAGE_KEY, JSON.stringify({ order: layout.order }));
  } catch {
    // A full or disabled storage only means the order lasts until the page reloads.
  }
}

/** Moves a card to the place its target had before the move. */
export function moveCard(order: readonly string[], moved: string, target: string): string[] {
  if (moved === target || !order.includes(target) || !order.includes(moved)) return [...order];
  const targetIndex = order.indexOf(target);
  const rest = order.filter((id) => id !== moved);
  rest.splice(targetIndex, 0, moved);
  return rest;
}

export interface Point {
  x: number;
  y: number;
}

export interface Box {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

const centre = (box: Box): Point => ({ x: (box.left + box.right) / 2, y: (box.top + box.bottom) / 2 });

/**
 * The card a drag at the given pointer point drops onto: none (the dragged card stays) when the
 * point lies left, right, above or below every card; else the card whose centre is nearest.
 */
export function dropTarget<T>(point: Point, cards: ReadonlyArray<{ id: T; box: Box }>): T | null {
  if (cards.length === 0) return null;
  const outside =
    cards.every(({ box }) => point.x < box.left) ||
    cards.every(({ box }) => point.x > box.right) ||
    cards.every(({ box }) => point.y < box.top) ||
    cards.every(({ box }) => point.y > box.bottom);
  if (outside) return null;
  let best = cards[0];
  let bestDistance = Infinity;
  for (const card of cards) {
    const { x, y } = centre(card.box);
    const distance = Math.hypot(x - point.x, y - point.y);
    if (distance < bestDistance) {
      best = card;
      bestDistance = distance;
    }
  }
  return best.id;
}

// ---------- wallet ----------

const dollars = new Intl.NumberFormat('en-US', {
  style: 'currency',
  currency: 'USD',
  minimumFractionDigits: 2,
  maximumFractionDigits: 2,
});

export function formatBalance(value: unknown): string {
  if (typeof value === 'number') return Number.isFinite(value) ? dollars.format(value) : '—';
  if (typeof value !== 'string' || value.trim() === '') return '—';
  const amount = Number(value);
  return Number.isFinite(amount) ? dollars.format(amount) : '—';
}

/** Counter for overlapping calls: only the newest call's answer may be published. */
export class Generation {
  private current = 0;

  next(): number {
    this.current += 1;
    return this.current;
  }

  isCurrent(generation: number): boolean {
    return generation === this.current;
  }
}
