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

/** What a process of the tree is, from its name: the program itself, a WebKit web or network process. */
export function processRole(pid) {
  try {
    const comm = readFileSync(`/proc/${pid}/comm`, "utf8").trim();
    if (comm.startsWith("WebKitWebProces")) return "web";
    if (comm.startsWith("WebKitNetworkPr")) return "network";
    return comm.startsWith("WebKit") ? comm : "program";
  } catch {
    return "gone";
  }
}

/** glibc's arenas for threads other than the main one are this large and aligned to it (64-bit). */
const ARENA = 64 * 1024 * 1024;

/**
 * Private dirty memory of one process in KiB by the kind of mapping it is in:
 * `file` (a library's or a file's pages written to), `mallocMain` (glibc's
 * main heap, `[heap]`), `mallocThreads` (glibc's arenas of other threads:
 * anonymous mappings that start on a 64 MiB boundary and are 64 MiB with the
 * reserve after them), `anonymous` (every other anonymous mapping: the
 * engine's own allocator and its JavaScript heap, the compositor's buffers),
 * `shared` (memory files and shared memory) and `other` (stacks and the rest).
 */
export function memoryKinds(pid) {
  const kinds = { file: 0, mallocMain: 0, mallocThreads: 0, anonymous: 0, shared: 0, other: 0 };
  let text;
  try {
    text = readFileSync(`/proc/${pid}/smaps`, "utf8");
  } catch {
    return kinds;
  }
  const maps = [];
  for (const line of text.split("\n")) {
    const m = /^([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ \S+\s*(.*)$/.exec(line);
    if (m)
      maps.push({ start: BigInt(`0x${m[1]}`), end: BigInt(`0x${m[2]}`), perms: m[3], name: m[4].trim(), dirty: 0 });
    else if (line.startsWith("Private_Dirty:") && maps.length)
      maps[maps.length - 1].dirty = Number(line.split(/\s+/)[1]);
  }
  const arena = BigInt(ARENA);
  for (let i = 0; i < maps.length; i++) {
    const { start, end, name, dirty } = maps[i];
    if (!dirty) continue;
    if (name === "") {
      const next = maps[i + 1];
      const reserveEnd =
        next && next.start === end && next.name === "" && next.perms.startsWith("---") ? next.end : end;
      kinds[start % arena === 0n && reserveEnd - start === arena ? "mallocThreads" : "anonymous"] += dirty;
    } else if (name === "[heap]") kinds.mallocMain += dirty;
    else if (name.startsWith("/memfd:") || name.startsWith("/dev/shm/") || name.startsWith("/SYSV"))
      kinds.shared += dirty;
    else if (name.startsWith("/")) kinds.file += dirty;
    else kinds.other += dirty;
  }
  return kinds;
}
