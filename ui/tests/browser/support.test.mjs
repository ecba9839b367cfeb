// The support tickets dialog of the English interface in headless Chromium under the content
// security policy: the list, a conversation with a reply, and a new ticket whose two attachments
// leave the page as the web view's own multipart body.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { launchChromium } from './chromium.mjs';
import { openInterface, texts } from './harness.mjs';
import { digitsPng, extendBridge, multipartParts } from './bridgeExtras.mjs';

const USER = { userId: 'u-1', email: 'lin@example.com', nickname: 'Lin', personalAccountEnabled: true };
const screenshots = process.env.ZEPTU_UI_SCREENSHOTS;

const ticket = (ticketNo, title, status, lastMessageAt) => ({
  ticketNo,
  title,
  status,
  category: 2,
  createdAt: '2026-12-20 09:12',
  lastMessageAt,
});
const TICKETS = {
  records: [
    ticket('ZT-20261230-0042', 'GPT-5-codex requests time out after 60 s', 'replied', '2026-12-30 16:41'),
    ticket('ZT-20261218-0007', 'Invoice for November', 'closed', '2026-12-19 10:03'),
  ],
  total: 2,
  pageSize: 8,
};
const DETAIL = {
  ticket: TICKETS.records[0],
  description: 'Since yesterday every request through Codex stops after 60 seconds.\nThe wallet shows a balance.',
  attachments: [{ attachmentId: 'att-1', fileName: 'codex-session.log' }],
  messages: [
    {
      messageId: 'm-1',
      senderType: 'admin',
      createdAt: '2026-12-30 16:41',
      contentMarkdown: 'Thanks for the log. Which reasoning effort is configured?',
    },
  ],
};
const REPLIED = {
  ...DETAIL,
  messages: [...DETAIL.messages, { messageId: 'm-2', senderType: 'user', createdAt: '2026-12-31 10:05', contentMarkdown: 'high' }],
};
const CONFIG = {
  categories: [
    { code: 1, labelEn: 'Account and billing', label: '账户与账单' },
    { code: 2, labelEn: 'API and models', label: 'API 与模型' },
    { code: 3, labelEn: '', label: '客户端' },
  ],
  maxCountPerMessage: 3,
};
const CAPTCHA = { captchaId: 'cap-7f3a', imageBase64: digitsPng('4821') };
const CREATED = {
  ticket: ticket('ZT-20261231-0001', 'Claude desktop does not start', 'open', '2026-12-31 10:20'),
  description: 'After connecting, the app closes at once.',
  attachments: [
    { attachmentId: 'att-9', fileName: 'report "final".txt' },
    { attachmentId: 'att-10', fileName: '日志 é.log' },
  ],
  messages: [],
};

let browser;
before(async () => {
  browser = await launchChromium();
});
after(async () => {
  await browser?.close();
});

async function openSupport(responses) {
  const ui = await openInterface(browser, {
    responses: {
      session_restore: [{ resolve: USER }],
      // The workspace behind the dialog: a balance, and detections that stay pending.
      'gateway_request:balance': [{ resolve: { availableBalanceAmount: '1234.5', currency: 'USD' } }],
      local_command: [{ hold: 'workspace' }],
      'gateway_request:ticketPage': [{ resolve: TICKETS }],
      ...responses,
    },
  });
  await ui.page.locator('.masthead').waitFor();
  const extras = await extendBridge(ui.page);
  await ui.page.locator('.support-pill').click();
  await ui.page.locator('.ticket-dialog .ticket-list-item').first().waitFor();
  return { ui, extras };
}

const gatewayCalls = async (ui, operation) =>
  (await ui.calls()).filter((call) => call.command === 'gateway_request' && call.args.operation === operation).map((call) => call.args.payload);

test('the support dialog lists the tickets, opens one and sends a reply', async () => {
  const { ui } = await openSupport({
    'gateway_request:ticketDetail': [{ resolve: DETAIL }],
    'gateway_request:ticketReply': [{ resolve: REPLIED, delayMs: 150 }],
  });
  const { page } = ui;
  assert.equal(await page.locator('#ticket-dialog-title').textContent(), 'Support tickets');
  assert.deepEqual(await texts(page, '.ticket-list-item .ticket-title'), [TICKETS.records[0].title, TICKETS.records[1].title]);
  assert.deepEqual(await texts(page, '.ticket-list-status'), ['Replied', 'Closed']);
  assert.equal(await page.locator('.ticket-list-item .ticket-meta').first().textContent(), 'ZT-20261230-0042 · 2026-12-30 16:41');
  assert.equal(await page.locator('.ticket-pagination').count(), 0);
  assert.deepEqual(await gatewayCalls(ui, 'ticketPage'), [{ pageNo: 1, pageSize: 8 }]);
  if (screenshots) {
    mkdirSync(screenshots, { recursive: true });
    await page.waitForTimeout(300);
    await page.screenshot({ path: path.join(screenshots, 'support-list.png') });
  }

  await page.locator('.ticket-list-item').first().click();
  await page.locator('.ticket-messages').waitFor();
  assert.equal(await page.locator('#ticket-dialog-title').textContent(), 'Ticket details');
  assert.deepEqual(await texts(page, '.ticket-message-sender'), [
    'You',
    'Zeptu Support',
  ]);
  assert.equal(await page.locator('.ticket-message-text').first().textContent(), DETAIL.description);
  assert.deepEqual(await texts(page, '.ticket-thread-files .ticket-file-name'), ['codex-session.log']);
  assert.equal(await page.locator('.ticket-status-chip').textContent(), 'Replied');

  await page.getByPlaceholder('Write your reply').fill('  high  ');
  await page.locator('.ticket-submit').click();
  await page.getByRole('button', { name: 'Sending…' }).waitFor();
  assert.equal(await page.getByRole('button', { name: 'Back to tickets' }).isDisabled(), true);
  await page.locator('.ticket-notice').getByText('Reply sent.').waitFor();
  assert.deepEqual(await texts(page, '.ticket-message-text'), [DETAIL.description, DETAIL.messages[0].contentMarkdown, 'high']);
  assert.deepEqual(await gatewayCalls(ui, 'ticketReply'), [{ ticketNo: 'ZT-20261230-0042', contentMarkdown: 'high' }]);
  assert.equal((await gatewayCalls(ui, 'ticketDetail')).length, 1, 'the answer is shown without loading the ticket again');
  if (screenshots) {
    await page.waitForTimeout(400);
    await page.screenshot({ path: path.join(screenshots, 'support-detail.png') });
    await page.locator('.ticket-content').evaluate((content) => content.scrollTo(0, content.scrollHeight));
    await page.screenshot({ path: path.join(screenshots, 'support-reply.png') });
  }

  await page.getByRole('button', { name: 'Back to tickets' }).click();
  await page.locator('.ticket-list-item').first().waitFor();
  assert.equal(await page.locator('.ticket-notice').count(), 0);
  await page.locator('.ticket-close').click();
  await page.locator('.ticket-dialog').waitFor({ state: 'detached' });
  await ui.close();
});

test('a new ticket with two attachments is sent as the web view encoded it, under its boundary', async () => {
  const { ui, extras } = await openSupport({
    'gateway_request:ticketConfig': [{ resolve: CONFIG }],
    'gateway_request:ticketCaptcha': [{ resolve: CAPTCHA }],
    'gateway_request:ticketDetail': [{ resolve: CREATED }],
    create_ticket_with_attachments: [{ resolve: CREATED, delayMs: 150 }],
  });
  const { page } = ui;
  await page.getByRole('button', { name: 'New ticket' }).click();
  await page.locator('.ticket-create-paper').waitFor();
  assert.equal(await page.locator('#ticket-dialog-title').textContent(), 'New ticket');

  // The captcha picture comes from the data: text of the service, which the policy allows.
  const picture = page.locator('img.ticket-code-image');
  await picture.waitFor();
  assert.equal(await picture.getAttribute('src'), CAPTCHA.imageBase64);
  await page.waitForFunction(() => document.querySelector('img.ticket-code-image')?.naturalWidth > 0);
  assert.deepEqual(await texts(page, '.ticket-select option'), [
    'Select a category',
    'Account and billing',
    'API and models',
    '客户端',
  ]);
  assert.equal(await page.locator('.ticket-attachments-hint').textContent(), 'Add screenshots, logs or exported files. Up to 3 files per ticket.');

  await page.getByLabel('Subject').fill(' Claude desktop does not start ');
  await page.getByLabel('Category').selectOption('3');
  await page.getByLabel('Description').fill('After connecting, the app closes at once.');
  await page.getByPlaceholder('Enter the digits shown').fill('4821');
  const binary = Buffer.from([0x00, 0xff, 0x0d, 0x0a, 0x2d, 0x2d, 0x80, 0x7f, 0x22]);
  await page.locator('.ticket-file-chooser').setInputFiles([
    { name: 'report "final".txt', mimeType: 'text/plain', buffer: Buffer.from('Exit code 1\r\nno window\n') },
    { name: '日志 é.log', mimeType: 'application/octet-stream', buffer: binary },
  ]);
  assert.deepEqual(await texts(page, '.ticket-attachments .ticket-file-name'), ['report "final".txt', '日志 é.log']);
  assert.equal(await page.getByRole('button', { name: 'Remove 日志 é.log' }).count(), 1);
  if (screenshots) {
    mkdirSync(screenshots, { recursive: true });
    await page.waitForTimeout(400);
    await page.screenshot({ path: path.join(screenshots, 'support-create.png') });
  }

  await page.getByRole('button', { name: 'Submit ticket' }).click();
  await page.locator('.ticket-notice').getByText('Ticket submitted.').waitFor();
  assert.equal(await page.locator('#ticket-dialog-title').textContent(), 'Ticket details');
  assert.deepEqual(await texts(page, '.ticket-thread-files .ticket-file-name'), ['report "final".txt', '日志 é.log']);

  const [sent, ...more] = await extras.rawBodies();
  assert.equal(more.length, 0);
  assert.equal(sent.command, 'create_ticket_with_attachments');
  assert.equal(sent.kind, '[object Uint8Array]');
  const boundary = sent.options.headers['x-zeptu-boundary'];
  assert.deepEqual(Object.keys(sent.options.headers), ['x-zeptu-boundary']);
  assert.match(boundary, /^[A-Za-z0-9'+\-._]{1,70}$/);
  const parts = multipartParts(sent.body, boundary);
  const names = parts.map((part) => /; name="([^"]*)"/.exec(part.headers)?.[1]);
  assert.deepEqual(names, ['category', 'title', 'description', 'captchaId', 'captchaCode', 'files', 'files']);
  assert.deepEqual(
    parts.slice(0, 5).map((part) => part.body.toString('utf8')),
    ['3', 'Claude desktop does not start', 'After connecting, the app closes at once.', 'cap-7f3a', '4821'],
  );
  assert.match(parts[5].headers, /filename="report %22final%22\.txt"/);
  assert.match(parts[5].headers, /Content-Type: text\/plain/);
  assert.equal(parts[5].body.toString('latin1'), 'Exit code 1\r\nno window\n');
  assert.match(parts[6].headers, /filename="日志 é\.log"/);
  assert.deepEqual([...parts[6].body], [...binary]);

  // The upload replaced the JSON operation; the created ticket is shown as answered.
  assert.deepEqual(await gatewayCalls(ui, 'ticketCreate'), []);
  assert.deepEqual(await gatewayCalls(ui, 'ticketDetail'), []);
  await ui.close();
});

test('a refused upload keeps the form and brings a new captcha', async () => {
  const wrongCode = JSON.stringify({ code: 'SUPPORT_TICKET_CAPTCHA_001', message: 'Captcha invalid', status: 400 });
  const { ui } = await openSupport({
    'gateway_request:ticketConfig': [{ resolve: CONFIG }],
    'gateway_request:ticketCaptcha': [{ resolve: CAPTCHA }, { resolve: { captchaId: 'cap-8', imageBase64: digitsPng('7070') } }],
    create_ticket_with_attachments: [{ reject: wrongCode }],
  });
  const { page } = ui;
  await page.getByRole('button', { name: 'New ticket' }).click();
  await page.locator('img.ticket-code-image').waitFor();
  await page.getByLabel('Subject').fill('Timeouts');
  await page.getByLabel('Category').selectOption('2');
  await page.getByLabel('Description').fill('Requests stop.');
  await page.getByPlaceholder('Enter the digits shown').fill('1111');
  await page.locator('.ticket-file-chooser').setInputFiles([{ name: 'a.txt', mimeType: 'text/plain', buffer: Buffer.from('a') }]);
  await page.getByRole('button', { name: 'Submit ticket' }).click();
  await page.getByText('The verification code is incorrect or has expired. Enter the new code.').waitFor();
  await page.waitForFunction(() => document.querySelector('img.ticket-code-image')?.getAttribute('src')?.length > 0 &&
    window.__bridgeCalls.filter((call) => call.args?.operation === 'ticketCaptcha').length === 2);
  assert.equal(await page.getByPlaceholder('Enter the digits shown').inputValue(), '');
  assert.equal(await page.getByLabel('Subject').inputValue(), 'Timeouts');
  assert.deepEqual(await texts(page, '.ticket-attachments .ticket-file-name'), ['a.txt']);
  assert.equal(await page.getByRole('button', { name: 'Submit ticket' }).isDisabled(), true);
  await ui.close();
});
