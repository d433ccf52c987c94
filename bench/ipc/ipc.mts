// IPC benchmark: mean round trip of a small JSON command (sequential calls,
// timed as a whole: the page's clock is too coarse for one call) and the
// throughput of a 4 MiB raw reply through our transport, next to a bare
// page-scheme fetch of the same sizes in the same engine. Drives
// fw-test-app through the e2e harness. Run: see bench/README.md.
import { fwTestApp, startApp } from "../../tests/e2e/lib/harness.ts";

const rounds = Number(process.env.ROUNDS ?? 1000);
const bigRounds = Number(process.env.BIG_ROUNDS ?? 20);

const app = await startApp({ bin: fwTestApp, readyGlobal: "fwReady" });
try {
  const r = await app.evalAsync<Record<string, number>>(
    `const [rounds, bigRounds] = args;
     const key = window.__VELMIO_IPC__.key;
     const median = (xs) => xs.sort((a, b) => a - b)[Math.floor(xs.length / 2)];
     const ipc = (cmd, body) => fetch("ipc://localhost/" + cmd, { method: "POST",
       headers: { "content-type": "application/json", "x-velmio-invoke-key": key }, body: JSON.stringify(body) });
     const time = async (n, f) => { const t = []; for (let i = 0; i < n; i++) { const s = performance.now(); await f(); t.push(performance.now() - s); } return t; };
     for (let i = 0; i < 20; i++) await (await ipc("echo", { warm: i })).json();
     const mean = async (n, f) => { const s = performance.now(); for (let i = 0; i < n; i++) await f(); return (performance.now() - s) / n; };
     const small = await mean(rounds, async () => (await ipc("echo", { id: 1, text: "hello" })).json());
     const bare = await mean(rounds, async () => (await fetch("velmio://localhost/app.js", { cache: "no-store" })).text());
     const big = await time(bigRounds, async () => { const b = await (await ipc("bytes_reply", { size: 4194304 })).arrayBuffer(); if (b.byteLength !== 4194304) throw "size"; });
     const bareBig = await time(bigRounds, async () => { const b = await (await fetch("velmio://localhost/bench-4m.bin")).arrayBuffer(); if (b.byteLength !== 4194304) throw "size"; });
     return { small, bare, big: median(big), bareBig: median(bareBig) };`,
    rounds,
    bigRounds,
  );
  const mibs = (ms: number) => (4 / (ms / 1000)).toFixed(0);
  console.log(`small JSON round trip   ipc ${r.small.toFixed(2)} ms   bare scheme fetch ${r.bare.toFixed(2)} ms   ratio ${(r.small / r.bare).toFixed(2)}x`);
  console.log(`4 MiB raw reply         ipc ${r.big.toFixed(1)} ms (${mibs(r.big)} MiB/s)   bare ${r.bareBig.toFixed(1)} ms (${mibs(r.bareBig)} MiB/s)   ratio ${(r.big / r.bareBig).toFixed(2)}x`);
} finally {
  await app.stop();
}
