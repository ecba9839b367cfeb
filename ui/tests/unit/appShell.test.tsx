import { answer, calls, resetBridge } from './fakeBridge';
import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FeedbackToast } from '../../src/components/FeedbackToast';
import { AppShell } from '../../src/frame/AppShell';
import en from '../../src/i18n/locales/en.json';
import { advance, flush } from './settle';

const USER = { userId: 'u-1', email: 'lin@example.com', nickname: 'Lin' };

const restores = () => calls.filter((call) => call.command === 'session_restore').length;
const signedIn = () => document.querySelector('.masthead') !== null;
const onSignIn = () => document.querySelector('#zeptu-login-form') !== null;

async function renderSignedIn() {
  answer('session_restore', () => USER);
  // The workspace asks for the balance when it is first shown.
  answer('gateway_request:balance', () => ({ availableBalanceAmount: '0' }));
  render(
    <FeedbackToast>
      <AppShell />
    </FeedbackToast>,
  );
  await flush();
  expect(signedIn()).toBe(true);
}

describe('AppShell session checks', () => {
  beforeEach(() => {
    resetBridge();
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it('checks every five minutes and signs out with a notice when the session is gone', async () => {
    await renderSignedIn();
    expect(restores()).toBe(1);
    answer('session_restore', () => null);
    await advance(299_999);
    expect(restores()).toBe(1);
    await advance(1);
    expect(restores()).toBe(2);
    expect(onSignIn()).toBe(true);
    expect(screen.getByRole('alert').textContent).toContain(en.sessionExpired);
  });

  it('ignores a failed check and keeps one check at a time', async () => {
    await renderSignedIn();
    let release: (value: unknown) => void = () => undefined;
    answer('session_restore', () => new Promise((_resolve, reject) => (release = reject)));
    fireEvent.focus(window);
    fireEvent.focus(window);
    await flush();
    expect(restores()).toBe(2);
    release('network_error');
    await flush();
    expect(signedIn()).toBe(true);
  });

  it.each([
    ['the old user', USER],
    ['no session', null],
  ])('drops a check answer (%s) that arrives after the user signed out', async (_name, late) => {
    await renderSignedIn();
    let release: (value: unknown) => void = () => undefined;
    answer('session_restore', () => new Promise((resolve) => (release = resolve)));
    answer('gateway_request:logout', () => null);
    fireEvent.focus(window);
    await flush();
    fireEvent.click(screen.getByRole('button', { name: en.account }));
    fireEvent.click(screen.getByRole('menuitem', { name: en.logout }));
    await flush();
    expect(onSignIn()).toBe(true);
    release(late);
    await flush();
    expect(onSignIn()).toBe(true);
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('signs out on the session event of any service call', async () => {
    await renderSignedIn();
    await act(async () => {
      window.dispatchEvent(new Event('zeptu:session-expired'));
    });
    expect(onSignIn()).toBe(true);
    expect(screen.getByRole('alert').textContent).toContain(en.sessionExpired);
  });
});
