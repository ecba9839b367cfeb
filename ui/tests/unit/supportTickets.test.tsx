import { answer, calls, gatewayCalls, resetBridge } from './fakeBridge';
import { act, fireEvent, render, renderHook, screen, waitFor, within } from '@testing-library/react';
import { beforeEach, describe, expect, it } from 'vitest';
import { SupportTicketsDialog } from '../../src/support/SupportTicketsDialog';
import { useLoader } from '../../src/support/useLoader';
import { flush as settle } from './settle';

const CAPTCHA = { captchaId: 'cap-1', imageBase64: 'data:image/png;base64,iVBORw0KGgo=' };
const CONFIG = {
  categories: [
    { code: 1, labelEn: 'Billing', label: '账单' },
    { code: 4, labelEn: '', label: 'API 调用' },
  ],
  maxCountPerMessage: 3,
};

const item = (n: number, status = 'open') => ({
  ticketNo: `T-${n}`,
  title: `Ticket ${n}`,
  status,
  category: 1,
  createdAt: '2026-12-01 10:00',
  lastMessageAt: `2026-12-0${(n % 9) + 1} 12:00`,
});

const detail = (status: string, messages: Array<{ senderType: string; contentMarkdown: string }>, description = 'It times out') => ({
  ticket: item(7, status),
  description,
  attachments: [{ attachmentId: 'a-1', fileName: 'log.txt' }],
  messages: messages.map((message, index) => ({ messageId: `m-${index}`, createdAt: `12:0${index}`, ...message })),
});

const gatewayError = (code: string) => JSON.stringify({ code, message: code, status: 400 });

const flush = () => settle(6);

function openDialog() {
  render(<SupportTicketsDialog open onClose={() => undefined} />);
}

const operations = () => gatewayCalls().map((call) => call.operation);
const type = (element: Element, value: string) => fireEvent.change(element, { target: { value } });

describe('SupportTicketsDialog', () => {
  beforeEach(() => resetBridge());

  it('pages through 17 tickets eight at a time', async () => {
    answer('gateway_request:ticketPage', (args) => {
      const pageNo = (args?.payload as { pageNo: number }).pageNo;
      const records = Array.from({ length: 17 }, (_, index) => item(index + 1)).slice((pageNo - 1) * 8, pageNo * 8);
      return { records, total: 17, pageSize: 8, pageNo };
    });
    openDialog();
    await screen.findByText('Ticket 1');
    expect(screen.getByRole('heading', { name: 'Support tickets' })).not.toBeNull();
    const previous = () => screen.getByRole('button', { name: 'Previous' }) as HTMLButtonElement;
    const next = () => screen.getByRole('button', { name: 'Next' }) as HTMLButtonElement;
    expect(previous().disabled).toBe(true);
    expect(screen.getByText('T-1 · 2026-12-02 12:00')).not.toBeNull();
    fireEvent.click(next());
    await screen.findByText('Ticket 9');
    fireEvent.click(next());
    await screen.findByText('Ticket 17');
    expect(screen.getByText('Page 3')).not.toBeNull();
    expect(document.querySelectorAll('.ticket-list-item')).toHaveLength(1);
    expect(next().disabled).toBe(true);
    expect(gatewayCalls().map((call) => call.payload)).toEqual([
      { pageNo: 1, pageSize: 8 },
      { pageNo: 2, pageSize: 8 },
      { pageNo: 3, pageSize: 8 },
    ]);
  });

  it('retries a failed list', async () => {
    answer('gateway_request:ticketPage', () => Promise.reject(gatewayError('500')));
    openDialog();
    await screen.findByText('Could not load your tickets.');
    answer('gateway_request:ticketPage', () => ({ records: [item(1)], total: 1, pageSize: 8 }));
    fireEvent.click(screen.getByRole('button', { name: 'Retry' }));
    await screen.findByText('Ticket 1');
    expect(screen.queryByText('Could not load your tickets.')).toBeNull();
    expect(document.querySelector('.ticket-pagination')).toBeNull();
  });

  it('shows a conversation once, with its status and attachments, and no reply form when closed', async () => {
    answer('gateway_request:ticketPage', () => ({ records: [item(7, 'escalated')], total: 1, pageSize: 8 }));
    answer('gateway_request:ticketDetail', () =>
      detail('closed', [
        { senderType: 'user', contentMarkdown: 'It times out' },
        { senderType: 'admin', contentMarkdown: 'Fixed **now**\nplease retry' },
        { senderType: 'system', contentMarkdown: 'Closed automatically' },
      ]),
    );
    openDialog();
    await screen.findByText('escalated');
    fireEvent.click(screen.getByText('Ticket 7'));
    await screen.findByRole('list', { name: 'Conversation' });
    expect(gatewayCalls().at(-1)).toEqual({ operation: 'ticketDetail', payload: { ticketNo: 'T-7' } });
    const conversation = within(screen.getByRole('list', { name: 'Conversation' }));
    expect(conversation.getAllByText('It times out')).toHaveLength(1);
    expect(conversation.getByText('Zeptu Support')).not.toBeNull();
    expect(conversation.getByText('System')).not.toBeNull();
    expect(conversation.getByText(/Fixed \*\*now\*\*/).textContent).toBe('Fixed **now**\nplease retry');
    expect(screen.getByText('Closed')).not.toBeNull();
    expect(screen.getByText('log.txt')).not.toBeNull();
    expect(document.querySelector('.ticket-reply-form')).toBeNull();

    fireEvent.click(screen.getByRole('button', { name: 'Back to tickets' }));
    await screen.findByText('Your tickets');
  });

  it('opens again at the first page of the list, without loading the ticket left open', async () => {
    answer('gateway_request:ticketPage', (args) => {
      const pageNo = (args?.payload as { pageNo: number }).pageNo;
      return { records: [item(pageNo * 10)], total: 17, pageSize: 8 };
    });
    answer('gateway_request:ticketDetail', () => detail('open', []));
    const view = render(<SupportTicketsDialog open onClose={() => undefined} />);
    fireEvent.click(await screen.findByRole('button', { name: 'Next' }));
    fireEvent.click(await screen.findByText('Ticket 20'));
    await screen.findByRole('list', { name: 'Conversation' });
    view.rerender(<SupportTicketsDialog open={false} onClose={() => undefined} />);
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    view.rerender(<SupportTicketsDialog open onClose={() => undefined} />);
    await screen.findByText('Ticket 10');
    expect(operations()).toEqual(['ticketPage', 'ticketPage', 'ticketDetail', 'ticketPage']);
    expect(gatewayCalls().at(-1)?.payload).toEqual({ pageNo: 1, pageSize: 8 });
  });

  it('asks for a captcha when a reply needs one and sends it with the next reply', async () => {
    answer('gateway_request:ticketPage', () => ({ records: [item(7)], total: 1, pageSize: 8 }));
    answer('gateway_request:ticketDetail', () => detail('replied', [{ senderType: 'admin', contentMarkdown: 'Which model?' }]));
    answer('gateway_request:ticketReply', () => Promise.reject(gatewayError('SUPPORT_TICKET_REPLY_CAPTCHA_REQUIRED')));
    answer('gateway_request:ticketCaptcha', () => CAPTCHA);
    openDialog();
    fireEvent.click(await screen.findByText('Ticket 7'));
    const reply = await screen.findByPlaceholderText('Write your reply');
    // The description differs from the first message: it leads the conversation.
    expect(within(screen.getByRole('list', { name: 'Conversation' })).getByText('It times out')).not.toBeNull();
    expect(screen.queryByText('Verification code')).toBeNull();
    type(reply, '  gpt-5  ');
    fireEvent.click(screen.getByRole('button', { name: 'Send reply' }));
    await screen.findByText('Enter the verification code below to send your reply.');
    const picture = (await screen.findByAltText('Verification code image')) as HTMLImageElement;
    expect(picture.getAttribute('src')).toBe(CAPTCHA.imageBase64);
    expect((reply as HTMLTextAreaElement).value).toBe('  gpt-5  ');

    const send = screen.getByRole('button', { name: 'Send reply' }) as HTMLButtonElement;
    const code = screen.getByPlaceholderText('Enter the digits shown');
    type(code, '12a4');
    expect(send.disabled).toBe(true);
    type(code, ' 1234 ');
    expect(send.disabled).toBe(false);
    const answered = detail('replied', [
      { senderType: 'admin', contentMarkdown: 'Which model?' },
      { senderType: 'user', contentMarkdown: 'gpt-5' },
    ]);
    answer('gateway_request:ticketReply', () => answered);
    fireEvent.click(send);
    await screen.findByText('Reply sent.');
    expect(screen.getByText('gpt-5')).not.toBeNull();
    expect(gatewayCalls().filter((call) => call.operation === 'ticketReply').map((call) => call.payload)).toEqual([
      { ticketNo: 'T-7', contentMarkdown: 'gpt-5' },
      { ticketNo: 'T-7', contentMarkdown: 'gpt-5', captchaId: 'cap-1', captchaCode: '1234' },
    ]);
    // The answer is the conversation: nothing is loaded again, and the captcha is hidden.
    expect(operations().filter((operation) => operation === 'ticketDetail')).toHaveLength(1);
    expect(screen.queryByText('Verification code')).toBeNull();
    expect((screen.getByPlaceholderText('Write your reply') as HTMLTextAreaElement).value).toBe('');
  });

  it('files a ticket without files through ticketCreate and opens it', async () => {
    answer('gateway_request:ticketPage', () => ({ records: [], total: 0, pageSize: 8 }));
    answer('gateway_request:ticketConfig', () => CONFIG);
    answer('gateway_request:ticketCaptcha', () => CAPTCHA);
    openDialog();
    await screen.findByText('You have no tickets on this page.');
    fireEvent.click(screen.getByRole('button', { name: 'New ticket' }));
    await screen.findByText('Describe your issue and add any supporting files. You can follow replies in your ticket history.');
    expect(screen.getByRole('heading', { name: 'New ticket' })).not.toBeNull();
    await screen.findByAltText('Verification code image');
    const select = screen.getByLabelText('Category') as HTMLSelectElement;
    expect(Array.from(select.options).map((option) => [option.value, option.textContent, option.disabled])).toEqual([
      ['', 'Select a category', true],
      ['1', 'Billing', false],
      ['4', 'API 调用', false],
    ]);
    expect(screen.getByText(/Up to 3 files per ticket\./)).not.toBeNull();

    const submit = screen.getByRole('button', { name: 'Submit ticket' }) as HTMLButtonElement;
    type(screen.getByLabelText('Subject'), '  Timeouts ');
    type(screen.getByLabelText('Description'), ' Requests time out ');
    type(screen.getByPlaceholderText('Enter the digits shown'), '4821');
    expect(submit.disabled).toBe(true);
    fireEvent.change(select, { target: { value: '4' } });
    expect(submit.disabled).toBe(false);

    // A wrong code brings a new picture with an empty code and keeps what was typed.
    answer('gateway_request:ticketCreate', () => Promise.reject(gatewayError('SUPPORT_TICKET_CAPTCHA_001')));
    fireEvent.click(submit);
    await screen.findByText('The verification code is incorrect or has expired. Enter the new code.');
    await waitFor(() => expect(operations().filter((operation) => operation === 'ticketCaptcha')).toHaveLength(2));
    expect((screen.getByPlaceholderText('Enter the digits shown') as HTMLInputElement).value).toBe('');
    expect((screen.getByLabelText('Subject') as HTMLInputElement).value).toBe('  Timeouts ');

    const created = { ...detail('open', [{ senderType: 'user', contentMarkdown: 'Requests time out' }], 'Requests time out') };
    answer('gateway_request:ticketCreate', () => created);
    await screen.findByAltText('Verification code image');
    type(screen.getByPlaceholderText('Enter the digits shown'), '9999');
    fireEvent.click(submit);
    await screen.findByText('Ticket submitted.');
    expect(screen.getByRole('heading', { name: 'Ticket details' })).not.toBeNull();
    expect(gatewayCalls().filter((call) => call.operation === 'ticketCreate').map((call) => call.payload)).toEqual([
      { category: 4, title: 'Timeouts', description: 'Requests time out', captchaId: 'cap-1', captchaCode: '4821' },
      { category: 4, title: 'Timeouts', description: 'Requests time out', captchaId: 'cap-1', captchaCode: '9999' },
    ]);
    expect(operations()).not.toContain('ticketDetail');
    expect(calls.some((call) => call.command === 'create_ticket_with_attachments')).toBe(false);
  });

  it('keeps the attachments within the limit', async () => {
    answer('gateway_request:ticketPage', () => ({ records: [], total: 0, pageSize: 8 }));
    answer('gateway_request:ticketConfig', () => CONFIG);
    answer('gateway_request:ticketCaptcha', () => CAPTCHA);
    openDialog();
    fireEvent.click(await screen.findByRole('button', { name: 'New ticket' }));
    const chooser = (await screen.findByLabelText('Choose attachments')) as HTMLInputElement;
    const add = screen.getByRole('button', { name: 'Add files' }) as HTMLButtonElement;
    await waitFor(() => expect(add.disabled).toBe(false));
    expect(screen.getByText('No files attached.')).not.toBeNull();
    const file = (name: string, content = 'data') => new File([content], name);

    fireEvent.change(chooser, { target: { files: [file('a.log'), file('b.png')] } });
    fireEvent.change(chooser, { target: { files: [file('c.txt'), file('d.txt')] } });
    expect(screen.getByText('You can attach up to 3 files per ticket.')).not.toBeNull();
    const listed = () => within(screen.getByRole('list', { name: 'Selected files' })).getAllByRole('listitem').map((row) => row.textContent);
    expect(listed()).toEqual(['a.log', 'b.png']);

    fireEvent.change(chooser, { target: { files: [file('empty.txt', '')] } });
    expect(screen.getByText('Empty files cannot be attached. Choose a file with content.')).not.toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Remove a.log' }));
    expect(screen.queryByText('Empty files cannot be attached. Choose a file with content.')).toBeNull();
    fireEvent.change(chooser, { target: { files: [file('c.txt'), file('d.txt')] } });
    expect(listed()).toEqual(['b.png', 'c.txt', 'd.txt']);
    expect(add.disabled).toBe(true);
  });

  it('warns when the categories are unavailable and retries them', async () => {
    answer('gateway_request:ticketPage', () => ({ records: [], total: 0, pageSize: 8 }));
    answer('gateway_request:ticketConfig', () => Promise.reject(gatewayError('500')));
    answer('gateway_request:ticketCaptcha', () => Promise.reject(gatewayError('SUPPORT_TICKET_CAPTCHA_503')));
    openDialog();
    fireEvent.click(await screen.findByRole('button', { name: 'New ticket' }));
    await screen.findByText('Ticket categories are unavailable.');
    await screen.findByText('Code unavailable');
    expect((screen.getByLabelText('Category') as HTMLSelectElement).disabled).toBe(true);
    expect((screen.getByRole('button', { name: 'Add files' }) as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByRole('button', { name: 'Refresh code' }) as HTMLButtonElement).disabled).toBe(false);
    answer('gateway_request:ticketConfig', () => CONFIG);
    fireEvent.click(screen.getByRole('button', { name: 'Retry' }));
    await waitFor(() => expect((screen.getByLabelText('Category') as HTMLSelectElement).disabled).toBe(false));
    expect(screen.queryByText('Ticket categories are unavailable.')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    await screen.findByText('Your tickets');
  });

  it('cannot be closed or left while a send runs', async () => {
    let closed = 0;
    answer('gateway_request:ticketPage', () => ({ records: [item(7)], total: 1, pageSize: 8 }));
    answer('gateway_request:ticketDetail', () => detail('open', []));
    answer('gateway_request:ticketReply', () => new Promise(() => undefined));
    render(<SupportTicketsDialog open onClose={() => (closed += 1)} />);
    fireEvent.click(await screen.findByText('Ticket 7'));
    type(await screen.findByPlaceholderText('Write your reply'), 'hello');
    fireEvent.click(screen.getByRole('button', { name: 'Send reply' }));
    await screen.findByRole('button', { name: 'Sending…' });
    expect((screen.getByRole('button', { name: 'Back to tickets' }) as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByRole('button', { name: 'Close' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.keyDown(screen.getByRole('dialog'), { key: 'Escape' });
    await flush();
    expect(closed).toBe(0);
    // A second press while the first send runs sends nothing more.
    fireEvent.submit(document.querySelector('.ticket-reply-form')!);
    await flush();
    expect(operations().filter((operation) => operation === 'ticketReply')).toHaveLength(1);
  });
});

describe('useLoader', () => {
  it('drops the answer of a replaced request and clears the data for the new one', async () => {
    const pending = new Map<string, (value: string) => void>();
    const request = (key: string) => () => new Promise<string>((resolve) => pending.set(key, resolve));
    const { result, rerender } = renderHook(({ key }) => useLoader(key, request(key)), { initialProps: { key: 'a' } });
    expect(result.current.loading).toBe(true);
    rerender({ key: 'b' });
    await act(async () => pending.get('a')?.('answer of a'));
    expect(result.current.data).toBeNull();
    expect(result.current.loading).toBe(true);
    await act(async () => pending.get('b')?.('answer of b'));
    expect(result.current.data).toBe('answer of b');

    // A reload clears the data first and runs the request once more.
    pending.clear();
    act(() => result.current.reload());
    expect(result.current.data).toBeNull();
    await act(async () => pending.get('b')?.('again'));
    expect(result.current.data).toBe('again');
  });

  it('runs nothing without a key and keeps failures apart from data', async () => {
    let runs = 0;
    const { result, rerender } = renderHook(
      ({ key }) =>
        useLoader<string>(key, () => {
          runs += 1;
          return Promise.reject(new Error('down'));
        }),
      { initialProps: { key: null as string | null } },
    );
    expect(result.current).toMatchObject({ data: null, failed: false, loading: false });
    expect(runs).toBe(0);
    rerender({ key: 'x' });
    await waitFor(() => expect(result.current.failed).toBe(true));
    expect(runs).toBe(1);
  });
});
