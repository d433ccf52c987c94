#!/usr/bin/env node
// Start-up benchmark: time from exec to the first load of index.html, and
// the PSS of the whole process tree (the program and its WebKit children)
// a few seconds after, for velmio-desktop and for webkit-floor serving the
// same dist/. Run inside an X server: see bench/README.md.
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, readdirSync, rmSync, mkdirSync, chmodSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";

const root = resolve(import.meta.dirname, "../..");
const build = process.env.BUILD_DIR ?? join(root, "build");
const velmio = process.env.VELMIO_BIN ?? join(build, "bin/velmio-desktop");
const floor = process.env.FLOOR_BIN ?? join(build, "bin/webkit-floor");
const dist = process.env.WEB_DIST ?? join(build, "apps/desktop/web-dist");
const runs = Number(process.env.RUNS ?? 5);
const settleMs = Number(process.env.SETTLE_MS ?? 3000);

function children(pid) {
  const out = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (ppid === pid) out.push(Number(entry));
    } catch {}
  }
  return out;
}

function tree(pid) {
  const all = [pid];
  for (let i = 0; i < all.length; i++) all.push(...children(all[i]));
  return all;
}

function pssKiB(pids) {
  let total = 0;
  for (const pid of pids) {
    try {
      const m = /^Pss:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, "utf8"));
      if (m) total += Number(m[1]);
    } catch {}
  }
  return total;
}

async function once(bin, args) {
  const dir = mkdtempSync(join(tmpdir(), "velmio-bench-"));
  for (const d of ["data", "cache", "run"]) mkdirSync(join(dir, d));
  chmodSync(join(dir, "run"), 0o700);
  const env = { ...process.env, XDG_DATA_HOME: join(dir, "data"), XDG_CACHE_HOME: join(dir, "cache"),
    XDG_RUNTIME_DIR: join(dir, "run"), VELMIO_BENCH_LOAD_REPORT: "1" };
  const t0 = performance.now();
  const child = spawn(bin, args, { env, stdio: ["ignore", "ignore", "pipe"] });
  const loadedMs = await new Promise((res, rej) => {
    let buf = "";
    const timer = setTimeout(() => rej(new Error(`${bin}: no load within 30 s`)), 30000);
    child.stderr.on("data", (d) => {
      buf += d;
      if (buf.includes("velmio-bench: loaded main")) {
        clearTimeout(timer);
        res(performance.now() - t0);
      }
    });
    child.once("exit", (c) => rej(new Error(`${bin} exited with ${c}`)));
  });
  await new Promise((r) => setTimeout(r, settleMs));
  const pss = pssKiB(tree(child.pid));
  child.kill("SIGKILL");
  for (const pid of tree(child.pid)) try { process.kill(pid, "SIGKILL"); } catch {}
  await new Promise((r) => setTimeout(r, 300));
  rmSync(dir, { recursive: true, force: true });
  return { loadedMs, pssMiB: pss / 1024 };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function measure(name, bin, args) {
  const results = [];
  for (let i = 0; i < runs; i++) results.push(await once(bin, args));
  const r = { name, loadMs: median(results.map((x) => x.loadedMs)), pssMiB: median(results.map((x) => x.pssMiB)) };
  console.log(`${name.padEnd(16)} exec→load ${r.loadMs.toFixed(0).padStart(6)} ms   PSS ${r.pssMiB.toFixed(1).padStart(7)} MiB`);
  return r;
}

const a = await measure("velmio-desktop", velmio, []);
const b = await measure("webkit-floor", floor, [dist]);
console.log(`ratio            exec→load ${(a.loadMs / b.loadMs).toFixed(2)}x       PSS ${(a.pssMiB / b.pssMiB).toFixed(2)}x`);
void execFileSync;
