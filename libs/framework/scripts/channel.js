// When the web process extension gave this page its channel, fetches of the
// IPC scheme go through it: the same request (path, headers, body bytes) and
// the same kind of Response, with large bodies in memory files instead of the
// engine's custom-scheme path. Anything else (another URL, a Request object,
// an abort signal, a form or stream body) is the engine's own fetch.
(() => {
  const channel = window.__velmioIpcChannel;
  if (typeof channel !== "function") return;
  delete window.__velmioIpcChannel;
  const engineFetch = window.fetch;
  const encoder = new TextEncoder();
  /**
   * The body's bytes (at once where the body holds them, so that the call leaves before the
   * caller's next step), or undefined for a body the channel does not carry.
   * @param {BodyInit | null | undefined} body
   * @param {Headers} headers
   * @returns {Uint8Array | Promise<Uint8Array> | undefined}
   */
  const bodyOf = (body, headers) => {
    if (body === undefined || body === null) return new Uint8Array(0);
    if (typeof body === "string") {
      if (!headers.has("content-type")) headers.set("content-type", "text/plain;charset=UTF-8");
      return encoder.encode(body);
    }
    if (body instanceof ArrayBuffer) return new Uint8Array(body);
    if (ArrayBuffer.isView(body)) return new Uint8Array(body.buffer, body.byteOffset, body.byteLength);
    if (body instanceof Blob) {
      if (body.type && !headers.has("content-type")) headers.set("content-type", body.type);
      return body.arrayBuffer().then((buffer) => new Uint8Array(buffer));
    }
    return undefined;
  };
  const decoder = new TextDecoder();
  const readAlready = () => new TypeError("the body has been read already");
  /**
   * The answer as a Response whose readers hand over the bytes the channel gave: the engine's own
   * readers copy a body of bytes once more, which for a 4 MiB reply costs more than the call.
   * Read once, as any Response: afterwards every reader rejects and `bodyUsed` is true.
   */
  class ChannelResponse extends Response {
    /** @type {ArrayBuffer | null} the body, until a reader takes it */
    #bytes;
    /**
     * @param {ArrayBuffer} bytes
     * @param {ResponseInit} init
     */
    constructor(bytes, init) {
      super(bytes, init);
      this.#bytes = bytes;
    }
    get bodyUsed() {
      return this.#bytes === null || super.bodyUsed;
    }
    /** The body's bytes for the one reader there may be, or null. */
    #claim() {
      const bytes = this.#bytes;
      this.#bytes = null;
      return super.bodyUsed ? null : bytes;
    }
    /** @returns {Promise<ArrayBuffer>} */
    #take() {
      const bytes = this.#claim();
      return bytes ? Promise.resolve(bytes) : Promise.reject(readAlready());
    }
    arrayBuffer() {
      return this.#take();
    }
    bytes() {
      return this.#take().then((b) => new Uint8Array(b));
    }
    text() {
      return this.#take().then((b) => decoder.decode(b));
    }
    json() {
      return this.text().then((t) => /** @type {unknown} */ (JSON.parse(t)));
    }
    // A Blob or a form is the engine's to make from the body: the bytes go to it as they are.
    blob() {
      return this.#claim() ? super.blob() : Promise.reject(readAlready());
    }
    formData() {
      return this.#claim() ? super.formData() : Promise.reject(readAlready());
    }
    clone() {
      if (this.#bytes === null) throw readAlready();
      return super.clone();
    }
  }
  /**
   * @param {URL} url
   * @param {Headers} headers
   * @param {Uint8Array} bytes
   * @returns {Promise<Response>}
   */
  const send = (url, headers, bytes) =>
    new Promise((resolve, reject) => {
      channel(url.pathname, [...headers], bytes, (status, text, body) => {
        if (status === 0) reject(new TypeError(text));
        else resolve(new ChannelResponse(body ?? new ArrayBuffer(0), { status, headers: { "content-type": text } }));
      });
    });
  /**
   * @param {URL} url
   * @param {RequestInit} init
   * @returns {Promise<Response>}
   */
  const call = (url, init) => {
    let headers, bytes;
    try {
      headers = new Headers(init.headers);
      bytes = bodyOf(init.body, headers);
    } catch (error) {
      return Promise.reject(error); // as the engine's fetch fails: never by a throw
    }
    if (bytes === undefined) return engineFetch.call(window, url.href, init);
    const h = headers;
    if (bytes instanceof Promise) return bytes.then((b) => send(url, h, b));
    return send(url, headers, bytes);
  };
  /**
   * @this {unknown}
   * @param {RequestInfo | URL} input
   * @param {RequestInit} [init]
   */
  window.fetch = function fetch(input, init) {
    if (typeof input === "string" && input.startsWith("ipc:") && !(init && init.signal)) {
      let url;
      try {
        url = new URL(input);
      } catch {
        url = undefined;
      }
      if (url && url.protocol === "ipc:" && url.host === "localhost") return call(url, init || {});
    }
    return engineFetch.call(this, input, init);
  };
})();
