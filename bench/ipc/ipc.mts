// IPC benchmark: page calls of fw-test-app through the channel of the web
// process extension (what the page's fetch of the IPC scheme takes), through
// the IPC scheme itself (the engine's own fetch, reached with a Request
// object: the path every call took before the channel) and, for the large
// bodies, memcpy of the same bytes in the page (the physical floor), timed
// in alternated rounds (channel, scheme, memcpy; then memcpy, scheme,
// channel; ...). Cases: a small JSON call (`echo`; SMALL_BATCH sequential
// calls timed as one sample, as the page's clock is too coarse for one call),
// raw replies in a reply buffer (`buffer_reply`, filled as the ranged file
// reads fill theirs) of 64 KiB (10 a sample) and 4 MiB (one a sample, and 10
// in a row a sample, as a file's ranged reads follow each other), a 4 MiB
// reply of a byte vector (`bytes_reply`), and a 4 MiB raw request body
// (`body_size`).
// Prints each side's time and throughput and the throughput ratios channel /
// scheme and channel / memcpy (median [min, max] over the rounds). Drives
// fw-test-app through the e2e harness, one sample a script. Run: see
// bench/README.md.
import { fwTestApp, startApp } from "../../tests/e2e/lib/harness.ts";
import { engineEnv } from "../lib/engine.mjs";

const rounds = Number(process.env.ROUNDS ?? 300);
const bigRounds = Number(process.env.BIG_ROUNDS ?? 20);
const smallBatch = Number(process.env.SMALL_BATCH ?? 30);

interface Figure {
  label: string;
  bytes: number;
  channel: number[];
  scheme: number[];
  memcpy: number[];
}

interface Case {
  label: string;
  bytes: number;
  batch: number;
  pairs: number;
  sides: Array<"channel" | "scheme" | "memcpy">;
}

// Every script WebDriver runs here is one sample or a few warm-up calls, under a deadline far beyond
// what a sample takes on a loaded machine, so that no call is cut off by the driver's script timeout.
const SCRIPT_TIMEOUT_MS = 600_000;

const app = await startApp({ bin: fwTestApp, readyGlobal: "fwReady", env: engineEnv() });
try {
  await app.driver.manage().setTimeouts({ script: SCRIPT_TIMEOUT_MS });
  const cases = await app.evalAsync<Case[]>(
    `const [rounds, bigRounds, smallBatch] = args;
     const key = window.__VELMIO_IPC__.key;
     const call = (via, cmd, type, body) => {
       const url = "ipc://localhost/" + cmd;
       const init = { method: "POST", headers: { "content-type": type, "x-velmio-invoke-key": key }, body };
       return via === "scheme" ? fetch(new Request(url, init)) : fetch(url, init);
     };
     const check = (n) => (b) => { if (b.byteLength !== n) throw new Error("size " + b.byteLength + " != " + n); };
     const json = "application/json";
     const smallBody = JSON.stringify({ id: 1, text: "hello" });
     const reply = (via, n, command = "buffer_reply") => async () => check(n)(await (await call(via, command, json, JSON.stringify({ size: n }))).arrayBuffer());
     const body = (via, bytes) => async () => {
       const size = await (await call(via, "body_size", "application/octet-stream", bytes)).json();
       if (size !== bytes.length) throw new Error("body size " + size);
     };
     const copier = (n) => { const src = new Uint8Array(n).fill(7), dst = new Uint8Array(n); return async () => dst.set(src); };
     const bodyBytes = new Uint8Array(4194304).map((_, i) => i % 251);
     const cases = [
       { label: "small JSON call (echo)", bytes: smallBody.length, batch: smallBatch, pairs: Math.max(5, Math.round(rounds / smallBatch)),
         channel: async () => { await (await call("channel", "echo", json, smallBody)).json(); },
         scheme: async () => { await (await call("scheme", "echo", json, smallBody)).json(); } },
       ...[65536, 4194304].map((n) => ({ label: (n >= 1048576 ? n / 1048576 + " MiB" : n / 1024 + " KiB") + " raw reply", bytes: n,
         batch: n >= 1048576 ? 1 : 10, pairs: bigRounds, channel: reply("channel", n), scheme: reply("scheme", n), memcpy: copier(n) })),
       { label: "4 MiB raw reply, 10 in a row", bytes: 4194304, batch: 10, pairs: bigRounds,
         channel: reply("channel", 4194304), scheme: reply("scheme", 4194304), memcpy: copier(4194304) },
       { label: "4 MiB raw reply (vector)", bytes: 4194304, batch: 1, pairs: bigRounds,
         channel: reply("channel", 4194304, "bytes_reply"), scheme: reply("scheme", 4194304, "bytes_reply"), memcpy: copier(4194304) },
       { label: "4 MiB request body", bytes: bodyBytes.length, batch: 1, pairs: bigRounds,
         channel: body("channel", bodyBytes), scheme: body("scheme", bodyBytes), memcpy: copier(bodyBytes.length) },
     ];
     window.__ipcBench = cases;
     return cases.map((c) => ({ label: c.label, bytes: c.bytes, batch: c.batch, pairs: c.pairs,
       sides: ["channel", "scheme", "memcpy"].filter((s) => c[s]) }));`,
    rounds,
    bigRounds,
    smallBatch,
  );
  /** One sample of a side in the page: ms per call over `batch` calls (memcpy: 100 times as many). */
  const sample = (index: number, side: string, batch: number) =>
    app.evalAsync<number>(
      `const [index, side, batch] = args;
       const f = window.__ipcBench[index][side];
       const n = side === "memcpy" ? 100 * batch : batch;
       const s = performance.now();
       for (let i = 0; i < n; i++) await f();
       return (performance.now() - s) / n;`,
      index,
      side,
      batch,
    );
  const figures: Figure[] = [];
  for (const [index, c] of cases.entries()) {
    for (const s of c.sides) await sample(index, s, 5); // warm up every side
    const f: Figure = { label: c.label, bytes: c.bytes, channel: [], scheme: [], memcpy: [] };
    for (let i = 0; i < c.pairs; i++) {
      // memcpy is far below the page clock's 1 ms step: 100 copies a sample.
      for (const s of i % 2 === 0 ? c.sides : [...c.sides].reverse()) f[s].push(await sample(index, s, c.batch));
    }
    figures.push(f);
  }
  const median = (xs: number[]) => {
    const v = [...xs].sort((a, b) => a - b);
    return v.length % 2 ? v[(v.length - 1) / 2] : (v[v.length / 2 - 1] + v[v.length / 2]) / 2;
  };
  const rate = (bytes: number, ms: number) => {
    const perSecond = bytes / (ms / 1000);
    return perSecond >= 1048576
      ? `${(perSecond / 1048576).toFixed(1)} MiB/s`
      : `${(perSecond / 1024).toFixed(1)} KiB/s`;
  };
  const ratio = (label: string, program: number[], floor: number[]) => {
    const r = program.map((ms, i) => floor[i] / ms);
    return `${label} ${median(r).toFixed(2)} [${Math.min(...r).toFixed(2)}, ${Math.max(...r).toFixed(2)}]`;
  };
  console.log(
    "alternated rounds; ratios are throughput ratios (channel / scheme: the speed-up; channel / memcpy: share of the floor), median [min, max]",
  );
  for (const f of figures) {
    const side = (name: string, times: number[]) =>
      `${name} ${median(times).toFixed(3)} ms (${rate(f.bytes, median(times))})`;
    const parts = [side("channel", f.channel), side("scheme", f.scheme)];
    if (f.memcpy.length) parts.push(side("memcpy", f.memcpy));
    parts.push(ratio("channel/scheme", f.channel, f.scheme));
    if (f.memcpy.length) parts.push(ratio("channel/memcpy", f.channel, f.memcpy));
    console.log(
      `${f.label.padEnd(24)} ${String(f.bytes).padStart(8)} B   ${parts.join("   ")}   (${f.channel.length} rounds)`,
    );
  }
} finally {
  await app.stop();
}
