// The update prompt in headless Chromium under the content security policy: the offer in the
// header, the download with progress messages on its channel, the install, and the text of every
// rejection.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { launchChromium } from './chromium.mjs';
import { openInterface, texts } from './harness.mjs';
import { extendBridge } from './bridgeExtras.mjs';

const en = (await import('../../src/i18n/locales/en.json', { with: { type: 'json' } })).default;
const zh = (await import('../../src/i18n/locales/zh.json', { with: { type: 'json' } })).default;

const USER = { userId: 'u-1', email: 'lin@example.com', nickname: 'Lin', personalAccountEnabled: true };
const OFFER = { version: '0.1.47', currentVersion: '0.1.46', notes: 'Faster start-up.\nFixes the Claude desktop connection.' };
const KEYS = ['updateBusy', 'updateChanged', 'updateNetwork', 'updateSignature', 'updatePermission', 'updateSpace', 'updateInstallError', 'updateMoveApp'];
const screenshots = process.env.ZEPTU_UI_SCREENSHOTS;

let browser;
before(async () => {
  browser = await launchChromium();
});
after(async () => {
  await browser?.close();
});

async function signedIn(responses, language) {
  const ui = await openInterface(browser, {
    responses: {
      session_restore: [{ resolve: USER }],
      'gateway_request:balance': [{ resolve: { availableBalanceAmount: '1234.5', currency: 'USD' } }],
      local_command: [{ hold: 'workspace' }],
      app_update_check: [{ resolve: OFFER }],
      ...responses,
    },
  });
  if (language) {
    await ui.page.evaluate((code) => localStorage.setItem('zeptu.language', code), language);
    await ui.page.reload();
  }
  await ui.page.locator('.masthead').waitFor();
  const extras = await extendBridge(ui.page);
  return { ui, extras };
}

const commandCalls = async (ui, command) => (await ui.calls()).filter((call) => call.command === command);

test('an offer is downloaded with progress and then installed', async () => {
  const { ui, extras } = await signedIn({
    app_update_download: [{ hold: 'download' }],
    app_update_install: [{ hold: 'install' }],
  });
  const { page } = ui;
  await page.locator('.update-pill').waitFor();
  assert.deepEqual(await texts(page, '.header-actions > .MuiButton-root'), [en.appUpdate, en.inviteEarn, en.support]);
  assert.deepEqual(await commandCalls(ui, 'app_update_check'), [{ command: 'app_update_check' }]);

  await page.locator('.update-pill').click();
  await page.locator('.update-dialog').waitFor();
  assert.equal(await page.locator('#update-dialog-title').textContent(), en.appUpdateTitle);
  assert.equal(await page.locator('.update-versions').textContent(), '0.1.46 → 0.1.47');
  assert.equal(await page.locator('.update-versions strong').textContent(), '0.1.47');
  assert.equal(await page.locator('.update-notes').textContent(), OFFER.notes);
  assert.equal(await page.locator('.update-notes').evaluate((notes) => getComputedStyle(notes).whiteSpace), 'pre-line');
  assert.deepEqual(await texts(page, '.update-actions .MuiButton-root'), [en.updateLater, en.updateDownload]);

  await page.getByRole('button', { name: en.updateDownload }).click();
  await page.locator('.update-status').waitFor();
  assert.equal(await page.locator('.update-status').textContent(), en.updateDownloading);
  const [download] = await commandCalls(ui, 'app_update_download');
  assert.deepEqual(download.args, { version: '0.1.47', progress: { __zeptuChannel: 1 } });
  assert.equal(await extras.channelCount(), 1);

  await extras.emit({ received: 3, total: 7 });
  await page.getByText(`${en.updateDownloading} 42%`).waitFor();
  assert.equal(await page.getByRole('progressbar').getAttribute('aria-valuenow'), '42');
  assert.deepEqual(await texts(page, '.update-actions .MuiButton-root'), [en.close, en.updateDownload]);
  assert.equal(await page.getByRole('button', { name: en.updateDownload }).isDisabled(), true);
  if (screenshots) {
    mkdirSync(screenshots, { recursive: true });
    await page.waitForTimeout(400);
    await page.screenshot({ path: path.join(screenshots, 'update-downloading.png') });
  }
  await extras.emit({ received: 9, total: 0 });
  await page.locator('.update-status').getByText(en.updateDownloading, { exact: true }).waitFor();
  assert.equal(await page.getByRole('progressbar').getAttribute('aria-valuenow'), null);

  await ui.release('download', null);
  await page.getByRole('button', { name: en.updateRestart }).waitFor();
  assert.equal(await page.locator('.update-progress').count(), 0);
  await page.getByRole('button', { name: en.updateRestart }).click();
  await page.getByText(en.updateInstalling).waitFor();
  assert.equal(await page.getByRole('button', { name: en.updateRestart }).isDisabled(), true);
  assert.deepEqual((await commandCalls(ui, 'app_update_install')).map((call) => call.args), [{ version: '0.1.47' }]);

  // Closing the dialog leaves the install running.
  await page.getByRole('button', { name: en.close }).click();
  await page.locator('.update-dialog').waitFor({ state: 'detached' });
  await page.locator('.update-pill').click();
  await page.getByText(en.updateInstalling).waitFor();
  await ui.close();
});

test('every rejection shows its text and offers the installer download', async () => {
  const { ui } = await signedIn({ app_update_manual: [{ resolve: null }] });
  const { page } = ui;
  await page.locator('.update-pill').click();
  await page.locator('.update-dialog').waitFor();
  const cases = [...KEYS.map((key) => [key, en[key]]), ['network_error: connection refused', en.updateNetwork]];
  for (const [rejection, text] of cases) {
    await ui.respond('app_update_download', [{ reject: rejection }]);
    await page.getByRole('button', { name: en.updateDownload }).click();
    await page.locator('.update-error').getByText(text, { exact: true }).waitFor();
    assert.equal(await page.locator('.update-error').getAttribute('role'), 'alert', rejection);
    assert.deepEqual(await texts(page, '.update-actions .MuiButton-root'), [en.updateLater, en.updateManual, en.updateDownload], rejection);
  }
  // "updateChanged" checked again at once (the same version still offered).
  assert.equal((await commandCalls(ui, 'app_update_check')).length, 2);

  await page.getByRole('button', { name: en.updateManual }).click();
  await page.locator('.update-error').waitFor({ state: 'detached' });
  assert.deepEqual((await commandCalls(ui, 'app_update_manual')).map((call) => call.args), [{ version: '0.1.47' }]);

  await ui.respond('app_update_download', [{ reject: 'updateSignature' }]);
  await page.getByRole('button', { name: en.updateDownload }).click();
  await page.locator('.update-error').getByText(en.updateSignature).waitFor();
  if (screenshots) {
    mkdirSync(screenshots, { recursive: true });
    await page.waitForTimeout(400);
    await page.screenshot({ path: path.join(screenshots, 'update-failed.png') });
  }
  await page.getByRole('button', { name: en.updateLater }).click();
  await page.locator('.update-dialog').waitFor({ state: 'detached' });
  assert.equal(await page.locator('.update-pill').count(), 1);
  await ui.close();
});

test('the prompt speaks Chinese, and shows nothing while no update is offered', async () => {
  const { ui } = await signedIn({ app_update_download: [{ reject: 'updateMoveApp' }] }, 'zh');
  const { page } = ui;
  await page.locator('.update-pill').waitFor();
  assert.equal(await page.locator('.update-pill').textContent(), zh.appUpdate);
  await page.locator('.update-pill').click();
  await page.getByRole('button', { name: zh.updateDownload }).click();
  await page.locator('.update-error').getByText(zh.updateMoveApp).waitFor();
  assert.deepEqual(await texts(page, '.update-actions .MuiButton-root'), [zh.updateLater, zh.updateManual, zh.updateDownload]);
  await ui.close();

  const none = await signedIn({ app_update_check: [{ resolve: null }] });
  await none.ui.page.waitForFunction(() => window.__bridgeCalls.some((call) => call.command === 'app_update_check'));
  await none.ui.page.waitForTimeout(200);
  assert.equal(await none.ui.page.locator('.update-pill').count(), 0);
  assert.deepEqual(await texts(none.ui.page, '.header-actions > .MuiButton-root'), [en.inviteEarn, en.support]);
  await none.ui.close();
});

test('the download bar starts at the first value and never runs backwards or ahead of the text', async () => {
  const { ui, extras } = await signedIn({ app_update_download: [{ hold: 'download' }] });
  const { page } = ui;
  await page.locator('.update-pill').click();
  await page.getByRole('button', { name: en.updateDownload }).click();
  await page.locator('.update-status').waitFor();
  // The waiting bar runs for a while first, so that its moving bar is well to the right.
  await page.waitForTimeout(900);
  // Every frame: the percentage the text shows and how much of the track the bar fills.
  await page.evaluate(() => {
    window.__barSamples = [];
    const sample = () => {
      const text = document.querySelector('.update-status')?.textContent ?? '';
      const shown = /(\d+)%$/.exec(text);
      const track = document.querySelector('.update-progress .MuiLinearProgress-root');
      const bar = track?.querySelector('.MuiLinearProgress-bar1');
      if (shown && track && bar) {
        const box = track.getBoundingClientRect();
        const filled = Math.min(Math.max(bar.getBoundingClientRect().right - box.left, 0), box.width);
        window.__barSamples.push({ at: performance.now(), text: Number(shown[1]), bar: (filled * 100) / box.width });
      }
      window.__barFrame = requestAnimationFrame(sample);
    };
    sample();
  });
  const steps = [12, 24, 36, 48, 60, 72, 84, 96, 100];
  for (const step of steps) {
    await extras.emit({ received: step, total: 100 });
    await page.getByText(`${en.updateDownloading} ${step}%`).waitFor();
    // Longer than the bar's own transition.
    await page.waitForTimeout(600);
  }
  const samples = await page.evaluate(() => {
    cancelAnimationFrame(window.__barFrame);
    return window.__barSamples;
  });
  const slack = 0.5;
  const faults = [];
  let previous = null;
  for (const sample of samples) {
    const where = `${sample.text}% shown, bar ${sample.bar.toFixed(1)}%`;
    if (sample.bar > sample.text + slack) faults.push(`${where}: ahead of the text`);
    if (previous && sample.bar < previous.bar - slack) faults.push(`${where}: back from ${previous.bar.toFixed(1)}%`);
    previous = sample;
  }
  assert.deepEqual(faults.slice(0, 5), []);
  // The bar reaches each value the text shows.
  for (const step of steps) {
    const last = samples.filter((sample) => sample.text === step).at(-1);
    assert.ok(last && Math.abs(last.bar - step) <= 1, `at ${step}% the bar ends at ${last?.bar.toFixed(1)}%`);
  }
  await ui.release('download', null);
  await ui.close();
});
