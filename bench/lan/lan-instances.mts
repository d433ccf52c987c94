// The LAN transfer between two instances of the program on loopback, next to
// its floor (lan_bench: the same protocol between two native connections in
// one process), in alternated pairs. Each instance's page runs the page's LAN
// engine (built from its sources and put into the page, on the shell's peer
// connections); this process relays their signals. The sender's file is one
// on disk chosen through a file input, as the LAN panel gets it
// (FILE_SOURCE=memory builds it in the page instead). Times SIZE_MIB MiB from
// the receiver's accept to both sides' completion, and the CPU time of each
// instance's process tree (the program and its web processes) per MiB.
import { execFile } from "node:child_process";
import { mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { promisify } from "node:util";
import { join } from "node:path";
import { repoRoot, startApp, velmioBin, type AppSession } from "../../tests/e2e/lib/harness.ts";
import { engineEnv } from "../lib/engine.mjs";
import { programPid } from "../../tests/e2e/lib/app.ts";
import { lanRecords, relayUntil, startLanEngine, type LanPage } from "../../tests/e2e/lib/lanPages.ts";

const run = promisify(execFile);
const MIB = Number(process.env.SIZE_MIB ?? 50);
const PAIRS = Number(process.env.PAIRS ?? 3);
const floorBin = process.env.LAN_BENCH ?? join(repoRoot, "build/bench/lan/lan_bench");
const fromDisk = (process.env.FILE_SOURCE ?? "disk") === "disk";
const ticks = 100; // clock ticks per second (USER_HZ)

/** CPU seconds of `pid` and every process below it. */
function treeCpu(pid: number): number {
  const children = new Map<number, number[]>();
  let total = 0;
  const stats = new Map<number, string[]>();
  for (const entry of readdirSync("/proc")) {
    const p = Number(entry);
    if (!p) continue;
    try {
      const text = readFileSync(`/proc/${p}/stat`, "latin1");
      const fields = text.slice(text.lastIndexOf(")") + 2).split(" ");
      stats.set(p, fields);
      const parent = Number(fields[1]);
      children.set(parent, [...(children.get(parent) ?? []), p]);
    } catch {
      /* gone */
    }
  }
  const walk = (p: number) => {
    const f = stats.get(p);
    if (f) total += (Number(f[11]) + Number(f[12])) / ticks;
    for (const c of children.get(p) ?? []) walk(c);
  };
  walk(pid);
  return total;
}

const median = (v: number[]) => {
  const s = [...v].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

/** Puts the file to send into the sender's page as `window.__lan.file`. */
async function offerFile(sender: AppSession, name: string, dir: string): Promise<void> {
  if (!fromDisk) {
    await sender.evalAsync(`const bytes = new Uint8Array(${MIB * 1048576});
      for (let i = 0; i < bytes.length; i += 4096) bytes[i] = (i >> 12) & 255;
      window.__lan.file = new File([bytes], ${JSON.stringify(name)});`);
    return;
  }
  const bytes = new Uint8Array(MIB * 1048576);
  for (let i = 0; i < bytes.length; i += 4096) bytes[i] = (i >> 12) & 255;
  const path = join(dir, name);
  writeFileSync(path, bytes);
  await sender.exec(`document.getElementById("bench-pick")?.remove();
    const input = Object.assign(document.createElement("input"), { type: "file", id: "bench-pick" });
    document.body.append(input);`);
  await (await sender.driver.findElement({ css: "#bench-pick" })).sendKeys(path);
  await sender.exec(`window.__lan.file = document.getElementById("bench-pick").files[0];`);
}

async function program(a: LanPage, b: LanPage, pids: [number, number], round: number) {
  const name = `bench-${round}.bin`;
  await offerFile(apps[0], name, dir);
  await a.run(`await window.__lan.engine.sendLanFile(window.__lan.file, ${JSON.stringify(b.deviceId)});`);
  const record = async (page: LanPage) => (await lanRecords(page)).find((r) => r.filename === name);
  await relayUntil(a, b, async () => !!(await record(b))?.canAccept, "the offer");
  const cpu = pids.map(treeCpu);
  const start = Date.now();
  await b.run(`window.__lan.engine.getLanTransfers().find((r) => r.filename === ${JSON.stringify(name)}).accept();`);
  // Signals flow until the channel carries chunks; from then on the pages are looked at seldom,
  // as every look runs scripts in both of them.
  const reached = (statuses: string[]) => async () => {
    const [x, y] = [await record(a), await record(b)];
    for (const r of [x, y]) if (r?.status === "失败") throw new Error(`failed: ${r.error}`);
    return !!x && !!y && statuses.includes(x.status) && statuses.includes(y.status);
  };
  await relayUntil(a, b, reached(["传输中", "已完成"]), "the first chunk", 60000);
  await relayUntil(a, b, reached(["已完成"]), "the transfer", 600000, 100);
  const seconds = (Date.now() - start) / 1000;
  const cpuPerMib = pids.map((p, i) => ((treeCpu(p) - cpu[i]) * 1000) / MIB);
  for (const p of [a, b])
    await p.run(`const r = window.__lan.engine.getLanTransfers().find((r) => r.filename === ${JSON.stringify(name)});
      if (r) window.__lan.engine.removeLanTransfer(r.id);`);
  return { rate: MIB / seconds, cpuPerMib };
}

async function floor(): Promise<{ rate: number; cpuPerMib: number }> {
  const { stdout } = await run(floorBin, [], { env: { ...process.env, SIZE_MIB: String(MIB), RUNS: "1" } });
  const m = /median ([\d.]+) MiB\/s, ([\d.]+) ms CPU/.exec(stdout);
  if (!m) throw new Error(`lan_bench said: ${stdout}`);
  return { rate: Number(m[1]), cpuPerMib: Number(m[2]) };
}

const apps: AppSession[] = [];
const dir = mkdtempSync(join(tmpdir(), "velmio-bench-lan-"));
try {
  for (let i = 0; i < 2; i++)
    apps.push(await startApp({ bin: velmioBin, env: { ...engineEnv(), VELMIO_LAN_ICE_ADDRESSES: "127.0.0.1" } }));
  const pages: LanPage[] = [];
  for (const [i, app] of apps.entries()) {
    await app.switchToLabel("main");
    const page: LanPage = { deviceId: `device-${i}`, run: (body) => app.evalAsync(body) };
    await startLanEngine(page);
    pages.push(page);
  }
  await apps[0].driver.manage().setTimeouts({ script: 600000 });
  const pids: [number, number] = [programPid(apps[0].dirs, velmioBin), programPid(apps[1].dirs, velmioBin)];
  await program(pages[0], pages[1], pids, 0); // warm-up, untimed
  const rows: { program: number; floor: number; sender: number; receiver: number; floorCpu: number }[] = [];
  for (let i = 0; i < PAIRS; i++) {
    let p, f;
    if (i % 2 === 0) {
      p = await program(pages[0], pages[1], pids, i + 1);
      f = await floor();
    } else {
      f = await floor();
      p = await program(pages[0], pages[1], pids, i + 1);
    }
    const row = {
      program: p.rate,
      floor: f.rate,
      sender: p.cpuPerMib[0],
      receiver: p.cpuPerMib[1],
      floorCpu: f.cpuPerMib,
    };
    rows.push(row);
    console.log(
      `pair ${i + 1}: instances ${row.program.toFixed(1)} MiB/s (CPU per MiB: sender ${row.sender.toFixed(0)} ms, ` +
        `receiver ${row.receiver.toFixed(0)} ms), floor ${row.floor.toFixed(1)} MiB/s (${row.floorCpu.toFixed(0)} ms, both sides), ` +
        `ratio ${(row.program / row.floor).toFixed(2)}`,
    );
  }
  const ratios = rows.map((r) => r.program / r.floor);
  console.log(
    `${MIB} MiB: instances ${median(rows.map((r) => r.program)).toFixed(1)} MiB/s, floor ` +
      `${median(rows.map((r) => r.floor)).toFixed(1)} MiB/s, ratio ${median(ratios).toFixed(2)} ` +
      `[${Math.min(...ratios).toFixed(2)}, ${Math.max(...ratios).toFixed(2)}] (${rows.length} pairs); CPU per MiB: ` +
      `sender ${median(rows.map((r) => r.sender)).toFixed(0)} ms, receiver ${median(rows.map((r) => r.receiver)).toFixed(0)} ms, ` +
      `floor ${median(rows.map((r) => r.floorCpu)).toFixed(0)} ms for both sides`,
  );
} finally {
  for (const app of apps) await app.stop();
  rmSync(dir, { recursive: true, force: true });
}
