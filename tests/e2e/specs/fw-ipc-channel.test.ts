// Page calls through the web process extension's channel (user messages,
// large bodies in memory files), driven through fw-test-app: the channel is
// only where the bridge is, carries large bodies intact both ways, and keeps
// every check of the IPC scheme.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { AppSession, fwTestApp, MiB, skipUnlessBuilt } from "../lib/harness.ts";
import { startFwTestApp } from "../lib/fw.ts";

const skip = skipUnlessBuilt(fwTestApp);

// Page helpers: a byte pattern, its FNV-1a hash (as the fixture's body_digest
// computes it), and one call through fetch (the channel) or through a Request
// object (the engine's own fetch, so the IPC scheme).
const HELPERS = `
  const pattern = (n, seed = 7) => { const b = new Uint8Array(n); for (let i = 0; i < n; i++) b[i] = (i * seed + (i >> 9)) & 255; return b; };
  const fnv = (b) => { let h = 2166136261; for (let i = 0; i < b.length; i++) h = Math.imul(h ^ b[i], 16777619) >>> 0; return h; };
  const send = async (via, command, body, headers = {}) => {
    const init = { method: "POST", headers: { "x-velmio-invoke-key": window.__VELMIO_IPC__.key, ...headers }, body };
    const url = "ipc://localhost/" + encodeURIComponent(command);
    try {
      const r = await (via === "scheme" ? fetch(new Request(url, init)) : fetch(url, init));
      return { status: r.status, type: r.headers.get("content-type"), bytes: new Uint8Array(await r.arrayBuffer()) };
    } catch (e) {
      return { status: 0, failed: String(e) };
    }
  };
  const json = (r) => (r.bytes ? JSON.parse(new TextDecoder().decode(r.bytes)) : null);
  // The first byte that is not the fixture's reply pattern (i + seed) % 251, or -1.
  const firstWrong = (b, seed) => { for (let i = 0; i < b.length; i++) if (b[i] !== (i + seed) % 251) return i; return -1; };
`;

describe("IPC channel of the web process extension", { skip }, () => {
  let app: AppSession;
  before(async () => (app = await startFwTestApp({ label: "main" })));
  after(() => app?.stop());

  const page = <T>(body: string, ...args: unknown[]) => app.evalAsync<T>(HELPERS + body, ...args);
  const handledCount = () =>
    page<number>(
      `return json(await send("channel", "handled_log", "{}", { "content-type": "application/json" })).length;`,
    );

  it("is taken by the bridge in the top frame and given to no other frame or script", async () => {
    const seen = await page<{ global: string; wrapped: boolean; frameGlobal: string; frameNative: boolean }>(`
      const frame = document.createElement("iframe");
      frame.srcdoc = "<p>inner</p>";
      await new Promise((resolve) => { frame.onload = resolve; document.body.append(frame); });
      const out = { global: typeof window.__velmioIpcChannel, wrapped: !/native code/.test(String(window.fetch)),
        frameGlobal: typeof frame.contentWindow.__velmioIpcChannel, frameNative: /native code/.test(String(frame.contentWindow.fetch)) };
      frame.remove();
      return out;`);
    assert.deepEqual(seen, { global: "undefined", wrapped: true, frameGlobal: "undefined", frameNative: true });
  });

  it("carries raw replies of every size intact, each with its own bytes, on either path", async () => {
    // About the bound where a body moves to a memory file (64 KiB) and the ranged reads' 4 MiB, in a
    // reply buffer and in a byte vector; every size twice in a row with other bytes, so that a memory
    // file filled again never answers with an earlier reply's bytes.
    const sizes = [0, 1, 65535, 65536, 65537, 4 * MiB - 1, 4 * MiB, 4 * MiB + 1, 5 * MiB + 3];
    const got = await page<unknown[]>(
      `const [sizes] = args;
       const out = [];
       for (const via of ["channel", "scheme"])
         for (const command of ["buffer_reply", "bytes_reply"])
           for (const size of sizes)
             for (const seed of [1, 2]) {
               const r = await send(via, command, JSON.stringify({ size, seed }), { "content-type": "application/json" });
               out.push({ via, command, size, seed, status: r.status, type: r.type, length: r.bytes.length, wrong: firstWrong(r.bytes, seed) });
             }
       return out;`,
      sizes,
    );
    const expected = ["channel", "scheme"].flatMap((via) =>
      ["buffer_reply", "bytes_reply"].flatMap((command) =>
        sizes.flatMap((size) =>
          [1, 2].map((seed) => ({
            via,
            command,
            size,
            seed,
            status: 200,
            type: "application/octet-stream",
            length: size,
            wrong: -1,
          })),
        ),
      ),
    );
    assert.deepEqual(got, expected);
  });

  it("answers large replies in flight together each with its own bytes", async () => {
    const got = await page<{ seed: number; length: number; wrong: number }[]>(`
      const raw = (via, command, seed) => send(via, command, JSON.stringify({ size: 4 * ${MiB}, seed }), { "content-type": "application/json" })
        .then((r) => ({ seed, length: r.bytes.length, wrong: firstWrong(r.bytes, seed) }));
      return Promise.all([1, 2, 3, 4, 5, 6].map((seed) => raw(seed === 4 ? "scheme" : "channel", seed % 3 ? "buffer_reply" : "bytes_reply", seed)));`);
    assert.deepEqual(
      got,
      [1, 2, 3, 4, 5, 6].map((seed) => ({ seed, length: 4 * MiB, wrong: -1 })),
    );
  });

  it("answers in the order the calls were answered while a large reply is still being written", async () => {
    const order = await page<string[]>(`
      const order = [];
      const call = (command, args, tag) =>
        fetch("ipc://localhost/" + command, { method: "POST", body: JSON.stringify(args),
          headers: { "x-velmio-invoke-key": window.__VELMIO_IPC__.key, "content-type": "application/json" } })
          .then(async (r) => { order.push(tag + " " + r.status); await r.arrayBuffer(); });
      await Promise.all([
        call("buffer_reply", { size: 24 * ${MiB} }, "large"),
        call("echo", { text: "small" }, "small"),
        call("buffer_reply", { size: 70000 }, "medium"),
      ]);
      return order;`);
    assert.deepEqual(order, ["large 200", "small 200", "medium 200"]);
  });

  it("gives a body that reads once, in every form, as the engine's own Response does", async () => {
    // Each reader on a fresh answer, then what a second read and a clone find; the channel's answers
    // must behave exactly as the scheme's (the engine's) do.
    const both = await page<Record<string, unknown>[]>(`
      const readers = {
        arrayBuffer: async (r) => { const b = await r.arrayBuffer(); return [b instanceof ArrayBuffer, b.byteLength, fnv(new Uint8Array(b))]; },
        text: async (r) => { const t = await r.text(); return [t.length, t.slice(0, 24)]; },
        json: (r) => r.json().then((v) => typeof v, (e) => e.name),
        blob: async (r) => { const b = await r.blob(); return [b.size, b.type, fnv(new Uint8Array(await b.arrayBuffer()))]; },
        ...(typeof Response.prototype.bytes === "function"
          ? { bytes: async (r) => { const b = await r.bytes(); return [b instanceof Uint8Array, b.length, fnv(b)]; } } : {}),
      };
      const calls = [["echo", JSON.stringify({ text: "言舟" })], ["buffer_reply", JSON.stringify({ size: 70000, seed: 3 })]];
      const out = [];
      for (const via of ["channel", "scheme"]) {
        const seen = {};
        for (const [command, body] of calls)
          for (const [name, read] of Object.entries(readers)) {
            const headers = { "x-velmio-invoke-key": window.__VELMIO_IPC__.key, "content-type": "application/json" };
            const url = "ipc://localhost/" + command;
            const init = { method: "POST", headers, body };
            const r = await (via === "scheme" ? fetch(new Request(url, init)) : fetch(url, init));
            const copy = r.clone();
            const first = await read(r);
            const again = await r.text().then(() => "read again", (e) => e.name);
            let cloned;
            try { r.clone(); cloned = "cloned"; } catch (e) { cloned = e.name; }
            seen[command + " " + name] = { first, used: r.bodyUsed, again, cloned, copy: await readers.arrayBuffer(copy) };
          }
        out.push(seen);
      }
      return out;`);
    assert.deepEqual(both[0], both[1], "the channel's answers read as the scheme's");
    for (const [name, seen] of Object.entries(both[0])) {
      const { first, used, again, cloned, copy } = seen as Record<string, unknown>;
      assert.deepEqual({ used, again, cloned }, { used: true, again: "TypeError", cloned: "TypeError" }, name);
      if (name.endsWith(" arrayBuffer")) assert.deepEqual(first, copy, name);
    }
  });

  it("carries large request bodies intact in every body form", async () => {
    const forms = await page<Record<string, { status: number; size: number; fnv: number; expected: number }>>(`
      const out = {};
      const raw = { "content-type": "application/octet-stream" };
      const cases = [];
      for (const n of [0, 1, 65535, 65536, 5 * ${MiB} + 3]) cases.push(["Uint8Array " + n, pattern(n), pattern(n)]);
      const big = pattern(3 * ${MiB} + 10, 3);
      const view = big.subarray(5, big.length - 5);
      cases.push(["view at an offset", view, view]);
      cases.push(["ArrayBuffer", big.buffer, big]);
      cases.push(["DataView", new DataView(big.buffer, 1, 200000), big.subarray(1, 200001)]);
      cases.push(["Blob", new Blob([big]), big]);
      for (const [name, body, bytes] of cases) {
        const r = json(await send("channel", "body_digest", body, raw));
        out[name] = { ...r, expected: fnv(bytes), expectedSize: bytes.length };
      }
      return out;`);
    for (const [name, r] of Object.entries(forms)) {
      const { expectedSize, ...got } = r as typeof r & { expectedSize: number };
      assert.deepEqual(got, { size: expectedSize, fnv: r.expected, expected: r.expected }, name);
    }
    const echoed = await page<{ status: number; same: boolean }>(`
      const body = pattern(5 * ${MiB} + 1);
      const r = await send("channel", "bytes_reply", body, { "content-type": "application/octet-stream" });
      const reversed = body.slice().reverse();
      return { status: r.status, same: r.bytes.length === body.length && fnv(r.bytes) === fnv(reversed) };`);
    assert.deepEqual(echoed, { status: 200, same: true });
  });

  it("answers every call as the IPC scheme does", async () => {
    const calls: [string, string][] = [
      ["echo", JSON.stringify({ text: "言舟", n: "18446744073709551615" })],
      ["null_reply", "{}"],
      ["fail", JSON.stringify({ reason: "x" })],
      ["denied_for_main", "{}"],
      ["no_such_command", "{}"],
      ["unhandled_but_allowed", "{}"],
      ["echo", "{not json"],
      ["a".repeat(300), "{}"],
    ];
    const both = await page<{ channel: unknown; scheme: unknown }[]>(
      `const [calls] = args;
       const out = [];
       for (const [command, body] of calls) {
         const answer = async (via) => { const r = await send(via, command, body, { "content-type": "application/json" });
           return { status: r.status, type: r.type, text: new TextDecoder().decode(r.bytes) }; };
         out.push({ channel: await answer("channel"), scheme: await answer("scheme") });
       }
       return out;`,
      calls,
    );
    both.forEach((r, i) => assert.deepEqual(r.channel, r.scheme, calls[i][0]));
    assert.deepEqual(both[3].channel, {
      status: 400,
      type: "application/json",
      text: JSON.stringify("Command denied_for_main not allowed by ACL"),
    });
  });

  it("drops a forged or missing key on either path before any handler runs", async () => {
    const before = await handledCount();
    const dropped = await page<{ status: number; failed?: string }[]>(`
      const raw = { "content-type": "application/octet-stream" };
      const big = pattern(5 * ${MiB});
      const out = [];
      for (const via of ["channel", "scheme"]) {
        out.push(await send(via, "body_digest", big, { ...raw, "x-velmio-invoke-key": "0".repeat(64) }));
        out.push(await send(via, "echo", "{}", { "content-type": "application/json", "x-velmio-invoke-key": "" }));
      }
      return out.map((r) => ({ status: r.status, failed: r.failed ? "failed" : undefined }));`);
    assert.deepEqual(dropped, Array(4).fill({ status: 0, failed: "failed" }));
    assert.equal(await handledCount(), before + 1, "only handled_log itself ran");
  });

  it("refuses a JSON body over the bound by its size", async () => {
    const r = await page<{ status: number; value: unknown }>(`
      const body = "[" + "0,".repeat(9 * ${MiB}) + "0]";
      const r = await send("channel", "echo", body, { "content-type": "application/json" });
      return { status: r.status, value: json(r) };`);
    assert.deepEqual(r, { status: 400, value: "the IPC request body is larger than 16777216 bytes" });
  });
});
