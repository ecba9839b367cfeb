// The built interface in headless Chromium under the application's content security policy, with
// a recording stand-in for the desktop shell.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { launchChromium } from './chromium.mjs';
import { openInterface, overflowingTexts, texts } from './harness.mjs';

const en = (await import('../../src/i18n/locales/en.json', { with: { type: 'json' } })).default;
const zh = (await import('../../src/i18n/locales/zh.json', { with: { type: 'json' } })).default;

const USER = { userId: 'u-1', email: 'lin@example.com', nickname: 'Lin', personalAccountEnabled: true };
const CHALLENGE = { loginChallengeToken: 'challenge-token-1', email: 'lin@example.com', expiresInSeconds: 600 };
const SIGNED_IN = { status: 'authenticated', session: { user: USER, personalAccountEnabled: true } };
const CODE_SENT = { email: 'lin@example.com', scene: 'login', expiresInSeconds: 300, resendAfterSeconds: 60 };
const screenshots = process.env.ZEPTU_UI_SCREENSHOTS;

let browser;
before(async () => {
  browser = await launchChromium();
});
after(async () => {
  await browser?.close();
});

async function signedInPage(config = {}) {
  const ui = await openInterface(browser, {
    ...config,
    responses: {
      session_restore: [{ resolve: USER }],
      'gateway_request:logout': [{ resolve: null }],
      'gateway_request:balance': [{ resolve: { availableBalanceAmount: '0' } }],
      ...config.responses,
    },
  });
  await ui.page.locator('.masthead').waitFor();
  return ui;
}

test('session restore shows the loading icon, then the details, and retries a locked keychain', async () => {
  const locked = JSON.stringify({ code: 'session_store_locked', message: 'The keychain is locked', status: null });
  const ui = await openInterface(browser, { responses: { session_restore: [{ reject: locked }] } });
  const { page } = ui;
  await page.locator('.auth-loading .session-loading-icon').waitFor();
  assert.equal(await page.locator('.session-recovery').count(), 0, 'details wait 1.5 s');
  await page.locator('.session-recovery .session-wordmark').waitFor({ timeout: 4000 });
  assert.equal(await page.locator('.session-status').textContent(), en.sessionKeychainLocked);
  // The first retry comes one second after the first failure.
  await page.waitForFunction(() => window.__bridgeCalls.length >= 2, null, { timeout: 4000 });
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'zh-CN');

  // Unlocked: the next attempt (started here by focusing the window) signs the user in.
  await ui.respond('session_restore', [{ resolve: USER }]);
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await page.locator('.masthead').waitFor();
  assert.equal(await page.locator('.profile-button').getAttribute('title'), USER.email);
  assert.equal((await page.locator('.profile-avatar').textContent()).trim(), 'L');
  await ui.close();
});

test('choosing to sign in during a restore drops its late answer', async () => {
  const ui = await openInterface(browser, { responses: { session_restore: [{ hold: 'restore' }] } });
  const { page } = ui;
  await page.locator('.session-recovery').waitFor({ timeout: 4000 });
  await page.getByRole('button', { name: en.login, exact: true }).click();
  await page.locator('#zeptu-login-form').waitFor();
  await ui.release('restore', USER);
  await page.waitForTimeout(300);
  assert.equal(await page.locator('.masthead').count(), 0);
  assert.equal(await page.locator('#zeptu-login-form').count(), 1);
  await ui.close();
});

test('restore failures of the session store lead to the sign-in notices', async () => {
  const cases = [
    { code: 'session_store_access', notice: `${en.sessionVerifyAgain} ${en.sessionTryPrevious}` },
    { code: 'session_store_corrupt', notice: en.sessionRecordDamaged },
  ];
  for (const { code, notice } of cases) {
    const failure = JSON.stringify({ code, message: 'store failure', status: null });
    const ui = await openInterface(browser, { responses: { session_restore: [{ reject: failure }] } });
    await ui.page.locator('.auth-session-notice').waitFor();
    assert.equal(await ui.page.locator('.auth-session-notice').textContent(), notice, code);
    if (code === 'session_store_access') {
      // "Restore previous sign-in" runs the restore again.
      await ui.respond('session_restore', [{ resolve: USER }]);
      await ui.page.getByRole('button', { name: en.sessionTryPrevious }).click();
      await ui.page.locator('.masthead').waitFor();
    }
    await ui.close();
  }
});

test('sign-in with password and e-mail code sends the exact payloads and shows a wrong code', async () => {
  const wrongCode = JSON.stringify({ code: 'ACC_010', message: 'The verification code is incorrect', status: 400 });
  const ui = await openInterface(browser, {
    responses: {
      session_restore: [{ resolve: null }],
      'gateway_request:login': [{ resolve: { status: 'email_verification_required', challenge: CHALLENGE }, delayMs: 150 }],
      'gateway_request:sendCode': [{ resolve: CODE_SENT, delayMs: 150 }],
      'gateway_request:verifyCode': [{ reject: wrongCode }, { resolve: SIGNED_IN }],
    },
  });
  const { page } = ui;
  await page.locator('#zeptu-login-form').waitFor();

  // Field checks come first and send nothing.
  await page.locator('#zeptu-email').fill('not-an-address');
  await page.locator('.auth-submit').click();
  assert.equal(await page.locator('.auth-feedback').textContent(), en.emailInvalid);
  await page.locator('#zeptu-email').fill('  lin@example.com ');
  await page.locator('.auth-submit').click();
  assert.equal(await page.locator('.auth-feedback').textContent(), en.passwordRequired);

  await page.locator('#zeptu-password').fill('s3cret pass');
  await page.locator('.auth-password-toggle').click();
  assert.equal(await page.locator('#zeptu-password').getAttribute('type'), 'text');
  await page.locator('.auth-submit').click();

  await page.locator('#zeptu-code-form').waitFor();
  assert.match(await page.locator('.auth-verification-status').textContent(), /lin@example\.com/);
  await page.getByText(en.codeRequestedTo).waitFor();
  assert.equal(await page.locator('.auth-resend').isDisabled(), true);
  const countdown = Number((await page.locator('.auth-resend').textContent()).match(/^Resend in (\d+)s$/)?.[1]);
  assert.ok(countdown > 50 && countdown <= 60, `counts down from 60, shows ${countdown}`);
  assert.equal(await page.locator('.auth-code-meta span').textContent(), 'Valid for 5 min');

  const boxes = page.locator('.verification-code-box');
  await page.waitForFunction(() => document.activeElement?.classList.contains('verification-code-box'));
  await page.keyboard.type('111111');
  assert.deepEqual(await boxes.evaluateAll((all) => all.map((box) => box.value)), ['1', '1', '1', '1', '1', '1']);
  await page.locator('#zeptu-code-form .auth-submit').click();
  await page.locator('.auth-feedback').waitFor();
  assert.equal(await page.locator('.auth-feedback').textContent(), 'The verification code is incorrect');

  // A pasted code fills every box from the one pasted into.
  await boxes.first().focus();
  await page.evaluate(() => {
    const data = new DataTransfer();
    data.setData('text/plain', '12-34 56');
    document.activeElement.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
  });
  assert.deepEqual(await boxes.evaluateAll((all) => all.map((box) => box.value)), ['1', '2', '3', '4', '5', '6']);
  await page.locator('#zeptu-code-form .auth-submit').click();
  await page.locator('.masthead').waitFor();

  // The workspace that follows the sign-in asks for the balance; only the sign-in calls count here.
  const calls = (await ui.calls()).filter((call) => call.command === 'gateway_request' && call.args.operation !== 'balance');
  assert.deepEqual(calls, [
    { command: 'gateway_request', args: { operation: 'login', payload: { email: 'lin@example.com', password: 's3cret pass' } } },
    { command: 'gateway_request', args: { operation: 'sendCode', payload: { loginChallengeToken: 'challenge-token-1' } } },
    {
      command: 'gateway_request',
      args: { operation: 'verifyCode', payload: { loginChallengeToken: 'challenge-token-1', verificationCode: '111111' } },
    },
    {
      command: 'gateway_request',
      args: { operation: 'verifyCode', payload: { loginChallengeToken: 'challenge-token-1', verificationCode: '123456' } },
    },
  ]);
  await ui.close();
});

test('an expired challenge sends the user back to the password step', async () => {
  const expired = JSON.stringify({ code: 'ACC_011', message: 'Challenge expired', status: 400 });
  const ui = await openInterface(browser, {
    responses: {
      session_restore: [{ resolve: null }],
      'gateway_request:login': [{ resolve: { status: 'email_verification_required', challenge: CHALLENGE } }],
      'gateway_request:sendCode': [{ reject: expired }],
    },
  });
  const { page } = ui;
  await page.locator('#zeptu-email').fill('lin@example.com');
  await page.locator('#zeptu-password').fill('pw');
  await page.locator('.auth-submit').click();
  await page.getByText(en.challengeExpired).waitFor();
  assert.equal(await page.locator('#zeptu-login-form').count(), 1);
  assert.equal(await page.locator('#zeptu-password').inputValue(), '', 'the password is emptied after the attempt');
  await ui.close();
});

test('the language switch changes every text at once and is kept across a reload', async () => {
  const ui = await signedInPage();
  const { page } = ui;
  const headerTexts = () => texts(page, '.header-actions .MuiButton-root');
  assert.deepEqual(await headerTexts(), [en.inviteEarn, en.support]);
  assert.equal(await page.locator('.profile-button').getAttribute('aria-label'), en.account);

  await page.locator('.profile-button').click();
  assert.deepEqual(await texts(page, '.MuiMenuItem-root'), [USER.email, `${en.switchLanguage}: ${en.languageChinese}`, en.logout]);
  await page.locator('.profile-language').click();
  assert.deepEqual(await headerTexts(), [zh.inviteEarn, zh.support]);
  assert.equal(await page.locator('.profile-button').getAttribute('aria-label'), zh.account);
  assert.equal(await page.evaluate(() => localStorage.getItem('zeptu.language')), 'zh');

  await page.reload();
  await page.locator('.masthead').waitFor();
  assert.deepEqual(await headerTexts(), [zh.inviteEarn, zh.support]);
  await page.locator('.profile-button').click();
  assert.deepEqual(await texts(page, '.MuiMenuItem-root'), [USER.email, `${zh.switchLanguage}: ${zh.languageEnglish}`, zh.logout]);

  // The Chinese support is the contact picture.
  await page.keyboard.press('Escape');
  await page.locator('.support-pill').click();
  await page.locator('.support-dialog .support-qr').waitFor();
  assert.equal(await page.locator('.support-dialog-title').textContent(), zh.supportAddFriend);
  assert.equal(await page.locator('.support-qr').getAttribute('alt'), zh.supportQrAlt);
  await page.locator('.support-dialog-close').click();
  await page.locator('.support-dialog').waitFor({ state: 'detached' });

  // Signing out leads to a Chinese sign-in screen.
  await page.locator('.profile-button').click();
  await page.locator('.profile-logout').click();
  await page.locator('#zeptu-login-form').waitFor();
  assert.equal(await page.locator('.auth-panel-title').textContent(), zh.emailLoginTitle);
  assert.equal(await page.locator('.auth-stage').getAttribute('lang'), 'zh');
  await ui.close();
});

test('sign-out returns to the sign-in screen, and a kept session keeps the user signed in', async () => {
  const clearFailed = JSON.stringify({ code: 'session_store_clear', message: 'The saved session could not be removed', status: null });
  const ui = await signedInPage({ responses: { 'gateway_request:logout': [{ reject: clearFailed }, { resolve: null }] } });
  const { page } = ui;
  await page.locator('.profile-button').click();
  await page.locator('.profile-logout').click();
  await page.locator('.feedback-message').waitFor();
  assert.equal(await page.locator('.feedback-message .MuiAlert-message').textContent(), 'The saved session could not be removed');
  assert.equal(await page.locator('.feedback-message').getAttribute('role'), 'alert');
  assert.equal(await page.locator('.masthead').count(), 1, 'still signed in');

  // The failed sign-out left nothing in flight: the next one goes through.
  await page.locator('.profile-button').click();
  await page.locator('.profile-logout').click();
  await page.locator('#zeptu-login-form').waitFor();
  const logouts = (await ui.calls()).filter((call) => call.args?.operation === 'logout');
  assert.deepEqual(logouts, [
    { command: 'gateway_request', args: { operation: 'logout', payload: {} } },
    { command: 'gateway_request', args: { operation: 'logout', payload: {} } },
  ]);
  await ui.close();
});

test('a session check that finds no session signs the user out with a notice', async () => {
  const ui = await signedInPage();
  const { page } = ui;
  await ui.respond('session_restore', [{ resolve: null }]);
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await page.locator('#zeptu-login-form').waitFor();
  assert.equal(await page.locator('.feedback-message .MuiAlert-message').textContent(), en.sessionExpired);
  await ui.close();
});

test('the window drag strip exists only inside the shell on a Mac', async () => {
  const cases = [
    { desktop: true, platform: 'MacIntel', expected: 1 },
    { desktop: true, platform: 'Linux x86_64', expected: 0 },
    { desktop: false, platform: 'MacIntel', expected: 0 },
  ];
  for (const { desktop, platform, expected } of cases) {
    const ui = await openInterface(browser, { desktop, platform, responses: { session_restore: [{ resolve: null }] } });
    await ui.page.locator('#zeptu-login-form').waitFor();
    const strips = ui.page.locator('[data-zeptu-drag-region]');
    assert.equal(await strips.count(), expected, `${desktop} ${platform}`);
    if (expected) {
      assert.equal(await strips.getAttribute('aria-hidden'), 'true');
      assert.deepEqual(
        await strips.evaluate((strip) => {
          const box = strip.getBoundingClientRect();
          return [box.left, box.top, box.height, box.right];
        }),
        [80, 0, 28, 980],
      );
    }
    await ui.close();
  }
});

test('outside the shell the page sends no command and restores no session', async () => {
  const ui = await openInterface(browser, { desktop: false });
  await ui.page.locator('#zeptu-login-form').waitFor();
  await ui.page.locator('#zeptu-email').fill('lin@example.com');
  await ui.page.locator('#zeptu-password').fill('pw');
  await ui.page.locator('.auth-submit').click();
  await ui.page.getByText(en.requiresDesktop).waitFor();

  // The packaged font is the one in use, in its regular and bold weights.
  const faces = await ui.page.evaluate(async () => {
    await document.fonts.ready;
    return [...document.fonts].filter((face) => face.status === 'loaded').map((face) => `${face.family} ${face.weight}`);
  });
  assert.deepEqual(faces.sort(), ['Noto Sans SC 100 550', 'Noto Sans SC 551 900']);
  assert.ok(ui.server.requests.some((request) => /^\/assets\/noto-sans-sc-ui-bold-[\w-]+\.woff2$/.test(request)));
  await ui.close();
});

test('every text of the sign-in and code screens shows whole in both languages, large and small', async () => {
  const dictionaries = { en, zh };
  const storeAccess = JSON.stringify({ code: 'session_store_access', message: 'no access', status: null });
  const deliveryFailed = JSON.stringify({ code: 'MAIL_001', message: 'Mail server unavailable', status: 502 });
  const findings = [];
  const sizes = [
    { width: 980, height: 701 },
    { width: 640, height: 480 },
    // The window shrunk to fit a 640 x 480 screen (640 x 457) shows the page at the smallest zoom,
    // 0.75: the full layout at its smallest.
    { width: 853, height: 609 },
  ];
  for (const language of ['en', 'zh']) {
    const words = dictionaries[language];
    for (const size of sizes) {
      const where = `${language} ${size.width}x${size.height}`;
      const ui = await openInterface(browser, {
        responses: {
          session_restore: [{ reject: storeAccess }],
          'gateway_request:login': [{ hold: 'login' }, { resolve: { status: 'email_verification_required', challenge: CHALLENGE } }],
          'gateway_request:sendCode': [{ hold: 'send' }, { reject: deliveryFailed }],
          'gateway_request:verifyCode': [{ hold: 'verify' }],
        },
      });
      const { page } = ui;
      page.setDefaultTimeout(8000);
      await page.setViewportSize(size);
      await page.evaluate((code) => localStorage.setItem('zeptu.language', code), language);
      await page.reload();
      await page.evaluate(() => document.fonts.ready);
      const submit = page.locator('.auth-submit');
      const whole = async (state) => {
        for (const finding of await overflowingTexts(page, '.auth-screen')) findings.push(`${where}, ${state}: ${finding}`);
      };

      await page.locator('.auth-session-notice').waitFor();
      await whole('password step with the session notice');
      await page.locator('#zeptu-email').fill('lin@');
      await submit.click();
      await page.getByText(words.emailInvalid).waitFor();
      await whole('password step with an error');
      await page.locator('#zeptu-email').fill('lin@example.com');
      await page.locator('#zeptu-password').fill('pw');
      await submit.click();
      await page.getByText(words.loading).waitFor();
      await whole('signing in');
      await ui.release('login', { status: 'email_verification_required', challenge: CHALLENGE });
      await page.getByText(words.sendingCodeTo).waitFor();
      await whole('sending the code');
      await ui.release('send', { ...CODE_SENT, resendAfterSeconds: 1 });
      await page.getByText(words.resendAfter.replace('{{count}}', '1')).waitFor();
      await whole('code sent');
      await page.getByRole('button', { name: words.resendCode }).waitFor();
      await whole('code sent, resend allowed');
      await page.keyboard.type('123456');
      await submit.click();
      await page.getByText(words.codeVerifyingButton).waitFor();
      await whole('verifying');
      await ui.release('verify', { status: 'unexpected' });
      await page.getByText(words.errors.contract).waitFor();
      await whole('code step with an error');
      await page.getByRole('button', { name: words.resendCode }).click();
      await page.getByText(words.codeSendFailed.replace('{{reason}}', 'Mail server unavailable')).waitFor();
      await whole('code step after a failed resend');
      await page.getByRole('button', { name: words.returnLogin }).click();
      await page.locator('#zeptu-password').fill('pw');
      await submit.click();
      await page.getByText(words.codeWillSendTo).waitFor();
      await whole('code step before a code was sent');
      await ui.close();
    }
  }
  assert.deepEqual(findings, []);
});

test('sign-in screen in both languages (screenshots)', { skip: !screenshots }, async () => {
  mkdirSync(screenshots, { recursive: true });
  for (const language of ['zh', 'en']) {
    const ui = await openInterface(browser, { responses: { session_restore: [{ resolve: null }] } });
    await ui.page.evaluate((code) => localStorage.setItem('zeptu.language', code), language);
    await ui.page.reload();
    await ui.page.locator('#zeptu-login-form').waitFor();
    await ui.page.evaluate(() => document.fonts.ready);
    await ui.page.screenshot({ path: path.join(screenshots, `sign-in-${language}.png`) });
    await ui.close();
  }
});

test('the other screens of the frame (screenshots)', { skip: !screenshots }, async () => {
  mkdirSync(screenshots, { recursive: true });
  const locked = JSON.stringify({ code: 'session_store_locked', message: 'locked', status: null });
  const restoring = await openInterface(browser, { responses: { session_restore: [{ reject: locked }] } });
  await restoring.page.locator('.session-recovery').waitFor({ timeout: 4000 });
  await restoring.page.screenshot({ path: path.join(screenshots, 'restore.png') });
  await restoring.close();

  const signing = await openInterface(browser, {
    responses: {
      session_restore: [{ resolve: null }],
      'gateway_request:login': [{ resolve: { status: 'email_verification_required', challenge: CHALLENGE } }],
      'gateway_request:sendCode': [{ resolve: CODE_SENT }],
      'gateway_request:verifyCode': [{ reject: JSON.stringify({ code: 'ACC_010', message: 'The code is incorrect', status: 400 }) }],
    },
  });
  await signing.page.locator('#zeptu-email').fill('lin@example.com');
  await signing.page.locator('#zeptu-password').fill('pw');
  await signing.page.locator('.auth-submit').click();
  await signing.page.getByText(en.codeRequestedTo).waitFor();
  await signing.page.keyboard.type('123450');
  await signing.page.locator('#zeptu-code-form .auth-submit').click();
  await signing.page.locator('.auth-feedback').waitFor();
  await signing.page.screenshot({ path: path.join(screenshots, 'code-step.png') });
  await signing.close();

  const signed = await signedInPage();
  await signed.page.locator('.profile-button').click();
  await signed.page.locator('.profile-logout').waitFor();
  await signed.page.waitForTimeout(400);
  await signed.page.screenshot({ path: path.join(screenshots, 'signed-in-menu.png') });
  await signed.close();
});
