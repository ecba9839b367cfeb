// The page opened in an ordinary browser: no bridge, so nothing is sent to a shell.
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { callLocal, gatewayApi, invokeServiceCommand, isDesktop, openWebsite, restoreSession } from '../../src/api';
import { i18n } from '../../src/i18n';
import en from '../../src/i18n/locales/en.json';
import zh from '../../src/i18n/locales/zh.json';

describe('outside the shell', () => {
  beforeEach(async () => {
    await i18n.changeLanguage('en');
  });

  it('is not the desktop', () => {
    expect(isDesktop).toBe(false);
  });

  it('fails service and local calls with the desktop-only text', async () => {
    await expect(gatewayApi.login('a@b.co', 'pw')).rejects.toThrow(en.requiresDesktop);
    await expect(invokeServiceCommand('gateway_request', {})).rejects.toThrow(en.requiresDesktop);
    await i18n.changeLanguage('zh');
    await expect(callLocal('detect')).rejects.toThrow(zh.requiresDesktop);
  });

  it('restores no session', async () => {
    await expect(restoreSession()).resolves.toBeNull();
  });

  it.each([
    ['home', 'https://www.zeptu.com'],
    ['privacy-zh', 'https://www.zeptu.com/zh/privacy-policy'],
    ['alliance', 'https://www.zeptu.com/console/x-alliance'],
  ] as const)('opens %s in a new browser tab', async (destination, url) => {
    const open = vi.spyOn(window, 'open').mockReturnValue(null);
    await openWebsite(destination);
    expect(open).toHaveBeenCalledWith(url, '_blank', 'noopener,noreferrer');
  });

  it('refuses a destination it does not know', async () => {
    const open = vi.spyOn(window, 'open').mockReturnValue(null);
    await expect(openWebsite('nowhere' as never)).rejects.toThrow('unsupported_website_destination');
    expect(open).not.toHaveBeenCalled();
  });
});
