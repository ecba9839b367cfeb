import { translate } from '../i18n';

/** Local error codes that the interface replaces by texts of its own. */
export const localErrorKeys: Readonly<Record<string, string>> = {
  cli_unavailable: 'errors.cliUnavailable',
  agent_running: 'errors.agentRunning',
  process_check_failed: 'errors.processCheckFailed',
  operation_busy: 'errors.operationBusy',
  lock_failed: 'errors.lockFailed',
  codex_provider_conflict: 'errors.codexProviderConflict',
  codex_login_required: 'errors.codexLoginRequired',
};

type Parsed = { ok: true; value: unknown } | { ok: false };

function parseJson(text: string): Parsed {
  try {
    return { ok: true, value: JSON.parse(text) };
  } catch {
    return { ok: false };
  }
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

/**
 * The text a rejection carries: the rejection itself when it is a text, the message of an error
 * object when that message is a text, otherwise nothing (null).
 */
export function rejectionText(error: unknown): string | null {
  if (typeof error === 'string') return error;
  if (typeof error === 'object' && error !== null && 'message' in error) {
    const message = (error as { message: unknown }).message;
    return typeof message === 'string' ? message : null;
  }
  return null;
}

function codeOfText(text: string): string {
  const parsed = parseJson(text);
  if (parsed.ok) {
    if (!isRecord(parsed.value)) return '';
    const code = parsed.value.code;
    if (typeof code === 'string') return code;
    if (typeof code === 'number' || typeof code === 'boolean') return String(code);
    return '';
  }
  const colon = text.indexOf(':');
  return colon === -1 ? text : text.slice(0, colon);
}

/** The code of a rejection: a gateway error's `code`, or the part of a local error before ":". */
export function errorCode(error: unknown): string {
  const text = rejectionText(error);
  return text === null ? '' : codeOfText(text);
}

function nonEmptyText(value: unknown): value is string {
  return typeof value === 'string' && value.length > 0;
}

/** The text to show for a rejection, in the current language where the interface has its own. */
export function errorMessage(error: unknown): string {
  const code = errorCode(error);
  const key = Object.prototype.hasOwnProperty.call(localErrorKeys, code) ? localErrorKeys[code] : undefined;
  if (key) return translate(key);
  if (typeof error === 'string') {
    const parsed = parseJson(error);
    if (parsed.ok && isRecord(parsed.value)) {
      if (nonEmptyText(parsed.value.message)) return parsed.value.message;
      if (nonEmptyText(parsed.value.codeMsg)) return parsed.value.codeMsg;
    }
    return error.length > 0 ? error : translate('errors.unknown');
  }
  const text = rejectionText(error);
  if (nonEmptyText(text)) return text;
  return translate('errors.unknown');
}
