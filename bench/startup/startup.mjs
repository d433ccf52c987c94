#!/usr/bin/env node
// Start-up benchmark: time from exec to the first load of index.html, and
// the PSS and private-dirty memory of the whole process tree (the program
// and its WebKit children) a few seconds after, for velmio-desktop and for
// webkit-floor serving the same dist/, in alternated pairs. With CACHE_ROWS,
// a third side joins the rounds: the program starting on a data folder whose
// message cache holds that many messages. Run inside an X server: see
// bench/README.md.
import { execFileSync, spawn } from "node:child_process";
import { chmodSync, cpSync, mkdirSync, mkdtempSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { engineProcessEnv } from "../lib/engine.mjs";
import { memoryKiB, processTree as tree } from "../lib/processes.mjs";

const root = resolve(import.meta.dirname, "../..");
const build = process.env.BUILD_DIR ?? join(root, "build");
const velmio = process.env.VELMIO_BIN ?? join(build, "bin/velmio-desktop");
const floor = process.env.FLOOR_BIN ?? join(build, "bin/webkit-floor");
const dist = process.env.WEB_DIST ?? join(build, "apps/desktop/web-dist");
const runs = Number(process.env.RUNS ?? 5);
const settleMs = Number(process.env.SETTLE_MS ?? 3000);
const cacheRows = Number(process.env.CACHE_ROWS ?? 0);
/** Messages a conversation of the filled cache. */
const PER_CONVERSATION = 10_000;

/**
 * One start of `bin`, in XDG folders of its own (no run sees another's files); with `data`, a copy
 * of that folder is its XDG data folder; with `keep`, the data folder the run left is copied there.
 */
async function once(bin, args, data, keep) {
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
    if (data && sub === "data") cpSync(data, join(dir, sub), { recursive: true });
    else mkdirSync(join(dir, sub));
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
  const pids = tree(child.pid);
  const memory = memoryKiB(pids);
  // The whole tree as it was measured: once the program is gone its web processes are no longer below it.
  for (const pid of pids)
    try {
      process.kill(pid, "SIGKILL");
    } catch {}
  await new Promise((r) => setTimeout(r, 300));
  if (keep) cpSync(join(dir, "data"), keep, { recursive: true });
  rmSync(dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  return { loadedMs, pssMiB: memory.pss / 1024, privateDirtyMiB: memory.privateDirty / 1024 };
}

const median = (xs) => {
  const v = [...xs].sort((a, b) => a - b);
  return v.length % 2 ? v[(v.length - 1) / 2] : (v[v.length / 2 - 1] + v[v.length / 2]) / 2;
};

/**
 * With CACHE_ROWS, the data folders the program starts on: the one its first start leaves (both
 * program sides then time a later start), and a copy of it whose message cache holds that many
 * messages, in conversations of PER_CONVERSATION, written straight into the cache's table with
 * sqlite3 (the program made the table on its first start).
 */
async function dataFolders() {
  const root = mkdtempSync(join(tmpdir(), "velmio-bench-data-"));
  const empty = join(root, "empty");
  await once(velmio, [], undefined, empty);
  const filled = join(root, "filled");
  cpSync(empty, filled, { recursive: true });
  const [db] = readdirSync(filled, { recursive: true }).filter((f) => String(f).endsWith("messages.sqlite3"));
  if (!db) throw new Error("the program's first start left no message cache");
  const t0 = performance.now();
  execFileSync(
    "sqlite3",
    [
      join(filled, String(db)),
      `BEGIN;
       WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ${cacheRows})
       INSERT INTO messages(id, conversation_id, sender_user_id, seq, text, accepted_at, message_json)
       SELECT 'm' || i, 'c' || (i / ${PER_CONVERSATION}), 'u' || (i % 7), i % ${PER_CONVERSATION} + 1,
              'message ' || i || ' of a long conversation, about as long as a chat line is',
              '2026-12-16T08:00:00.000Z',
              json_object('id', 'm' || i, 'conversationId', 'c' || (i / ${PER_CONVERSATION}), 'senderUserId', 'u' || (i % 7),
                          'seq', CAST(i % ${PER_CONVERSATION} + 1 AS TEXT), 'type', 'TEXT',
                          'text', 'message ' || i || ' of a long conversation, about as long as a chat line is',
                          'acceptedAt', '2026-12-16T08:00:00.000Z')
       FROM n;
       COMMIT;`,
    ],
    { stdio: ["ignore", "ignore", "inherit"] },
  );
  console.log(
    `message cache of ${cacheRows.toLocaleString("en")} messages written in ${((performance.now() - t0) / 1000).toFixed(1)} s`,
  );
  return { root, empty, filled };
}

// Alternated rounds (program then floor, then floor then program, ...), so
// that drift of a loaded machine lands on every side; each ratio is taken
// within its round. Without CACHE_ROWS the program starts on an empty data
// folder, as on a first start.
const folders = cacheRows ? await dataFolders() : undefined;
const sides = [
  { name: "velmio-desktop", bin: velmio, args: [], data: folders?.empty },
  { name: "webkit-floor", bin: floor, args: [dist] },
];
if (folders) sides.push({ name: "velmio-desktop, filled cache", bin: velmio, args: [], data: folders.filled });
const rounds = [];
for (let i = 0; i < runs; i++) {
  const order = sides.map((_, k) => k);
  if (i % 2) order.reverse();
  const got = [];
  for (const k of order) got[k] = await once(sides[k].bin, sides[k].args, sides[k].data);
  rounds.push(got);
  const each = (get, digits) => got.map((r) => get(r).toFixed(digits)).join(" / ");
  console.log(
    `round ${i + 1}: exec→load ${each((r) => r.loadedMs, 0)} ms, PSS ${each((r) => r.pssMiB, 1)} MiB, private dirty ${each((r) => r.privateDirtyMiB, 1)} MiB`,
  );
}
if (folders) rmSync(folders.root, { recursive: true, force: true });

const figures = [
  ["exec→load (ms)", (r) => r.loadedMs],
  ["PSS (MiB)", (r) => r.pssMiB],
  ["private dirty (MiB)", (r) => r.privateDirtyMiB],
];
// Each ratio: side a / side b within a round.
const ratios = [[0, 1]];
if (folders) ratios.push([2, 1], [2, 0]);
console.log(
  `\n${runs} alternated rounds (${sides.map((s) => s.name).join(" / ")}); ratios within each round (median [min, max])`,
);
for (const [label, get] of figures) {
  const medians = sides.map((side, k) => `${side.name} ${median(rounds.map((r) => get(r[k]))).toFixed(1)}`);
  const quotients = ratios.map(([a, b]) => {
    const x = rounds.map((r) => get(r[a]) / get(r[b]));
    return `${sides[a].name} / ${sides[b].name} ${median(x).toFixed(2)} [${Math.min(...x).toFixed(2)}, ${Math.max(...x).toFixed(2)}]`;
  });
  console.log(`${label.padEnd(20)} ${medians.join("   ")}\n${"".padEnd(20)} ${quotients.join("   ")}`);
}
