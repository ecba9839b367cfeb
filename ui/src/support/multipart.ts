// A new ticket with files travels as a multipart form that the web view encodes itself; the core
// forwards those bytes unchanged under the boundary the page names in "x-zeptu-boundary".
import { invokeServiceCommand } from '../api';
import { PREPARE_FAILED, TicketFormError, type TicketDetail } from './rules';

export const BOUNDARY_HEADER = 'x-zeptu-boundary';
export const UPLOAD_COMMAND = 'create_ticket_with_attachments';

export interface TicketFields {
  category: number;
  title: string;
  description: string;
  captchaId?: string;
  captchaCode?: string;
}

/** The encoded form: its bytes and the content type the encoder gave them. */
export interface EncodedForm {
  contentType: string;
  body: Uint8Array;
}

export type FormEncoder = (form: FormData) => Promise<EncodedForm>;

/** The web view's own multipart/form-data encoding of a form. */
export const encodeWithWebView: FormEncoder = async (form) => {
  const response = new Response(form);
  return {
    contentType: response.headers.get('content-type') ?? '',
    body: new Uint8Array(await response.arrayBuffer()),
  };
};

/**
 * The boundary parameter of a multipart content type: the text inside double quotes, or, unquoted,
 * the text up to the first semicolon or white space. Null when there is none.
 */
export function boundaryOf(contentType: string): string | null {
  const match = /boundary=/i.exec(contentType);
  if (!match) return null;
  const rest = contentType.slice(match.index + match[0].length);
  let boundary: string;
  if (rest.startsWith('"')) {
    const end = rest.indexOf('"', 1);
    if (end === -1) return null;
    boundary = rest.slice(1, end);
  } else {
    boundary = /^[^;\s]*/.exec(rest)?.[0] ?? '';
  }
  return boundary === '' ? null : boundary;
}

/** The boundaries the core forwards: 1 to 70 ASCII letters, digits and ' + - . _ */
export function acceptedBoundary(boundary: string): boolean {
  return /^[A-Za-z0-9'+\-._]{1,70}$/.test(boundary);
}

/** The ticket's form: its text fields in a fixed order, then one "files" part per file. */
export function ticketFormData(fields: TicketFields, files: readonly File[]): FormData {
  const form = new FormData();
  const order: Array<keyof TicketFields> = ['category', 'title', 'description', 'captchaId', 'captchaCode'];
  for (const name of order) {
    const value = fields[name];
    if (typeof value === 'string' || typeof value === 'number') form.append(name, String(value));
  }
  for (const file of files) form.append('files', file, file.name);
  return form;
}

/** Encodes the ticket's form; a form whose boundary cannot be found or sent is not prepared. */
export async function encodeTicketForm(
  fields: TicketFields,
  files: readonly File[],
  encode: FormEncoder = encodeWithWebView,
): Promise<{ body: Uint8Array; boundary: string }> {
  let encoded: EncodedForm;
  try {
    encoded = await encode(ticketFormData(fields, files));
  } catch {
    throw new TicketFormError(PREPARE_FAILED);
  }
  const boundary = boundaryOf(encoded.contentType);
  if (boundary === null || !acceptedBoundary(boundary)) throw new TicketFormError(PREPARE_FAILED);
  return { body: encoded.body, boundary };
}

/** Files a new ticket with at least one attachment; answers the created ticket. */
export async function uploadTicketWithAttachments(
  fields: TicketFields,
  files: readonly File[],
  encode: FormEncoder = encodeWithWebView,
): Promise<TicketDetail> {
  const { body, boundary } = await encodeTicketForm(fields, files, encode);
  return (await invokeServiceCommand(UPLOAD_COMMAND, body, { headers: { [BOUNDARY_HEADER]: boundary } })) as TicketDetail;
}
