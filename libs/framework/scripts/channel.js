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
   * The body's bytes, or undefined for a body the channel does not carry.
   * @param {BodyInit | null | undefined} body
   * @param {Headers} headers
   * @returns {Promise<Uint8Array | undefined>}
   */
  const bodyOf = async (body, headers) => {
    if (body === undefined || body === null) return new Uint8Array(0);
    if (typeof body === "string") {
      if (!headers.has("content-type")) headers.set("content-type", "text/plain;charset=UTF-8");
      return encoder.encode(body);
    }
    if (body instanceof ArrayBuffer) return new Uint8Array(body);
    if (ArrayBuffer.isView(body)) return new Uint8Array(body.buffer, body.byteOffset, body.byteLength);
    if (body instanceof Blob) {
      if (body.type && !headers.has("content-type")) headers.set("content-type", body.type);
      return new Uint8Array(await body.arrayBuffer());
    }
    return undefined;
  };
  /**
   * @param {URL} url
   * @param {RequestInit} init
   * @returns {Promise<Response>}
   */
  const call = async (url, init) => {
    const headers = new Headers(init.headers);
    const bytes = await bodyOf(init.body, headers);
    if (bytes === undefined) return engineFetch.call(window, url.href, init);
    return new Promise((resolve, reject) => {
      channel(url.pathname, [...headers], bytes, (status, text, body) => {
        if (status === 0) reject(new TypeError(text));
        else resolve(new Response(body, { status, headers: { "content-type": text } }));
      });
    });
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
