// CPU time of a process tree from /proc: the program and its WebKit web and
// network processes, summed.
import { readFileSync, readdirSync } from "node:fs";

/** Clock ticks a second in /proc/<pid>/stat (USER_HZ on Linux). */
export const TICKS_PER_S = 100;

export interface ProcTicks {
  ppid: number;
  name: string;
  ticks: number;
}

/** CPU ticks (user + system, with reaped children) of each process, by pid. */
export function cpuTicks(): Map<number, ProcTicks> {
  const out = new Map<number, ProcTicks>();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const close = stat.lastIndexOf(")");
      const f = stat.slice(close + 2).split(" ");
      // Fields after the name: state ppid ... utime(12) stime(13) cutime(14) cstime(15).
      out.set(Number(entry), {
        ppid: Number(f[1]),
        name: stat.slice(stat.indexOf("(") + 1, close),
        ticks: Number(f[11]) + Number(f[12]) + Number(f[13]) + Number(f[14]),
      });
    } catch {
      /* gone */
    }
  }
  return out;
}

/** `root` and every process below it. */
export function tree(root: number, all: Map<number, { ppid: number }>): number[] {
  const pids = [root];
  for (let i = 0; i < pids.length; i++) for (const [pid, p] of all) if (p.ppid === pids[i]) pids.push(pid);
  return pids;
}

/** Ticks each process of the tree under `root` used between two readings, by process name. */
export function ticksByName(
  root: number,
  before: Map<number, ProcTicks>,
  after: Map<number, ProcTicks>,
): Map<string, number> {
  const out = new Map<string, number>();
  for (const pid of tree(root, after)) {
    const p = after.get(pid)!;
    out.set(p.name, (out.get(p.name) ?? 0) + p.ticks - (before.get(pid)?.ticks ?? 0));
  }
  return out;
}
