// The README's demo command as a new user runs it, on the port the page was
// built for: the program it starts signs in against the server it starts,
// and once the program ends (quit, or Ctrl-C in the terminal) nothing is left
// holding the port.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createConnection } from "node:net";
import { join } from "node:path";
import { rmSync } from "node:fs";
import { before, describe, test } from "node:test";
import {
  deadline,
  makeDirs,
  instanceEnv,
  repoRoot,
  skipUnlessBuilt,
  sleep,
  startApp,
  waitFor,
  xWindowsByName,
} from "../lib/harness.ts";
import { DEMO, MAIN_TITLE, PAGE_API_PORT, signIn, waitForFreePort } from "../lib/web.ts";

const skip = skipUnlessBuilt();
const demo = join(repoRoot, "scripts/run-demo.sh");

const portAnswers = (port: number) =>
  new Promise<boolean>((resolve) => {
    const socket = createConnection({ host: "127.0.0.1", port });
    socket.once("connect", () => {
      socket.destroy();
      resolve(true);
    });
    socket.once("error", () => resolve(false));
  });

const portReleased = () =>
  waitFor(`port ${PAGE_API_PORT} released`, async () => !(await portAnswers(PAGE_API_PORT)), 15000, 200);

describe("the demo run", { skip }, () => {
  const env = { VELMIO_TEST_SERVER_PORT: String(PAGE_API_PORT) };
  before(() => waitForFreePort(PAGE_API_PORT));

  test("signs in to the server it starts, and leaves the port free when the program ends", async () => {
    // WebDriver starts the demo script in place of the program; the script
    // starts the program with the driver's flag.
    const app = await startApp({ bin: demo, env });
    try {
      assert.ok(await portAnswers(PAGE_API_PORT), "the demo server is not on the page's port");
      await signIn(app, DEMO.a);
    } finally {
      await app.stop();
    }
    await portReleased();
  });

  test("Ctrl-C in the terminal stops the program and the whole server", async () => {
    const dirs = makeDirs();
    // A terminal's Ctrl-C goes to the script's whole foreground process group.
    const proc = spawn(demo, [], { env: instanceEnv(dirs, env), detached: true, stdio: "ignore" });
    const exited = new Promise<number | null>((r) => proc.once("exit", (code) => r(code)));
    try {
      await waitFor("the demo server", () => portAnswers(PAGE_API_PORT), 180000, 500);
      await waitFor("the main window", async () => (await xWindowsByName(MAIN_TITLE, true)).length > 0, 30000, 300);
      process.kill(-proc.pid!, "SIGINT");
      const code = await Promise.race([exited, sleep(deadline(20000)).then(() => "running" as const)]);
      assert.notEqual(code, "running", "the demo script did not end after Ctrl-C");
      await portReleased();
    } finally {
      try {
        process.kill(-proc.pid!, "SIGKILL");
      } catch {
        /* already gone */
      }
      rmSync(dirs.root, { recursive: true, force: true });
    }
  });
});
