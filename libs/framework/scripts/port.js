// When the web process extension gave this page its ports, a command that
// takes a port can be called through them: the call is checked and answered
// as any other, and a successful answer brings the page its end of the port.
// Messages then go each way without the engine's IPC: a send leaves at once,
// and what the application sends comes to the port's handler as soon as the
// page's thread is free. Without the extension there are no ports: callers
// take the commands' other way.
(() => {
  const found = window.__velmioIpcPort;
  if (!found || typeof found.open !== "function") return;
  const native = found;
  delete window.__velmioIpcPort;
  const bridge = window.__VELMIO_IPC__;
  const encoder = new TextEncoder();
  const decoder = new TextDecoder();

  /** The page's end of one port. */
  class Port {
    /** @type {number} */
    #id;
    #open = true;
    /** @type {((tag: number, data: ArrayBuffer) => void) | null} */
    #onmessage = null;
    /** @type {(() => void) | null} */
    #onclose = null;
    /** What came before there was a handler for it: messages, then perhaps the end. */
    /** @type {Array<[number, ArrayBuffer] | null>} */
    #held = [];
    #ended = false;

    /** @param {number} id */
    constructor(id) {
      this.#id = id;
    }
    /**
     * Sends one message (a tag from 0 to 255 and at most 65,536 bytes) after those before it;
     * false when it cannot go: the port has closed, or too much waits already.
     * @param {number} tag
     * @param {Uint8Array} bytes
     */
    send(tag, bytes) {
      return this.#open && native.send(this.#id, tag, bytes);
    }
    /** Closes the page's end; nothing more is delivered. */
    close() {
      if (!this.#open) return;
      this.#open = false;
      this.#held = [];
      native.close(this.#id);
    }
    get onmessage() {
      return this.#onmessage;
    }
    set onmessage(handler) {
      this.#onmessage = handler;
      this.#release();
    }
    get onclose() {
      return this.#onclose;
    }
    set onclose(handler) {
      this.#onclose = handler;
      this.#release();
    }
    /** Hands over what was held, in order, once its handler is there. */
    #release() {
      while (this.#held.length > 0) {
        const next = this.#held[0];
        if (next ? !this.#onmessage : !this.#onclose) return;
        this.#held.shift();
        if (next) this.#onmessage?.(next[0], next[1]);
        else this.#onclose?.();
      }
    }
    /**
     * A message from the application, or (tag -1) the end of the port.
     * @param {number} tag
     * @param {ArrayBuffer | null} data
     */
    deliver(tag, data) {
      if (!this.#open || this.#ended) return;
      if (tag < 0 || !data) {
        this.#ended = true;
        this.#open = false;
      }
      const item = this.#ended ? null : /** @type {[number, ArrayBuffer]} */ ([tag, data]);
      if (this.#held.length > 0 || (item ? !this.#onmessage : !this.#onclose)) {
        this.#held.push(item);
        return;
      }
      if (item) this.#onmessage?.(item[0], item[1]);
      else this.#onclose?.();
    }
  }

  /**
   * Calls `command` with `args`, opening a port; resolves to the page's end, or rejects as the
   * call would (with the shell's error text).
   * @param {string} command
   * @param {unknown} args
   * @returns {Promise<Port>}
   */
  const open = (command, args) =>
    new Promise((resolve, reject) => {
      /** @type {Port | null} */
      let port = null;
      /** @type {[string, string][]} */
      const headers = [
        ["content-type", "application/json"],
        ["x-velmio-invoke-key", bridge ? bridge.key : ""],
      ];
      native.open(
        "/" + encodeURIComponent(command),
        headers,
        encoder.encode(JSON.stringify(args ?? {})),
        (status, text, body, id) => {
          if (status === 0) return reject(new TypeError(text));
          if (status !== 200 || !id) {
            const reply = body ? decoder.decode(body) : "";
            let message = reply;
            try {
              message = JSON.parse(reply);
            } catch {
              // A body that is not JSON is the error text itself.
            }
            return reject(typeof message === "string" ? message : reply);
          }
          port = new Port(id);
          resolve(port);
        },
        // Each message is handed over as it comes, outside any task of the page: the promise steps
        // a handler starts may not have run before the next message arrives.
        (tag, data) => port?.deliver(tag, data),
      );
    });

  Object.defineProperty(window, "__VELMIO_IPC_PORT__", { value: Object.freeze({ open }) });
})();
