// Encrypted upload and download in the real program: the page's upload manager and download
// pipeline run in the main window of velmio-desktop (the shell's clipboard handle as the source,
// the shell's store for files above the page's memory cap) against the test server on loopback,
// next to the floor of the same bytes in the same page and run: bare WebCrypto AES-256-GCM both
// ways and BLAKE3 twice, chunk by chunk. Alternated pairs; prints MiB/s, the ratio floor time /
// transfer time, and the web process's resident memory (from /proc) before and at its peak.
//   bench/run-web.sh bench/transfer/transfer-web.mts
// Environment: VELMIO_BIN, MIB (default 256), PAIRS (default 3), DOWNLOAD_ONLY_MIB (a download of
// that size after the pairs, for its memory growth; default none).
import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync, createWriteStream } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import { build } from "esbuild";
import { repoRoot, startApp, velmioBin } from "../../tests/e2e/lib/harness.ts";
import { engineEnv } from "../lib/engine.mjs";
import { startServerProcess } from "../lib/serverProcess.ts";
import { DEMO } from "../../tests/e2e/lib/web.ts";

const MiB = 1024 * 1024;
const mib = Number(process.env.MIB ?? 256);
const pairs = Number(process.env.PAIRS ?? 3);
const downloadOnly = Number(process.env.DOWNLOAD_ONLY_MIB ?? 0);

async function randomFile(path: string, size: number): Promise<void> {
  const out = createWriteStream(path);
  for (let done = 0; done < size; done += 4 * MiB) {
    if (!out.write(randomBytes(Math.min(4 * MiB, size - done))))
      await new Promise<void>((r) => out.once("drain", () => r()));
  }
  await new Promise<void>((ok, no) => out.end((e?: Error | null) => (e ? no(e) : ok())));
}

/** The clipboard offers `paths` as a file list until something else takes it. */
async function offerFiles(dir: string, paths: string[]): Promise<void> {
  const list = join(dir, "list");
  writeFileSync(list, paths.map((p) => pathToFileURL(p).href).join("\r\n") + "\r\n");
  const xclip = spawn("xclip", ["-selection", "clipboard", "-t", "text/uri-list", "-i", list], { stdio: "ignore" });
  await new Promise((r) => xclip.once("exit", r));
}

/** The WebKit web processes below the program whose environment names `root`. */
function webProcesses(root: string): number[] {
  const parent = (pid: number) => Number(readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ")[1]);
  const ours = (pid: number) => {
    try {
      return readFileSync(`/proc/${pid}/environ`, "utf8").includes(root);
    } catch {
      return false;
    }
  };
  const out: number[] = [];
  for (const name of readdirSync("/proc")) {
    const pid = Number(name);
    if (!pid) continue;
    try {
      if (!readFileSync(`/proc/${pid}/comm`, "utf8").startsWith("WebKitWebProces")) continue;
      for (let at = parent(pid), hops = 0; at > 1 && hops < 8; at = parent(at), hops += 1)
        if (ours(at)) {
          out.push(pid);
          break;
        }
    } catch {
      // Gone meanwhile.
    }
  }
  return out;
}

const rssOf = (pid: number) => {
  try {
    return Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, "utf8"))?.[1] ?? 0) * 1024;
  } catch {
    return 0;
  }
};

/** Samples the resident size of `pids` every 20 ms while `work` runs: the size before and the peak. */
async function sampled<T>(pids: number[], work: () => Promise<T>): Promise<{ value: T; before: number; peak: number }> {
  const total = () => pids.reduce((sum, pid) => sum + rssOf(pid), 0);
  const before = total();
  let peak = before;
  const timer = setInterval(() => (peak = Math.max(peak, total())), 20);
  try {
    const value = await work();
    return { value, before, peak: Math.max(peak, total()) };
  } finally {
    clearInterval(timer);
  }
}

/** The hashing worker as the front end's build emitted it, served by the program from its page origin. */
function builtHashWorker(): string {
  const assets = join(process.env.VELMIO_WEB_DIST ?? join(repoRoot, "build/apps/desktop/web-dist"), "assets");
  const name = readdirSync(assets).find((f) => /^blake3\.worker-[A-Za-z0-9_-]+\.js$/.test(f));
  if (!name) throw new Error(`no hashing worker in ${assets}: build the program first`);
  return `/assets/${name}`;
}

const dir = mkdtempSync(join(tmpdir(), "velmio-bench-transfer-"));
const server = await startServerProcess();
const app = await startApp({ bin: process.env.VELMIO_BIN ?? velmioBin, env: engineEnv() });
try {
  await app.driver.manage().setTimeouts({ script: 3_600_000 });
  await app.switchToLabel("main");
  const bundle = await build({
    stdin: {
      contents: `import * as api from "./core/api.ts";
        import * as pow from "./core/pow.ts";
        import * as keys from "./core/deviceKeys.ts";
        import { UploadManager } from "./files/uploads.ts";
        import { downloadAttachment } from "./files/downloads.ts";
        import * as transfers from "./files/transfers.ts";
        import { readClipboardFiles } from "./files/shellFiles.ts";
        import { invoke, invokeBytes } from "./core/ipc/client.ts";
        import { blake3 } from "@noble/hashes/blake3.js";
        globalThis.__velmioBench = { api, pow, keys, UploadManager, downloadAttachment, PauseController: transfers.PauseController, getTransfers: transfers.getTransfers, transfers, readClipboardFiles, invoke, invokeBytes, blake3 };`,
      resolveDir: join(repoRoot, "apps/desktop/web"),
      loader: "ts",
    },
    bundle: true,
    format: "iife",
    write: false,
    define: { "import.meta.env": JSON.stringify({ VITE_VELMIO_API_BASE: server.apiBase }) },
    logLevel: "silent",
    // The bundle cannot carry the worker itself: it starts the program's own.
    plugins: [
      {
        name: "hash-worker",
        setup(b) {
          b.onResolve({ filter: /\/hashWorker(\.ts)?$/ }, () => ({ path: "hashWorker", namespace: "hash-worker" }));
          b.onLoad({ filter: /.*/, namespace: "hash-worker" }, () => ({
            contents: `export const startHashWorker = () => new Worker(${JSON.stringify(builtHashWorker())}, { type: "module", name: "blake3" });`,
            loader: "ts",
          }));
        },
      },
    ],
  });
  await app.exec(bundle.outputFiles[0].text);
  await app.evalAsync(
    `const b = window.__velmioBench; const [account, password, peer, peerPassword] = args;
     const signIn = async (accountNumber, password) => {
       const proof = await b.pow.solvePow(await b.pow.fetchPowChallenge());
       const session = await b.api.login({ accountNumber, password, deviceName: "bench", platform: "WINDOWS", pow: proof });
       b.keys.setLoginPassword(password);
       await b.keys.registerDeviceKey();
       return session;
     };
     // The peer needs a device key of its own before anyone can send it a file.
     await signIn(peer, peerPassword);
     b.session = await signIn(account, password);
     const { conversations } = await b.api.apiRequest("/conversations");
     b.conversationId = conversations[0].id;
     // One upload of the file the clipboard offers: the file id and the milliseconds.
     b.upload = async () => {
       const [source] = await b.readClipboardFiles();
       let fileId = "";
       const t = performance.now();
       await new b.UploadManager(b.session, (m) => (fileId = m.file?.id ?? "")).enqueue(b.conversationId, [source]);
       if (!fileId) throw new Error("the upload posted no message: " + JSON.stringify(b.getTransfers().map((r) => [r.status, r.error])));
       return { fileId, ms: performance.now() - t, size: source.size, name: source.name, handle: source.handle };
     };
     b.download = async (file) => {
       const t = performance.now();
       const result = await b.downloadAttachment({
         file: { id: file.fileId, conversationId: b.conversationId, filename: file.name, size: String(file.size), mime: "application/octet-stream" },
         auth: b.session, pause: new b.PauseController(), signal: new AbortController().signal,
         cancelled: () => false, userAction: true, onProgress: () => undefined,
       });
       const ms = performance.now() - t;
       if (result.blob && result.blob.size !== file.size) throw new Error("the download came back short");
       return { ms, inMemory: !!result.blob };
     };
     // Where a chunk's time goes: each step of the two pipelines alone on one 4 MiB chunk (median ms).
     b.steps = async (file, rounds) => {
       const chunk = 4 * 1024 * 1024;
       const key = crypto.getRandomValues(new Uint8Array(32)), prefix = crypto.getRandomValues(new Uint8Array(8));
       const median = (xs) => [...xs].sort((x, y) => x - y)[xs.length >> 1];
       const times = {};
       const time = async (name, fn) => { const t = performance.now(); const out = await fn(); (times[name] ??= []).push(performance.now() - t); return out; };
       for (let r = 0; r < rounds; r += 1) {
         const plain = new Uint8Array(await time("read_attachment_range (IPC)", () => b.invoke("read_attachment_range", { handle: file.handle, start: 0, end: chunk })));
         const hasher = b.keys.createBlake3();
         await time("BLAKE3 update (page thread)", () => hasher.update(plain));
         await time("BLAKE3 clone + digest (upload's running prefix)", () => hasher.clone().digest());
         // The transfers' hasher: what the page's thread spends handing a chunk over, and the worker's answer.
         const stream = b.keys.createStreamHasher();
         await stream.prefixDigest();
         await time("hasher worker: update, on the page's thread", () => stream.update(plain));
         await stream.prefixDigest();
         await time("hasher worker: update + prefix digest", () => { stream.update(plain); return stream.prefixDigest(); });
         stream.close();
         const sealed = await time("encryptChunk", () => b.keys.encryptChunk(key, prefix, 0, plain));
         await time("decryptChunk", () => b.keys.decryptChunk(key, prefix, 0, sealed));
         const get = async (i) => new Uint8Array(await (await b.keys.fetchBinary("/files/" + file.fileId + "/chunks/" + i, {})).arrayBuffer());
         await time("GET chunk (fetch + arrayBuffer)", () => get(0));
         await time("Blob of one chunk (cache value, decrypted chunk)", () => new Blob([sealed]).size);
         await time("putCachedChunk (IndexedDB)", () => b.transfers.putCachedChunk("bench-probe", 0, sealed));
         await time("getCachedChunk (IndexedDB)", () => b.transfers.getCachedChunk("bench-probe", 0));
         await time("deleteCachedChunks (IndexedDB)", () => b.transfers.deleteCachedChunks("bench-probe"));
         await time("append_downloaded_part (IPC + write)", () => b.invokeBytes("append_downloaded_part", plain, { "x-velmio-user": b.session.user.id, "x-velmio-file": "bench-probe", "x-velmio-offset": "0" }).catch(() => undefined));
       }
       return Object.fromEntries(Object.entries(times).map(([k, v]) => [k, median(v)]));
     };
     // The floor: each 4 MiB of the same file, read untimed, through bare AES-GCM both ways and BLAKE3 twice.
     b.floor = async (file) => {
       const key = await crypto.subtle.importKey("raw", crypto.getRandomValues(new Uint8Array(32)), "AES-GCM", false, ["encrypt", "decrypt"]);
       const up = b.blake3.create({ dkLen: 32 }), down = b.blake3.create({ dkLen: 32 });
       const chunk = 4 * 1024 * 1024;
       let ms = 0;
       for (let i = 0, at = 0; at < file.size; i += 1, at += chunk) {
         const plain = new Uint8Array(await b.invoke("read_attachment_range", { handle: file.handle, start: at, end: Math.min(file.size, at + chunk) }));
         const iv = new Uint8Array(12); new DataView(iv.buffer).setUint32(8, i);
         const t = performance.now();
         up.update(plain);
         const sealed = await crypto.subtle.encrypt({ name: "AES-GCM", iv }, key, plain);
         down.update(new Uint8Array(await crypto.subtle.decrypt({ name: "AES-GCM", iv }, key, sealed)));
         ms += performance.now() - t;
       }
       up.digest(); down.digest();
       return { ms };
     };`,
    DEMO.a.account,
    DEMO.a.password,
    DEMO.b.account,
    DEMO.b.password,
  );
  const web = webProcesses(app.dirs.root);
  if (!web.length) throw new Error("no web process of the program found");

  const source = join(dir, "bench.bin");
  await randomFile(source, mib * MiB);
  await offerFiles(dir, [source]);

  type Upload = { fileId: string; ms: number; size: number; name: string; handle: string };
  const rows: Array<{ floor: number; upload: number; download: number; peak: number; before: number }> = [];
  let lastFileId = "";
  const transfer = async () => {
    const up = await sampled(web, () => app.evalAsync<Upload>("return window.__velmioBench.upload()"));
    const down = await sampled(web, () =>
      app.evalAsync<{ ms: number }>("return window.__velmioBench.download(args[0])", up.value),
    );
    return { up, down };
  };
  const floor = async () => {
    const file = await app.evalAsync<Upload>(
      "const [s] = await window.__velmioBench.readClipboardFiles(); return { size: s.size, handle: s.handle };",
    );
    return (await app.evalAsync<{ ms: number }>("return window.__velmioBench.floor(args[0])", file)).ms;
  };
  await floor();
  for (let p = 0; p < pairs; p += 1) {
    // Alternate which side goes first, so the drift of a loaded machine lands on both.
    let f = 0;
    if (p % 2) f = await floor();
    const { up, down } = await transfer();
    lastFileId = up.value.fileId;
    if (!(p % 2)) f = await floor();
    rows.push({
      floor: f,
      upload: up.value.ms,
      download: down.value.ms,
      before: Math.min(up.before, down.before),
      peak: Math.max(up.peak, down.peak),
    });
    const r = rows.at(-1)!;
    console.log(
      `pair ${p + 1}: floor ${(mib / (r.floor / 1000)).toFixed(1)} MiB/s, upload ${(mib / (r.upload / 1000)).toFixed(1)} MiB/s (${(r.floor / r.upload).toFixed(2)} of the floor), download ${(mib / (r.download / 1000)).toFixed(1)} MiB/s (${(r.floor / r.download).toFixed(2)}), ratio ${(r.floor / (r.upload + r.download)).toFixed(2)}, web process ${(r.before / MiB).toFixed(0)} → peak ${(r.peak / MiB).toFixed(0)} MiB`,
    );
  }
  const median = (xs: number[]) => {
    const s = [...xs].sort((a, b) => a - b);
    return s.length % 2 ? s[s.length >> 1] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
  };
  const ratios = rows.map((r) => r.floor / (r.upload + r.download));
  const spread = (xs: number[]) =>
    `${median(xs).toFixed(2)} [${Math.min(...xs).toFixed(2)}, ${Math.max(...xs).toFixed(2)}]`;
  if (rows.length) {
    console.log(`${mib} MiB, ${rows.length} pairs (medians)`);
    console.log(
      `floor (AES-GCM both ways + BLAKE3 twice): ${(mib / (median(rows.map((r) => r.floor)) / 1000)).toFixed(1)} MiB/s`,
    );
    console.log(`upload   ${(mib / (median(rows.map((r) => r.upload)) / 1000)).toFixed(1)} MiB/s`);
    console.log(`download ${(mib / (median(rows.map((r) => r.download)) / 1000)).toFixed(1)} MiB/s`);
    console.log(`upload against the floor (throughput): ${spread(rows.map((r) => r.floor / r.upload))}`);
    console.log(`download against the floor (throughput): ${spread(rows.map((r) => r.floor / r.download))}`);
    console.log(`upload + download against the floor: ${spread(ratios)} (target at least 0.70)`);
    console.log(`web process peak resident memory: ${(Math.max(...rows.map((r) => r.peak)) / MiB).toFixed(0)} MiB`);
  }

  if (rows.length) {
    const file = await app.evalAsync<Upload>(
      "const [s] = await window.__velmioBench.readClipboardFiles(); return { size: s.size, handle: s.handle, fileId: args[0] };",
      lastFileId,
    );
    const steps = await app.evalAsync<Record<string, number>>("return window.__velmioBench.steps(args[0], 5)", file);
    console.log("one 4 MiB chunk, step by step (median ms of 5):");
    for (const [name, ms] of Object.entries(steps)) console.log(`  ${name.padEnd(48)} ${ms.toFixed(1).padStart(7)} ms`);
  }

  if (downloadOnly) {
    const big = join(dir, "large.bin");
    rmSync(source);
    await randomFile(big, downloadOnly * MiB);
    await offerFiles(dir, [big]);
    const up = await app.evalAsync<Upload>("return window.__velmioBench.upload()");
    // Let the upload's garbage go before the baseline is read.
    await app.evalAsync("await new Promise((r) => setTimeout(r, 3000))");
    const down = await sampled(web, () =>
      app.evalAsync<{ ms: number; inMemory: boolean }>("return window.__velmioBench.download(args[0])", up),
    );
    const growth = (down.peak - down.before) / MiB;
    console.log(
      `download of ${downloadOnly} MiB: ${(downloadOnly / (down.value.ms / 1000)).toFixed(1)} MiB/s, ${down.value.inMemory ? "held in page memory" : "streamed into the store"}, web process ${(down.before / MiB).toFixed(0)} → peak ${(down.peak / MiB).toFixed(0)} MiB (growth ${growth.toFixed(0)} MiB; target under 400)`,
    );
  }
} finally {
  await app.stop();
  await server.close();
  rmSync(dir, { recursive: true, force: true });
}
