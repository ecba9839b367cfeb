// Texts of a client's diagnosis and the notices of a failed disconnect.
import { errorCode } from '../api';
import { isRecord } from './clients';

export interface DiagnoseCheck {
  id: string;
  ok: boolean;
  message: string;
  path?: string;
}

const CHECK_KEYS: Record<string, [string, string]> = {
  agent: ['diagnosticAgentOk', 'diagnosticAgentFail'],
  config: ['diagnosticConfigOk', 'diagnosticConfigFail'],
  zeptu: ['diagnosticZeptuOk', 'diagnosticZeptuFail'],
  environment: ['diagnosticEnvOk', 'diagnosticEnvFail'],
};

/** Dictionary keys of the local error codes that a diagnosis explains in its own words. */
export const DIAGNOSE_ERROR_KEYS: Record<string, string> = {
  cli_unavailable: 'errors.cliUnavailable',
  invalid_config: 'diagnosticInvalidConfig',
  dsh_config_conflict: 'diagnosticConfigConflict',
  unsafe_path: 'diagnosticUnsafePath',
  read_failed: 'diagnosticReadFailed',
};

/** Notices of a failed disconnect by local error code (shown as information). */
export const DISCONNECT_NOTICE_KEYS: Record<string, string> = {
  connection_changed: 'connectionChanged',
  restore_conflict: 'restoreConflict',
  restore_required: 'restoreRequired',
  agent_running: 'closeAgentToRestore',
  operation_busy: 'restoreBusy',
};

const own = (table: Record<string, string>, key: string) =>
  Object.prototype.hasOwnProperty.call(table, key) ? table[key] : undefined;

export function diagnoseErrorKey(code: string): string | undefined {
  return own(DIAGNOSE_ERROR_KEYS, code);
}

export function disconnectNoticeKey(code: string): string | undefined {
  return own(DISCONNECT_NOTICE_KEYS, code);
}

/** The line shown for one check: a dictionary key, or the check's own message. */
export function checkText(check: DiagnoseCheck): { key: string } | { message: string } {
  const errorKey = check.ok ? undefined : diagnoseErrorKey(errorCode(check.message));
  if (errorKey) return { key: errorKey };
  const keys = Object.prototype.hasOwnProperty.call(CHECK_KEYS, check.id) ? CHECK_KEYS[check.id] : undefined;
  if (keys) return { key: check.ok ? keys[0] : keys[1] };
  return { message: check.message };
}

/** The checks of a diagnosis answer, in their order. */
export function readChecks(answer: unknown): DiagnoseCheck[] {
  if (!isRecord(answer) || !Array.isArray(answer.checks)) return [];
  return answer.checks.filter(isRecord).map((check) => ({
    id: typeof check.id === 'string' ? check.id : '',
    ok: check.ok === true,
    message: typeof check.message === 'string' ? check.message : '',
    ...(typeof check.path === 'string' && check.path ? { path: check.path } : {}),
  }));
}
