/** The signed-in user as the core answers it (only these fields are read). */
export interface SessionUser {
  userId: string;
  email?: string;
  nickname?: string | null;
  personalAccountEnabled?: unknown;
  [field: string]: unknown;
}

export type LoginReason = 'access' | 'corrupt';

export function isSessionUser(value: unknown): value is SessionUser {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}
