import { beforeEach, describe, expect, it } from 'vitest';
import { errorCode, errorMessage } from '../../src/api';
import { i18n } from '../../src/i18n';
import en from '../../src/i18n/locales/en.json';
import zh from '../../src/i18n/locales/zh.json';

const gatewayText = (fields: Record<string, unknown>) => JSON.stringify(fields);

describe('errorCode', () => {
  it.each([
    ['a gateway error text', gatewayText({ code: 'ACC_011', message: 'Challenge expired', status: 400 }), 'ACC_011'],
    ['a gateway error without code', gatewayText({ message: 'no code', status: 500 }), ''],
    ['JSON that is not an object', '42', ''],
    ['JSON null', 'null', ''],
    ['a numeric code', gatewayText({ code: 401, message: 'Login required' }), '401'],
    ['a local error text', 'operation_busy: Another Zeptu process is changing this data directory', 'operation_busy'],
    ['a bare local code', 'network_error', 'network_error'],
    ['an update message key', 'updateBusy', 'updateBusy'],
    ['an error object', new Error('lock_failed: could not lock'), 'lock_failed'],
    ['an error object with a JSON message', new Error(gatewayText({ code: 'session_store_locked' })), 'session_store_locked'],
    ['an object whose message is not a text', { message: 42 }, ''],
    ['a number', 17, ''],
    ['nothing', undefined, ''],
  ])('%s', (_name, error, code) => {
    expect(errorCode(error)).toBe(code);
  });
});

describe('errorMessage', () => {
  beforeEach(async () => {
    await i18n.changeLanguage('en');
  });

  it.each([
    ['the message of a gateway error', gatewayText({ code: 'X', message: 'Key [REDACTED] is invalid', codeMsg: 'other' }), 'Key [REDACTED] is invalid'],
    ['codeMsg when the message is missing', gatewayText({ code: 'X', codeMsg: 'From the service' }), 'From the service'],
    ['the raw text when neither is there', gatewayText({ code: 'X', status: 500 }), '{"code":"X","status":500}'],
    ['a JSON text that is not an object', '"quoted"', '"quoted"'],
    ['a local error without its own text', 'restore_conflict: Configuration differs from the applied backup', 'restore_conflict: Configuration differs from the applied backup'],
    ['an own error of the interface', new Error('This action requires the Zeptu desktop client.'), 'This action requires the Zeptu desktop client.'],
    ['markup in a service message, kept as text', gatewayText({ code: 'X', message: '<img src=x onerror=alert(1)>' }), '<img src=x onerror=alert(1)>'],
    ['an object whose message is not a text', { message: { nested: true } }, en.errors.unknown],
    ['a rejection that is neither', 404, en.errors.unknown],
    ['null', null, en.errors.unknown],
  ])('%s', (_name, error, message) => {
    expect(errorMessage(error)).toBe(message);
  });

  it.each([
    ['cli_unavailable', 'cliUnavailable'],
    ['agent_running', 'agentRunning'],
    ['process_check_failed', 'processCheckFailed'],
    ['operation_busy', 'operationBusy'],
    ['lock_failed', 'lockFailed'],
    ['codex_provider_conflict', 'codexProviderConflict'],
    ['codex_login_required', 'codexLoginRequired'],
  ] as const)('replaces %s by the interface text in the current language', async (code, key) => {
    expect(errorMessage(`${code}: details from the core`)).toBe(en.errors[key]);
    expect(errorMessage(new Error(code))).toBe(en.errors[key]);
    await i18n.changeLanguage('zh');
    expect(errorMessage(`${code}: details from the core`)).toBe(zh.errors[key]);
  });

  it('does not take an inherited property name for a local code', () => {
    expect(errorMessage('constructor: odd text')).toBe('constructor: odd text');
    expect(errorMessage('toString')).toBe('toString');
  });
});
