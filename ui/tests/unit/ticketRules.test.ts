import { describe, expect, it } from 'vitest';
import {
  CREATE_FALLBACK,
  PREPARE_FAILED,
  REPLY_FALLBACK,
  TicketFormError,
  attachmentLimit,
  categoryLabel,
  formReady,
  paging,
  pickAttachments,
  senderLabel,
  showsDescription,
  statusLabel,
  ticketErrorText,
  type FormState,
} from '../../src/support/rules';

const gatewayError = (code: string) => JSON.stringify({ code, message: `service says ${code}`, status: 400 });

describe('ticketErrorText', () => {
  it.each([
    ['SUPPORT_TICKET_003', 'This ticket could not be found.'],
    ['SUPPORT_TICKET_005', 'Choose an available category.'],
    ['SUPPORT_TICKET_007', 'This ticket has been closed.'],
    ['SUPPORT_TICKET_CAPTCHA_001', 'The verification code is incorrect or has expired. Enter the new code.'],
    ['SUPPORT_TICKET_REPLY_CAPTCHA_REQUIRED', 'Enter the verification code below to send your reply.'],
    ['SUPPORT_TICKET_CAPTCHA_503', 'Verification is temporarily unavailable. Try again shortly.'],
    ['SUPPORT_TICKET_ATTACHMENT_003', 'An attachment is empty. Remove it and choose a file with content.'],
    ['SUPPORT_TICKET_ATTACHMENT_004', 'An attachment exceeds the upload limit. Choose a smaller file.'],
    ['SUPPORT_TICKET_ATTACHMENT_005', 'An attachment has an unsupported file type.'],
    ['SUPPORT_TICKET_ATTACHMENT_006', 'Too many attachments. Remove a file and try again.'],
  ])('maps %s', (code, text) => {
    expect(ticketErrorText(gatewayError(code), CREATE_FALLBACK)).toBe(text);
    expect(ticketErrorText(new Error(gatewayError(code)), REPLY_FALLBACK)).toBe(text);
  });

  it('falls back for every other failure, and keeps the interface own texts', () => {
    expect(ticketErrorText(gatewayError('SUPPORT_TICKET_999'), REPLY_FALLBACK)).toBe(REPLY_FALLBACK);
    expect(ticketErrorText('network_error', CREATE_FALLBACK)).toBe(CREATE_FALLBACK);
    expect(ticketErrorText(undefined, CREATE_FALLBACK)).toBe(CREATE_FALLBACK);
    // A code written in another case is not the service's code.
    expect(ticketErrorText(gatewayError('support_ticket_003'), CREATE_FALLBACK)).toBe(CREATE_FALLBACK);
    expect(ticketErrorText(new TicketFormError(PREPARE_FAILED), CREATE_FALLBACK)).toBe(PREPARE_FAILED);
  });
});

describe('formReady', () => {
  const create: FormState = {
    reply: false,
    category: '2',
    subject: 'Timeouts',
    body: 'Requests time out',
    captchaShown: true,
    captchaLoaded: true,
    code: '4821',
  };
  const reply: FormState = { ...create, reply: true, category: '', subject: '', captchaShown: false, captchaLoaded: false, code: '' };

  it.each<[string, FormState, boolean]>([
    ['a complete new ticket', create, true],
    ['a code with blanks around it', { ...create, code: '  4821 ' }, true],
    ['a code with a letter inside', { ...create, code: '48a1' }, false],
    ['a code with a blank inside', { ...create, code: '48 21' }, false],
    ['no code', { ...create, code: '   ' }, false],
    ['a captcha not loaded yet', { ...create, captchaLoaded: false }, false],
    ['no category', { ...create, category: '' }, false],
    ['a blank subject', { ...create, subject: ' \t' }, false],
    ['a blank description', { ...create, body: '\n ' }, false],
    ['a reply without captcha', reply, true],
    ['a blank reply', { ...reply, body: '  ' }, false],
    ['a reply whose captcha is shown without a code', { ...reply, captchaShown: true, captchaLoaded: true }, false],
    ['a reply with its captcha answered', { ...reply, captchaShown: true, captchaLoaded: true, code: '07' }, true],
  ])('%s', (_name, form, ready) => {
    expect(formReady(form)).toBe(ready);
  });
});

describe('paging', () => {
  it('pages 17 tickets by 8', () => {
    expect(paging(1, 17, 8)).toEqual({ shown: true, previous: false, next: true });
    expect(paging(2, 17, 8)).toEqual({ shown: true, previous: true, next: true });
    expect(paging(3, 17, 8)).toEqual({ shown: true, previous: true, next: false });
  });

  it('hides the paging for one page, but not beyond page 1', () => {
    expect(paging(1, 8, 8).shown).toBe(false);
    expect(paging(1, 0, 8).shown).toBe(false);
    expect(paging(2, 3, 8)).toEqual({ shown: true, previous: true, next: false });
  });
});

describe('attachment picker', () => {
  const file = (name: string, size = 10) => ({ name, size });

  it('keeps the files within the limit and refuses a choice that goes past it', () => {
    const first = pickAttachments([], [file('a'), file('b')], 3);
    expect(first).toEqual({ files: [file('a'), file('b')], warning: '' });
    const second = pickAttachments(first!.files, [file('c'), file('d')], 3);
    expect(second).toEqual({ files: [file('a'), file('b')], warning: 'You can attach up to 3 files per ticket.' });
    expect(pickAttachments([], [file('a'), file('b')], 1)?.warning).toBe('You can attach up to 1 file per ticket.');
  });

  it('refuses the whole choice when one file is empty', () => {
    expect(pickAttachments([file('a')], [file('b'), file('empty', 0)], 5)).toEqual({
      files: [file('a')],
      warning: 'Empty files cannot be attached. Choose a file with content.',
    });
  });

  it('does nothing without a choice or before the limit is known', () => {
    expect(pickAttachments([file('a')], [], 3)).toBeNull();
    expect(pickAttachments([], [file('a')], null)).toBeNull();
  });

  it('reads the limit from the configuration only when it is a number', () => {
    expect(attachmentLimit({ maxCountPerMessage: 3 })).toBe(3);
    expect(attachmentLimit({ maxCountPerMessage: '3' as unknown as number })).toBeNull();
    expect(attachmentLimit({})).toBeNull();
    expect(attachmentLimit(null)).toBeNull();
  });
});

describe('labels', () => {
  it.each([
    ['open', 'Pending'],
    ['processing', 'Processing'],
    ['replied', 'Replied'],
    ['closed', 'Closed'],
    ['escalated', 'escalated'],
    ['Open', 'Open'],
  ])('status %s reads %s', (status, label) => {
    expect(statusLabel(status)).toBe(label);
  });

  it('names the sender', () => {
    expect([senderLabel('user'), senderLabel('admin'), senderLabel('system'), senderLabel('robot')]).toEqual([
      'You',
      'Zeptu Support',
      'System',
      'System',
    ]);
  });

  it('labels categories in English first', () => {
    expect(categoryLabel({ code: 1, labelEn: 'Billing', label: '账单' })).toBe('Billing');
    expect(categoryLabel({ code: 2, labelEn: '', label: '账号' })).toBe('账号');
    expect(categoryLabel({ code: 3, label: null })).toBe('3');
  });
});

describe('showsDescription', () => {
  const ticket = { ticketNo: 'T-1', title: 'x', status: 'open' };
  const message = (contentMarkdown: string) => ({ messageId: 'm', senderType: 'user', createdAt: 'now', contentMarkdown });

  it('shows the description unless the first message repeats it', () => {
    expect(showsDescription({ ticket, description: 'It fails', messages: [message('It fails')] })).toBe(false);
    expect(showsDescription({ ticket, description: 'It fails', messages: [message('Other'), message('It fails')] })).toBe(true);
    expect(showsDescription({ ticket, description: 'It fails', messages: [] })).toBe(true);
    expect(showsDescription({ ticket, description: '', messages: [] })).toBe(false);
  });
});
