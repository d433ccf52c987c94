// IPC benchmark: replies of equal size through our transport and through a
// bare fetch of the page scheme in the same engine (the engine's floor),
// timed in alternated pairs (A B, then B A, ...): a small JSON command
// (`echo`; SMALL_BATCH sequential calls timed as one sample, as the page's
// clock is too coarse for one call) against a bare fetch of an asset of its
// reply's length, and raw replies (`bytes_reply`) of 64 KiB (10 a sample) and 4 MiB
// against bare fetches of the same lengths. Prints throughputs and the
// throughput ratio ipc / bare per pair (median [min, max]). Drives
// fw-test-app through the e2e harness. Run: see bench/README.md.
import { fwTestApp, startApp } from "../../tests/e2e/lib/harness.ts";

const rounds = Number(process.env.ROUNDS ?? 300);
const bigRounds = Number(process.env.BIG_ROUNDS ?? 20);
const smallBatch = Number(process.env.SMALL_BATCH ?? 30);

interface Figure {
  label: string;
  bytes: number;
  ipc: number[];
  bare: number[];
}

const app = await startApp({ bin: fwTestApp, readyGlobal: "fwReady" });
try {
  const figures = await app.evalAsync<Figure[]>(
    `const [rounds, bigRounds, smallBatch] = args;
     const key = window.__VELMIO_IPC__.key;
     const ipc = (cmd, body) => fetch("ipc://localhost/" + cmd, { method: "POST",
       headers: { "content-type": "application/json", "x-velmio-invoke-key": key }, body: JSON.stringify(body) });
     const bare = (n) => fetch("velmio://localhost/bench-" + n + ".bin", { cache: "no-store" });
     const smallBody = { id: 1, text: "hello" };
     const smallSize = (await (await ipc("echo", smallBody)).arrayBuffer()).byteLength;
     const check = (n) => (b) => { if (b.byteLength !== n) throw new Error("size " + b.byteLength + " != " + n); };
     const cases = [
       { label: "small JSON call (echo)", bytes: smallSize, batch: smallBatch, pairs: Math.max(5, Math.round(rounds / smallBatch)),
         ipc: async () => check(smallSize)(await (await ipc("echo", smallBody)).arrayBuffer()),
         bare: async () => check(smallSize)(await (await bare(smallSize)).arrayBuffer()) },
       ...[65536, 4194304].map((n) => ({ label: (n >= 1048576 ? n / 1048576 + " MiB" : n / 1024 + " KiB") + " raw reply", bytes: n, batch: n >= 1048576 ? 1 : 10, pairs: bigRounds,
         ipc: async () => check(n)(await (await ipc("bytes_reply", { size: n })).arrayBuffer()),
         bare: async () => check(n)(await (await bare(n)).arrayBuffer()) })),
     ];
     const sample = async (batch, f) => { const s = performance.now(); for (let i = 0; i < batch; i++) await f(); return (performance.now() - s) / batch; };
     const out = [];
     for (const c of cases) {
       await sample(5, c.ipc); await sample(5, c.bare);  // warm up both
       const f = { label: c.label, bytes: c.bytes, ipc: [], bare: [] };
       for (let i = 0; i < c.pairs; i++) {
         if (i % 2 === 0) { f.ipc.push(await sample(c.batch, c.ipc)); f.bare.push(await sample(c.batch, c.bare)); }
         else { f.bare.push(await sample(c.batch, c.bare)); f.ipc.push(await sample(c.batch, c.ipc)); }
       }
       out.push(f);
     }
     return out;`,
    rounds,
    bigRounds,
    smallBatch,
  );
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
  console.log(`alternated pairs; ratio = ipc throughput / bare fetch throughput of the same size (median [min, max])`);
  for (const f of figures) {
    const ratios = f.ipc.map((ms, i) => f.bare[i] / ms);
    const ipcMs = median(f.ipc),
      bareMs = median(f.bare);
    console.log(
      `${f.label.padEnd(24)} ${String(f.bytes).padStart(8)} B   ipc ${ipcMs.toFixed(2)} ms (${rate(f.bytes, ipcMs)})   bare ${bareMs.toFixed(2)} ms (${rate(f.bytes, bareMs)})   ratio ${median(ratios).toFixed(2)} [${Math.min(...ratios).toFixed(2)}, ${Math.max(...ratios).toFixed(2)}] (${ratios.length} pairs)`,
    );
  }
} finally {
  await app.stop();
}
