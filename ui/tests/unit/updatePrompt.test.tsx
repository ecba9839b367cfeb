import { answer, calls, resetBridge } from './fakeBridge';
import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { UpdatePrompt } from '../../src/update/UpdatePrompt';
import en from '../../src/i18n/locales/en.json';
import { advance as advanceBy, flush as settle } from './settle';

const OFFER = { version: '0.1.47', currentVersion: '0.1.46', notes: 'Faster start\nFixes' };
const HOUR = 3_600_000;

const flush = () => settle(6);
const advance = (ms: number) => advanceBy(ms, 6);

const checks = () => calls.filter((call) => call.command === 'app_update_check').length;
const button = (name: string) => screen.queryByRole('button', { name });

/** A command answer that settles when the test says so. */
function deferred() {
  let resolve: (value: unknown) => void = () => undefined;
  let reject: (reason: unknown) => void = () => undefined;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

async function openDialog() {
  fireEvent.click(button(en.appUpdate)!);
  await flush();
}

describe('UpdatePrompt checks', () => {
  beforeEach(() => {
    resetBridge();
    vi.useFakeTimers();
    vi.setSystemTime(new Date('2026-12-31T10:00:00Z'));
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it('checks at start and then not before six hours, whatever the triggers', async () => {
    answer('app_update_check', () => OFFER);
    render(<UpdatePrompt />);
    await flush();
    expect(checks()).toBe(1);
    expect(button(en.appUpdate)).not.toBeNull();

    await advance(HOUR);
    window.dispatchEvent(new Event('focus'));
    document.dispatchEvent(new Event('visibilitychange'));
    window.dispatchEvent(new Event('online'));
    await flush();
    expect(checks()).toBe(1);
    await advance(5 * HOUR - 60_000);
    expect(checks()).toBe(1);
    await advance(60_000);
    expect(checks()).toBe(2);
  });

  it('backs off after failed checks and keeps showing nothing', async () => {
    answer('app_update_check', () => Promise.reject('updateNetwork'));
    render(<UpdatePrompt />);
    await flush();
    expect(checks()).toBe(1);
    // Due 60 s after the first failure, then 120 s after the second.
    window.dispatchEvent(new Event('focus'));
    await advance(59_000);
    expect(checks()).toBe(1);
    await advance(1_000);
    expect(checks()).toBe(2);
    await advance(60_000);
    expect(checks()).toBe(2);
    await advance(60_000);
    expect(checks()).toBe(3);
    expect(button(en.appUpdate)).toBeNull();

    // A later answer brings the offer.
    answer('app_update_check', () => OFFER);
    await advance(240_000);
    expect(checks()).toBe(4);
    expect(button(en.appUpdate)).not.toBeNull();
  });

  it('does not check while the page is hidden', async () => {
    const visibility = vi.spyOn(document, 'visibilityState', 'get').mockReturnValue('hidden');
    answer('app_update_check', () => OFFER);
    render(<UpdatePrompt />);
    await advance(120_000);
    expect(checks()).toBe(0);
    visibility.mockReturnValue('visible');
    document.dispatchEvent(new Event('visibilitychange'));
    await flush();
    expect(checks()).toBe(1);
  });

  it('stops checking when it goes away', async () => {
    answer('app_update_check', () => Promise.reject('updateNetwork'));
    const view = render(<UpdatePrompt />);
    await flush();
    view.unmount();
    await advance(HOUR);
    window.dispatchEvent(new Event('focus'));
    expect(checks()).toBe(1);
  });
});

describe('UpdatePrompt actions', () => {
  beforeEach(() => {
    resetBridge();
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it('downloads with progress, keeps a finished download on a same-version check, then installs', async () => {
    answer('app_update_check', () => OFFER);
    const download = deferred();
    let progress: { onmessage?: (message: unknown) => void } | undefined;
    answer('app_update_download', (args) => {
      progress = args?.progress as typeof progress;
      return download.promise;
    });
    answer('app_update_install', () => new Promise(() => undefined));
    render(<UpdatePrompt />);
    await flush();
    await openDialog();
    expect(screen.getByText(OFFER.version).tagName).toBe('STRONG');
    expect(document.querySelector('.update-notes')?.textContent).toBe(OFFER.notes);
    expect(button(en.updateLater)).not.toBeNull();

    fireEvent.click(button(en.updateDownload)!);
    await flush();
    const downloads = calls.filter((call) => call.command === 'app_update_download');
    expect(downloads).toHaveLength(1);
    expect((downloads[0].args as { version: string }).version).toBe(OFFER.version);
    expect(screen.getByText(en.updateDownloading)).not.toBeNull();
    expect(button(en.close)).not.toBeNull();
    expect((button(en.updateDownload) as HTMLButtonElement).disabled).toBe(true);

    act(() => progress?.onmessage?.({ received: 3, total: 7 }));
    expect(screen.getByText(`${en.updateDownloading} 42%`)).not.toBeNull();
    expect(screen.getByRole('progressbar').getAttribute('aria-valuenow')).toBe('42');
    act(() => progress?.onmessage?.({ received: 5, total: 0 }));
    expect(screen.getByText(en.updateDownloading)).not.toBeNull();
    expect(screen.getByRole('progressbar').getAttribute('aria-valuenow')).toBeNull();

    // A check during the download does not start: one action at a time.
    await advance(7 * HOUR);
    expect(checks()).toBe(1);

    download.resolve(null);
    await flush();
    expect(button(en.updateRestart)).not.toBeNull();
    expect(document.querySelector('.update-progress')).toBeNull();

    // The check now due answers the same version: the download stays finished.
    await advance(60_000);
    expect(checks()).toBe(2);
    expect(button(en.updateRestart)).not.toBeNull();

    fireEvent.click(button(en.updateRestart)!);
    await flush();
    expect(calls.filter((call) => call.command === 'app_update_install').map((call) => call.args)).toEqual([
      { version: OFFER.version },
    ]);
    expect(screen.getByText(en.updateInstalling)).not.toBeNull();
    expect((button(en.updateRestart) as HTMLButtonElement).disabled).toBe(true);
  });

  it('shows a failed install, offers the installer, and downloads again next', async () => {
    answer('app_update_check', () => OFFER);
    answer('app_update_download', () => null);
    answer('app_update_install', () => Promise.reject('updatePermission'));
    answer('app_update_manual', () => null);
    render(<UpdatePrompt />);
    await flush();
    await openDialog();
    fireEvent.click(button(en.updateDownload)!);
    await flush();
    fireEvent.click(button(en.updateRestart)!);
    await flush();
    expect(screen.getByRole('alert').textContent).toBe(en.updatePermission);
    expect(button(en.updateDownload)).not.toBeNull();

    fireEvent.click(button(en.updateManual)!);
    await flush();
    expect(calls.filter((call) => call.command === 'app_update_manual').map((call) => call.args)).toEqual([
      { version: OFFER.version },
    ]);
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('drops the answer of a check that began before an action', async () => {
    answer('app_update_check', () => OFFER);
    render(<UpdatePrompt />);
    await flush();
    const late = deferred();
    answer('app_update_check', () => late.promise);
    await advance(6 * HOUR);
    expect(checks()).toBe(2);
    const download = deferred();
    answer('app_update_download', () => download.promise);
    await openDialog();
    fireEvent.click(button(en.updateDownload)!);
    await flush();
    late.resolve(null);
    await flush();
    expect(document.querySelector('.update-pill')).not.toBeNull();
    expect(screen.getByRole('dialog')).not.toBeNull();
    expect(screen.getByText(en.updateDownloading)).not.toBeNull();
  });

  it('checks again at once after "updateChanged" and follows the new version', async () => {
    answer('app_update_check', () => OFFER);
    answer('app_update_download', () => Promise.reject('updateChanged'));
    render(<UpdatePrompt />);
    await flush();
    await openDialog();
    answer('app_update_check', () => ({ ...OFFER, version: '0.1.48' }));
    fireEvent.click(button(en.updateDownload)!);
    await flush();
    expect(checks()).toBe(2);
    expect(screen.getByText('0.1.48')).not.toBeNull();
    // The new version starts over: no error from the old one.
    expect(screen.queryByRole('alert')).toBeNull();
    expect(button(en.updateDownload)).not.toBeNull();

    // An offer that goes away closes the dialog and hides the button.
    answer('app_update_check', () => null);
    answer('app_update_download', () => Promise.reject('updateChanged'));
    fireEvent.click(button(en.updateDownload)!);
    await flush();
    await advance(1_000);
    expect(button(en.appUpdate)).toBeNull();
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('closes the dialog with "Later" and keeps the offer', async () => {
    answer('app_update_check', () => OFFER);
    render(<UpdatePrompt />);
    await flush();
    await openDialog();
    fireEvent.click(button(en.updateLater)!);
    await advance(1_000);
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(button(en.appUpdate)).not.toBeNull();
  });
});
