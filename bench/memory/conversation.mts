// Memory of the program with a long conversation open, against the bare engine showing a static
// copy of the same rendered page. The program (through WebDriver, signed in as the first demo
// user) opens a group conversation of each size in SIZES, loads every page of it into the list
// by scrolling to the top, goes back to the newest message and sits still SETTLE_S seconds; then
// the PSS and private dirty memory of its whole process tree (the program and its WebKit web and
// network processes) are read. The floor is webkit-floor showing what the window showed then: the
// document as rendered (its styles and the rows in the DOM), scripts taken out, served with the
// program's own assets. One program instance a measurement; program and floor alternate in
// rounds (program, floor; then floor, program; ...), the floor of a round showing the copy the
// last program run of that size took. Each round also measures webkit-floor on an empty page, so
// that what the rendered rows cost the engine shows (floor - empty).
// Where the memory is: each process of the tree by its role, the web process's private dirty by
// the kind of mapping (bench/lib/processes.mjs), and the page's live JavaScript heap, read from
// the engine's own log of a full collection (JSC_logGC) that the bench forces once the memory
// is read. Between consecutive sizes it prints what each further held message costs.
//   bench/run-web.sh bench/memory/conversation.mts
// Environment: VELMIO_BIN, FLOOR_BIN, WEB_DIST, SIZES (default "2000,10000"), ROUNDS (default 3),
// SETTLE_S (default 5).
import "../buildPort.ts";
import { mkdtempSync, readdirSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { repoRoot, sleep, velmioBin, type AppSession } from "../../tests/e2e/lib/harness.ts";
import { startSeededServer, type SeededGroup, type SeededServer } from "../crawl/seed.ts";
import { startFloor } from "../lib/floor.ts";
import { loadAll, median, openGroup, ROWS, signedInOn } from "../lib/messageList.ts";
import { memoryKiB, memoryKinds, processRole, processTree, programPid, type MemoryKinds } from "../lib/processes.mjs";

const build = process.env.BUILD_DIR ?? join(repoRoot, "build");
const dist = process.env.WEB_DIST ?? join(build, "apps/desktop/web-dist");
const sizes = (process.env.SIZES ?? "2000,10000").split(",").map(Number);
const rounds = Number(process.env.ROUNDS ?? 3);
const settleS = Number(process.env.SETTLE_S ?? 5);

interface Memory {
  pssMiB: number;
  privateDirtyMiB: number;
  /** Private dirty MiB of each role in the tree (program, web, network), summed over its processes. */
  roles: Record<string, number>;
  /** Private dirty MiB of the web processes by kind of mapping. */
  web: MemoryKinds;
}
interface ProgramRun extends Memory {
  /** The rendered document, scripts taken out. */
  copy: string;
  rows: number;
  elements: number;
  /** The live JavaScript heap of the web process after a full collection, MiB. */
  jsHeapMiB: number;
}

const KINDS = ["anonymous", "mallocMain", "mallocThreads", "file", "shared", "other"] as const;

const measure = (root: number): Memory => {
  const pids = processTree(root);
  const m = memoryKiB(pids);
  const roles: Record<string, number> = {};
  const web: MemoryKinds = { file: 0, mallocMain: 0, mallocThreads: 0, anonymous: 0, shared: 0, other: 0 };
  for (const pid of pids) {
    const role = processRole(pid);
    roles[role] = (roles[role] ?? 0) + memoryKiB([pid]).privateDirty / 1024;
    if (role !== "web") continue;
    const kinds = memoryKinds(pid);
    for (const k of KINDS) web[k] += kinds[k] / 1024;
  }
  return { pssMiB: m.pss / 1024, privateDirtyMiB: m.privateDirty / 1024, roles, web };
};

/** The engine's log of its collections (JSC_logGC), read as it comes: each heap's size after a full collection. */
class CollectionLog {
  private partial = "";
  private readonly linesOf = new Map<string, number>();
  private readonly inFull = new Set<string>();
  /** Sizes after full collections, KiB, in order, with the heap that logged each. */
  readonly fulls: Array<{ heap: string; kib: number }> = [];

  add(text: string): void {
    const lines = (this.partial + text).split("\n");
    this.partial = lines.pop() ?? "";
    for (const line of lines) {
      const heap = /^\[GC<(0x[0-9a-f]+)>: /.exec(line)?.[1];
      if (!heap) continue;
      this.linesOf.set(heap, (this.linesOf.get(heap) ?? 0) + 1);
      if (/: START .*=> FullCollection/.test(line)) this.inFull.add(heap);
      const size = /=> (\d+)kb,/.exec(line)?.[1];
      if (size && this.inFull.delete(heap)) this.fulls.push({ heap, kib: Number(size) });
    }
  }

  /** The pages' heap: the main thread's, which logs the most (a worker has a heap of its own). */
  mainHeap(): string | undefined {
    return [...this.linesOf].sort((x, y) => y[1] - x[1])[0]?.[0];
  }
}

/**
 * Makes the page's engine collect its whole heap and answers the heap's size after it, MiB. A full
 * collection comes once the old generation has grown: each turn first drops what the turn before
 * kept and makes young garbage (a full collection now sees none of the bench's objects alive, and
 * only one logged now is taken), then keeps an array of objects while more garbage is made, so that
 * a young collection moves the array into the old generation.
 */
async function jsHeapAfterFullCollection(app: AppSession, log: CollectionLog): Promise<number> {
  const garbage = `for (let i = 0; i < 20; i++) { const a = []; for (let j = 0; j < 100000; j++) a.push({ j }); n += a.length; }`;
  for (let i = 0; i < 60; i++) {
    const before = log.fulls.length;
    await app.exec(`window.__benchKept = null; let n = 0; ${garbage} return n;`);
    await sleep(200);
    const main = log.mainHeap();
    const full = log.fulls.slice(before).find((f) => f.heap === main);
    if (full) return full.kib / 1024;
    await app.exec(
      `window.__benchKept = Array.from({ length: 500000 }, (_, j) => ({ j })); let n = 0; ${garbage} return n;`,
    );
    await sleep(200);
  }
  throw new Error("no full collection of the page's heap was logged");
}

async function program(seeded: SeededServer, group: SeededGroup): Promise<ProgramRun> {
  const log = new CollectionLog();
  const app = await signedInOn(seeded, [], { JSC_logGC: "1" }, (t) => log.add(t));
  try {
    await openGroup(app, group);
    await loadAll(app, group);
    await sleep(settleS * 1000);
    const pid = programPid(process.env.VELMIO_BIN ?? velmioBin, app.dirs.data);
    if (!pid) throw new Error("the program's process is not found");
    const memory = measure(pid);
    const page = await app.exec<{ copy: string; rows: number; elements: number }>(
      `const doc = document.documentElement.cloneNode(true);
       doc.querySelectorAll('script').forEach((s) => s.remove());
       return { copy: '<!doctype html>' + doc.outerHTML, rows: document.querySelectorAll(arguments[0]).length,
                elements: document.getElementsByTagName('*').length };`,
      ROWS,
    );
    return { ...memory, ...page, jsHeapMiB: await jsHeapAfterFullCollection(app, log) };
  } finally {
    await app.stop();
  }
}

/**
 * webkit-floor showing `copy` (the list scrolled to its end, as the program showed it) with the
 * program's assets; an empty page when `copy` is empty.
 */
async function floor(copy: string): Promise<Memory> {
  const page = mkdtempSync(join(tmpdir(), "velmio-memory-floor-"));
  // The program's own files beside the copy (its scripts, styles and fonts, the avatars the rows show).
  for (const entry of readdirSync(dist)) if (entry !== "index.html") symlinkSync(join(dist, entry), join(page, entry));
  writeFileSync(
    join(page, "index.html"),
    copy === ""
      ? "<!doctype html><title></title>"
      : copy.replace(
          "</body>",
          `<script>for (const l of document.querySelectorAll('.message-list')) l.scrollTop = l.scrollHeight;</script></body>`,
        ),
  );
  try {
    const f = await startFloor(page);
    try {
      await sleep(settleS * 1000);
      return measure(f.pid);
    } finally {
      await f.stop();
    }
  } finally {
    rmSync(page, { recursive: true, force: true });
  }
}

const f1 = (x: number) => x.toFixed(1);
const range = (xs: number[]) =>
  `${median(xs).toFixed(2)} [${Math.min(...xs).toFixed(2)}, ${Math.max(...xs).toFixed(2)}]`;

interface Round {
  program: ProgramRun;
  floor: Memory;
  empty: Memory;
}
/** The medians a size's runs give: the whole tree, each role, each kind of the web process, the heap. */
const medians = (runs: Round[], side: "program" | "floor" | "empty") => {
  const of = (get: (m: Memory) => number) => median(runs.map((x) => get(x[side])));
  return {
    total: of((m) => m.privateDirtyMiB),
    roles: Object.fromEntries(["program", "web", "network"].map((r) => [r, of((m) => m.roles[r] ?? 0)])),
    kinds: Object.fromEntries(KINDS.map((k) => [k, of((m) => m.web[k])])),
  };
};

const seeded = await startSeededServer(sizes.map((count) => ({ name: `记忆 ${count}`, count })));
const lines: string[] = [];
const held: Array<{ count: number; program: ReturnType<typeof medians>; jsHeapMiB: number }> = [];
try {
  for (const group of seeded.groups) {
    const runs: Round[] = [];
    let copy = "";
    for (let r = 0; r < rounds; r++) {
      let p: ProgramRun;
      let f: Memory;
      let e: Memory;
      if (r % 2 === 0) {
        p = await program(seeded, group);
        f = await floor(p.copy);
        e = await floor("");
      } else {
        e = await floor("");
        f = await floor(copy);
        p = await program(seeded, group);
      }
      copy = p.copy;
      runs.push({ program: p, floor: f, empty: e });
      const roles = (m: Memory) =>
        Object.entries(m.roles)
          .map(([role, v]) => `${role} ${f1(v)}`)
          .join(", ");
      console.log(
        `${group.count} messages, round ${r + 1}: private dirty ${f1(p.privateDirtyMiB)} / ${f1(f.privateDirtyMiB)} / ${f1(e.privateDirtyMiB)} MiB, ` +
          `PSS ${f1(p.pssMiB)} / ${f1(f.pssMiB)} / ${f1(e.pssMiB)} MiB (program / floor / empty page; ${p.rows} rows, ${p.elements} elements rendered); ` +
          `program: ${roles(p)}, JS heap ${f1(p.jsHeapMiB)}; floor: ${roles(f)}`,
      );
    }
    const figure = (label: string, get: (m: Memory) => number) => {
      const ratios = runs.map((x) => get(x.program) / get(x.floor));
      const extra = runs.map((x) => get(x.program) - get(x.floor));
      return (
        `${label} program ${f1(median(runs.map((x) => get(x.program))))} MiB, floor ${f1(median(runs.map((x) => get(x.floor))))} MiB, ` +
        `empty page ${f1(median(runs.map((x) => get(x.empty))))} MiB, program - floor ${f1(median(extra))} MiB, ratio ${range(ratios)}`
      );
    };
    const [p, f, e] = [medians(runs, "program"), medians(runs, "floor"), medians(runs, "empty")];
    const jsHeapMiB = median(runs.map((x) => x.program.jsHeapMiB));
    held.push({ count: group.count, program: p, jsHeapMiB });
    const row = (name: string, get: (m: typeof p) => number) =>
      `    ${name.padEnd(34)} ${f1(get(p)).padStart(7)} ${f1(get(f)).padStart(7)} ${f1(get(e)).padStart(7)} ${f1(get(p) - get(f)).padStart(9)}`;
    lines.push(
      `${group.count} messages held (${rounds} rounds):`,
      `  ${figure("private dirty:", (m) => m.privateDirtyMiB)}`,
      `  ${figure("PSS:          ", (m) => m.pssMiB)}`,
      `  private dirty by process and, for the web process, by kind (MiB, medians):`,
      `    ${"".padEnd(34)} program   floor   empty   program-floor`,
      ...["program", "web", "network"].map((r) => row(`${r} process`, (m) => m.roles[r])),
      ...KINDS.map((k) => row(`  web: ${k}`, (m) => m.kinds[k])),
      `    live JavaScript heap (web process, after a full collection): ${f1(jsHeapMiB)} MiB [${f1(Math.min(...runs.map((x) => x.program.jsHeapMiB)))}, ${f1(Math.max(...runs.map((x) => x.program.jsHeapMiB)))}]`,
    );
  }
} finally {
  await seeded.server.close();
}
for (let i = 1; i < held.length; i++) {
  const [a, b] = [held[i - 1], held[i]];
  const bytes = (x: number, y: number) =>
    `${Math.round(((y - x) * 1024 * 1024) / (b.count - a.count)).toLocaleString("en")} B`;
  lines.push(
    `each held message of ${b.count.toLocaleString("en")} over ${a.count.toLocaleString("en")} (medians' difference / ${(b.count - a.count).toLocaleString("en")}):`,
    `  whole tree ${bytes(a.program.total, b.program.total)}; ` +
      ["program", "web", "network"].map((r) => `${r} ${bytes(a.program.roles[r], b.program.roles[r])}`).join(", "),
    `  web by kind: ` +
      KINDS.map((k) => `${k} ${bytes(a.program.kinds[k], b.program.kinds[k])}`).join(", ") +
      `; live JavaScript heap ${bytes(a.jsHeapMiB, b.jsHeapMiB)}`,
  );
}
console.log("\n" + lines.join("\n"));
console.log("program: the whole process tree with the conversation open; floor: the bare engine showing a static copy");
console.log(
  "of the same rendered page; empty: the bare engine on an empty page (ratios within each round, median [min, max]).",
);
console.log(
  "web kinds: anonymous (the engine's allocator, its JavaScript heap, the compositor's buffers), mallocMain and",
);
console.log(
  "mallocThreads (glibc's heaps of the main thread and of the others: the libraries'), file (written pages of",
);
console.log("libraries and files), shared (memory files), other (stacks).");
