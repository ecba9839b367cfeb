// The rules of the support-ticket dialog that do not depend on rendering: labels, the texts of the
// service's ticket codes, when a form may be sent, paging and the attachment picker's checks. The
// dialog exists only in the English interface, so its texts live here rather than in the
// dictionaries.
import { errorCode } from '../api';

export const PAGE_SIZE = 8;

export interface TicketItem {
  ticketNo: string;
  title: string;
  status: string;
  lastMessageAt?: string;
  [field: string]: unknown;
}

export interface TicketMessage {
  messageId: string;
  senderType: string;
  createdAt: string;
  contentMarkdown: string;
}

export interface TicketAttachment {
  attachmentId?: unknown;
  fileName?: string;
}

export interface TicketDetail {
  ticket: TicketItem;
  description?: string;
  attachments?: TicketAttachment[];
  messages?: TicketMessage[];
}

export interface TicketPage {
  records: TicketItem[];
  total: number;
  pageSize: number;
}

export interface TicketCategory {
  code: number | string;
  labelEn?: string | null;
  label?: string | null;
}

export interface TicketConfig {
  categories?: TicketCategory[];
  maxCountPerMessage?: number;
}

export interface TicketCaptcha {
  captchaId: string;
  imageBase64: string;
}

const STATUS_LABELS: Readonly<Record<string, string>> = {
  open: 'Pending',
  processing: 'Processing',
  replied: 'Replied',
  closed: 'Closed',
};

/** The label of a ticket status; a status the dialog does not know is shown as it is. */
export function statusLabel(status: unknown): string {
  const text = typeof status === 'string' ? status : String(status ?? '');
  return Object.prototype.hasOwnProperty.call(STATUS_LABELS, text) ? STATUS_LABELS[text] : text;
}

export function senderLabel(senderType: unknown): string {
  if (senderType === 'user') return 'You';
  if (senderType === 'admin') return 'Zeptu Support';
  return 'System';
}

export const REPLY_CAPTCHA_REQUIRED = 'SUPPORT_TICKET_REPLY_CAPTCHA_REQUIRED';
export const CAPTCHA_WRONG = 'SUPPORT_TICKET_CAPTCHA_001';

const TICKET_ERROR_TEXTS: Readonly<Record<string, string>> = {
  SUPPORT_TICKET_003: 'This ticket could not be found.',
  SUPPORT_TICKET_005: 'Choose an available category.',
  SUPPORT_TICKET_007: 'This ticket has been closed.',
  [CAPTCHA_WRONG]: 'The verification code is incorrect or has expired. Enter the new code.',
  [REPLY_CAPTCHA_REQUIRED]: 'Enter the verification code below to send your reply.',
  SUPPORT_TICKET_CAPTCHA_503: 'Verification is temporarily unavailable. Try again shortly.',
  SUPPORT_TICKET_ATTACHMENT_003: 'An attachment is empty. Remove it and choose a file with content.',
  SUPPORT_TICKET_ATTACHMENT_004: 'An attachment exceeds the upload limit. Choose a smaller file.',
  SUPPORT_TICKET_ATTACHMENT_005: 'An attachment has an unsupported file type.',
  SUPPORT_TICKET_ATTACHMENT_006: 'Too many attachments. Remove a file and try again.',
};

export const REPLY_FALLBACK = 'Could not confirm your reply. Check the conversation before trying again.';
export const CREATE_FALLBACK = 'Could not confirm your ticket. Check your ticket list before trying again.';
export const PREPARE_FAILED = 'Could not prepare the attachments. Please try again.';

/** An error of the interface itself whose message is the text to show as it stands. */
export class TicketFormError extends Error {}

/** The text for a failed send: the service's ticket codes have texts of their own. */
export function ticketErrorText(error: unknown, fallback: string): string {
  if (error instanceof TicketFormError) return error.message;
  const code = errorCode(error);
  return Object.prototype.hasOwnProperty.call(TICKET_ERROR_TEXTS, code) ? TICKET_ERROR_TEXTS[code] : fallback;
}

export interface FormState {
  reply: boolean;
  category: string;
  subject: string;
  body: string;
  captchaShown: boolean;
  captchaLoaded: boolean;
  code: string;
}

const DIGITS = /^[0-9]+$/;

/** Whether a form holds everything its send needs. */
export function formReady(form: FormState): boolean {
  if (form.body.trim() === '') return false;
  if (!form.reply && (form.category === '' || form.subject.trim() === '')) return false;
  if (form.captchaShown && (!form.captchaLoaded || !DIGITS.test(form.code.trim()))) return false;
  return true;
}

export function categoryLabel(category: TicketCategory): string {
  if (typeof category.labelEn === 'string' && category.labelEn !== '') return category.labelEn;
  if (typeof category.label === 'string' && category.label !== '') return category.label;
  return String(category.code);
}

export function filesWord(max: number): string {
  return max === 1 ? 'file' : 'files';
}

export interface Paging {
  shown: boolean;
  previous: boolean;
  next: boolean;
}

/** Which paging controls a list page offers (page numbers start at 1). */
export function paging(page: number, total: number, pageSize: number): Paging {
  const size = pageSize > 0 ? pageSize : PAGE_SIZE;
  return {
    shown: total > size || page > 1,
    previous: page > 1,
    next: page * size < total,
  };
}

/** Whether the ticket's description is shown before the messages, as a message of the user. */
export function showsDescription(detail: TicketDetail): boolean {
  const description = detail.description;
  if (typeof description !== 'string' || description === '') return false;
  const first = detail.messages?.[0];
  return !first || first.contentMarkdown !== description;
}

export interface PickResult<F> {
  files: F[];
  warning: string;
}

/**
 * The attachment picker's decision on newly chosen files. Null when nothing happens (no file
 * chosen, or no limit known yet); otherwise the new list and the warning to show (empty: none).
 */
export function pickAttachments<F extends { size: number }>(
  current: readonly F[],
  chosen: readonly F[],
  limit: number | null,
): PickResult<F> | null {
  if (chosen.length === 0 || limit === null) return null;
  if (chosen.some((file) => file.size === 0)) {
    return { files: [...current], warning: 'Empty files cannot be attached. Choose a file with content.' };
  }
  if (current.length + chosen.length > limit) {
    return { files: [...current], warning: `You can attach up to ${limit} ${filesWord(limit)} per ticket.` };
  }
  return { files: [...current, ...chosen], warning: '' };
}

/** The attachment limit of a loaded configuration, or null while it is unknown. */
export function attachmentLimit(config: TicketConfig | null | undefined): number | null {
  const max = config?.maxCountPerMessage;
  return typeof max === 'number' && Number.isFinite(max) && max >= 0 ? Math.floor(max) : null;
}
