import { answer, calls, resetBridge } from './fakeBridge';
import { fireEvent, render, screen } from '@testing-library/react';
import { beforeEach, describe, expect, it } from 'vitest';
import { FeedbackToast } from '../../src/components/FeedbackToast';
import { WorkspacePage } from '../../src/workspace/WorkspacePage';
import en from '../../src/i18n/locales/en.json';
import { flush as settle } from './settle';

const USER = { userId: 'u-1', personalAccountEnabled: true };
const CODEX = { agentId: 'codex-cli', home: '/h/.codex', available: true, connected: false, version: '0.50.0', versionKind: 'application', versionTarget: 'cli', versionStatus: 'ok' };
const WORKBUDDY = { agentId: 'workbuddy', home: '/h/.workbuddy', available: true, connected: false, version: '4.1.7', versionTarget: 'desktop', versionStatus: 'ok' };

const flush = () => settle(8);

type Pending = Map<string, Array<(value: unknown) => void>>;

/** Answers the local commands, holding the ones named in `hold` until released. */
function localAnswers(hold: Set<string>) {
  const pending: Pending = new Map();
  answer('gateway_request:balance', () => ({ availableBalanceAmount: '12.5' }));
  answer('local_command', (args) => {
    const { operation, payload } = args as { operation: string; payload: { agentId: string } };
    const name = `${operation}:${payload.agentId}`;
    if (hold.has(name)) {
      return new Promise((resolve) => pending.set(name, [...(pending.get(name) ?? []), resolve]));
    }
    if (operation === 'detect') {
      if (payload.agentId === 'codex-cli') return CODEX;
      if (payload.agentId === 'workbuddy') return WORKBUDDY;
      return Promise.reject('read_failed: no access');
    }
    if (operation === 'agent_latest_version') return null;
    if (operation === 'agent_diagnose') return { checks: [{ id: 'agent', ok: true, message: 'found' }] };
    return Promise.reject(`unexpected ${operation}`);
  });
  return (name: string, value: unknown) => pending.get(name)?.shift()?.(value);
}

function renderPage() {
  render(
    <FeedbackToast>
      <WorkspacePage user={USER} onRecharge={() => undefined} />
    </FeedbackToast>,
  );
}

const cardOf = (agentId: string) => document.querySelector(`[data-agent-id="${agentId}"]`) as HTMLElement;

describe('WorkspacePage late answers', () => {
  beforeEach(() => resetBridge());

  it('drops a latest-version answer of a refresh that a newer refresh replaced', async () => {
    const release = localAnswers(new Set(['agent_latest_version:codex-cli']));
    renderPage();
    await flush();
    expect(screen.getByText('$12.50')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: en.refresh }));
    await flush();
    const lookups = calls.filter((call) => (call.args as { operation?: string })?.operation === 'agent_latest_version');
    expect(lookups.filter((call) => (call.args as { payload: { agentId: string } }).payload.agentId === 'codex-cli')).toHaveLength(2);
    // The first refresh's answer arrives last: it would offer a release, but is dropped.
    release('agent_latest_version:codex-cli', '0.60.0');
    await flush();
    expect(document.querySelector('.card-latest')).toBeNull();
    // The newest refresh's answer is shown.
    release('agent_latest_version:codex-cli', '0.61.0');
    await flush();
    expect(cardOf('codex-cli').querySelector('.card-latest')?.getAttribute('title')).toBe('0.61.0');
  });

  it('never shows the diagnosis of a view that was closed and replaced', async () => {
    const release = localAnswers(new Set(['agent_diagnose:codex-cli']));
    renderPage();
    await flush();
    fireEvent.contextMenu(cardOf('codex-cli'), { clientX: 10, clientY: 10 });
    fireEvent.click(screen.getByRole('menuitem', { name: en.diagnose }));
    await flush();
    expect(screen.getByText(en.diagnosePending)).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: en.close }));
    fireEvent.contextMenu(cardOf('workbuddy'), { clientX: 10, clientY: 10 });
    fireEvent.click(screen.getByRole('menuitem', { name: en.diagnose }));
    await flush();
    expect(screen.getByText(en.diagnosticAgentOk)).toBeTruthy();
    release('agent_diagnose:codex-cli', { checks: [{ id: 'config', ok: false, message: 'missing' }] });
    await flush();
    expect(screen.queryByText(en.diagnosticConfigFail)).toBeNull();
    expect(screen.getByText(`${en.diagnose} · WorkBuddy`)).toBeTruthy();
  });

  it('shows a card whose detection failed as unknown, still offering to connect', async () => {
    localAnswers(new Set());
    renderPage();
    await flush();
    const harness = cardOf('deepseek-harness');
    expect(harness.querySelector('.card-version')?.textContent).toBe(en.agentStatusUnknown);
    expect(harness.querySelector('.card-state')).toBeNull();
    expect(harness.querySelector('.agent-connection-button')?.textContent).toBe(en.connectRouter);
  });
});
