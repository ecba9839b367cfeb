import { describe, expect, it } from 'vitest';
import type { DetectionRecord } from '../../src/workspace/clients';
import { checkText } from '../../src/workspace/diagnostics';
import {
  Generation,
  LAYOUT_STORAGE_KEY,
  cardView,
  dropTarget,
  formatBalance,
  hasNewerRelease,
  loadCardLayout,
  menuItems,
  modelSeries,
  moveCard,
  parseClientVersion,
  saveCardLayout,
  versionLabel,
} from '../../src/workspace/rules';

const DEFAULT = ['claude-desktop', 'codex-desktop', 'claude-cli', 'codex-cli', 'workbuddy', 'deepseek-harness'];
const installed = (version: string, extra: DetectionRecord = {}): DetectionRecord => ({
  available: true,
  version,
  versionKind: 'application',
  versionTarget: 'desktop',
  versionStatus: 'ok',
  ...extra,
});

describe('versionLabel', () => {
  it.each([
    ['no record while busy', undefined, true, 'codex-cli', 'checkingAgent'],
    ['no record', undefined, false, 'codex-cli', 'agentStatusUnknown'],
    ['a CLI that failed to start', { available: false, versionTarget: 'cli', versionStatus: 'spawn_failed' }, false, 'codex-cli', 'cliFailed'],
    ['a CLI whose probe failed', { available: false, versionTarget: 'cli', versionStatus: 'command_failed' }, false, 'claude-cli', 'cliFailed'],
    ['a CLI that is missing', { available: false, versionTarget: 'cli', versionStatus: 'not_installed' }, false, 'claude-cli', 'notInstalled'],
    ['a build number', installed('2601', { versionKind: 'build' }), false, 'codex-desktop', 'installedBuildVersion'],
    ['the harness CLI', installed('1.4.0', { versionTarget: 'cli' }), false, 'deepseek-harness', 'installedCliVersion'],
    ['another CLI', installed('1.4.0', { versionTarget: 'cli' }), false, 'codex-cli', 'installedVersion'],
    ['installed without a version', { available: true, version: null }, false, 'workbuddy', 'versionUnavailable'],
  ] as const)('%s', (_name, record, busy, agentId, key) => {
    expect(versionLabel(record as DetectionRecord | undefined, busy, agentId).key).toBe(key);
  });
});

describe('release check', () => {
  it('parses two to four numbers with an optional tag and ignores build data', () => {
    expect(parseClientVersion('v2.0.1+build.7')).toEqual({ parts: [2, 0, 1], tag: null });
    expect(parseClientVersion('1.2.0-rc.1')).toEqual({ parts: [1, 2, 0], tag: 'rc.1' });
    for (const text of ['7', '1.2.3.4.5', '9007199254740992.1', ' 1.2', '1.2-', 'x1.2']) {
      expect(parseClientVersion(text), text).toBeNull();
    }
    expect(parseClientVersion('9007199254740991.0')).toEqual({ parts: [9007199254740991, 0], tag: null });
  });

  it.each([
    ['codex-cli', '1.2', '1.2.0', false],
    ['codex-cli', '1.2.0-beta.2', '1.2.0-beta.10', true],
    ['codex-cli', '1.2.0-beta.10', '1.2.0-beta.2', false],
    ['codex-cli', '1.2.0-rc.1', '1.2.0', true],
    ['codex-cli', '1.2.0', '1.2.0-rc.1', false],
    ['codex-cli', 'v2.0.1+build.7', '2.0.2', true],
    ['codex-cli', '2.0.2', '2.0.1', false],
    ['codex-cli', '1.2.3', '1.2.3.1', true],
    ['workbuddy', '4.1.7', '4.1', false],
    ['workbuddy', '4.1.7', '4.2', true],
    ['workbuddy', '4.1.0-beta', '4.1.0', false],
    ['codex-cli', '7', '8.0', false],
    ['codex-cli', '1.0.0', '1.2.3.4.5', false],
    ['codex-cli', '1.0', '9007199254740992.0', false],
  ])('%s %s against %s: newer %s', (agentId, mine, latest, newer) => {
    expect(hasNewerRelease(agentId, installed(mine), latest)).toBe(newer);
  });

  it('never offers a release for a build number, a client that is not installed or no latest version', () => {
    expect(hasNewerRelease('codex-desktop', installed('2601', { versionKind: 'build' }), '2700')).toBe(false);
    expect(hasNewerRelease('codex-cli', { ...installed('1.0.0'), available: false }, '2.0.0')).toBe(false);
    expect(hasNewerRelease('codex-cli', installed('1.0.0'), undefined)).toBe(false);
    expect(hasNewerRelease('codex-cli', undefined, '2.0.0')).toBe(false);
  });
});

describe('modelSeries', () => {
  it.each([
    [{ id: 'deepseek-v3' }, 'domestic'],
    [{ id: 'deep_seek-r1' }, 'domestic'],
    [{ id: 'x-model', display_name: '通义千问 Max' }, 'domestic'],
    [{ id: 'glm-4.6' }, 'domestic'],
    [{ id: 'seed-1.6' }, 'domestic'],
    [{ id: 'claude-sonnet-4-5' }, 'claude'],
    [{ id: 'anything', display_name: 'Opus' }, 'claude'],
    [{ id: 'gpt-5.1' }, 'gpt'],
    [{ id: 'o3' }, 'gpt'],
    [{ id: 'openai/o4-mini' }, 'gpt'],
    [{ id: 'o30' }, 'other'],
    [{ id: 'gpt-oss-kimi-distill' }, 'domestic'],
    [{ id: 'mystery', provider: 'Moonshot AI' }, 'domestic'],
    [{ id: 'mystery', owned_by: 'anthropic' }, 'claude'],
    [{ id: 'mystery', provider: 'openai' }, 'other'],
    [{ id: 'gemini-2.5-pro' }, 'other'],
  ])('%j is %s', (model, series) => {
    expect(modelSeries(model)).toBe(series);
  });
});

describe('cardView', () => {
  const managed: DetectionRecord = { ...installed('1.0'), connected: true, restoreBackupId: 'b-1', configuredModel: 'gpt-5.1' };

  it('names the configured model by its label, identifier or series', () => {
    const status = (agentId: string, record: DetectionRecord) => cardView(agentId, record).status?.text;
    expect(status('claude-desktop', { ...managed, configuredModel: 'claude-opus-4', configuredModelLabel: 'Opus 4' })).toEqual({ model: 'Opus 4' });
    expect(status('claude-cli', { ...managed, configuredModel: 'deepseek-v3' })).toEqual({ model: 'deepseek-v3' });
    expect(status('codex-cli', managed)).toEqual({ model: { key: 'gptSeries' } });
    expect(status('codex-cli', { ...managed, configuredModel: 'deepseek-v3' })).toEqual({ model: { key: 'domesticSeries' } });
    expect(status('codex-cli', { ...managed, configuredModel: 'gemini-2.5-pro' })).toEqual({ model: 'gemini-2.5-pro' });
    // Without a configured model, and for the model-import clients, the status key stands alone.
    expect(status('codex-cli', { ...managed, configuredModel: null })).toEqual({ key: 'connectedConfig' });
    expect(status('workbuddy', managed)).toEqual({ key: 'connectionConfigured' });
  });

  it('picks the status, the buttons and the main action from the record', () => {
    const cases: Array<[string, string, DetectionRecord | undefined, Partial<ReturnType<typeof cardView>>, string | null]> = [
      ['before the first refresh', 'codex-cli', undefined, { main: 'connectRouter', downloadKey: null, switchKey: null }, null],
      ['not connected', 'codex-cli', installed('1.0'), { main: 'connectRouter', restore: false }, 'notConnected'],
      ['externally managed', 'workbuddy', { ...installed('1.0'), connected: true }, { recoveryGuide: true, main: 'connectRouter' }, 'externalConfig'],
      ['restorable, not connected', 'codex-cli', { ...installed('1.0'), restoreBackupId: 'b-1' }, { restore: true, main: 'connectRouter' }, 'notConnected'],
      ['incompatible model', 'claude-desktop', { ...installed('1.0'), incompatibleModel: 'gpt-5' }, { main: 'agentReselectModel' }, 'agentIncompatibleModel'],
      ['managed, incompatible', 'claude-desktop', { ...managed, incompatibleModel: 'gpt-5' }, { main: 'disconnect', switchKey: 'switchModel' }, 'agentIncompatibleModel'],
      ['managed model import', 'deepseek-harness', managed, { main: 'disconnect', switchKey: 'configureModels' }, 'connectionConfigured'],
      ['managed but uninstalled', 'codex-desktop', { ...managed, available: false }, { main: 'disconnect', switchKey: null, downloadKey: 'download' }, null],
      ['broken CLI', 'codex-cli', { available: false, versionTarget: 'cli', versionStatus: 'spawn_failed' }, { downloadKey: 'repairCli' }, null],
    ];
    for (const [name, agentId, record, expected, statusKey] of cases) {
      const view = cardView(agentId, record);
      expect(view, name).toMatchObject(expected);
      const text = view.status?.text;
      expect(text && 'key' in text ? text.key : null, name).toBe(statusKey);
    }
    expect(cardView('codex-cli', managed).status?.connected).toBe(true);
    expect(cardView('claude-desktop', { ...managed, incompatibleModel: 'gpt-5' }).status?.connected).toBe(false);
  });

  it('lists the menu entries the record allows', () => {
    expect(menuItems('codex-cli', managed, true)).toEqual({ open: 'openTerminal', reconnect: true, disconnect: true });
    expect(menuItems('claude-desktop', managed, false)).toEqual({ open: 'openAgent', reconnect: true, disconnect: true });
    expect(menuItems('codex-cli', installed('1.0'), true)).toEqual({ open: null, reconnect: false, disconnect: false });
    // A restorable backup of a disconnected client shows the entry only for model-import clients.
    const restorable = { ...installed('1.0'), restoreBackupId: 'b-1' };
    expect(menuItems('codex-cli', restorable, true).disconnect).toBe(false);
    expect(menuItems('workbuddy', restorable, false).disconnect).toBe(true);
    expect(menuItems('claude-desktop', { ...restorable, incompatibleModel: 'gpt-5' }, false).disconnect).toBe(true);
  });
});

describe('card layout', () => {
  it.each([
    ['nothing stored', null, DEFAULT],
    ['unknown and repeated entries', '{"order":["codex-cli","unknown","codex-cli"]}', ['codex-cli', ...DEFAULT.filter((id) => id !== 'codex-cli')]],
    ['not JSON', '{order', DEFAULT],
    ['an order that is not a list', '{"order":"codex-cli"}', DEFAULT],
    ['a JSON null', 'null', DEFAULT],
    ['a full order', JSON.stringify({ order: [...DEFAULT].reverse() }), [...DEFAULT].reverse()],
  ])('%s', (_name, stored, order) => {
    if (stored !== null) localStorage.setItem(LAYOUT_STORAGE_KEY, stored);
    expect(loadCardLayout().order).toEqual(order);
  });

  it('falls back to the default order when the storage cannot be used', () => {
    const original = Object.getOwnPropertyDescriptor(globalThis, 'localStorage');
    Object.defineProperty(globalThis, 'localStorage', {
      configurable: true,
      get() {
        throw new Error('storage is disabled');
      },
    });
    try {
      expect(loadCardLayout().order).toEqual(DEFAULT);
      expect(() => saveCardLayout({ order: DEFAULT })).not.toThrow();
    } finally {
      if (original) Object.defineProperty(globalThis, 'localStorage', original);
    }
  });

  it('moves a card to the place its target had', () => {
    const ids = ['1', '2', '3', '4', '5', '6'];
    expect(moveCard(ids, '1', '3')).toEqual(['2', '3', '1', '4', '5', '6']);
    expect(moveCard(ids, '4', '2')).toEqual(['1', '4', '2', '3', '5', '6']);
    expect(moveCard(ids, '2', '2')).toEqual(ids);
    expect(moveCard(ids, '2', '9')).toEqual(ids);
  });

  it('drops onto the nearest card, or onto none beyond every card', () => {
    const box = (left: number, top: number) => ({ left, top, right: left + 100, bottom: top + 50 });
    const cards = [
      { id: 'a', box: box(0, 0) },
      { id: 'b', box: box(110, 0) },
      { id: 'c', box: box(0, 60) },
      { id: 'd', box: box(110, 60) },
    ];
    expect(dropTarget({ x: 160, y: 20 }, cards)).toBe('b');
    expect(dropTarget({ x: 105, y: 80 }, cards)).toBe('c');
    // In the gap between two cards: still the nearest centre.
    expect(dropTarget({ x: 120, y: 57 }, cards)).toBe('d');
    for (const point of [{ x: -5, y: 20 }, { x: 215, y: 20 }, { x: 50, y: -3 }, { x: 50, y: 111 }]) {
      expect(dropTarget(point, cards), JSON.stringify(point)).toBeNull();
    }
  });
});

describe('formatBalance', () => {
  it.each([
    [12.5, '$12.50'],
    ['12.5', '$12.50'],
    [0, '$0.00'],
    [1234.5, '$1,234.50'],
    ['-3.456', '-$3.46'],
    ['', '—'],
    ['   ', '—'],
    [null, '—'],
    [undefined, '—'],
    ['abc', '—'],
    [Number.NaN, '—'],
    [{}, '—'],
  ])('%j shows %s', (value, shown) => {
    expect(formatBalance(value)).toBe(shown);
  });
});

describe('Generation', () => {
  it('lets only the newest call publish', () => {
    const generation = new Generation();
    const first = generation.next();
    expect(generation.isCurrent(first)).toBe(true);
    const second = generation.next();
    expect(generation.isCurrent(first)).toBe(false);
    expect(generation.isCurrent(second)).toBe(true);
  });
});

describe('checkText', () => {
  it.each([
    [{ id: 'config', ok: false, message: 'invalid_config: expected a table at line 3' }, { key: 'diagnosticInvalidConfig' }],
    [{ id: 'config', ok: false, message: 'unsafe_path: path runs through a symbolic link' }, { key: 'diagnosticUnsafePath' }],
    [{ id: 'agent', ok: false, message: 'cli_unavailable: CLI failed to start or returned an error' }, { key: 'errors.cliUnavailable' }],
    [{ id: 'zeptu', ok: false, message: 'dsh_config_conflict: the home patch overrides the route' }, { key: 'diagnosticConfigConflict' }],
    [{ id: 'config', ok: false, message: 'Configuration file is missing' }, { key: 'diagnosticConfigFail' }],
    // A passing check uses its own text even when its message looks like an error.
    [{ id: 'config', ok: true, message: 'read_failed: stale message' }, { key: 'diagnosticConfigOk' }],
    [{ id: 'environment', ok: false, message: 'OPENAI_API_KEY is set' }, { key: 'diagnosticEnvFail' }],
    [{ id: 'sandbox', ok: false, message: 'Sandbox profile is missing' }, { message: 'Sandbox profile is missing' }],
    [{ id: 'sandbox', ok: false, message: 'read_failed: no access' }, { key: 'diagnosticReadFailed' }],
  ])('%j', (check, text) => {
    expect(checkText(check)).toEqual(text);
  });
});
