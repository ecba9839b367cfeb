// @vitest-environment node
// Runs with the platform's own FormData, File and Response, which encode forms the way the web
// view does, so the bytes below are the bytes that leave the page.
import { answer, calls, resetBridge } from './fakeBridge';
import { beforeEach, describe, expect, it } from 'vitest';
import {
  BOUNDARY_HEADER,
  acceptedBoundary,
  boundaryOf,
  encodeTicketForm,
  uploadTicketWithAttachments,
  type TicketFields,
} from '../../src/support/multipart';
import { PREPARE_FAILED } from '../../src/support/rules';

const FIELDS: TicketFields = {
  category: 3,
  title: 'Timeouts',
  description: 'Line one\nline two',
  captchaId: 'cap-1',
  captchaCode: '4821',
};

interface Part {
  headers: string;
  body: Uint8Array;
}

/** Splits a multipart body at its boundary, keeping each part's bytes exactly. */
function parts(body: Uint8Array, boundary: string): Part[] {
  const text = Buffer.from(body).toString('latin1');
  const delimiter = `--${boundary}`;
  expect(text.startsWith(`${delimiter}\r\n`)).toBe(true);
  expect(text.endsWith(`${delimiter}--\r\n`)).toBe(true);
  const pieces = text.slice(0, -`${delimiter}--\r\n`.length).split(`${delimiter}\r\n`).slice(1);
  return pieces.map((piece) => {
    const end = piece.indexOf('\r\n\r\n');
    const content = piece.slice(end + 4, -2);
    return { headers: Buffer.from(piece.slice(0, end), 'latin1').toString('utf8'), body: Buffer.from(content, 'latin1') };
  });
}

const utf8 = (bytes: Uint8Array) => Buffer.from(bytes).toString('utf8');

describe('boundaryOf', () => {
  it.each<[string, string | null]>([
    ['multipart/form-data; boundary=----formdata-abc123', '----formdata-abc123'],
    ['multipart/form-data; BOUNDARY=XyZ', 'XyZ'],
    ['multipart/form-data; boundary="quoted boundary"; charset=utf-8', 'quoted boundary'],
    ['multipart/form-data; boundary=abc; charset=utf-8', 'abc'],
    ['multipart/form-data; boundary=abc def', 'abc'],
    ['multipart/form-data; boundary=', null],
    ['multipart/form-data; boundary=""', null],
    ['multipart/form-data; boundary="unterminated', null],
    ['multipart/form-data', null],
    ['', null],
  ])('%s', (contentType, boundary) => {
    expect(boundaryOf(contentType)).toBe(boundary);
  });

  it('accepts only the boundaries the core forwards', () => {
    expect(acceptedBoundary('a')).toBe(true);
    expect(acceptedBoundary(`'+-._${'A'.repeat(60)}09`)).toBe(true);
    expect(acceptedBoundary('x'.repeat(70))).toBe(true);
    expect(acceptedBoundary('x'.repeat(71))).toBe(false);
    for (const bad of ['', 'a b', 'a=b', 'a/b', 'a:b', 'a\tb', 'grenzé']) expect(acceptedBoundary(bad)).toBe(false);
  });
});

describe('encodeTicketForm', () => {
  it('encodes the fields in order and each file under "files", byte for byte', async () => {
    const binary = new Uint8Array([0, 255, 13, 10, 45, 45, 1, 128]);
    const files = [
      new File([binary], 'crash "dump".bin', { type: 'application/octet-stream' }),
      new File(['日志内容\r\n'], '日志 é.txt', { type: 'text/plain' }),
    ];
    const { body, boundary } = await encodeTicketForm(FIELDS, files);
    expect(acceptedBoundary(boundary)).toBe(true);
    const found = parts(body, boundary);
    expect(found.map((part) => /name="([^"]*)"/.exec(part.headers)?.[1])).toEqual([
      'category',
      'title',
      'description',
      'captchaId',
      'captchaCode',
      'files',
      'files',
    ]);
    expect(found.slice(0, 5).map((part) => utf8(part.body))).toEqual(['3', 'Timeouts', 'Line one\r\nline two', 'cap-1', '4821']);
    // Quotes in a file name are escaped so that the header stays one quoted value; other
    // characters go as UTF-8.
    expect(found[5].headers).toContain('filename="crash %22dump%22.bin"');
    expect(found[5].headers).toContain('Content-Type: application/octet-stream');
    expect([...found[5].body]).toEqual([...binary]);
    expect(found[6].headers).toContain('filename="日志 é.txt"');
    expect(utf8(found[6].body)).toBe('日志内容\r\n');
  });

  it('leaves out the captcha fields when there are none', async () => {
    const { body, boundary } = await encodeTicketForm({ category: 1, title: 't', description: 'd' }, [new File(['x'], 'a.txt')]);
    expect(parts(body, boundary).map((part) => /name="([^"]*)"/.exec(part.headers)?.[1])).toEqual([
      'category',
      'title',
      'description',
      'files',
    ]);
  });

  it.each([
    ['no boundary', async () => ({ contentType: 'multipart/form-data', body: new Uint8Array() })],
    ['a boundary the core refuses', async () => ({ contentType: 'multipart/form-data; boundary="a b"', body: new Uint8Array() })],
    ['an encoder that fails', async () => Promise.reject(new Error('encoding failed'))],
  ])('is not prepared with %s', async (_name, encode) => {
    await expect(encodeTicketForm(FIELDS, [new File(['x'], 'a.txt')], encode)).rejects.toThrow(PREPARE_FAILED);
  });
});

describe('uploadTicketWithAttachments', () => {
  beforeEach(() => resetBridge());

  it('sends the encoded bytes as the raw body with their boundary in the header', async () => {
    let sent: unknown;
    const detail = { ticket: { ticketNo: 'T-9', title: 't', status: 'open' }, description: 'd', attachments: [], messages: [] };
    answer('create_ticket_with_attachments', (args) => {
      sent = args;
      return detail;
    });
    const encoded: { contentType: string; body: Uint8Array }[] = [];
    const encode = async (form: FormData) => {
      const response = new Response(form);
      const result = { contentType: response.headers.get('content-type') ?? '', body: new Uint8Array(await response.arrayBuffer()) };
      encoded.push(result);
      return result;
    };
    await expect(uploadTicketWithAttachments(FIELDS, [new File(['abc'], 'a.txt')], encode)).resolves.toEqual(detail);
    expect(calls).toHaveLength(1);
    expect(calls[0].command).toBe('create_ticket_with_attachments');
    expect(sent).toBeInstanceOf(Uint8Array);
    expect(sent).toEqual(encoded[0].body);
    expect(calls[0].options).toEqual({ headers: { [BOUNDARY_HEADER]: boundaryOf(encoded[0].contentType) } });
  });

  it('sends nothing when the form cannot be prepared', async () => {
    const encode = async () => ({ contentType: 'text/plain', body: new Uint8Array([1]) });
    await expect(uploadTicketWithAttachments(FIELDS, [new File(['abc'], 'a.txt')], encode)).rejects.toThrow(PREPARE_FAILED);
    expect(calls).toHaveLength(0);
  });
});
