import { answer, calls, gatewayCalls, resetBridge } from './fakeBridge';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { SESSION_EXPIRED_EVENT, callGateway, callLocal, gatewayApi, invokeServiceCommand, isDesktop, openWebsite, restoreSession } from '../../src/api';

const EXPIRED = '{"code":"session_expired","message":"Session expired","sessionExpired":true,"status":401}';

describe('inside the shell', () => {
  let expiries = 0;
  const onExpired = () => {
    expiries += 1;
  };

  beforeEach(() => {
    resetBridge();
    expiries = 0;
    window.addEventListener(SESSION_EXPIRED_EVENT, onExpired);
  });
  afterEach(() => {
    window.removeEventListener(SESSION_EXPIRED_EVENT, onExpired);
  });

  it('knows it runs in the shell', () => {
    expect(isDesktop).toBe(true);
  });

  it.each([
    ['login', () => gatewayApi.login('a@b.co', 'pw'), { operation: 'login', payload: { email: 'a@b.co', password: 'pw' } }],
    ['sendCode', () => gatewayApi.sendCode('t1'), { operation: 'sendCode', payload: { loginChallengeToken: 't1' } }],
    ['verifyCode', () => gatewayApi.verifyCode('t1', '123456'), { operation: 'verifyCode', payload: { loginChallengeToken: 't1', verificationCode: '123456' } }],
    ['logout', () => gatewayApi.logout(), { operation: 'logout', payload: {} }],
    ['keys without arguments', () => gatewayApi.keys(), { operation: 'keys', payload: { pageNo: 1, pageSize: 20, status: 'all' } }],
    ['models with a key', () => gatewayApi.models('sk-model'), { operation: 'models', payload: {}, modelKey: 'sk-model' }],
    ['keyBalance with a key', () => gatewayApi.keyBalance('sk-2'), { operation: 'keyBalance', payload: {}, modelKey: 'sk-2' }],
    ['createKey trims the name', () => gatewayApi.createKey('  work  '), { operation: 'createKey', payload: { keyName: 'work' } }],
    ['publicModels with a name', () => gatewayApi.publicModels('gpt-5'), { operation: 'publicModels', payload: { modelName: 'gpt-5' } }],
    ['publicModels without a name', () => gatewayApi.publicModels(), { operation: 'publicModels', payload: {} }],
    ['wallet by default', () => gatewayApi.wallet(), { operation: 'wallet', payload: { scene: 'platform' } }],
    ['usageSummary passes the filters', () => gatewayApi.usageSummary({ startDate: '2026-01-01' }), { operation: 'usageSummary', payload: { startDate: '2026-01-01' } }],
    ['modelUsage overlays the filters', () => gatewayApi.modelUsage({ pageNo: 3 }), { operation: 'modelUsage', payload: { pageNo: 3, pageSize: 20 } }],
    ['consumption by default', () => gatewayApi.consumption(), { operation: 'consumption', payload: { pageNo: 1, pageSize: 20 } }],
    ['recordDetails', () => gatewayApi.recordDetails('r-9'), { operation: 'recordDetails', payload: { requestId: 'r-9' } }],
    ['a missing payload becomes {}', () => callGateway('profile'), { operation: 'profile', payload: {} }],
  ])('%s sends its payload', async (_name, call, args) => {
    answer(`gateway_request:${args.operation}`, () => ({ ok: true }));
    await expect(call()).resolves.toEqual({ ok: true });
    expect(gatewayCalls()).toEqual([args]);
    expect('modelKey' in (gatewayCalls()[0] as object)).toBe('modelKey' in args);
  });

  it('signs out once on an expired session and still hands the rejection to the caller', async () => {
    answer('gateway_request:balance', () => Promise.reject(EXPIRED));
    await expect(gatewayApi.balance()).rejects.toBe(EXPIRED);
    expect(expiries).toBe(1);
  });

  it('fires on an error object whose message says the session expired', async () => {
    const rejection = new Error(EXPIRED);
    answer('create_ticket_with_attachments', () => Promise.reject(rejection));
    const body = new Uint8Array([1, 2, 3]);
    await expect(
      invokeServiceCommand('create_ticket_with_attachments', body, { headers: { 'x-zeptu-boundary': 'b1' } }),
    ).rejects.toBe(rejection);
    expect(calls[0]).toEqual({ command: 'create_ticket_with_attachments', args: body, options: { headers: { 'x-zeptu-boundary': 'b1' } } });
    expect(expiries).toBe(1);
  });

  it.each([
    ['a login-required answer', '{"code":"401","message":"Login required","status":401}'],
    ['sessionExpired that is not exactly true', '{"code":"x","sessionExpired":"true"}'],
    ['a text that is not JSON', 'network_error'],
    ['JSON that is not an object', '[{"sessionExpired":true}]'],
    ['a rejection without text', 12],
  ])('does not fire for %s', async (_name, rejection) => {
    answer('gateway_request:balance', () => Promise.reject(rejection));
    await expect(gatewayApi.balance()).rejects.toBe(rejection);
    expect(expiries).toBe(0);
  });

  it('never fires for a local command', async () => {
    answer('local_command', () => Promise.reject(EXPIRED));
    await expect(callLocal('detect')).rejects.toBe(EXPIRED);
    expect(calls).toEqual([{ command: 'local_command', args: { operation: 'detect', payload: {} } }]);
    expect(expiries).toBe(0);
  });

  it('restores the session and opens web pages through the shell', async () => {
    answer('session_restore', () => ({ userId: 'u1' }));
    answer('open_website', () => null);
    await expect(restoreSession()).resolves.toEqual({ userId: 'u1' });
    await expect(openWebsite()).resolves.toBeNull();
    await openWebsite('recharge');
    expect(calls).toEqual([
      { command: 'session_restore' },
      { command: 'open_website', args: { destination: 'home' } },
      { command: 'open_website', args: { destination: 'recharge' } },
    ]);
  });

  it('passes a restore rejection through untouched', async () => {
    const failure = '{"code":"session_store_locked","message":"locked","status":null}';
    answer('session_restore', () => Promise.reject(failure));
    await expect(restoreSession()).rejects.toBe(failure);
  });

  it('turns a bridge that throws at once into a rejection', async () => {
    const bridge = (globalThis as unknown as { __ZEPTU__: { invoke: (...args: unknown[]) => unknown } }).__ZEPTU__;
    const spy = vi.spyOn(bridge, 'invoke').mockImplementation(() => {
      throw new Error('bridge broke');
    });
    await expect(gatewayApi.profile()).rejects.toThrow('bridge broke');
    spy.mockRestore();
  });
});
