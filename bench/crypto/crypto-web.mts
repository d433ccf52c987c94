// File crypto throughput in the program's web view: 64 MiB in 4 MiB chunks through the page's
// pipeline (createBlake3 + encryptChunk on the way up, decryptChunk + createBlake3 on the way down)
// next to the floor on the same buffers in the same run: bare WebCrypto AES-256-GCM (key imported
// once) and the same BLAKE3 (noble-hashes) called directly. Prints MiB/s of each and the ratio.
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24" node --import tsx bench/crypto/crypto-web.mts
// Environment: VELMIO_BIN, MIB (default 64), ROUNDS (default 5; the median is reported).
import { startApp, velmioBin } from "../../tests/e2e/lib/harness.ts";
import { injectPageCrypto } from "../../tests/e2e/lib/pageCrypto.ts";

const mib = Number(process.env.MIB ?? 64);
const rounds = Number(process.env.ROUNDS ?? 5);

const app = await startApp({ bin: process.env.VELMIO_BIN ?? velmioBin });
try {
  await app.driver.manage().setTimeouts({ script: 600_000 });
  await app.switchToLabel("main");
  await injectPageCrypto(app, "http://127.0.0.1:1/api/v1");
  const result = await app.evalAsync<{ page: number[]; floor: number[]; same: boolean }>(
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

     async function page() {
       const up = keys.createBlake3(); const sealed = [];
       for (const [i, c] of chunks.entries()) { up.update(c); sealed.push(await keys.encryptChunk(fileKey, prefix, i, c)); }
       const down = keys.createBlake3();
       for (const [i, s] of sealed.entries()) down.update(await keys.decryptChunk(fileKey, prefix, i, s));
       return [up.digest(), down.digest()];
     }
     async function floor() {
       const key = await crypto.subtle.importKey("raw", fileKey, "AES-GCM", false, ["encrypt", "decrypt"]);
       const iv = (i) => { const n = new Uint8Array(12); n.set(prefix); new DataView(n.buffer).setUint32(8, i); return n; };
       const aad = (i) => new TextEncoder().encode("velmio:" + i);
       const up = blake3.create({ dkLen: 32 }); const sealed = [];
       for (const [i, c] of chunks.entries()) { up.update(c); sealed.push(await crypto.subtle.encrypt({ name: "AES-GCM", iv: iv(i), additionalData: aad(i) }, key, c)); }
       const down = blake3.create({ dkLen: 32 });
       for (const [i, s] of sealed.entries()) down.update(new Uint8Array(await crypto.subtle.decrypt({ name: "AES-GCM", iv: iv(i), additionalData: aad(i) }, key, s)));
       return [up.digest(), down.digest()];
     }
     const timed = async (run) => { const t = performance.now(); const out = await run(); return { ms: performance.now() - t, out }; };
     const pageMs = [], floorMs = []; let same = true;
     await page(); await floor();
     for (let r = 0; r < rounds; r += 1) {
       const a = await timed(page); const b = await timed(floor);
       pageMs.push(a.ms); floorMs.push(b.ms);
       same &&= a.out.every((d, k) => d.every((x, j) => x === b.out[k][j]));
     }
     return { page: pageMs, floor: floorMs, same };`,
    mib,
    rounds,
  );
  if (!result.same) throw new Error("the page's pipeline and the floor hashed different bytes");
  const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]!;
  // Each run moves the data through the cipher twice (up and down) and the hasher twice.
  const rate = (ms: number) => mib / (ms / 1000);
  const page = rate(median(result.page));
  const floor = rate(median(result.floor));
  console.log(`${mib} MiB in 4 MiB chunks, encrypt + hash, then decrypt + hash; median of ${rounds} rounds`);
  console.log(`page pipeline: ${page.toFixed(1)} MiB/s of file (${median(result.page).toFixed(0)} ms)`);
  console.log(`floor:         ${floor.toFixed(1)} MiB/s of file (${median(result.floor).toFixed(0)} ms)`);
  console.log(`ratio page / floor: ${(page / floor).toFixed(3)} (target >= 0.9)`);
} finally {
  await app.stop();
}
