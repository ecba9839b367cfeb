// The page side of the command bridge, injected at document start into the main frame of packaged pages.
#include "shell/shell.hpp"

namespace shell {

namespace {

// Gives the page an invoke function that returns a promise and a Channel class for repeated
// messages. Each call gets an id and is stored in a map before its JSON text is posted to the
// native handler, so an answer always finds its entry. Answers return through __zeptuDeliver,
// which removes the call and settles its promise, or hands a message to the channel with that id.
// Ids restart at 1 in every document, so a random token made per document is sent with each call
// and compared on delivery; an answer meant for an earlier page is ignored.
constexpr std::string_view kBridge = R"JS((() => {
  "use strict";
  if (window.__ZEPTU__) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zeptu;
  if (!handler) return;
  const random = new Uint8Array(16);
  crypto.getRandomValues(random);
  const token = Array.from(random, (b) => b.toString(16).padStart(2, "0")).join("");
  let nextCall = 1;
  let nextChannel = 1;
  const calls = new Map();
  const channels = new Map();

  const base64 = (bytes) => {
    let text = "";
    for (let i = 0; i < bytes.length; i += 0x8000) {
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(text);
  };

  class Channel {
    constructor(onmessage) {
      Object.defineProperty(this, "id", { value: nextChannel++, enumerable: true });
      this.onmessage = typeof onmessage === "function" ? onmessage : () => {};
      channels.set(this.id, this);
    }
    toJSON() {
      return { __zeptuChannel: this.id };
    }
  }

  Object.defineProperty(window, "__zeptuDeliver", {
    value: (from, kind, id, payload) => {
      if (from !== token) return;
      if (kind === "message") {
        const channel = channels.get(id);
        if (channel && typeof channel.onmessage === "function") channel.onmessage(payload);
        return;
      }
      const call = calls.get(id);
      if (!call) return;
      calls.delete(id);
      if (kind === "resolve") call.resolve(payload);
      else call.reject(payload);
    },
  });

  const invoke = (command, args, options) =>
    new Promise((resolve, reject) => {
      const id = nextCall++;
      const message = { token, id, command: String(command) };
      if (args instanceof ArrayBuffer) {
        message.body = base64(new Uint8Array(args));
      } else if (ArrayBuffer.isView(args)) {
        message.body = base64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength));
      } else {
        message.args = args === undefined || args === null ? {} : args;
      }
      if (options && options.headers && typeof options.headers === "object") {
        const headers = {};
        for (const [name, value] of Object.entries(options.headers)) headers[String(name)] = String(value);
        message.headers = headers;
      }
      let text;
      try {
        text = JSON.stringify(message);
      } catch (error) {
        reject(String(error));
        return;
      }
      calls.set(id, { resolve, reject });
      handler.postMessage(text);
    });

  Object.defineProperty(window, "__ZEPTU__", {
    value: Object.freeze({ isDesktop: true, invoke, Channel }),
    enumerable: true,
  });

  // The window drag strip: a primary press on an element marked data-zeptu-drag-region moves the window.
  document.addEventListener(
    "mousedown",
    (event) => {
      if (event.button !== 0 || !(event.target instanceof Element)) return;
      if (!event.target.closest("[data-zeptu-drag-region]")) return;
      event.preventDefault();
      invoke("window:start_dragging").catch(() => {});
    },
    true,
  );
})();
)JS";

}  // namespace

// The view covers a string literal that lives as long as the program, so it can be kept without
// copying. Running the script twice in one document is harmless, as it returns when __ZEPTU__
// exists. Binary arguments are converted in blocks of 0x8000 bytes because apply passes every byte
// as a separate argument and engines limit their number; 70000 bytes take three blocks.
std::string_view bridge_script() { return kBridge; }

}  // namespace shell
