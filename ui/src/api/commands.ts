import { invokeCommand, isDesktop, type InvokeOptions } from '../bridge';
import { translate } from '../i18n';
import { rejectionText } from './errors';

export { isDesktop };

export const SESSION_EXPIRED_EVENT = 'zeptu:session-expired';

declare const __ZEPTU_SITE_ORIGIN__: string;

/** Pages of the service's web site, opened in a browser tab outside the shell. */
export const websitePaths = {
  home: '',
  login: '/login',
  register: '/register',
  'forgot-password': '/forgot-password',
  'privacy-en': '/en/privacy-policy',
  'privacy-zh': '/zh/privacy-policy',
  recharge: '/console/billing/recharge',
  alliance: '/console/x-alliance',
} as const;

export type WebsiteDestination = keyof typeof websitePaths;

export type JsonObject = Record<string, unknown>;

function requiresDesktop(): Promise<never> {
  return Promise.reject(new Error(translate('requiresDesktop')));
}

/** Whether a rejection says that the service session has ended (the frame reports that itself). */
export function signalsSessionExpiry(error: unknown): boolean {
  const text = rejectionText(error);
  if (text === null) return false;
  try {
    const value: unknown = JSON.parse(text);
    return typeof value === 'object' && value !== null && (value as { sessionExpired?: unknown }).sessionExpired === true;
  } catch {
    return false;
  }
}

/**
 * Sends a service command. A rejection that says the service session has ended also tells the
 * frame (the "zeptu:session-expired" event); the caller still receives the rejection unchanged.
 */
export async function invokeServiceCommand(
  command: string,
  args?: object | Uint8Array | ArrayBuffer,
  options?: InvokeOptions,
): Promise<unknown> {
  if (!isDesktop) return requiresDesktop();
  try {
    return await invokeCommand(command, args, options);
  } catch (error) {
    if (signalsSessionExpiry(error)) {
      window.dispatchEvent(new Event(SESSION_EXPIRED_EVENT));
    }
    throw error;
  }
}

export function callGateway(operation: string, payload?: JsonObject | null, modelKey?: string | null): Promise<unknown> {
  const args: JsonObject = { operation, payload: payload ?? {} };
  if (modelKey !== undefined && modelKey !== null) args.modelKey = modelKey;
  return invokeServiceCommand('gateway_request', args);
}

export function callLocal(operation: string, payload?: JsonObject | null): Promise<unknown> {
  if (!isDesktop) return requiresDesktop();
  return invokeCommand('local_command', { operation, payload: payload ?? {} });
}

/** The signed-in user that the core restored, or null (always null outside the shell). */
export function restoreSession(): Promise<unknown> {
  if (!isDesktop) return Promise.resolve(null);
  return invokeCommand('session_restore');
}

export function openWebsite(destination: WebsiteDestination = 'home'): Promise<unknown> {
  if (isDesktop) return invokeCommand('open_website', { destination });
  if (!Object.prototype.hasOwnProperty.call(websitePaths, destination)) {
    return Promise.reject(new Error('unsupported_website_destination'));
  }
  window.open(`${__ZEPTU_SITE_ORIGIN__}${websitePaths[destination]}`, '_blank', 'noopener,noreferrer');
  return Promise.resolve(null);
}

type Filters = JsonObject;

/** The service operations as the screens send them. */
export const gatewayApi = {
  login: (email: string, password: string) => callGateway('login', { email, password }),
  sendCode: (loginChallengeToken: string) => callGateway('sendCode', { loginChallengeToken }),
  verifyCode: (loginChallengeToken: string, verificationCode: string) =>
    callGateway('verifyCode', { loginChallengeToken, verificationCode }),
  profile: () => callGateway('profile', {}),
  logout: () => callGateway('logout', {}),
  keys: (pageNo = 1, pageSize = 20, status = 'all') => callGateway('keys', { pageNo, pageSize, status }),
  createKey: (name: string) => callGateway('createKey', { keyName: name.trim() }),
  deleteKey: (apiKeyId: unknown) => callGateway('deleteKey', { apiKeyId }),
  updateKeyStatus: (apiKeyId: unknown, status: unknown) => callGateway('updateKeyStatus', { apiKeyId, status }),
  keyGroups: (apiKeyId: unknown) => callGateway('keyGroups', { apiKeyId }),
  models: (key: string) => callGateway('models', {}, key),
  publicModels: (modelName?: string) => callGateway('publicModels', modelName ? { modelName } : {}),
  codexModels: () => callGateway('codexModels', {}),
  balance: () => callGateway('balance', {}),
  wallet: (scene = 'platform') => callGateway('wallet', { scene }),
  usageSummary: (filters: Filters = {}) => callGateway('usageSummary', { ...filters }),
  usageTrend: () => callGateway('usageTrend', {}),
  modelUsage: (filters: Filters = {}) => callGateway('modelUsage', { pageNo: 1, pageSize: 20, ...filters }),
  consumption: (filters: Filters = {}) => callGateway('consumption', { pageNo: 1, pageSize: 20, ...filters }),
  recordDetails: (requestId: unknown) => callGateway('recordDetails', { requestId }),
  keyBalance: (key: string) => callGateway('keyBalance', {}, key),
};
