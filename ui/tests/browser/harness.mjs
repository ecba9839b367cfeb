// Shared pieces of the browser tests: a page of the built interface with a recording stand-in for
// the desktop shell's bridge, and checks that fail a test on any policy violation or page error.
import assert from 'node:assert/strict';
import { serveDist } from './server.mjs';

/**
 * Runs in the page before any of its scripts. `config.responses` maps a command name (for
 * gateway_request: "gateway_request:" and the operation; for local_command see answerKey) to a
 * list of answers, each
 * { resolve: value } or { reject: value }, with an optional delayMs, or { hold: name }, which
 * waits until the test calls release(name, value); the last answer of a list repeats. Every call
 * is recorded in window.__bridgeCalls.
 */
function installBridge(config) {
  // local_command answers may be given per operation and client: "local_command:detect:codex-cli",
  // else per operation ("local_command:detect"), else for every local command.
  const answerKey = (command, args, responses) => {
    if (command === 'gateway_request' && args) return `${command}:${args.operation}`;
    if (command !== 'local_command' || !args) return command;
    const candidates = [`${command}:${args.operation}:${args.payload?.agentId}`, `${command}:${args.operation}`, command];
    return candidates.find((candidate) => responses[candidate]) ?? candidates[1];
  };
  const calls = [];
  const violations = [];
  window.__bridgeCalls = calls;
  window.__bridgeResponses = config.responses;
  window.__cspViolations = violations;
  const held = new Map();
  window.__release = (name, value) => held.get(name)?.(value);
  document.addEventListener('securitypolicyviolation', (event) => {
    violations.push(`${event.violatedDirective} ${event.blockedURI}`);
  });
  if (config.platform) {
    Object.defineProperty(Navigator.prototype, 'platform', { get: () => config.platform, configurable: true });
  }
  if (!config.desktop) return;
  let channels = 0;
  class Channel {
    constructor(onmessage) {
      channels += 1;
      this.id = channels;
      this.onmessage = onmessage;
    }
    toJSON() {
      return { __zeptuChannel: this.id };
    }
  }
  window.__ZEPTU__ = {
    isDesktop: true,
    Channel,
    invoke(command, args, options) {
      const recorded = { command };
      if (args !== undefined) recorded.args = JSON.parse(JSON.stringify(args));
      if (options !== undefined) recorded.options = JSON.parse(JSON.stringify(options));
      calls.push(recorded);
      const key = answerKey(command, args, window.__bridgeResponses);
      const queue = window.__bridgeResponses[key];
      if (!queue || queue.length === 0) return Promise.reject(`stub: no answer for ${key}`);
      const answer = queue.length > 1 ? queue.shift() : queue[0];
      if ('hold' in answer) return new Promise((resolve) => held.set(answer.hold, resolve));
      return new Promise((resolve, reject) => {
        const settle = () => ('reject' in answer ? reject(answer.reject) : resolve(answer.resolve ?? null));
        if (answer.delayMs) setTimeout(settle, answer.delayMs);
        else settle();
      });
    },
  };
}

export async function openInterface(browser, config = {}) {
  const server = await serveDist();
  const page = await browser.context.newPage();
  const problems = [];
  page.on('console', (message) => {
    if (message.type() === 'error') problems.push(`console: ${message.text()}`);
  });
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  await page.addInitScript(installBridge, {
    desktop: config.desktop ?? true,
    platform: config.platform ?? null,
    responses: config.responses ?? {},
  });
  await page.goto(`${server.origin}/`);
  return {
    page,
    server,
    calls: () => page.evaluate(() => window.__bridgeCalls),
    release: (name, value) => page.evaluate(([held, answer]) => window.__release(held, answer), [name, value]),
    respond: (key, answers) =>
      page.evaluate(([name, list]) => {
        window.__bridgeResponses[name] = list;
      }, [key, answers]),
    async close() {
      const violations = await page.evaluate(() => window.__cspViolations ?? []).catch(() => []);
      await page.close();
      await server.close();
      assert.deepEqual(violations, [], 'content security policy violations');
      assert.deepEqual(problems, [], 'console errors or page errors');
    },
  };
}

/** The texts of every element matching a selector, trimmed. */
export function texts(page, selector) {
  return page.$$eval(selector, (elements) => elements.map((element) => element.textContent.trim()));
}
