import { answer, calls, gatewayCalls, resetBridge } from './fakeBridge';
import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { FeedbackToast } from '../../src/components/FeedbackToast';
import { ConnectionDialog, type ConnectionTarget } from '../../src/workspace/ConnectionDialog';
import en from '../../src/i18n/locales/en.json';
import { flush as settle } from './settle';

const key = (apiKeyId: number) => ({ apiKeyId, keyName: `key ${apiKeyId}`, keyPrefix: 'sk-', status: 'active', plainApiKey: `sk-${apiKeyId}` });
const page = (from: number, count: number, total: number) => ({ total, records: Array.from({ length: count }, (_, index) => key(from + index)) });
const CLAUDE_DESKTOP: ConnectionTarget = { agentId: 'claude-desktop', name: 'Claude Desktop', action: 'connect' };
const RECORD = { agentId: 'claude-desktop', available: true, connected: false, configuredModel: null };

const flush = () => settle(8);

function renderDialog(agent: ConnectionTarget | null = CLAUDE_DESKTOP) {
  const onClose = vi.fn();
  const onComplete = vi.fn();
  const view = render(
    <FeedbackToast>
      <ConnectionDialog agent={agent} record={RECORD} onClose={onClose} onComplete={onComplete} />
    </FeedbackToast>,
  );
  return { onClose, onComplete, view };
}

const keyPages = () => gatewayCalls().filter((call) => call.operation === 'keys').map((call) => call.payload);
const local = (operation: string) =>
  calls.filter((call) => call.command === 'local_command' && (call.args as { operation: string }).operation === operation);

describe('ConnectionDialog key load', () => {
  beforeEach(() => resetBridge());

  it('reads 250 active keys in three pages of 100', async () => {
    answer('gateway_request:keys', (args) => {
      const { pageNo } = (args as { payload: { pageNo: number } }).payload;
      return page((pageNo - 1) * 100, pageNo === 3 ? 50 : 100, 250);
    });
    renderDialog();
    await flush();
    expect(keyPages()).toEqual([1, 2, 3].map((pageNo) => ({ pageNo, pageSize: 100, status: 'active' })));
    expect(screen.getAllByRole('radio')).toHaveLength(250);
    // Several usable keys: none is chosen for the user.
    expect(screen.queryByRole('radio', { checked: true })).toBeNull();
    expect((screen.getByRole('button', { name: en.next }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('stops at an empty page whatever the total says, and keeps only active keys', async () => {
    answer('gateway_request:keys', (args) => {
      const { pageNo } = (args as { payload: { pageNo: number } }).payload;
      if (pageNo === 2) return { total: 250, records: [] };
      return { total: 250, records: [key(1), { ...key(2), status: 'disabled' }] };
    });
    renderDialog();
    await flush();
    expect(keyPages().map((payload) => (payload as { pageNo: number }).pageNo)).toEqual([1, 2]);
    expect(screen.getAllByRole('radio')).toHaveLength(1);
    expect(screen.getByRole('radio', { checked: true }).textContent).toContain('key 1');
  });

  it('drops a key load that ends after the dialog closed', async () => {
    let release: (value: unknown) => void = () => undefined;
    answer('gateway_request:keys', () => new Promise((resolve) => (release = resolve)));
    const { view } = renderDialog();
    await flush();
    view.rerender(
      <FeedbackToast>
        <ConnectionDialog agent={null} record={null} onClose={() => undefined} onComplete={() => undefined} />
      </FeedbackToast>,
    );
    release(page(1, 1, 1));
    await flush();
    expect(document.querySelector('.connection-dialog')).toBeNull();
  });

  it('shows a failed key load and the empty list with its refresh button', async () => {
    answer('gateway_request:keys', () => Promise.reject(JSON.stringify({ code: 'AUTH_003', message: 'Service unavailable', status: 503 })));
    renderDialog();
    await flush();
    expect(screen.getByRole('alert').textContent).toBe('Service unavailable');
    answer('gateway_request:keys', () => ({ total: 1, records: [{ ...key(5), plainApiKey: '' }] }));
    fireEvent.click(screen.getByRole('button', { name: en.refresh }));
    await flush();
    expect(screen.getByRole('alert').textContent).toBe(en.noSelectableKeys);
    expect(screen.getByText(en.keySelectionHint)).toBeTruthy();
  });
});

describe('ConnectionDialog for Claude Desktop', () => {
  beforeEach(() => resetBridge());

  it('offers only the models Claude Desktop accepts and labels them in the preview', async () => {
    answer('gateway_request:keys', () => page(1, 1, 1));
    answer('gateway_request:models', () => ({
      object: 'list',
      data: [{ id: 'claude-sonnet-4-5' }, { id: 'deepseek-v3' }, { id: 'gpt-5' }, { id: 'claude-haiku-4', display_name: 'Haiku 4' }],
    }));
    answer('gateway_request:publicModels', () => Promise.reject('{"code":"500","message":"catalogue down","status":500}'));
    const preview = { planId: 'p-1', changes: [{ path: '/x', kind: 'update', before: '', after: '' }] };
    answer('local_command', (args) => {
      const { operation } = args as { operation: string };
      if (operation === 'detect') return RECORD;
      if (operation === 'connection_preview') return preview;
      if (operation === 'connection_apply') return Promise.reject('lock_failed: could not lock');
      return { planId: 'p-1', cancelled: true };
    });
    renderDialog();
    await flush();
    fireEvent.click(screen.getByRole('button', { name: en.next }));
    await flush();
    // A failed public catalogue is no failure for Claude Desktop.
    expect(screen.queryByRole('alert')).toBeNull();
    expect(screen.getByRole('combobox', { name: en.selectModel }).textContent).toBe('All models (2)');
    expect(document.querySelector('.model-series-grid')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: en.confirmConnect }));
    await waitFor(() => expect(local('connection_cancel')).toHaveLength(1));
    expect(screen.getByRole('alert').textContent).toBe(en.errors.lockFailed);
    expect(local('connection_preview').map((call) => (call.args as { payload: unknown }).payload)).toEqual([
      {
        agentId: 'claude-desktop',
        apiKey: 'sk-1',
        model: 'claude-sonnet-4-5',
        models: ['claude-sonnet-4-5', 'claude-haiku-4'],
        modelLabels: { 'claude-sonnet-4-5': 'claude-sonnet-4-5', 'claude-haiku-4': 'Haiku 4' },
      },
    ]);
    expect(local('connection_cancel').map((call) => (call.args as { payload: unknown }).payload)).toEqual([{ planId: 'p-1' }]);
  });

  it('tells when the key has no model for Claude Desktop', async () => {
    answer('gateway_request:keys', () => page(1, 1, 1));
    answer('gateway_request:models', () => ({ object: 'list', data: [{ id: 'gpt-5' }, { id: 'claude-deepseek-mix' }] }));
    answer('gateway_request:publicModels', () => []);
    renderDialog();
    await flush();
    fireEvent.click(screen.getByRole('button', { name: en.next }));
    await flush();
    expect(screen.getByRole('status').textContent).toBe(en.noClaudeDesktopModels);
    expect((screen.getByRole('button', { name: en.confirmConnect }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('refuses a client that is no longer installed before any preview', async () => {
    answer('gateway_request:keys', () => page(1, 1, 1));
    answer('gateway_request:models', () => ({ object: 'list', data: [{ id: 'claude-sonnet-4-5' }] }));
    answer('gateway_request:publicModels', () => []);
    answer('local_command', () => ({ ...RECORD, available: false }));
    renderDialog();
    await flush();
    fireEvent.click(screen.getByRole('button', { name: en.next }));
    await flush();
    fireEvent.click(screen.getByRole('button', { name: en.confirmConnect }));
    await flush();
    expect(screen.getByRole('alert').textContent).toBe('Click Download to install Claude Desktop, then connect again.');
    expect(local('connection_preview')).toHaveLength(0);
    expect(local('connection_cancel')).toHaveLength(0);
  });
});

describe('ConnectionDialog for WorkBuddy', () => {
  beforeEach(() => resetBridge());

  it('fails the model load when the public catalogue cannot be read', async () => {
    answer('gateway_request:keys', () => page(1, 1, 1));
    answer('gateway_request:models', () => ({ object: 'list', data: [{ id: 'deepseek-v3' }] }));
    answer('gateway_request:publicModels', () => Promise.reject('{"code":"500","message":"catalogue down","status":500}'));
    renderDialog({ agentId: 'workbuddy', name: 'WorkBuddy', action: 'connect' });
    await flush();
    fireEvent.click(screen.getByRole('button', { name: en.next }));
    await flush();
    expect(screen.getByRole('alert').textContent).toBe(en.publicCatalogFailed);
    expect(screen.getByRole('button', { name: en.next })).toBeTruthy();
  });
});
