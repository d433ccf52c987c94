#!/usr/bin/env node
// Second-launch benchmark: time from the exec of a second launch to its exit
// after the hand-over to the running instance, with the running instance's
// socket idle and with IDLE idle connections held open to it, the engine
// started as every bench starts it:
//   bench/run-web.sh bench/startup/handover.mjs
import { spawn } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { connect } from "node:net";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { engineProcessEnv } from "../lib/engine.mjs";

const root = resolve(import.meta.dirname, "../..");
const build = process.env.BUILD_DIR ?? join(root, "build");
const velmio = process.env.VELMIO_BIN ?? join(build, "bin/velmio-desktop");
const runs = Number(process.env.RUNS ?? 20);
const idleCount = Number(process.env.IDLE ?? 2000);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const dir = mkdtempSync(join(tmpdir(), "velmio-bench-"));
const env = engineProcessEnv({});
for (const [name, sub] of Object.entries({ XDG_DATA_HOME: "data", XDG_CACHE_HOME: "cache", XDG_RUNTIME_DIR: "run" })) {
  mkdirSync(join(dir, sub));
  env[name] = join(dir, sub);
}
chmodSync(join(dir, "run"), 0o700);
const lockFile = join(dir, "data/com.velmio.desktop/com.velmio.desktop-si.lock");

function socketPath() {
  try {
    const path = readFileSync(lockFile, "utf8");
    return path.startsWith("/") && existsSync(path) ? path : undefined;
  } catch {
    return undefined;
  }
}

async function secondLaunchMs() {
  const t0 = performance.now();
  const child = spawn(velmio, [], { env, stdio: "ignore" });
  const code = await new Promise((r) => child.once("exit", r));
  if (code !== 0) throw new Error(`the second launch ended with ${code}`);
  return performance.now() - t0;
}

function report(label, samples) {
  const sorted = [...samples].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))].toFixed(1);
  console.log(`${label}: median ${at(0.5)} ms, p95 ${at(0.95)} ms, max ${at(1)} ms (${sorted.length} launches)`);
}

const first = spawn(velmio, [], { env, stdio: "ignore" });
const sockets = [];
try {
  let path;
  for (let waited = 0; !(path = socketPath()); waited += 50) {
    if (waited > 30000) throw new Error("the running instance does not listen");
    await sleep(50);
  }
  await sleep(2000); // let the first instance finish starting
  const quiet = [];
  for (let i = 0; i < runs; i++) quiet.push(await secondLaunchMs());
  report("idle socket", quiet);

  const opened = await Promise.all(
    Array.from(
      { length: idleCount },
      () =>
        new Promise((res) => {
          const s = connect({ path });
          sockets.push(s);
          s.once("connect", () => res(true));
          s.once("error", () => res(false));
        }),
    ),
  );
  const flooded = [];
  for (let i = 0; i < runs; i++) flooded.push(await secondLaunchMs());
  report(`${idleCount} idle connections (${opened.filter(Boolean).length} made)`, flooded);
} finally {
  for (const s of sockets) s.destroy();
  first.kill("SIGTERM");
  await new Promise((r) => first.once("exit", r));
  rmSync(dir, { recursive: true, force: true, maxRetries: 25, retryDelay: 200 });
}
