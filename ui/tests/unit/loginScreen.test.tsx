import { answer, gatewayCalls, resetBridge } from './fakeBridge';
import { fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { LoginScreen } from '../../src/frame/LoginScreen';
import en from '../../src/i18n/locales/en.json';
import { advance, flush } from './settle';

const USER = { userId: 'u-7', email: 'kai@example.com', nickname: 'Kai' };
const challenge = (expiresInSeconds = 600) => ({
  status: 'email_verification_required',
  challenge: { loginChallengeToken: 'tok-1', email: 'kai@example.com', expiresInSeconds },
});
const codeSent = (expiresInSeconds = 300, resendAfterSeconds = 60) => ({
  email: 'kai@example.com',
  scene: 'login',
  expiresInSeconds,
  resendAfterSeconds,
});

function renderLogin() {
  const signedIn = vi.fn();
  const retryRestore = vi.fn();
  render(<LoginScreen signedIn={signedIn} retryRestore={retryRestore} />);
  return { signedIn, retryRestore };
}

async function submitPassword(email = 'kai@example.com', password = 'pw-1') {
  fireEvent.change(document.querySelector('#zeptu-email')!, { target: { value: email } });
  fireEvent.change(document.querySelector('#zeptu-password')!, { target: { value: password } });
  fireEvent.submit(document.querySelector('#zeptu-login-form')!);
  await flush();
}

function typeCode(code: string) {
  const first = screen.getByRole('textbox', { name: 'Code digit 1' });
  fireEvent.paste(first, { clipboardData: { getData: () => code } });
}

const feedback = () => document.querySelector('.auth-feedback')?.textContent ?? '';
const resendLink = () => document.querySelector('.auth-resend') as HTMLButtonElement;

describe('LoginScreen', () => {
  beforeEach(() => {
    resetBridge();
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it('counts the resend link down from the answer and then allows a new code', async () => {
    answer('gateway_request:login', () => challenge());
    answer('gateway_request:sendCode', () => codeSent(300, 60));
    renderLogin();
    await submitPassword();
    expect(resendLink().textContent).toBe('Resend in 60s');
    expect(resendLink().disabled).toBe(true);
    await advance(30_000);
    expect(resendLink().textContent).toBe('Resend in 30s');
    await advance(30_000);
    expect(resendLink().textContent).toBe(en.resendCode);
    expect(resendLink().disabled).toBe(false);
    fireEvent.click(resendLink());
    await flush();
    expect(gatewayCalls().map((call) => call.operation)).toEqual(['login', 'sendCode', 'sendCode']);
  });

  it('turns a submit after the challenge ran out into the password step', async () => {
    answer('gateway_request:login', () => challenge(120));
    answer('gateway_request:sendCode', () => codeSent(300, 0));
    renderLogin();
    await submitPassword();
    await advance(121_000);
    typeCode('123456');
    fireEvent.submit(document.querySelector('#zeptu-code-form')!);
    await flush();
    expect(feedback()).toBe(en.challengeExpired);
    expect(document.querySelector('#zeptu-login-form')).not.toBeNull();
    expect(gatewayCalls().map((call) => call.operation)).toEqual(['login', 'sendCode']);
  });

  it('refuses an expired code but keeps the code step', async () => {
    answer('gateway_request:login', () => challenge(600));
    answer('gateway_request:sendCode', () => codeSent(60, 0));
    renderLogin();
    await submitPassword();
    expect(document.querySelector('.auth-code-meta span')?.textContent).toBe('Valid for 1 min');
    await advance(61_000);
    expect(document.querySelector('.auth-code-meta span')?.textContent).toBe(en.codeExpired);
    typeCode('123456');
    fireEvent.submit(document.querySelector('#zeptu-code-form')!);
    await flush();
    expect(feedback()).toBe(en.codeExpired);
    expect(document.querySelector('#zeptu-code-form')).not.toBeNull();
  });

  it.each([
    [
      'an enterprise identity without a personal account',
      () => ({ status: 'authenticated', session: { enterpriseIdentity: true, personalAccountEnabled: false, user: USER } }),
      en.unsupportedEnterprise,
    ],
    ['an answer of another shape', () => ({ status: 'authenticated' }), en.errors.contract],
    [
      'a gateway refusal',
      () => Promise.reject('{"code":"ACC_020","message":"This account cannot use the desktop workspace","status":403}'),
      'This account cannot use the desktop workspace',
    ],
  ])('shows %s as the error', async (_name, verified, text) => {
    answer('gateway_request:login', () => challenge());
    answer('gateway_request:sendCode', () => codeSent());
    answer('gateway_request:verifyCode', verified);
    const { signedIn } = renderLogin();
    await submitPassword();
    typeCode('654321');
    fireEvent.submit(document.querySelector('#zeptu-code-form')!);
    await flush();
    expect(feedback()).toBe(text);
    expect(signedIn).not.toHaveBeenCalled();
  });

  it('signs in with the verified user', async () => {
    answer('gateway_request:login', () => challenge());
    answer('gateway_request:sendCode', () => codeSent());
    answer('gateway_request:verifyCode', () => ({ status: 'authenticated', session: { user: USER, enterpriseIdentity: true } }));
    const { signedIn } = renderLogin();
    await submitPassword();
    typeCode('654321');
    fireEvent.submit(document.querySelector('#zeptu-code-form')!);
    await flush();
    expect(signedIn).toHaveBeenCalledWith(USER);
  });

  it('reports a failed delivery with its reason and sends again from the code form', async () => {
    answer('gateway_request:login', () => challenge());
    answer('gateway_request:sendCode', () => Promise.reject('{"code":"MAIL_001","message":"Mail server busy","status":503}'));
    renderLogin();
    await submitPassword();
    expect(feedback()).toBe('Code delivery failed: Mail server busy');
    expect(resendLink().textContent).toBe(en.sendCode);
    answer('gateway_request:sendCode', () => codeSent());
    fireEvent.submit(document.querySelector('#zeptu-code-form')!);
    await flush();
    expect(feedback()).toBe('');
    expect(screen.getByText(en.codeRequestedTo, { exact: false })).toBeTruthy();
    expect(gatewayCalls().map((call) => call.operation)).toEqual(['login', 'sendCode', 'sendCode']);
  });

  it('empties the password after a failed attempt and ignores a second press while busy', async () => {
    let release: (value: unknown) => void = () => undefined;
    answer('gateway_request:login', () => new Promise((_resolve, reject) => (release = reject)));
    renderLogin();
    await submitPassword(' kai@example.com ', 'secret');
    fireEvent.submit(document.querySelector('#zeptu-login-form')!);
    await flush();
    expect(gatewayCalls()).toEqual([{ operation: 'login', payload: { email: 'kai@example.com', password: 'secret' } }]);
    expect((document.querySelector('#zeptu-password') as HTMLInputElement).disabled).toBe(true);
    release('{"code":"ACC_002","message":"Wrong email or password","status":400}');
    await flush();
    expect(feedback()).toBe('Wrong email or password');
    expect((document.querySelector('#zeptu-password') as HTMLInputElement).value).toBe('');
  });

  it('offers the previous sign-in after an unreadable keychain', () => {
    const retryRestore = vi.fn();
    render(<LoginScreen signedIn={vi.fn()} loginReason="access" retryRestore={retryRestore} />);
    fireEvent.click(screen.getByRole('button', { name: en.sessionTryPrevious }));
    expect(retryRestore).toHaveBeenCalledTimes(1);
  });
});
