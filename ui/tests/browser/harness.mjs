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

/**
 * Texts inside the elements matching `selector` that do not show whole: an input's placeholder
 * of an empty input wider than its content box (measured with a copy of the text in the placeholder's own
 * font, since not every engine counts a placeholder in the input's scroll width), and any element
 * whose own text runs past its box or whose content is wider than its box. Hidden elements and
 * those hidden from view but kept for assistive technology (1 px boxes) are left out. Returns one
 * line for each finding.
 */
export function overflowingTexts(page, selector) {
  return page.$$eval(selector, (roots) => {
    const found = [];
    const name = (element) =>
      element.id ? `#${element.id}` : `${element.localName}${[...element.classList].slice(0, 2).map((c) => `.${c}`).join('')}`;
    const shown = (element) => element.getClientRects().length > 0 && getComputedStyle(element).visibility !== 'hidden';
    const mirror = document.createElement('span');
    for (const root of roots) {
      for (const input of root.querySelectorAll('input[placeholder], textarea[placeholder]')) {
        if (!input.placeholder || input.value || !shown(input)) continue;
        const style = getComputedStyle(input, '::placeholder');
        mirror.style.cssText = 'position: fixed; left: 0; top: 0; visibility: hidden; white-space: pre; padding: 0; border: 0;';
        for (const property of ['fontFamily', 'fontSize', 'fontWeight', 'fontStyle', 'fontStretch', 'letterSpacing', 'wordSpacing', 'textTransform', 'fontKerning', 'fontFeatureSettings', 'fontVariationSettings']) {
          mirror.style[property] = style[property];
        }
        mirror.textContent = input.placeholder;
        document.body.append(mirror);
        const needed = mirror.getBoundingClientRect().width;
        mirror.remove();
        const box = getComputedStyle(input);
        const room = input.clientWidth - parseFloat(box.paddingLeft) - parseFloat(box.paddingRight);
        if (needed > room) found.push(`placeholder of ${name(input)} "${input.placeholder}" needs ${needed.toFixed(1)} px, has ${room.toFixed(1)} px`);
      }
      for (const element of [root, ...root.querySelectorAll('*')]) {
        if (element instanceof HTMLInputElement || element instanceof HTMLTextAreaElement || element instanceof SVGElement) continue;
        if (!shown(element)) continue;
        const rect = element.getBoundingClientRect();
        if (rect.width <= 1 || rect.height <= 1) continue;
        const label = element.textContent.trim().slice(0, 60);
        if (!label) continue;
        if (element.scrollWidth > element.clientWidth && getComputedStyle(element).display !== 'inline') {
          found.push(`${name(element)} "${label}": content ${element.scrollWidth} px wide in a box of ${element.clientWidth} px`);
          continue;
        }
        for (const node of element.childNodes) {
          if (node.nodeType !== Node.TEXT_NODE || !node.textContent.trim()) continue;
          const range = document.createRange();
          range.selectNodeContents(node);
          const text = range.getBoundingClientRect();
          if (text.left < rect.left - 0.5 || text.right > rect.right + 0.5) {
            found.push(`${name(element)} "${label}": text spans ${text.left.toFixed(1)}-${text.right.toFixed(1)}, box ${rect.left.toFixed(1)}-${rect.right.toFixed(1)}`);
          }
        }
      }
    }
    return found;
  });
}
