// Idle CPU of the signed-in program against the bare engine, in alternated
// pairs. The program (through WebDriver, as the first demo user, with a group
// conversation of 200 messages open and read, the window focused when a
// window manager runs) and webkit-floor (one web view showing a static page
// with a focused text box, as the program's composer is focused) each sit
// still for DURATION_S seconds; the CPU time of the whole process tree (the
// program and its WebKit children, from /proc/<pid>/stat) over that window
// is the figure, as a percentage of one core.
//   bench/run-web.sh bench/idle/idle.mts
// Environment: VELMIO_BIN, FLOOR_BIN (default build/bin/webkit-floor), PAIRS (default 5),
// DURATION_S (default 60), SETTLE_S (default 5), BLUR (1: nothing focused on either side).
// The server listens on the port the build's page looks at (see bench/buildPort.ts).
import "../buildPort.ts";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { hasWindowManager, sleep, startApp, velmioBin, waitFor, xWindowsByName } from "../../tests/e2e/lib/harness.ts";
import { activateWindow, chatShellMounted, DEMO, MAIN_TITLE, signIn } from "../../tests/e2e/lib/web.ts";
import { startSeededServer } from "../crawl/seed.ts";
import { engineEnv } from "../lib/engine.mjs";
import { startFloor } from "../lib/floor.ts";
import { cpuTicks, TICKS_PER_S, tree } from "../lib/cpu.ts";
import { programPid } from "../lib/processes.mjs";

const pairs = Number(process.env.PAIRS ?? 5);
const durationS = Number(process.env.DURATION_S ?? 60);
const settleS = Number(process.env.SETTLE_S ?? 5);
/** Percent of one core the tree under `root` uses over the next `seconds`. */
async function idleCpu(root: number, seconds: number): Promise<number> {
  const before = cpuTicks();
  const t0 = performance.now();
  await sleep(seconds * 1000);
  const after = cpuTicks();
  const elapsed = (performance.now() - t0) / 1000;
  let ticks = 0;
  for (const pid of tree(root, after)) ticks += after.get(pid)!.ticks - (before.get(pid)?.ticks ?? 0);
  return (100 * ticks) / TICKS_PER_S / elapsed;
}

const wm = await hasWindowManager();
const seeded = await startSeededServer([{ name: "空闲 200", count: 200 }]);
const floorPage = mkdtempSync(join(tmpdir(), "velmio-idle-floor-"));
// BLUR=1: the composer loses the focus once the conversation is open, and the floor shows no text box.
const blur = process.env.BLUR === "1";
writeFileSync(
  join(floorPage, "index.html"),
  `<!doctype html><meta charset=utf-8><title>floor</title>${blur ? "<p>idle</p>" : "<textarea autofocus></textarea>"}`,
);

async function program(): Promise<{ cpu: number; focused: boolean }> {
  const app = await startApp({ bin: velmioBin, env: engineEnv() });
  try {
    await signIn(app, DEMO.a);
    if (!(await chatShellMounted(app))) throw new Error("the chat screen is not mounted");
    const group = seeded.groups[0];
    await waitFor("the group's sidebar row", () =>
      app.exec<boolean>(
        `const row = [...document.querySelectorAll('.sidebar-conversation-row')].find(e => e.querySelector('.sidebar-row-name')?.textContent === arguments[0]);
         if (row) row.click();
         return !!row;`,
        group.name,
      ),
    );
    await waitFor(
      "the open conversation",
      () =>
        app.exec<boolean>(
          `return !!document.querySelector('.message-list [data-message-id="' + CSS.escape(arguments[0]) + '"]')`,
          group.lastMessageId,
        ),
      20_000,
    );
    for (const id of await xWindowsByName(MAIN_TITLE, true)) await activateWindow(id, wm);
    if (blur) await app.exec("document.activeElement?.blur()");
    await sleep(settleS * 1000);
    const focused = await app.exec<boolean>("return document.hasFocus()");
    const pid = programPid(velmioBin, app.dirs.data);
    if (!pid) throw new Error("the program's process is not found");
    return { cpu: await idleCpu(pid, durationS), focused };
  } finally {
    await app.stop();
  }
}

async function floor(): Promise<number> {
  const f = await startFloor(floorPage);
  try {
    await sleep(settleS * 1000);
    return await idleCpu(f.pid, durationS);
  } finally {
    await f.stop();
  }
}

const median = (xs: number[]) => {
  const v = [...xs].sort((a, b) => a - b);
  return v.length % 2 ? v[(v.length - 1) / 2] : (v[v.length / 2 - 1] + v[v.length / 2]) / 2;
};

const results: Array<{ program: number; floor: number }> = [];
try {
  console.log(`${pairs} alternated pairs of ${durationS} s each (window manager: ${wm ? "yes" : "no"})`);
  for (let i = 0; i < pairs; i++) {
    let p: { cpu: number; focused: boolean };
    let f: number;
    if (i % 2 === 0) {
      p = await program();
      f = await floor();
    } else {
      f = await floor();
      p = await program();
    }
    results.push({ program: p.cpu, floor: f });
    console.log(
      `pair ${i + 1}: program ${p.cpu.toFixed(2)} %, floor ${f.toFixed(2)} % of a core (page focused: ${p.focused})`,
    );
  }
} finally {
  await seeded.server.close();
  rmSync(floorPage, { recursive: true, force: true });
}
const diffs = results.map((r) => r.program - r.floor);
const ratios = results.map((r) => r.program / r.floor);
console.log(
  `program ${median(results.map((r) => r.program)).toFixed(2)} % [${Math.min(...results.map((r) => r.program)).toFixed(2)}, ${Math.max(...results.map((r) => r.program)).toFixed(2)}]` +
    `, floor ${median(results.map((r) => r.floor)).toFixed(2)} % [${Math.min(...results.map((r) => r.floor)).toFixed(2)}, ${Math.max(...results.map((r) => r.floor)).toFixed(2)}]` +
    `, program - floor ${median(diffs).toFixed(2)} points [${Math.min(...diffs).toFixed(2)}, ${Math.max(...diffs).toFixed(2)}]` +
    `, ratio program / floor ${median(ratios).toFixed(2)} [${Math.min(...ratios).toFixed(2)}, ${Math.max(...ratios).toFixed(2)}] (target: program at most 0.5 %)`,
);
