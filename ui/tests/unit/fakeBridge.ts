// A recording stand-in for the desktop shell's bridge. Import it before anything of src/ so that
// the interface starts as it does inside the shell.
type Handler = (args: Record<string, unknown> | undefined, options?: unknown) => unknown;

export interface RecordedCall {
  command: string;
  args?: unknown;
  options?: unknown;
}

export const calls: RecordedCall[] = [];
const handlers = new Map<string, Handler>();

/** Answers a command ("gateway_request:<operation>" for service operations). */
export function answer(key: string, handler: Handler): void {
  handlers.set(key, handler);
}

export function resetBridge(): void {
  calls.length = 0;
  handlers.clear();
}

export function gatewayCalls(): Array<{ operation: unknown; payload: unknown; modelKey?: unknown }> {
  return calls
    .filter((call) => call.command === 'gateway_request')
    .map((call) => call.args as { operation: unknown; payload: unknown; modelKey?: unknown });
}

(globalThis as { __ZEPTU__?: unknown }).__ZEPTU__ = {
  isDesktop: true,
  invoke(command: string, args?: Record<string, unknown>, options?: unknown) {
    const call: RecordedCall = { command };
    if (args !== undefined) call.args = args;
    if (options !== undefined) call.options = options;
    calls.push(call);
    const key = command === 'gateway_request' && args ? `${command}:${String(args.operation)}` : command;
    const handler = handlers.get(key);
    if (!handler) return Promise.reject(`no answer for ${key}`);
    return Promise.resolve().then(() => handler(args, options));
  },
  Channel: class {
    onmessage?: (message: unknown) => void;
    constructor(onmessage?: (message: unknown) => void) {
      this.onmessage = onmessage;
    }
  },
};
