import { answer, calls, resetBridge } from './fakeBridge';
import { fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { SessionRestoreScreen } from '../../src/frame/SessionRestoreScreen';
import en from '../../src/i18n/locales/en.json';
import { advance, flush } from './settle';

const failure = (code: string) => JSON.stringify({ code, message: code, status: null });

const attempts = () => calls.filter((call) => call.command === 'session_restore').length;

describe('SessionRestoreScreen', () => {
  beforeEach(() => {
    resetBridge();
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  it('retries after 1, 3, 10, 30 and 30 seconds, and at once when the window gains focus', async () => {
    answer('session_restore', () => Promise.reject('network_error'));
    const finish = vi.fn();
    render(<SessionRestoreScreen finish={finish} />);
    await flush();
    expect(attempts()).toBe(1);
    for (const [delay, expected] of [[1_000, 2], [3_000, 3], [10_000, 4], [30_000, 5], [30_000, 6]]) {
      await advance(delay - 1);
      expect(attempts()).toBe(expected - 1);
      await advance(1);
      expect(attempts()).toBe(expected);
    }
    fireEvent.focus(window);
    await flush();
    expect(attempts()).toBe(7);
    expect(finish).not.toHaveBeenCalled();
  });

  it('shows the details after 1.5 s, the keychain line while it is locked, then signs in once unlocked', async () => {
    answer('session_restore', () => Promise.reject(failure('session_store_locked')));
    const finish = vi.fn();
    render(<SessionRestoreScreen finish={finish} />);
    await flush();
    expect(document.querySelector('.session-loading-icon')).not.toBeNull();
    await advance(1_500);
    expect(document.querySelector('.session-status')?.textContent).toBe(en.sessionKeychainLocked);
    // The second attempt failed as the clock reached 1.5 s; the next one comes 3 s later.
    answer('session_restore', () => ({ userId: 'u-1', email: 'a@b.co' }));
    await advance(2_999);
    expect(finish).not.toHaveBeenCalled();
    await advance(1);
    expect(finish.mock.calls).toEqual([[{ userId: 'u-1', email: 'a@b.co' }, undefined]]);
  });

  it.each([
    ['session_store_access', 'access'],
    ['session_store_corrupt', 'corrupt'],
  ])('ends on %s with the reason %s', async (code, reason) => {
    answer('session_restore', () => Promise.reject(failure(code)));
    const finish = vi.fn();
    render(<SessionRestoreScreen finish={finish} />);
    await flush();
    expect(finish).toHaveBeenCalledExactlyOnceWith(null, reason);
  });

  it('waits while the document is hidden and tries again when it shows', async () => {
    answer('session_restore', () => Promise.reject('network_error'));
    const hidden = vi.spyOn(document, 'hidden', 'get').mockReturnValue(true);
    render(<SessionRestoreScreen finish={vi.fn()} />);
    await flush();
    expect(attempts()).toBe(0);
    await advance(5_000);
    expect(attempts()).toBe(0);
    hidden.mockReturnValue(false);
    fireEvent(document, new Event('visibilitychange'));
    await flush();
    expect(attempts()).toBe(1);
  });

  it('drops the late answer when the user chose to sign in', async () => {
    let release: (value: unknown) => void = () => undefined;
    answer('session_restore', () => new Promise((resolve) => (release = resolve)));
    const finish = vi.fn();
    render(<SessionRestoreScreen finish={finish} />);
    await advance(1_500);
    fireEvent.click(screen.getByRole('button', { name: en.login }));
    release({ userId: 'late' });
    await flush();
    expect(finish).toHaveBeenCalledExactlyOnceWith(null);
  });
});
