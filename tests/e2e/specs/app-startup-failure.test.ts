// A context build that cannot start: the helper thread with its 8 MiB stack
// is refused by a test-only LD_PRELOAD shim, and the real program must end
// with status 101, its message on standard error, and no X window.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, readFileSync, rmSync } from "node:fs";
import { join } from "node:path";
import { describe, it } from "node:test";
import { instanceEnv, makeDirs, skipUnlessBuilt, velmioBin, waitFor } from "../lib/harness.ts";
import { Background, instanceWindows, preloadShim, runToExit } from "../lib/app.ts";

const skip = skipUnlessBuilt(velmioBin, preloadShim);

/** The shim's log lines of process `pid`. */
function shimLog(file: string, pid: number): string[] {
  if (!existsSync(file)) return [];
  return readFileSync(file, "utf8")
    .split("\n")
    .filter((l) => l.startsWith(`${pid} `))
    .map((l) => l.slice(String(pid).length + 1));
}

describe("a failing context build", { skip }, () => {
  it("ends with 101, the thread error on standard error, and no window", async () => {
    const dirs = makeDirs();
    try {
      const log = join(dirs.root, "shim.log");
      const env = instanceEnv(dirs, { LD_PRELOAD: preloadShim, VELMIO_SHIM_REFUSE_8MIB: "1", VELMIO_SHIM_LOG: log });
      const started = Date.now();
      const r = await runToExit(velmioBin, [], env);
      assert.equal(r.code, 101, r.stderr);
      assert.equal(r.stderr, "unable to create thread with 8MiB stack: Resource temporarily unavailable\n");
      assert.ok(Date.now() - started < 10000);
      const lines = readFileSync(log, "utf8").trim().split("\n");
      assert.equal(lines.length, 1, lines.join("\n"));
      assert.match(lines[0], /^\d+ thread8m refused$/);
      assert.deepEqual((await instanceWindows(dirs)).length, 0);
      // Nothing was set up on disk either.
      assert.equal(existsSync(join(dirs.data, "com.velmio.desktop")), false);
    } finally {
      rmSync(dirs.root, { recursive: true, force: true });
    }
  });

  it("control: with the shim only watching, the same program creates the thread and its windows", async () => {
    const dirs = makeDirs();
    const log = join(dirs.root, "shim.log");
    // The shim watching only, refusing nothing.
    const app = new Background(
      spawn(velmioBin, [], {
        env: instanceEnv(dirs, { LD_PRELOAD: preloadShim, VELMIO_SHIM_LOG: log }),
        stdio: "ignore",
      }),
    );
    try {
      const pid = app.proc.pid!;
      const lines = await waitFor(
        "X windows of the program",
        async () => {
          const l = shimLog(log, pid);
          return l.includes("xwindow") ? l : undefined;
        },
        20000,
      );
      // The first 8 MiB thread is the context build, before any window.
      assert.equal(lines[0], "thread8m created", lines.join("\n"));
    } finally {
      await app.stop();
      rmSync(dirs.root, { recursive: true, force: true });
    }
  });
});
