// The one place that touches the desktop shell's page bridge (window.__ZEPTU__). The shell sets
// it before any page script runs; in an ordinary browser it is absent and nothing is sent.

export interface InvokeOptions {
  headers?: Record<string, string>;
}

export interface BridgeChannel<T = unknown> {
  onmessage?: (message: T) => void;
}

interface ShellBridge {
  isDesktop?: boolean;
  invoke(command: string, args?: object | Uint8Array | ArrayBuffer, options?: InvokeOptions): Promise<unknown>;
  Channel: new (onmessage?: (message: unknown) => void) => BridgeChannel;
}

function findBridge(): ShellBridge | null {
  const candidate = (globalThis as { __ZEPTU__?: unknown }).__ZEPTU__;
  if (candidate && typeof candidate === 'object' && typeof (candidate as ShellBridge).invoke === 'function') {
    return candidate as ShellBridge;
  }
  return null;
}

const bridge = findBridge();

/** True when the page runs inside the desktop shell; read once at start. */
export const isDesktop: boolean = bridge !== null && bridge.isDesktop === true;

/**
 * Sends one command through the shell. Resolves with the command's JSON result and rejects with
 * the command's rejection as the shell gives it (a text). A bridge that throws synchronously is
 * turned into a rejection too, so callers only ever see a promise.
 */
export function invokeCommand(
  command: string,
  args?: object | Uint8Array | ArrayBuffer,
  options?: InvokeOptions,
): Promise<unknown> {
  if (!bridge) {
    return Promise.reject(new Error(`${command}: the desktop bridge is not available`));
  }
  try {
    return Promise.resolve(bridge.invoke(command, args, options));
  } catch (error) {
    return Promise.reject(error);
  }
}

/** A message channel of the shell for commands that report progress (null outside the shell). */
export function createChannel<T>(onmessage?: (message: T) => void): BridgeChannel<T> | null {
  if (!bridge) return null;
  return new bridge.Channel(onmessage as (message: unknown) => void) as BridgeChannel<T>;
}
