// The bare engine as the benches start it: webkit-floor showing a folder, in
// private XDG folders, with the engine started as every bench starts it.
import { spawn } from "node:child_process";
import { rmSync } from "node:fs";
import { join } from "node:path";
import { instanceEnv, makeDirs, repoRoot, sleep } from "../../tests/e2e/lib/harness.ts";
import { engineEnv } from "./engine.mjs";
import { processTree } from "./processes.mjs";

export const floorBin =
  process.env.FLOOR_BIN ?? join(process.env.BUILD_DIR ?? join(repoRoot, "build"), "bin/webkit-floor");

export interface Floor {
  pid: number;
  /** Ends its whole process tree and removes its folders. */
  stop(): Promise<void>;
}

/** Starts webkit-floor on `page` (a folder with an index.html) and resolves once that page has loaded. */
export async function startFloor(page: string, loadTimeoutMs = 60_000): Promise<Floor> {
  const dirs = makeDirs("velmio-floor-");
  const child = spawn(floorBin, [page], {
    env: instanceEnv(dirs, { ...engineEnv(), VELMIO_BENCH_LOAD_REPORT: "1" }),
    stdio: ["ignore", "ignore", "pipe"],
  });
  const stop = async () => {
    for (const pid of processTree(child.pid!).reverse())
      try {
        process.kill(pid, "SIGKILL");
      } catch {
        // Gone.
      }
    await sleep(300);
    rmSync(dirs.root, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  };
  try {
    await new Promise<void>((resolve, reject) => {
      let text = "";
      const timer = setTimeout(
        () => reject(new Error(`webkit-floor: no load within ${loadTimeoutMs} ms`)),
        loadTimeoutMs,
      );
      child.stderr.on("data", (d: Buffer) => {
        text += d.toString();
        if (text.includes("velmio-bench: loaded main")) {
          clearTimeout(timer);
          resolve();
        }
      });
      child.once("exit", (code) => reject(new Error(`webkit-floor exited with ${code}`)));
    });
  } catch (e) {
    await stop();
    throw e;
  }
  return { pid: child.pid!, stop };
}
