#!/usr/bin/env node
// Checks the include graph of the shell's folders (apps/desktop/src/*): only
// the program itself (main/) includes main/, and no folder depends on another
// that depends back on it, directly or through others. An include names its
// folder first ("clipboard/file_uri.h"); generated headers (velmio/) and the
// libraries' headers are outside the graph.
//
//   check-folders.mjs [src-dir]   exits 1 and names every fault found
import { readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const src = resolve(process.argv[2] ?? join(here, "../apps/desktop/src"));
const folders = readdirSync(src).filter((name) => statSync(join(src, name)).isDirectory());
const known = new Set(folders);

function* sources(dir) {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) yield* sources(path);
    else if (/\.(h|cpp)$/.test(name)) yield path;
  }
}

// folder -> folder it includes -> the first file that does, for the message.
const edges = new Map(folders.map((f) => [f, new Map()]));
const faults = [];
for (const from of folders) {
  for (const file of sources(join(src, from))) {
    for (const [, to] of readFileSync(file, "utf8").matchAll(/^\s*#\s*include\s+"([^/"]+)\//gm)) {
      if (!known.has(to) || to === from) continue;
      const where = relative(src, file);
      if (to === "main") faults.push(`${where} includes main/: only the program itself may`);
      if (!edges.get(from).has(to)) edges.get(from).set(to, where);
    }
  }
}

// Depth-first search; a folder met again while still on the path closes a cycle.
const state = new Map();
const path = [];
function visit(folder) {
  state.set(folder, "open");
  path.push(folder);
  for (const next of edges.get(folder).keys()) {
    if (state.get(next) === "open") {
      const cycle = [...path.slice(path.indexOf(next)), next];
      const steps = cycle.slice(0, -1).map((f, i) => `${f} -> ${cycle[i + 1]} (${edges.get(f).get(cycle[i + 1])})`);
      faults.push(`the folders depend on each other in a cycle: ${steps.join(", ")}`);
    } else if (!state.has(next)) {
      visit(next);
    }
  }
  path.pop();
  state.set(folder, "done");
}
for (const folder of folders) if (!state.has(folder)) visit(folder);

if (faults.length) {
  for (const fault of faults) console.error(fault);
  process.exit(1);
}
