// The signed-in workspace in headless Chromium under the content security policy: client cards
// from stubbed detections, connecting, disconnecting with a conflict review, diagnosis, open and
// download, the card order and the connectivity test.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { launchChromium } from './chromium.mjs';
import { openInterface, texts } from './harness.mjs';

const en = (await import('../../src/i18n/locales/en.json', { with: { type: 'json' } })).default;

const USER = { userId: 'u-1', email: 'lin@example.com', nickname: 'Lin', personalAccountEnabled: true };
const screenshots = process.env.ZEPTU_UI_SCREENSHOTS;
const ORDER = ['claude-desktop', 'codex-desktop', 'claude-cli', 'codex-cli', 'workbuddy', 'deepseek-harness'];

const version = (value, target, kind = 'application') => ({
  version: value,
  versionSource: target === 'cli' ? 'cli-command' : 'macos-bundle',
  versionKind: kind,
  versionTarget: target,
  versionStatus: 'ok',
});

/** Detection records as the core answers them, one per client. */
const DETECTIONS = {
  'claude-desktop': {
    agentId: 'claude-desktop',
    home: '/Users/lin/Library/Application Support/Claude-3p',
    configPath: '/Users/lin/Library/Application Support/Claude-3p/claude_desktop_config.json',
    configExists: true,
    connected: true,
    configuredModel: 'claude-sonnet-4-5',
    configuredModelLabel: 'Claude Sonnet 4.5',
    incompatibleModel: null,
    desktopInstalled: true,
    available: true,
    supported: true,
    restoreBackupId: 'b-claude-desktop-1',
    ...version('1.0.211', 'desktop'),
  },
  'codex-desktop': {
    agentId: 'codex-desktop',
    home: '/Users/lin/.codex',
    configPath: '/Users/lin/.codex/config.toml',
    connected: false,
    configuredModel: null,
    desktopInstalled: true,
    available: true,
    restoreBackupId: null,
    preserveCodexLogin: false,
    codexLoginAvailable: true,
    ...version('2601', 'desktop', 'build'),
  },
  'claude-cli': {
    agentId: 'claude-cli',
    home: '/Users/lin/.claude',
    configPath: '/Users/lin/.claude/settings.json',
    connected: false,
    cliInstalled: false,
    available: false,
    restoreBackupId: null,
    version: null,
    versionSource: null,
    versionKind: null,
    versionTarget: 'cli',
    versionStatus: 'not_installed',
  },
  'codex-cli': {
    agentId: 'codex-cli',
    home: '/Users/lin/.codex',
    configPath: '/Users/lin/.codex/config.toml',
    connected: true,
    configuredModel: 'gpt-5-codex',
    configuredEffort: 'high',
    incompatibleModel: null,
    cliInstalled: true,
    available: true,
    restoreBackupId: 'b-codex-cli-2',
    preserveCodexLogin: false,
    codexLoginAvailable: true,
    ...version('0.50.0', 'cli'),
  },
  workbuddy: {
    agentId: 'workbuddy',
    home: '/Users/lin/.workbuddy',
    configPath: '/Users/lin/.workbuddy/models.json',
    connected: true,
    configuredModel: 'deepseek-v3',
    desktopInstalled: true,
    available: true,
    restoreBackupId: null,
    warnings: [],
    ...version('4.1.7', 'desktop'),
  },
};

const LATEST = { 'codex-cli': '0.51.0', 'claude-desktop': '1.0.211', workbuddy: '4.1' };

function workspaceResponses(overrides = {}) {
  const responses = {
    session_restore: [{ resolve: USER }],
    'gateway_request:balance': [{ resolve: { availableBalanceAmount: '1234.5', currency: 'USD' } }],
    'local_command:detect:deepseek-harness': [{ reject: 'read_failed: Could not read /Users/lin/.dsh/cordis.patch.yml' }],
  };
  for (const [agentId, record] of Object.entries(DETECTIONS)) responses[`local_command:detect:${agentId}`] = [{ resolve: record }];
  for (const [agentId, latest] of Object.entries(LATEST)) responses[`local_command:agent_latest_version:${agentId}`] = [{ resolve: latest }];
  responses['local_command:agent_latest_version'] = [{ resolve: null }];
  return { ...responses, ...overrides };
}

let browser;
before(async () => {
  browser = await launchChromium();
});
after(async () => {
  await browser?.close();
});

async function openWorkspace(overrides = {}, config = {}) {
  const ui = await openInterface(browser, { ...config, responses: workspaceResponses(overrides) });
  // A step that never happens fails with its own message well before the test's time limit.
  ui.page.setDefaultTimeout(8000);
  await ui.page.locator('.workspace-card').first().waitFor();
  // The first refresh has settled once the wallet refresh button is enabled again.
  await ui.page.locator('.wallet-refresh:not([disabled])').waitFor();
  return ui;
}

const card = (page, agentId) => page.locator(`.workspace-card[data-agent-id="${agentId}"]`);
const localCalls = async (ui, operation) =>
  (await ui.calls()).filter((call) => call.command === 'local_command' && call.args.operation === operation).map((call) => call.args.payload);
const toast = (page) => page.locator('.feedback-message .MuiAlert-message');

/** Takes a screenshot once transitions have ended (only when screenshots were asked for). */
async function shot(page, name, options = {}) {
  if (!screenshots) return;
  mkdirSync(screenshots, { recursive: true });
  await page.evaluate(() => document.fonts.ready);
  await page.waitForFunction(() => document.getAnimations().every((animation) => animation.playState !== 'running'));
  await page.screenshot({ path: path.join(screenshots, `${name}.png`), ...options });
}

async function toastOf(page, text) {
  await page.locator('.feedback-message', { hasText: text }).waitFor();
  return page.locator('.feedback-message').getAttribute('class');
}

test('the signed-in workspace shows each client as its detection says', async () => {
  const ui = await openWorkspace();
  const { page } = ui;
  assert.deepEqual(await page.$$eval('.workspace-card', (cards) => cards.map((one) => one.dataset.agentId)), ORDER);
  assert.deepEqual(await texts(page, '.agent-name'), ORDER.map((id) => en[id]));
  assert.equal(await page.locator('.wallet-amount').textContent(), '$1,234.50');

  // Every client is detected once, with only its identifier; versions are looked up for the
  // installed clients that report one.
  assert.deepEqual(await localCalls(ui, 'detect'), ORDER.map((agentId) => ({ agentId })));
  await page.locator('.card-latest').waitFor();
  assert.deepEqual(await localCalls(ui, 'agent_latest_version'), [
    { agentId: 'claude-desktop', versionTarget: 'desktop' },
    { agentId: 'codex-desktop', versionTarget: 'desktop' },
    { agentId: 'codex-cli', versionTarget: 'cli' },
    { agentId: 'workbuddy', versionTarget: 'desktop' },
  ]);
  const balance = (await ui.calls()).filter((call) => call.args?.operation === 'balance');
  assert.deepEqual(balance, [{ command: 'gateway_request', args: { operation: 'balance', payload: {} } }]);

  const line = async (agentId, selector) => (await card(page, agentId).locator(selector).allTextContents()).map((text) => text.trim());
  const cases = [
    // id, install line, status, status-line buttons, controls
    ['claude-desktop', 'Version: 1.0.211', 'Connected: Claude Sonnet 4.5', [en.switchModel], [en.disconnect]],
    ['codex-desktop', 'Build: 2601', en.notConnected, [], [en.connectRouter]],
    ['claude-cli', en.notInstalled, null, [], [en.download, en.connectRouter]],
    ['codex-cli', 'Version: 0.50.0', 'Connected: GPT series', [en.switchModel], [en.disconnect]],
    ['workbuddy', 'Version: 4.1.7', en.externalConfig, [en.recoveryGuide], [en.connectRouter]],
    ['deepseek-harness', en.agentStatusUnknown, null, [], [en.connectRouter]],
  ];
  for (const [agentId, install, status, statusButtons, controls] of cases) {
    assert.equal((await card(page, agentId).locator('.card-version').textContent()).trim(), install, agentId);
    assert.deepEqual(await line(agentId, '.card-state'), status ? [status] : [], agentId);
    assert.deepEqual(await line(agentId, '.card-status-line button'), statusButtons, agentId);
    assert.deepEqual(await line(agentId, '.card-controls button'), controls, agentId);
  }
  // Only the CLI with a newer release offers it, with the version as its tooltip.
  assert.equal(await page.locator('.card-latest').count(), 1);
  assert.equal(await card(page, 'codex-cli').locator('.card-latest').getAttribute('title'), '0.51.0');
  assert.equal(await card(page, 'codex-cli').locator('.agent-connection-button').getAttribute('data-connected'), 'true');
  assert.equal(await card(page, 'codex-desktop').locator('.agent-connection-button').getAttribute('data-connected'), 'false');
  assert.match(await card(page, 'claude-desktop').locator('.card-state').getAttribute('class'), /card-state-connected/);
  assert.equal(await card(page, 'claude-cli').locator('.download-before-connect').getAttribute('aria-label'), 'Download Claude Code CLI');

  // The recovery guide names the configuration file of an externally managed connection.
  await card(page, 'workbuddy').getByRole('button', { name: en.recoveryGuide }).click();
  const guide = page.getByRole('dialog', { name: en.recoveryGuide });
  await guide.waitFor();
  assert.match(await guide.textContent(), /No pre-connection backup for WorkBuddy/);
  assert.equal(await guide.locator('code').textContent(), '/Users/lin/.workbuddy/models.json');
  await guide.getByRole('button', { name: en.close }).click();

  await shot(page, 'workspace', { fullPage: true });
  await ui.close();
});

const KEYS = {
  total: 2,
  records: [
    { apiKeyId: 11, keyName: 'Laptop', keyPrefix: 'sk-zt-ab12', status: 'active', plainApiKey: 'sk-zt-ab12-secret-value' },
    { apiKeyId: 12, keyName: 'Old key', keyPrefix: 'sk-zt-cd34', status: 'active', plainApiKey: '  ' },
  ],
};
const MODELS = {
  object: 'list',
  data: [
    { id: 'gpt-5-codex', display_name: 'GPT-5 Codex', owned_by: 'openai', supported_reasoning_levels: ['low', 'medium', 'high'], default_reasoning_level: 'medium' },
    { id: 'gpt-5.1', display_name: 'GPT-5.1', owned_by: 'openai' },
    { id: 'claude-sonnet-4', display_name: 'Claude Sonnet 4', owned_by: 'anthropic' },
    { id: 'deepseek-v3', display_name: 'DeepSeek V3', owned_by: 'deepseek' },
    { id: 'text-embedding-3-large', owned_by: 'openai' },
  ],
};
const CODEX_CATALOGUE = [
  { modelCode: 'gpt-5.1', modelName: 'GPT-5.1', provider: 'openai', supportedReasoningLevels: ['minimal', 'low', 'medium', 'high'], defaultReasoningLevel: 'medium' },
];
const CAPS = {
  'gpt-5-codex': { levels: ['low', 'medium', 'high'], default: 'medium' },
  'gpt-5.1': { levels: ['minimal', 'low', 'medium', 'high'], default: 'medium' },
  'deepseek-v3': { levels: ['high'], default: 'high' },
};
const PREVIEW = {
  planId: '7d3f0c9e-2b1a-4c6d-9e8f-0a1b2c3d4e5f',
  kind: 'connection',
  home: '/Users/lin/.codex',
  agentId: 'codex-cli',
  stats: { scannedFiles: 0, candidateSessions: 0, changedFiles: 2, sqliteRows: 0, skippedFiles: 0 },
  warnings: [],
  changes: [{ path: '/Users/lin/.codex/config.toml', kind: 'update', before: 'model = "o3"', after: 'model = "gpt-5.1"' }],
};
const APPLIED = { runId: 'b-codex-cli-3', backupId: 'b-codex-cli-3', stats: PREVIEW.stats, restartRequired: true, changedFiles: 2, warnings: [] };

function connectResponses(overrides = {}) {
  return {
    'gateway_request:keys': [{ resolve: KEYS }],
    'gateway_request:models': [{ resolve: MODELS }],
    'gateway_request:codexModels': [{ resolve: CODEX_CATALOGUE }],
    'local_command:codex_capabilities': [{ resolve: CAPS }],
    'local_command:connection_preview': [{ resolve: PREVIEW }],
    'local_command:connection_apply': [{ resolve: APPLIED }],
    'local_command:connection_cancel': [{ resolve: { planId: PREVIEW.planId, cancelled: false } }],
    ...overrides,
  };
}

async function toModelStep(ui, agentId, action) {
  const { page } = ui;
  const button = action === 'switch' ? card(page, agentId).getByRole('button', { name: en.switchModel }) : card(page, agentId).locator('.agent-connection-button');
  await button.click();
  const dialog = page.locator('.connection-dialog');
  await dialog.locator('.api-key-card.active').waitFor();
  return dialog;
}

test('switching the models of a connected Codex CLI previews, applies and always cancels the plan', async () => {
  const ui = await openWorkspace(connectResponses());
  const { page } = ui;
  const dialog = await toModelStep(ui, 'codex-cli', 'switch');
  assert.equal(await dialog.locator('.connection-dialog-title').textContent(), en['codex-cli']);
  // The only usable key is chosen at once; the one without a readable value cannot be picked.
  assert.deepEqual(await texts(page, '.api-key-card-status'), [`✓ ${en.keySelected}`, en.unavailable]);
  assert.deepEqual(await texts(page, '.api-key-card-masked'), ['sk-zt-ab12••••••••', en.keyPlainMissing]);
  assert.equal(await dialog.locator('.api-key-card').nth(1).isDisabled(), true);
  await shot(page, 'connection-key-step');

  await dialog.getByRole('button', { name: en.next }).click();
  await dialog.locator('.model-series-grid').waitFor();
  assert.equal(await dialog.locator('.connection-dialog-title').textContent(), 'Choose a model for ChatGPT');
  assert.deepEqual(await texts(page, '.model-series-title'), [en.gptSeries, en.domesticSeries]);
  assert.deepEqual(await texts(page, '.model-series-text'), ['GPT-5 Codex · GPT-5.1', en.domesticSeriesBody]);
  // The configured model is a GPT model: the GPT series comes first, with all of its models.
  assert.equal(await dialog.locator('.model-series-card.active .model-series-title').textContent(), en.gptSeries);
  assert.equal(await dialog.getByRole('combobox', { name: en.selectModel }).textContent(), 'All models (2)');
  // The configured effort of the configured model is the one offered.
  assert.equal(await dialog.getByRole('combobox', { name: 'Default reasoning effort · gpt-5-codex' }).textContent(), en.effort_high);
  assert.equal(await dialog.getByRole('checkbox', { name: en.preserveCodexLogin }).isChecked(), true);
  await shot(page, 'connection-model-step');

  await dialog.getByRole('combobox', { name: en.selectModel }).click();
  await page.getByRole('option', { name: 'GPT-5.1' }).click();
  await dialog.getByRole('combobox', { name: 'Default reasoning effort · gpt-5.1' }).click();
  await page.getByRole('option', { name: en.effort_minimal }).click();
  await dialog.getByRole('checkbox', { name: en.preserveCodexLogin }).uncheck();
  await dialog.getByRole('button', { name: en.confirmConnect }).click();

  await dialog.locator('.connection-success').waitFor();
  assert.equal(await dialog.locator('.connection-success-title').textContent(), en.connectionSuccessTitle);
  assert.equal(await dialog.locator('.connection-success .MuiAlert-message').textContent(), en.codexRestartRequired);
  await shot(page, 'connection-success');

  const gateway = (await ui.calls()).filter((call) => call.command === 'gateway_request' && call.args.operation !== 'balance');
  assert.deepEqual(
    gateway.map((call) => call.args),
    [
      { operation: 'keys', payload: { pageNo: 1, pageSize: 100, status: 'active' } },
      { operation: 'models', payload: {}, modelKey: 'sk-zt-ab12-secret-value' },
      { operation: 'codexModels', payload: {} },
    ],
  );
  assert.deepEqual(await localCalls(ui, 'codex_capabilities'), [
    {
      entries: [
        { id: 'gpt-5-codex', levels: ['low', 'medium', 'high'], default: 'medium' },
        { id: 'gpt-5.1', levels: ['minimal', 'low', 'medium', 'high'], default: 'medium' },
        { id: 'deepseek-v3' },
      ],
    },
  ]);
  await page.waitForFunction(() => window.__bridgeCalls.some((call) => call.args?.operation === 'connection_cancel'));
  const sequence = (await ui.calls())
    .filter((call) => call.command === 'local_command' && call.args.operation.startsWith('connection_'))
    .map((call) => call.args);
  assert.deepEqual(sequence, [
    {
      operation: 'connection_preview',
      payload: {
        agentId: 'codex-cli',
        apiKey: 'sk-zt-ab12-secret-value',
        model: 'gpt-5.1',
        models: ['gpt-5.1'],
        preserveCodexLogin: false,
        reasoning: { 'gpt-5.1': CAPS['gpt-5.1'] },
        reasoningEffort: 'minimal',
      },
    },
    { operation: 'connection_apply', payload: { planId: PREVIEW.planId } },
    { operation: 'connection_cancel', payload: { planId: PREVIEW.planId } },
  ]);
  // Six at start, the connect check, the check right before the preview; Done refreshes the cards
  // without balance.
  assert.equal((await localCalls(ui, 'detect')).length, 8);
  await dialog.getByRole('button', { name: en.done }).click();
  await page.locator('.connection-dialog').waitFor({ state: 'detached' });
  await page.waitForFunction(() => window.__bridgeCalls.filter((call) => call.args?.operation === 'detect').length === 14);
  assert.equal((await ui.calls()).filter((call) => call.args?.operation === 'balance').length, 1);
  await ui.close();
});

test('the success view opens the client, showing a failed open in the dialog', async () => {
  const ui = await openWorkspace(
    connectResponses({
      'local_command:agent_launch:codex-desktop': [
        { reject: 'launch_failed: The application could not be opened' },
        { resolve: { agentId: 'codex-desktop', launched: true, installPath: '/Applications/Codex.app' } },
      ],
    }),
  );
  const { page } = ui;
  const dialog = await toModelStep(ui, 'codex-desktop');
  await dialog.getByRole('button', { name: en.next }).click();
  await dialog.getByRole('button', { name: en.confirmConnect }).click();
  await dialog.locator('.connection-success').waitFor();
  await dialog.getByRole('button', { name: en.openAgent }).click();
  await dialog.locator('.connection-error').waitFor();
  assert.equal(await dialog.locator('.connection-error .MuiAlert-message').textContent(), 'launch_failed: The application could not be opened');
  await dialog.getByRole('button', { name: en.openAgent }).click();
  assert.match(await toastOf(page, en.agentOpened), /feedback-success/);
  await page.locator('.connection-dialog').waitFor({ state: 'detached' });
  assert.deepEqual(await localCalls(ui, 'agent_launch'), [{ agentId: 'codex-desktop' }, { agentId: 'codex-desktop' }]);
  await ui.close();
});

test('a failed apply shows its text in the dialog and still cancels the plan', async () => {
  const failures = [
    ['agent_running: Target data files are open; close the owning app and retry', en.errors.agentRunning],
    ['codex_provider_conflict: Existing zeptu_connect provider is not managed by Zeptu', en.errors.codexProviderConflict],
    ['agent_not_found: Install codex-cli before connecting', 'Click Download to install Codex CLI, then connect again.'],
    ['restore_required: write failed; rollback failed backupId=b-9', 'restore_required: write failed; rollback failed backupId=b-9'],
  ];
  for (const [failure, shown] of failures) {
    const ui = await openWorkspace(connectResponses({ 'local_command:connection_apply': [{ reject: failure }] }));
    const dialog = await toModelStep(ui, 'codex-cli', 'switch');
    await dialog.getByRole('button', { name: en.next }).click();
    await dialog.getByRole('button', { name: en.confirmConnect }).click();
    await dialog.locator('.connection-error').waitFor();
    assert.equal(await dialog.locator('.connection-error .MuiAlert-message').textContent(), shown, failure);
    await ui.page.waitForFunction(() => window.__bridgeCalls.some((call) => call.args?.operation === 'connection_cancel'));
    assert.deepEqual(await localCalls(ui, 'connection_cancel'), [{ planId: PREVIEW.planId }], failure);
    // The dialog stays on its step and can be retried.
    assert.equal(await dialog.getByRole('button', { name: en.confirmConnect }).isEnabled(), true);
    await ui.close();
  }
});

test('importing models into WorkBuddy with nothing to change ends with a notice and cancels the plan', async () => {
  const publicCatalogue = [
    { modelCode: 'deepseek-v3', modelName: 'DeepSeek V3', modelCapabilities: '1', inputMode: 'text', provider: 'deepseek' },
    { modelCode: 'gpt-5.1', modelName: 'GPT-5.1', modelCapabilities: '1,2', inputMode: 'text', provider: 'openai' },
    { modelCode: 'claude-sonnet-4', modelName: 'Claude Sonnet 4', modelCapabilities: '1', inputMode: 'text', provider: 'anthropic' },
  ];
  const ui = await openWorkspace(
    connectResponses({
      'gateway_request:publicModels': [{ resolve: publicCatalogue }],
      'local_command:connection_preview': [{ resolve: { ...PREVIEW, agentId: 'workbuddy', changes: [] } }],
    }),
  );
  const { page } = ui;
  const dialog = await toModelStep(ui, 'workbuddy');
  await dialog.getByRole('button', { name: en.next }).click();
  await dialog.getByRole('combobox', { name: en.selectModel }).waitFor();
  // Text-only catalogue models, whatever their series; no series choice for this client.
  assert.equal(await dialog.locator('.model-series-grid').count(), 0);
  assert.equal(await dialog.getByRole('combobox', { name: en.selectModel }).textContent(), 'All text models (2)');
  await dialog.getByRole('button', { name: en.confirmModelImport }).click();
  assert.match(await toastOf(page, en.noChanges), /feedback-info/);
  await page.locator('.connection-dialog').waitFor({ state: 'detached' });
  await page.waitForFunction(() => window.__bridgeCalls.some((call) => call.args?.operation === 'connection_cancel'));
  assert.deepEqual(await localCalls(ui, 'connection_preview'), [
    // The configured model is the default one even though it is not the first.
    { agentId: 'workbuddy', apiKey: 'sk-zt-ab12-secret-value', model: 'deepseek-v3', models: ['claude-sonnet-4', 'deepseek-v3'] },
  ]);
  assert.deepEqual(await localCalls(ui, 'connection_apply'), []);
  assert.deepEqual(await localCalls(ui, 'connection_cancel'), [{ planId: PREVIEW.planId }]);
  const publicCalls = (await ui.calls()).filter((call) => call.args?.operation === 'publicModels');
  assert.deepEqual(publicCalls.map((call) => call.args.payload), [{}]);
  await ui.close();
});

test('connecting a client that is not installed nudges its download button', async () => {
  const ui = await openWorkspace();
  const { page } = ui;
  const download = card(page, 'claude-cli').locator('.download-before-connect');
  assert.doesNotMatch(await download.getAttribute('class'), /download-nudge/);
  await card(page, 'claude-cli').locator('.agent-connection-button').click();
  assert.match(await toastOf(page, 'Click Download to install Claude Code CLI, then connect again.'), /feedback-info/);
  assert.match(await download.getAttribute('class'), /download-nudge/);
  // A second refusal rebuilds the button so that the shake plays again.
  await download.evaluate((element) => {
    element.dataset.first = 'yes';
  });
  await page.locator('.agent-connection-button:not([disabled])').first().waitFor();
  await card(page, 'claude-cli').locator('.agent-connection-button').click();
  await page.waitForFunction(() => {
    const button = document.querySelector('[data-agent-id="claude-cli"] .download-before-connect');
    return button && button.dataset.first === undefined && button.classList.contains('download-nudge');
  });
  assert.equal(await page.locator('.connection-dialog').count(), 0);
  await ui.close();
});

test('the connect check reports a failed detection and refuses enterprise accounts', async () => {
  const ui = await openWorkspace();
  const { page } = ui;
  await card(page, 'deepseek-harness').locator('.agent-connection-button').click();
  assert.match(await toastOf(page, 'read_failed: Could not read /Users/lin/.dsh/cordis.patch.yml'), /feedback-error/);
  assert.equal(await page.locator('.connection-dialog').count(), 0);
  await ui.close();

  const enterprise = await openWorkspace({ session_restore: [{ resolve: { ...USER, personalAccountEnabled: false } }] });
  await card(enterprise.page, 'codex-desktop').locator('.agent-connection-button').click();
  assert.match(await toastOf(enterprise.page, en.unsupportedEnterprise), /feedback-error/);
  assert.equal(await enterprise.page.locator('.connection-dialog').count(), 0);
  assert.deepEqual((await enterprise.calls()).filter((call) => call.args?.operation === 'keys'), []);
  await enterprise.close();
});

test('a balance answer that ends the session signs the user out with the session notice', async () => {
  const expired = JSON.stringify({ code: 'session_expired', message: 'Session expired', sessionExpired: true, status: 401 });
  const ui = await openInterface(browser, { responses: workspaceResponses({ 'gateway_request:balance': [{ reject: expired, delayMs: 50 }] }) });
  await ui.page.locator('#zeptu-login-form').waitFor();
  await ui.page.locator('.feedback-message').waitFor();
  await ui.page.waitForTimeout(200);
  assert.equal(await toast(ui.page).textContent(), en.sessionExpired);
  await ui.close();
});

const CONFLICT = {
  restored: false,
  conflict: {
    backupId: 'b-codex-cli-1',
    token: '5f1c6b0e8d2a4f7b9c3e1d0a2b4c6d8e0f1a3b5c7d9e1f2a4b6c8d0e2f4a6b8c',
    snapshotPath: '/Users/lin/Library/Application Support/com.zeptu.connect/native-backups/b-codex-cli-1/before-disconnect-5f1c6b0e',
    files: ['/Users/lin/.codex/config.toml', '/Users/lin/.codex/auth.json'],
  },
};
const DISCONNECTED = { ...DETECTIONS['codex-cli'], connected: false, configuredModel: 'o3', restoreBackupId: null };

test('disconnecting reviews the files changed since the connection and confirms with the token', async () => {
  const ui = await openWorkspace({
    'local_command:agent_disconnect': [{ resolve: CONFLICT }, { resolve: { backupId: 'b-codex-cli-1', restored: true, restoredCount: 1, restartRequired: true } }],
  });
  const { page } = ui;
  await card(page, 'codex-cli').locator('.agent-connection-button').click();
  const dialog = page.locator('.restore-popover-card');
  await dialog.waitFor();
  assert.equal(await dialog.locator('#disconnect-dialog-title').textContent(), `${en.disconnect} · Codex CLI`);
  assert.equal(await dialog.locator('.disconnect-dialog-text').textContent(), en.disconnectCodexConfirm);
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), en.cancel, 'Cancel is focused first');
  await dialog.getByRole('button', { name: en.confirm }).click();

  await dialog.locator('.restore-conflict-details').waitFor();
  assert.equal(await dialog.locator('#disconnect-dialog-title').textContent(), `${en.reviewChangedConfig} · Codex CLI`);
  assert.deepEqual(await texts(page, '.restore-conflict-files code'), CONFLICT.conflict.files);
  assert.equal(await dialog.locator('.restore-snapshot-path').textContent(), CONFLICT.conflict.snapshotPath);
  await shot(page, 'disconnect-conflict');

  // After the restore the client reports itself disconnected.
  await ui.respond('local_command:detect:codex-cli', [{ resolve: DISCONNECTED }]);
  await dialog.getByRole('button', { name: en.saveCopyAndRestore }).click();
  assert.match(await toastOf(page, en.restoreComplete), /feedback-success/);
  await page.locator('.restore-popover-card').waitFor({ state: 'detached' });
  assert.deepEqual(await localCalls(ui, 'agent_disconnect'), [
    { backupId: 'b-codex-cli-2', agentId: 'codex-cli', home: '/Users/lin/.codex', reviewConflicts: true },
    {
      backupId: 'b-codex-cli-1',
      agentId: 'codex-cli',
      home: '/Users/lin/.codex',
      reviewConflicts: true,
      conflictToken: CONFLICT.conflict.token,
    },
  ]);
  assert.equal((await card(page, 'codex-cli').locator('.agent-connection-button').textContent()).trim(), en.connectRouter);
  await ui.close();
});

test('cancelling a review after older backups were restored says so; failures refresh, then tell', async () => {
  const ui = await openWorkspace({ 'local_command:agent_disconnect': [{ resolve: CONFLICT }] });
  const { page } = ui;
  // The conflict names an older backup than the one asked for: newer ones were already restored.
  await card(page, 'codex-cli').locator('.agent-connection-button').click();
  await page.locator('.restore-popover-card').getByRole('button', { name: en.confirm }).click();
  await page.locator('.restore-conflict-details').waitFor();
  const detects = (await localCalls(ui, 'detect')).length;
  await page.locator('.restore-popover-card').getByRole('button', { name: en.cancel }).click();
  assert.match(await toastOf(page, en.newerBackupsRestored), /feedback-info/);
  await page.waitForFunction((count) => window.__bridgeCalls.filter((call) => call.args?.operation === 'detect').length >= count + 6, detects);

  const failures = [
    ['restore_conflict: Configuration differs from the applied backup', en.restoreConflict, 'info'],
    ['connection_changed: Refresh this Agent before disconnecting', en.connectionChanged, 'info'],
    ['operation_busy: Another Zeptu process is changing this data directory', en.restoreBusy, 'info'],
    ['agent_running: Target data files are open; close the owning app and retry', en.closeAgentToRestore, 'info'],
    ['lock_failed: Could not lock /Users/lin/.codex', en.errors.lockFailed, 'error'],
    ['backup_missing: Backup b-codex-cli-2 was not found', 'backup_missing: Backup b-codex-cli-2 was not found', 'error'],
  ];
  for (const [failure, notice, severity] of failures) {
    await ui.respond('local_command:agent_disconnect', [{ reject: failure }]);
    await page.locator('.agent-connection-button:not([disabled])').first().waitFor();
    const before = (await localCalls(ui, 'detect')).length;
    await card(page, 'codex-cli').locator('.agent-connection-button').click();
    await page.locator('.restore-popover-card').getByRole('button', { name: en.confirm }).click();
    assert.match(await toastOf(page, notice), new RegExp(`feedback-${severity}`), failure);
    assert.equal(await page.locator('.restore-popover-card').count(), 0, failure);
    assert.equal((await localCalls(ui, 'detect')).length, before + 6, `${failure}: the cards were refreshed first`);
  }
  await ui.close();
});

test('cancelling a review of the backup asked for only refreshes the cards', async () => {
  const sameBackup = { restored: false, conflict: { ...CONFLICT.conflict, backupId: 'b-codex-cli-2' } };
  const ui = await openWorkspace({ 'local_command:agent_disconnect': [{ resolve: sameBackup }] });
  const { page } = ui;
  await card(page, 'codex-cli').locator('.agent-connection-button').click();
  await page.locator('.restore-popover-card').getByRole('button', { name: en.confirm }).click();
  await page.locator('.restore-conflict-details').waitFor();
  const detects = (await localCalls(ui, 'detect')).length;
  await page.locator('.restore-popover-card').getByRole('button', { name: en.cancel }).click();
  await page.locator('.restore-popover-card').waitFor({ state: 'detached' });
  await page.waitForFunction((count) => window.__bridgeCalls.filter((call) => call.args?.operation === 'detect').length === count + 6, detects);
  await page.locator('.wallet-refresh:not([disabled])').waitFor();
  assert.equal(await page.locator('.feedback-message').count(), 0);
  assert.equal((await localCalls(ui, 'agent_disconnect')).length, 1);
  await ui.close();
});

test('a latest-version answer of an older refresh is dropped', async () => {
  const ui = await openWorkspace({
    'local_command:agent_latest_version:codex-cli': [{ hold: 'first-lookup' }, { resolve: null }],
  });
  const { page } = ui;
  await page.locator('.wallet-refresh').click();
  await page.waitForFunction(
    () => window.__bridgeCalls.filter((call) => call.args?.operation === 'agent_latest_version' && call.args.payload.agentId === 'codex-cli').length === 2,
  );
  await page.locator('.wallet-refresh:not([disabled])').waitFor();
  await ui.release('first-lookup', '9.9.9');
  await page.waitForTimeout(150);
  assert.equal(await page.locator('.card-latest').count(), 0);
  await ui.close();
});

test('a restore of a client that is no longer connected, from its card', async () => {
  const restorable = { ...DETECTIONS['codex-desktop'], restoreBackupId: 'b-codex-desktop-4' };
  const ui = await openWorkspace({
    'local_command:detect:codex-desktop': [{ resolve: restorable }],
    'local_command:agent_disconnect': [{ resolve: { backupId: 'b-codex-desktop-4', restored: true, restoredCount: 1, restartRequired: true } }],
  });
  const { page } = ui;
  await card(page, 'codex-desktop').getByRole('button', { name: en.restore }).click();
  const dialog = page.locator('.restore-popover-card');
  assert.equal(await dialog.locator('#disconnect-dialog-title').textContent(), `${en.restore} · ${en['codex-desktop']}`);
  await dialog.getByRole('button', { name: en.confirm }).click();
  // Still restorable and not connected: a plain completion.
  assert.match(await toastOf(page, en.restoreComplete), /feedback-success/);
  assert.deepEqual(await localCalls(ui, 'agent_disconnect'), [
    { backupId: 'b-codex-desktop-4', agentId: 'codex-desktop', home: '/Users/lin/.codex', reviewConflicts: true },
  ]);
  await ui.close();
});

test('diagnostics show one line per check and never a late answer of a closed view', async () => {
  const report = {
    agentId: 'codex-cli',
    home: '/Users/lin/.codex',
    ok: false,
    detection: DETECTIONS['codex-cli'],
    checks: [
      { id: 'agent', ok: true, message: 'codex found at /opt/homebrew/bin/codex' },
      { id: 'config', ok: false, message: 'invalid_config: expected a table at line 3', path: '/Users/lin/.codex/config.toml' },
      { id: 'zeptu', ok: true, message: 'Zeptu provider is active' },
      { id: 'environment', ok: false, message: 'OPENAI_API_KEY is set', variable: 'OPENAI_API_KEY' },
      { id: 'environment', ok: false, message: 'OPENAI_BASE_URL is set', variable: 'OPENAI_BASE_URL' },
      { id: 'sandbox', ok: false, message: 'Sandbox profile is missing' },
    ],
  };
  const ui = await openWorkspace({
    'local_command:agent_diagnose:codex-cli': [{ hold: 'codex-diagnosis' }, { resolve: report }],
    'local_command:agent_diagnose:workbuddy': [{ reject: 'read_failed: Could not read /Users/lin/.workbuddy/models.json' }],
  });
  const { page } = ui;
  const openDiagnosis = async (agentId) => {
    await card(page, agentId).click({ button: 'right' });
    await page.getByRole('menuitem', { name: en.diagnose }).click();
    return page.locator('.diagnose-dialog');
  };

  // The first diagnosis is still running when its view is closed and another one opens.
  let dialog = await openDiagnosis('codex-cli');
  assert.equal(await dialog.locator('.muted').textContent(), en.diagnosePending);
  await dialog.getByRole('button', { name: en.close }).click();
  await dialog.waitFor({ state: 'detached' });
  dialog = await openDiagnosis('workbuddy');
  await dialog.locator('.MuiAlert-message').waitFor();
  await ui.release('codex-diagnosis', report);
  await page.waitForTimeout(100);
  assert.equal(await dialog.locator('#diagnose-dialog-title').textContent(), `${en.diagnose} · WorkBuddy`);
  assert.deepEqual(await texts(page, '.diagnose-dialog .MuiAlert-message'), [en.diagnosticReadFailed]);
  await dialog.getByRole('button', { name: en.close }).click();
  await dialog.waitFor({ state: 'detached' });

  dialog = await openDiagnosis('codex-cli');
  await dialog.locator('.diagnose-check').first().waitFor();
  assert.deepEqual(await texts(page, '.diagnose-check .MuiAlert-message'), [
    en.diagnosticAgentOk,
    `${en.diagnosticInvalidConfig} · /Users/lin/.codex/config.toml`,
    en.diagnosticZeptuOk,
    en.diagnosticEnvFail,
    en.diagnosticEnvFail,
    'Sandbox profile is missing',
  ]);
  assert.deepEqual(
    await dialog.locator('.diagnose-check').evaluateAll((alerts) => alerts.map((alert) => alert.classList.contains('MuiAlert-standardSuccess'))),
    [true, false, true, false, false, false],
  );
  await ui.close();
});

test('the card menu opens, reconnects, downloads and reports failures', async () => {
  const ui = await openWorkspace({
    'local_command:agent_launch:codex-cli': [{ resolve: { agentId: 'codex-cli', launched: true, installPath: '/opt/homebrew/bin/codex' } }],
    'local_command:agent_launch:claude-desktop': [{ reject: 'launch_failed: The application could not be opened' }],
    'local_command:agent_download:claude-cli': [{ resolve: { agentId: 'claude-cli', url: 'https://example.com/claude-code', opened: true } }],
    'local_command:agent_download:codex-cli': [{ reject: 'download_failed: The page could not be opened' }],
  });
  const { page } = ui;
  const menuTexts = async () => {
    await page.locator('.card-menu [role="menuitem"]').first().waitFor();
    return texts(page, '.card-menu [role="menuitem"]');
  };

  await card(page, 'codex-cli').click({ button: 'right' });
  assert.deepEqual(await menuTexts(), [en.openTerminal, en.reconnect, en.disconnect, en.diagnose]);
  assert.equal(await page.locator('.card-menu [role="menu"]').getAttribute('aria-label'), 'Codex CLI');
  assert.match(await page.locator('.card-menu .danger-menu-item').textContent(), new RegExp(en.disconnect));
  // A right click on the backdrop reopens the menu for the card under the pointer; a right click
  // on the menu itself closes it.
  const other = await card(page, 'workbuddy').boundingBox();
  await page.mouse.click(other.x + 20, other.y + other.height - 20, { button: 'right' });
  await page.waitForFunction(() => document.querySelector('.card-menu [role="menu"]')?.getAttribute('aria-label') === 'WorkBuddy');
  assert.deepEqual(await menuTexts(), [en.diagnose]);
  await page.locator('.card-menu [role="menuitem"]').first().click({ button: 'right' });
  await page.locator('.card-menu [role="menuitem"]').first().waitFor({ state: 'detached' });

  await card(page, 'codex-cli').click({ button: 'right' });
  await page.getByRole('menuitem', { name: en.openTerminal }).click();
  assert.match(await toastOf(page, en.terminalOpened), /feedback-success/);

  // Shift+F10 on the focused card opens the menu of that card; not-installed clients only diagnose.
  await card(page, 'claude-cli').focus();
  await page.keyboard.press('Shift+F10');
  await page.locator('.card-menu [role="menuitem"]').first().waitFor();
  assert.deepEqual(await menuTexts(), [en.diagnose]);
  await page.keyboard.press('Escape');
  await page.locator('.card-menu [role="menuitem"]').first().waitFor({ state: 'detached' });

  await card(page, 'claude-desktop').click({ button: 'right' });
  await page.getByRole('menuitem', { name: en.openAgent }).click();
  assert.match(await toastOf(page, 'launch_failed: The application could not be opened'), /feedback-error/);

  await card(page, 'claude-cli').getByRole('button', { name: 'Download Claude Code CLI' }).click();
  assert.match(await toastOf(page, en.downloadOpened), /feedback-success/);
  await card(page, 'codex-cli').locator('.card-latest').click();
  assert.match(await toastOf(page, 'download_failed: The page could not be opened'), /feedback-error/);
  assert.deepEqual(await localCalls(ui, 'agent_launch'), [{ agentId: 'codex-cli' }, { agentId: 'claude-desktop' }]);
  assert.deepEqual(await localCalls(ui, 'agent_download'), [{ agentId: 'claude-cli' }, { agentId: 'codex-cli' }]);

  // Reconnect runs the connect check and opens the dialog.
  await ui.respond('gateway_request:keys', [{ resolve: KEYS }]);
  await card(page, 'codex-cli').click({ button: 'right' });
  await page.getByRole('menuitem', { name: en.reconnect }).click();
  await page.locator('.connection-dialog .api-key-card.active').waitFor();
  await ui.close();
});

test('the card order follows drags and keyboard moves and is kept across a reload', async () => {
  const ui = await openWorkspace();
  const { page } = ui;
  const order = () => page.$$eval('.workspace-card', (cards) => cards.map((one) => one.dataset.agentId));
  const stored = () => page.evaluate(() => JSON.parse(localStorage.getItem('zeptu.agent-layout.v1')));
  assert.deepEqual(await stored(), { order: ORDER }, 'the layout is written once at start');

  // Alt+ArrowLeft on the first card does nothing; Alt+ArrowRight moves it one place later and
  // keeps the focus on it.
  await card(page, 'claude-desktop').focus();
  await page.keyboard.press('Alt+ArrowLeft');
  assert.deepEqual(await order(), ORDER);
  await page.keyboard.press('Alt+ArrowRight');
  assert.deepEqual(await order(), ['codex-desktop', 'claude-desktop', ...ORDER.slice(2)]);
  await page.waitForFunction(() => document.activeElement?.dataset?.agentId === 'claude-desktop');

  // Dragging the (now) fourth card, Codex CLI, onto the first card's place.
  const drag = async (agentId, to) => {
    const box = await card(page, agentId).locator('.agent-name').boundingBox();
    await page.mouse.move(box.x + 5, box.y + 5);
    await page.mouse.down();
    await page.mouse.move(box.x + 15, box.y + 15, { steps: 3 });
    await page.mouse.move(to.x, to.y, { steps: 8 });
    await page.mouse.up();
  };
  const first = await card(page, 'codex-desktop').boundingBox();
  await drag('codex-cli', { x: first.x + first.width / 2, y: first.y + first.height / 2 });
  await page.waitForFunction(() => document.querySelector('.workspace-card')?.dataset.agentId === 'codex-cli');
  const moved = ['codex-cli', 'codex-desktop', 'claude-desktop', 'claude-cli', 'workbuddy', 'deepseek-harness'];
  assert.deepEqual(await order(), moved);

  // Released left of every card: nothing moves. A press on a button never starts a drag.
  const grid = await page.locator('.workspace-card-grid').boundingBox();
  await drag('workbuddy', { x: grid.x - 8, y: grid.y + grid.height / 2 });
  await page.waitForTimeout(300);
  assert.deepEqual(await order(), moved);

  await page.reload();
  await page.locator('.workspace-card').first().waitFor();
  assert.deepEqual(await order(), moved);
  assert.deepEqual(await stored(), { order: moved });
  await ui.close();
});

test('a stored layout with unknown and repeated entries is cleaned and rewritten', async () => {
  const ui = await openWorkspace();
  const { page } = ui;
  await page.evaluate(() => localStorage.setItem('zeptu.agent-layout.v1', '{"order":["codex-cli","unknown","codex-cli"]}'));
  await page.reload();
  await page.locator('.workspace-card').first().waitFor();
  const expected = ['codex-cli', 'claude-desktop', 'codex-desktop', 'claude-cli', 'workbuddy', 'deepseek-harness'];
  assert.deepEqual(await page.$$eval('.workspace-card', (cards) => cards.map((one) => one.dataset.agentId)), expected);
  assert.equal(await page.evaluate(() => localStorage.getItem('zeptu.agent-layout.v1')), JSON.stringify({ order: expected }));
  await ui.close();
});

test('the connectivity test times the model list of the first usable key', async () => {
  const ui = await openWorkspace({
    'gateway_request:keys': [{ resolve: KEYS }],
    'gateway_request:models': [{ resolve: MODELS, delayMs: 30 }, { reject: JSON.stringify({ code: 'invalid_api_key', message: 'API key is invalid', status: 401 }) }],
  });
  const { page } = ui;
  const button = page.locator('.gateway-connectivity-button');
  assert.equal((await button.textContent()).trim(), en.checkConnectivity);
  await button.click();
  await page.locator('.feedback-message', { hasText: /^Connected \(\d+ms\)$/ }).waitFor();
  const ms = Number((await toast(page).textContent()).match(/\((\d+)ms\)/)[1]);
  assert.ok(ms >= 25, `about the answer's delay, shows ${ms}`);
  await button.click();
  assert.match(await toastOf(page, 'Connection failed: API key is invalid'), /feedback-error/);
  const models = (await ui.calls()).filter((call) => call.args?.operation === 'models').map((call) => call.args);
  assert.deepEqual(models, [
    { operation: 'models', payload: {}, modelKey: 'sk-zt-ab12-secret-value' },
    { operation: 'models', payload: {}, modelKey: 'sk-zt-ab12-secret-value' },
  ]);
  await ui.close();
});

test('signing out ends the notices of the signed-in session, a late one included', async () => {
  const ui = await openWorkspace({
    'gateway_request:keys': [{ resolve: KEYS }],
    'gateway_request:models': [{ resolve: MODELS }],
    'gateway_request:logout': [{ resolve: null }],
  });
  const { page } = ui;
  const signOut = async () => {
    await page.locator('.profile-button').click();
    await page.locator('.profile-logout').click();
    await page.locator('#zeptu-login-form').waitFor();
  };
  await page.locator('.gateway-connectivity-button').click();
  await page.locator('.feedback-message', { hasText: /^Connected \(\d+ms\)$/ }).waitFor();
  await signOut();
  assert.equal(await page.locator('.feedback-message').count(), 0, 'the notice ended with the session');
  assert.equal(await page.evaluate(() => document.documentElement.hasAttribute('data-feedback-toast')), false);

  // A test still running at sign-out shows nothing when its answer comes.
  await page.reload();
  await page.locator('.wallet-refresh:not([disabled])').waitFor();
  await ui.respond('gateway_request:models', [{ hold: 'models' }]);
  await page.locator('.gateway-connectivity-button').click();
  await page.waitForFunction(() => window.__bridgeCalls.some((call) => call.args?.operation === 'models'));
  await signOut();
  await ui.release('models', MODELS);
  await page.waitForTimeout(300);
  assert.equal(await page.locator('.feedback-message').count(), 0, 'no late notice on the sign-in screen');
  await ui.close();
});

test('a notice and an open dialog never overlap; without a dialog the notice keeps its place', async () => {
  const reason = 'The gateway did not answer within the time limit. Check the network, then try the connectivity test again';
  const boxOf = (locator) => locator.evaluate((element) => element.getBoundingClientRect().toJSON());
  const apart = (a, b) => a.right <= b.left || b.right <= a.left || a.bottom <= b.top || b.bottom <= a.top;
  for (const size of [{ width: 980, height: 701 }, { width: 640, height: 480 }]) {
    const where = `${size.width}x${size.height}`;
    const ui = await openWorkspace(
      connectResponses({
        // Enough keys to fill the key list, which makes the connection dialog tall.
        'gateway_request:keys': [{ resolve: { total: 8, records: Array.from({ length: 8 }, (_, n) => ({ ...KEYS.records[0], apiKeyId: 20 + n, keyName: `Key ${n + 1}` })) } }],
        'gateway_request:models': [{ reject: JSON.stringify({ code: 'timeout', message: reason, status: null }) }],
        'local_command:agent_disconnect': [{ resolve: { ...CONFLICT, conflict: { ...CONFLICT.conflict, files: Array.from({ length: 12 }, (_, n) => `/Users/lin/.codex/sessions/2026/12/rollout-${n}.jsonl`) } } }],
      }),
    );
    const { page } = ui;
    await page.setViewportSize(size);
    const notice = page.locator('.feedback-message');
    const settled = () => page.waitForFunction(() => document.getAnimations().every((animation) => animation.playState !== 'running'));
    const showNotice = async (press = () => page.locator('.gateway-connectivity-button').click()) => {
      await press();
      await notice.waitFor();
      await settled();
    };

    await showNotice();
    const alone = await boxOf(notice);
    assert.equal(alone.top, 24, `${where}: 24 from the top`);
    assert.ok(Math.abs((alone.left + alone.right) / 2 - size.width / 2) < 1, `${where}: centred`);
    assert.ok(alone.height > 46, `${where}: the notice takes more than one line`);

    const dialogs = [
      {
        name: 'connection dialog',
        paper: '.connection-dialog .MuiDialog-paper',
        open: async () => {
          await card(page, 'codex-desktop').locator('.agent-connection-button').click();
          await page.locator('.connection-dialog .api-key-card').last().waitFor();
        },
        close: async () => {
          await page.locator('.connection-dialog-close').click();
          await page.locator('.connection-dialog').waitFor({ state: 'detached' });
        },
      },
      {
        name: 'conflict review',
        paper: '.restore-popover-card',
        open: async () => {
          await card(page, 'codex-cli').locator('.agent-connection-button').click();
          await page.locator('.restore-popover-card').getByRole('button', { name: en.confirm }).click();
          await page.locator('.restore-conflict-details').waitFor();
        },
        close: async () => {
          await page.locator('.restore-popover-card').getByRole('button', { name: en.cancel }).click();
          await page.locator('.restore-popover-card').waitFor({ state: 'detached' });
        },
      },
    ];
    for (const dialog of dialogs) {
      const paper = page.locator(dialog.paper);
      // A dialog opened while a notice is up.
      await showNotice();
      await dialog.open();
      await settled();
      await shot(page, `notice-over-${dialog.name.replace(' ', '-')}-${where}`);
      const opened = await boxOf(paper);
      assert.ok(opened.height > size.height / 2, `${where}: the ${dialog.name} is a tall one`);
      assert.ok(apart(await boxOf(notice), opened), `${where}: the notice overlaps the ${dialog.name}`);
      await page.locator('.feedback-message .MuiAlert-action button').click();
      await notice.waitFor({ state: 'detached' });
      await settled();
      const free = await boxOf(paper);
      assert.ok(free.top < opened.top, `${where}: the ${dialog.name} takes its room back once the notice is gone`);
      // The button lies behind the dialog's backdrop: pressed from the page's script.
      await showNotice(() => page.evaluate(() => document.querySelector('.gateway-connectivity-button').click()));
      assert.ok(apart(await boxOf(notice), await boxOf(paper)), `${where}: a notice shown over the open ${dialog.name} overlaps it`);
      await dialog.close();
    }
    await ui.close();
  }
});

test('the workspace in Chinese and the harness model step (screenshots)', { skip: !screenshots }, async () => {
  const harness = { ...DETECTIONS.workbuddy, agentId: 'deepseek-harness', connected: false, configuredProtocol: 'openai-responses', ...version('1.4.0', 'cli') };
  const ui = await openWorkspace(
    connectResponses({
      'local_command:detect:deepseek-harness': [{ resolve: harness }],
      'gateway_request:publicModels': [{ resolve: [{ modelCode: 'deepseek-v3', modelName: 'DeepSeek V3', modelCapabilities: '1' }] }],
    }),
  );
  const { page } = ui;
  await page.evaluate(() => localStorage.setItem('zeptu.language', 'zh'));
  await page.reload();
  await page.locator('.wallet-refresh:not([disabled])').waitFor();
  await shot(page, 'workspace-zh');
  await card(page, 'deepseek-harness').locator('.agent-connection-button').click();
  await page.locator('.connection-dialog .api-key-card.active').waitFor();
  await page.locator('.connection-dialog .MuiDialogActions-root .MuiButton-contained').click();
  await page.locator('.connection-protocols').waitFor();
  await shot(page, 'connection-harness-zh');
  await ui.close();
});
