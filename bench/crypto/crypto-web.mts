// File crypto throughput in the program's web view: 64 MiB in 4 MiB chunks through the page's
// pipeline (createBlake3 + encryptChunk on the way up, decryptChunk + createBlake3 on the way down)
// next to the floor on the same buffers in the same run: bare WebCrypto AES-256-GCM (key imported
// once) and the same BLAKE3 (noble-hashes) called directly. Prints MiB/s of each and the ratio.
//   bench/run-web.sh bench/crypto/crypto-web.mts
// Environment: VELMIO_BIN, MIB (default 64), ROUNDS (default 5; the median is reported).
import { startApp, velmioBin } from "../../tests/e2e/lib/harness.ts";
import { engineEnv } from "../lib/engine.mjs";
import { injectPageCrypto } from "../../tests/e2e/lib/pageCrypto.ts";

const mib = Number(process.env.MIB ?? 64);
const rounds = Number(process.env.ROUNDS ?? 5);

const app = await startApp({ bin: process.env.VELMIO_BIN ?? velmioBin, env: engineEnv() });
try {
  await app.driver.manage().setTimeouts({ script: 600_000 });
  await app.switchToLabel("main");
  await injectPageCrypto(app, "http://127.0.0.1:1/api/v1");
  const result = await app.evalAsync<
    Record<"page" | "floor" | "pageCipher" | "floorCipher" | "pageHash" | "floorHash", number[]> & { same: boolean }
  >(
    `const [mib, rounds] = args;
     const { keys, blake3 } = window.__velmioCrypto;
     const size = keys.fileChunkSize;
     const chunks = [];
     for (let i = 0; i < mib / 4; i += 1) {
       const chunk = new Uint8Array(size);
       for (let at = 0; at < size; at += 65536) crypto.getRandomValues(chunk.subarray(at, at + 65536));
       chunks.push(chunk);
     }
     const fileKey = crypto.getRandomValues(new Uint8Array(32));
     const prefix = crypto.getRandomValues(new Uint8Array(8));

     const iv = (i) => { const n = new Uint8Array(12); n.set(prefix); new DataView(n.buffer).setUint32(8, i); return n; };
     const aad = (i) => new TextEncoder().encode("velmio:" + i);
     // Each part runs on its own too, so the cipher's and the hasher's shares show.
     const pageCipher = async () => {
       const sealed = [];
       for (const [i, c] of chunks.entries()) sealed.push(await keys.encryptChunk(fileKey, prefix, i, c));
       for (const [i, s] of sealed.entries()) await keys.decryptChunk(fileKey, prefix, i, s);
     };
     const floorCipher = async () => {
       const key = await crypto.subtle.importKey("raw", fileKey, "AES-GCM", false, ["encrypt", "decrypt"]);
       const sealed = [];
       for (const [i, c] of chunks.entries()) sealed.push(await crypto.subtle.encrypt({ name: "AES-GCM", iv: iv(i), additionalData: aad(i) }, key, c));
       for (const [i, s] of sealed.entries()) await crypto.subtle.decrypt({ name: "AES-GCM", iv: iv(i), additionalData: aad(i) }, key, s);
     };
     const pageHash = async () => { const h = keys.createBlake3(); for (const c of chunks) h.update(c); return h.digest(); };
     const floorHash = async () => { const h = blake3.create({ dkLen: 32 }); for (const c of chunks) h.update(c); return h.digest(); };
     async function page() {
       const up = keys.createBlake3(); const sealed = [];
       for (const [i, c] of chunks.entries()) { up.update(c); sealed.push(await keys.encryptChunk(fileKey, prefix, i, c)); }
       const down = keys.createBlake3();
       for (const [i, s] of sealed.entries()) down.update(await keys.decryptChunk(fileKey, prefix, i, s));
       return [up.digest(), down.digest()];
     }
     async function floor() {
       const key = await crypto.subtle.importKey("raw", fileKey, "AES-GCM", false, ["encrypt", "decrypt"]);
       const up = blake3.create({ dkLen: 32 }); const sealed = [];
       for (const [i, c] of chunks.entries()) { up.update(c); sealed.push(await crypto.subtle.encrypt({ name: "AES-GCM", iv: iv(i), additionalData: aad(i) }, key, c)); }
       const down = blake3.create({ dkLen: 32 });
       for (const [i, s] of sealed.entries()) down.update(new Uint8Array(await crypto.subtle.decrypt({ name: "AES-GCM", iv: iv(i), additionalData: aad(i) }, key, s)));
       return [up.digest(), down.digest()];
     }
     const timed = async (run) => { const t = performance.now(); const out = await run(); return { ms: performance.now() - t, out }; };
     const runs = { page, floor, pageCipher, floorCipher, pageHash, floorHash };
     const ms = Object.fromEntries(Object.keys(runs).map((k) => [k, []]));
     let same = true;
     await page(); await floor();
     for (let r = 0; r < rounds; r += 1) {
       // Alternate which side goes first, so neither always meets the other's garbage.
       const order = r % 2 ? ["floor", "page", "floorCipher", "pageCipher", "floorHash", "pageHash"] : ["page", "floor", "pageCipher", "floorCipher", "pageHash", "floorHash"];
       const outs = {};
       for (const name of order) { const t = await timed(runs[name]); ms[name].push(t.ms); outs[name] = t.out; }
       same &&= outs.page.every((d, k) => d.every((x, j) => x === outs.floor[k][j]));
     }
     return { ...ms, same };`,
    mib,
    rounds,
  );
  if (!result.same) throw new Error("the page's pipeline and the floor hashed different bytes");
  const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  // Each run moves the data through the cipher twice (up and down) and the hasher twice.
  const rate = (ms: number) => mib / (ms / 1000);
  console.log(`${mib} MiB in 4 MiB chunks; MiB/s of file, medians of ${rounds} rounds`);
  const row = (what: string, pageRuns: number[], floorRuns: number[]) => {
    const [p, f] = [rate(median(pageRuns)), rate(median(floorRuns))];
    console.log(
      `${what.padEnd(40)} page ${p.toFixed(1).padStart(7)}   floor ${f.toFixed(1).padStart(7)}   ratio ${(p / f).toFixed(3)}`,
    );
  };
  row("encrypt + hash, then decrypt + hash", result.page, result.floor);
  row("AES-GCM encrypt + decrypt alone", result.pageCipher, result.floorCipher);
  row("BLAKE3 alone (one pass)", result.pageHash, result.floorHash);
  console.log("target: the first ratio at least 0.9");
} finally {
  await app.stop();
}
