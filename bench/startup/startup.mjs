#!/usr/bin/env node
// Start-up benchmark: time from exec to the first load of index.html, and
// the PSS and private-dirty memory of the whole process tree (the program
// and its WebKit children) a few seconds after, for velmio-desktop and for
// webkit-floor serving the same dist/, in alternated pairs. Run inside an X
// server: see bench/README.md.
import { spawn } from "node:child_process";
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { engineProcessEnv } from "../lib/engine.mjs";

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

// PSS and private-dirty memory of the processes, in KiB. Private dirty
// pages are each process's own; PSS also charges a share of every library
// and cache the machine's other engine processes map.
function memoryKiB(pids) {
  const total = { pss: 0, privateDirty: 0 };
  for (const pid of pids) {
    try {
      const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
      total.pss += Number(/^Pss:\s+(\d+) kB/m.exec(rollup)?.[1] ?? 0);
      total.privateDirty += Number(/^Private_Dirty:\s+(\d+) kB/m.exec(rollup)?.[1] ?? 0);
    } catch {}
  }
  return total;
}

async function once(bin, args) {
  // Every run gets its own XDG folders: no run sees another's files.
  const dir = mkdtempSync(join(tmpdir(), "velmio-bench-"));
  const xdg = {
    XDG_DATA_HOME: "data",
    XDG_CACHE_HOME: "cache",
    XDG_CONFIG_HOME: "config",
    XDG_STATE_HOME: "state",
    XDG_RUNTIME_DIR: "run",
  };
  const env = engineProcessEnv({ VELMIO_BENCH_LOAD_REPORT: "1" });
  for (const [name, sub] of Object.entries(xdg)) {
    mkdirSync(join(dir, sub));
    env[name] = join(dir, sub);
  }
  chmodSync(join(dir, "run"), 0o700);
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
  const memory = memoryKiB(tree(child.pid));
  child.kill("SIGKILL");
  for (const pid of tree(child.pid))
    try {
      process.kill(pid, "SIGKILL");
    } catch {}
  await new Promise((r) => setTimeout(r, 300));
  rmSync(dir, { recursive: true, force: true });
  return { loadedMs, pssMiB: memory.pss / 1024, privateDirtyMiB: memory.privateDirty / 1024 };
}

const median = (xs) => {
  const v = [...xs].sort((a, b) => a - b);
  return v.length % 2 ? v[(v.length - 1) / 2] : (v[v.length / 2 - 1] + v[v.length / 2]) / 2;
};

// Alternated pairs (program then floor, then floor then program, ...), so
// that drift of a loaded machine lands on both sides; each ratio is taken
// within its pair.
const sides = [
  { name: "velmio-desktop", bin: velmio, args: [] },
  { name: "webkit-floor", bin: floor, args: [dist] },
];
const pairs = [];
for (let i = 0; i < runs; i++) {
  const order = i % 2 === 0 ? [0, 1] : [1, 0];
  const got = [];
  for (const k of order) got[k] = await once(sides[k].bin, sides[k].args);
  pairs.push(got);
  const [a, b] = got;
  console.log(
    `pair ${i + 1}: exec→load ${a.loadedMs.toFixed(0)} / ${b.loadedMs.toFixed(0)} ms, PSS ${a.pssMiB.toFixed(1)} / ${b.pssMiB.toFixed(1)} MiB, private dirty ${a.privateDirtyMiB.toFixed(1)} / ${b.privateDirtyMiB.toFixed(1)} MiB`,
  );
}

const figures = [
  ["exec→load (ms)", (r) => r.loadedMs],
  ["PSS (MiB)", (r) => r.pssMiB],
  ["private dirty (MiB)", (r) => r.privateDirtyMiB],
];
console.log(`\n${runs} alternated pairs; ratio = velmio-desktop / webkit-floor within each pair (median [min, max])`);
for (const [label, get] of figures) {
  const ratios = pairs.map(([a, b]) => get(a) / get(b));
  console.log(
    `${label.padEnd(20)} velmio-desktop ${median(pairs.map(([a]) => get(a)))
      .toFixed(1)
      .padStart(7)}   webkit-floor ${median(pairs.map(([, b]) => get(b)))
      .toFixed(1)
      .padStart(
        7,
      )}   ratio ${median(ratios).toFixed(2)} [${Math.min(...ratios).toFixed(2)}, ${Math.max(...ratios).toFixed(2)}]`,
  );
}
