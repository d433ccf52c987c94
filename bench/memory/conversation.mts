// Memory of the program with a long conversation open, against the bare engine showing a static
// copy of the same rendered page. The program (through WebDriver, signed in as the first demo
// user) opens a group conversation of each size in SIZES, loads every page of it into the list
// by scrolling to the top, goes back to the newest message and sits still SETTLE_S seconds; then
// the PSS and private dirty memory of its whole process tree (the program and its WebKit web and
// network processes) are read. The floor is webkit-floor showing what the window showed then: the
// document as rendered (its styles and the rows in the DOM), scripts taken out, served with the
// program's own assets. One program instance a measurement; program and floor alternate in
// rounds (program, floor; then floor, program; ...), the floor of a round showing the copy the
// last program run of that size took.
//   bench/run-web.sh bench/memory/conversation.mts
// Environment: VELMIO_BIN, FLOOR_BIN, WEB_DIST, SIZES (default "2000,10000"), ROUNDS (default 3),
// SETTLE_S (default 5).
import "../buildPort.ts";
import { mkdtempSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { repoRoot, sleep, velmioBin } from "../../tests/e2e/lib/harness.ts";
import { startSeededServer, type SeededGroup, type SeededServer } from "../crawl/seed.ts";
import { startFloor } from "../lib/floor.ts";
import { loadAll, median, openGroup, ROWS, signedInOn } from "../lib/messageList.ts";
import { memoryKiB, processTree, programPid } from "../lib/processes.mjs";

const build = process.env.BUILD_DIR ?? join(repoRoot, "build");
const dist = process.env.WEB_DIST ?? join(build, "apps/desktop/web-dist");
const sizes = (process.env.SIZES ?? "2000,10000").split(",").map(Number);
const rounds = Number(process.env.ROUNDS ?? 3);
const settleS = Number(process.env.SETTLE_S ?? 5);

interface Memory {
  pssMiB: number;
  privateDirtyMiB: number;
}
interface ProgramRun extends Memory {
  /** The rendered document, scripts taken out. */
  copy: string;
  rows: number;
  elements: number;
}

const mib = (pids: number[]): Memory => {
  const m = memoryKiB(pids);
  return { pssMiB: m.pss / 1024, privateDirtyMiB: m.privateDirty / 1024 };
};

async function program(seeded: SeededServer, group: SeededGroup): Promise<ProgramRun> {
  const app = await signedInOn(seeded);
  try {
    await openGroup(app, group);
    await loadAll(app, group);
    await sleep(settleS * 1000);
    const pid = programPid(process.env.VELMIO_BIN ?? velmioBin, app.dirs.data);
    if (!pid) throw new Error("the program's process is not found");
    const memory = mib(processTree(pid));
    const page = await app.exec<{ copy: string; rows: number; elements: number }>(
      `const doc = document.documentElement.cloneNode(true);
       doc.querySelectorAll('script').forEach((s) => s.remove());
       return { copy: '<!doctype html>' + doc.outerHTML, rows: document.querySelectorAll(arguments[0]).length,
                elements: document.getElementsByTagName('*').length };`,
      ROWS,
    );
    return { ...memory, ...page };
  } finally {
    await app.stop();
  }
}

/** webkit-floor showing `copy` (the list scrolled to its end, as the program showed it) with the program's assets. */
async function floor(copy: string): Promise<Memory> {
  const page = mkdtempSync(join(tmpdir(), "velmio-memory-floor-"));
  symlinkSync(join(dist, "assets"), join(page, "assets"));
  writeFileSync(
    join(page, "index.html"),
    copy.replace(
      "</body>",
      `<script>for (const l of document.querySelectorAll('.message-list')) l.scrollTop = l.scrollHeight;</script></body>`,
    ),
  );
  try {
    const f = await startFloor(page);
    try {
      await sleep(settleS * 1000);
      return mib(processTree(f.pid));
    } finally {
      await f.stop();
    }
  } finally {
    rmSync(page, { recursive: true, force: true });
  }
}

const seeded = await startSeededServer(sizes.map((count) => ({ name: `记忆 ${count}`, count })));
const lines: string[] = [];
try {
  for (const group of seeded.groups) {
    const runs: Array<{ program: ProgramRun; floor: Memory }> = [];
    let copy = "";
    for (let r = 0; r < rounds; r++) {
      let p: ProgramRun;
      let f: Memory;
      if (r % 2 === 0) {
        p = await program(seeded, group);
        f = await floor(p.copy);
      } else {
        f = await floor(copy);
        p = await program(seeded, group);
      }
      copy = p.copy;
      runs.push({ program: p, floor: f });
      console.log(
        `${group.count} messages, round ${r + 1}: private dirty ${p.privateDirtyMiB.toFixed(1)} / ${f.privateDirtyMiB.toFixed(1)} MiB, ` +
          `PSS ${p.pssMiB.toFixed(1)} / ${f.pssMiB.toFixed(1)} MiB (program / floor; ${p.rows} rows, ${p.elements} elements rendered)`,
      );
    }
    const figure = (label: string, get: (m: Memory) => number) => {
      const ratios = runs.map((x) => get(x.program) / get(x.floor));
      const extra = runs.map((x) => get(x.program) - get(x.floor));
      return (
        `${label} program ${median(runs.map((x) => get(x.program))).toFixed(1)} MiB, floor ${median(runs.map((x) => get(x.floor))).toFixed(1)} MiB, ` +
        `program - floor ${median(extra).toFixed(1)} MiB, ratio ${median(ratios).toFixed(2)} [${Math.min(...ratios).toFixed(2)}, ${Math.max(...ratios).toFixed(2)}]`
      );
    };
    lines.push(
      `${group.count} messages held (${rounds} rounds):`,
      `  ${figure("private dirty:", (m) => m.privateDirtyMiB)}`,
      `  ${figure("PSS:          ", (m) => m.pssMiB)}`,
    );
  }
} finally {
  await seeded.server.close();
}
console.log("\n" + lines.join("\n"));
console.log("program: the whole process tree with the conversation open; floor: the bare engine showing a static copy");
console.log("of the same rendered page (ratios within each round, median [min, max]).");
