// The update prompt's rules apart from rendering: what an answer of the check means for the offer
// on screen, the download percentage, the text key of a rejection, and when the next check is due.
import { rejectionText } from '../api/errors';

/** A newer signed version that the core offers. */
export interface Offer {
  version: string;
  currentVersion: string;
  notes: string | null;
}

export type UpdatePhase = 'available' | 'downloading' | 'ready' | 'installing';

export const CHECK_TICK_MS = 60_000;
export const CHECK_AGAIN_MS = 21_600_000;
export const FIRST_BACKOFF_MS = 60_000;
export const MAX_BACKOFF_MS = 21_600_000;

/**
 * Reads an answer of the check: an offer, null for none, or undefined for an answer of another
 * shape, which counts as a failed check.
 */
export function readOffer(answer: unknown): Offer | null | undefined {
  if (answer === null || answer === undefined) return null;
  if (typeof answer !== 'object' || Array.isArray(answer)) return undefined;
  const { version, currentVersion, notes } = answer as Record<string, unknown>;
  if (typeof version !== 'string' || version === '') return undefined;
  return {
    version,
    currentVersion: typeof currentVersion === 'string' ? currentVersion : '',
    notes: typeof notes === 'string' ? notes : null,
  };
}

/** A fresh answer of the same version keeps the offer on screen, so a download is not reset. */
export function nextOffer(current: Offer | null, fresh: Offer | null): Offer | null {
  if (current && fresh && current.version === fresh.version) return current;
  return fresh;
}

/** The whole percent of a progress message (at most 100), or null when the size is unknown. */
export function progressPercent(message: unknown): number | null {
  if (typeof message !== 'object' || message === null) return null;
  const { received, total } = message as { received?: unknown; total?: unknown };
  if (typeof total !== 'number' || !Number.isFinite(total) || total <= 0) return null;
  if (typeof received !== 'number' || !Number.isFinite(received)) return null;
  return Math.min(100, Math.max(0, Math.floor((received * 100) / total)));
}

/** The dictionary key for a rejection of an update command ("updateNetwork" for any other text). */
export function rejectionKey(rejection: unknown, known: (key: string) => boolean): string {
  const text = rejectionText(rejection) ?? String(rejection);
  return text.startsWith('update') && known(text) ? text : 'updateNetwork';
}

/** When the check runs: six hours after an answer, backing off from a minute after failures. */
export class CheckSchedule {
  nextDue = 0;
  backoff = FIRST_BACKOFF_MS;
  checking = false;

  due(now: number): boolean {
    return !this.checking && now >= this.nextDue;
  }

  answered(now: number): void {
    this.nextDue = now + CHECK_AGAIN_MS;
    this.backoff = FIRST_BACKOFF_MS;
  }

  failed(now: number): void {
    this.nextDue = now + this.backoff;
    this.backoff = Math.min(this.backoff * 2, MAX_BACKOFF_MS);
  }

  force(): void {
    this.nextDue = 0;
  }
}
