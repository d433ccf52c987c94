// The process trees the benchmarks measure: a program and the WebKit web and
// network processes below it, read from /proc.
import { readFileSync, readdirSync } from "node:fs";

/** The pids of `root` and every process below it. */
export function processTree(root) {
  const parents = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      parents.set(Number(entry), Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]));
    } catch {
      // Gone meanwhile.
    }
  }
  const all = [root];
  for (let i = 0; i < all.length; i++) for (const [pid, ppid] of parents) if (ppid === all[i]) all.push(pid);
  return all;
}

/**
 * PSS and private-dirty memory of the processes, in KiB, summed from their
 * smaps_rollup. Private dirty pages are each process's own; PSS also charges
 * a share of every library and cache the machine's other engine processes map.
 */
export function memoryKiB(pids) {
  const total = { pss: 0, privateDirty: 0 };
  for (const pid of pids) {
    try {
      const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
      total.pss += Number(/^Pss:\s+(\d+) kB/m.exec(rollup)?.[1] ?? 0);
      total.privateDirty += Number(/^Private_Dirty:\s+(\d+) kB/m.exec(rollup)?.[1] ?? 0);
    } catch {
      // Gone meanwhile.
    }
  }
  return total;
}

/** The pid of the process running `bin` whose XDG data folder is `dataDir`. */
export function programPid(bin, dataDir) {
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const argv0 = readFileSync(`/proc/${entry}/cmdline`, "utf8").split("\0")[0];
      if (argv0 !== bin) continue;
      if (readFileSync(`/proc/${entry}/environ`, "utf8").split("\0").includes(`XDG_DATA_HOME=${dataDir}`))
        return Number(entry);
    } catch {
      // Gone, or not ours to read.
    }
  }
  return undefined;
}
