// A page bridge that records calls but does not say it is the desktop shell, as a page opened
// outside the shell would have none: nothing may be sent through it. Import it before src/.
export const outsideCalls: string[] = [];

(globalThis as { __ZEPTU__?: unknown }).__ZEPTU__ = {
  invoke(command: string) {
    outsideCalls.push(command);
    return Promise.resolve(null);
  },
  Channel: class {},
};
