// The tray, hiding the main window to it, the second launch and the setup
// hook's failures, on the real program with a stand-in StatusNotifierWatcher
// on the private session bus.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFile, spawn, ChildProcess } from "node:child_process";
import { mkdirSync, writeFileSync, chmodSync, rmSync } from "node:fs";
import { join } from "node:path";
import { promisify } from "node:util";
import { connect, Socket } from "node:net";
import { PrivateBus, pageCall } from "../lib/app.ts";
import { launchPair } from "../lib/launchPairs.ts";
import {
  AppSession,
  deadline,
  handoverSocket,
  hasWindowManager,
  instanceEnv,
  launch,
  makeDirs,
  removeInstance,
  repoRoot,
  skipUnlessBuilt,
  startApp,
  velmioBin,
  waitFor,
  xGeometry,
  xProperty,
  xWindowsByName,
  xWindowsOfPid,
  sleep,
  Launched,
} from "../lib/harness.js";

const run = promisify(execFile);
const watcherBin = process.env.SNI_WATCHER_BIN ?? join(repoRoot, "build/bin/sni-watcher-standin");
const skip = skipUnlessBuilt(velmioBin, watcherBin);
const MAIN_TITLE = "Velmio$"; // "言舟 · Velmio"
const SETUP_PREFIX = "Failed to setup app: error encountered during setup hook: ";

/** The stand-in watcher: every item that registers, in order. */
class Watcher {
  readonly items: string[] = [];
  private proc!: ChildProcess;

  async start(args: string[] = [], env: NodeJS.ProcessEnv = process.env): Promise<void> {
    this.proc = spawn(watcherBin, args, { env, stdio: ["ignore", "pipe", "inherit"] });
    let buffered = "";
    let ready = false;
    this.proc.stdout!.on("data", (chunk: Buffer) => {
      buffered += chunk.toString();
      let nl: number;
      while ((nl = buffered.indexOf("\n")) >= 0) {
        const line = buffered.slice(0, nl);
        buffered = buffered.slice(nl + 1);
        if (line === "ready") ready = true;
        const m = /^registered (\S+) /.exec(line);
        if (m) this.items.push(m[1]);
      }
    });
    await waitFor("the stand-in watcher", async () => ready, 5000);
  }

  /** The next item registered after `count` items, optionally by process `pid`. */
  async nextItem(count: number, pid?: number): Promise<string> {
    return waitFor(
      "a tray registration",
      async () =>
        this.items.slice(count).find((s) => pid === undefined || s.startsWith(`org.kde.StatusNotifierItem-${pid}-`)),
      20000,
    );
  }

  stop(): void {
    this.proc?.kill("SIGTERM");
  }
}

async function gdbusCall(dest: string, path: string, method: string, ...args: string[]): Promise<string> {
  const { stdout } = await run("gdbus", [
    "call",
    "--session",
    "--dest",
    dest,
    "--object-path",
    path,
    "--method",
    method,
    ...args,
  ]);
  return stdout;
}

const activate = (item: string) =>
  gdbusCall(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem.Activate", "0", "0");
const clickMenuItem = (item: string, id: number) =>
  gdbusCall(item, "/MenuBar", "com.canonical.dbusmenu.Event", String(id), "clicked", "<0>", "0");

/** The shown main window of launch `l`, or undefined. */
async function mainWindowOf(l: Launched): Promise<string | undefined> {
  return l.proc.pid === undefined ? undefined : (await xWindowsOfPid(l.proc.pid, MAIN_TITLE, true))[0];
}

async function visibleMainWindow(): Promise<string | undefined> {
  for (const id of await xWindowsByName(MAIN_TITLE, true)) if ((await xGeometry(id)).mapped) return id;
  return undefined;
}

/** Closes the main window as the user does (Alt+F4 through openbox); resolves once it is no longer shown. */
async function closeMainWindow(id: string): Promise<void> {
  // The focus may take a moment to settle.
  await waitFor(
    "main closed",
    async () => {
      if (!(await visibleMainWindow())) return true;
      await run("xdotool", ["windowactivate", "--sync", id]).catch(() => undefined);
      await run("xdotool", ["key", "--clearmodifiers", "alt+F4"]).catch(() => undefined);
      await sleep(700);
      return !(await visibleMainWindow());
    },
    15000,
    100,
  );
}

/** Runs the program directly and collects its exit code and standard error. */
function runToExit(
  cmd: string,
  args: string[],
  env: NodeJS.ProcessEnv,
): Promise<{ code: number | null; stderr: string }> {
  return new Promise((resolve) => {
    const proc = spawn(cmd, args, { env, stdio: ["ignore", "ignore", "pipe"] });
    let stderr = "";
    proc.stderr.on("data", (c: Buffer) => (stderr += c.toString()));
    const timer = setTimeout(() => proc.kill("SIGKILL"), 30000);
    proc.once("exit", (code) => {
      clearTimeout(timer);
      resolve({ code, stderr });
    });
  });
}

describe("lifecycle", { skip }, () => {
  const watcher = new Watcher();
  before(() => watcher.start());
  after(() => watcher.stop());

  test("the tray registers with its tooltip and menu; its quit item ends the process with 0", async () => {
    const dirs = makeDirs();
    try {
      const count = watcher.items.length;
      const app = launch(velmioBin, [], dirs);
      const item = await watcher.nextItem(count, app.proc.pid);
      const tooltip = await gdbusCall(
        item,
        "/StatusNotifierItem",
        "org.freedesktop.DBus.Properties.Get",
        "org.kde.StatusNotifierItem",
        "ToolTip",
      );
      assert.match(tooltip, /言舟 · Velmio/);
      const layout = await gdbusCall(item, "/MenuBar", "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]");
      assert.match(layout, /打开[\s\S]*退出/);
      await waitFor("the main window", visibleMainWindow, 20000);
      await clickMenuItem(item, 2);
      const exit = await Promise.race([app.exited, sleep(deadline(10000)).then(() => undefined)]);
      assert.ok(exit, "the process did not end after the quit item");
      assert.equal(exit.code, 0);
    } finally {
      rmSync(dirs.root, { recursive: true, force: true });
    }
  });

  describe("with the program under WebDriver", () => {
    let session: AppSession;
    let item: string;
    let wm = false;
    before(async () => {
      wm = await hasWindowManager();
      const count = watcher.items.length;
      session = await startApp();
      item = await watcher.nextItem(count);
    });
    after(() => session?.stop());

    test("closing main hides it to the tray; Activate brings it back without reloading the page", async (t) => {
      if (!wm) return t.skip("no window manager");
      await session.exec("window.__lifecycleMark = (window.__lifecycleMark || 0) + 1");
      const origin = await session.exec<number>("return performance.timeOrigin");
      const id = await waitFor("the main window", visibleMainWindow, 20000);
      await closeMainWindow(id);
      // Still running with the same page.
      assert.equal(await session.exec<number>("return window.__lifecycleMark"), 1);

      await activate(item);
      await waitFor("main shown again", visibleMainWindow, 10000);
      assert.equal(await session.exec<number>("return window.__lifecycleMark"), 1);
      assert.equal(await session.exec<number>("return performance.timeOrigin"), origin);
    });

    test("a second launch shows a minimised, hidden main window restored and focused, and exits with 0", async (t) => {
      if (!wm) return t.skip("no window manager");
      const id = await waitFor("the main window", visibleMainWindow, 20000);
      await run("xdotool", ["windowminimize", "--sync", id]);
      await waitFor("main minimised", async () => !(await visibleMainWindow()), 10000);

      // A launcher's startup id goes with the hand-over to the window that is raised.
      const token = `velmio-e2e-${process.pid}-${Date.now()}`;
      const second = launch(velmioBin, ["--ignored", "a|b"], session.dirs, undefined, { DESKTOP_STARTUP_ID: token });
      const exit = await Promise.race([second.exited, sleep(deadline(30000)).then(() => undefined)]);
      assert.ok(exit, "the second launch did not end");
      assert.equal(exit.code, 0);

      const shown = await waitFor("main shown", visibleMainWindow, 10000);
      const state = await xProperty(shown, "_NET_WM_STATE");
      assert.doesNotMatch(state, /_NET_WM_STATE_HIDDEN/);
      assert.match(await xProperty(shown, "_NET_STARTUP_ID"), new RegExp(`= "${token}"`));
      await waitFor(
        "main focused",
        async () => {
          const { stdout } = await run("xdotool", ["getactivewindow"]);
          return Number(stdout.trim()) === Number(shown);
        },
        5000,
      );
      assert.equal(await session.exec<number>("return window.__lifecycleMark"), 1);
      assert.equal((await xWindowsByName(MAIN_TITLE)).length >= 1, true);
    });
  });

  describe("on a session bus of its own", () => {
    let bus: PrivateBus;
    let dirs: ReturnType<typeof makeDirs>;
    const busEnv = () => ({ ...instanceEnv(dirs), ...bus.env() });
    before(async () => {
      dirs = makeDirs();
      bus = new PrivateBus(dirs.root);
      await bus.start();
    });
    after(async () => {
      await bus.stop();
      rmSync(dirs.root, { recursive: true, force: true });
    });

    /** Starts the program on the private bus; resolves with it once main is shown. */
    async function startOnBus() {
      const proc = spawn(velmioBin, [], { env: busEnv(), stdio: "ignore" });
      const exited = new Promise<number | null>((r) => proc.once("exit", (code) => r(code)));
      const id = await waitFor("the main window", visibleMainWindow, 20000);
      return { proc, exited, id };
    }

    // Nothing could bring a hidden window back: closing it quits, as desktop
    // programs without a tray do.
    for (const how of ["no watcher", "a watcher without a host"] as const) {
      test(`with ${how}, closing main ends the process with 0`, async (t) => {
        if (!(await hasWindowManager())) return t.skip("no window manager");
        const watcher = new Watcher();
        if (how !== "no watcher") await watcher.start(["--no-host"], { ...process.env, ...bus.env() });
        try {
          const app = await startOnBus();
          if (how !== "no watcher") await watcher.nextItem(0, app.proc.pid);
          await closeMainWindow(app.id);
          const code = await Promise.race([app.exited, sleep(deadline(10000)).then(() => "running")]);
          if (code === "running") app.proc.kill("SIGKILL");
          assert.equal(code, 0);
        } finally {
          watcher.stop();
        }
      });
    }

    test("a host that registers later takes the icon: closing main then hides it", async (t) => {
      if (!(await hasWindowManager())) return t.skip("no window manager");
      const watcher = new Watcher();
      await watcher.start(["--no-host"], { ...process.env, ...bus.env() });
      const app = await startOnBus();
      try {
        const item = await watcher.nextItem(0, app.proc.pid);
        await run(
          "gdbus",
          [
            "call",
            "--session",
            "--dest",
            "org.kde.StatusNotifierWatcher",
            "--object-path",
            "/StatusNotifierWatcher",
            "--method",
            "org.kde.StatusNotifierWatcher.RegisterStatusNotifierHost",
            "org.kde.StatusNotifierHost-1",
          ],
          { env: { ...process.env, ...bus.env() } },
        );
        await sleep(500); // the program reads the watcher's answer
        await closeMainWindow(app.id);
        await sleep(1000);
        assert.equal(app.proc.exitCode, null, "the program ended instead of hiding to the tray");
        await run(
          "gdbus",
          [
            "call",
            "--session",
            "--dest",
            item,
            "--object-path",
            "/StatusNotifierItem",
            "--method",
            "org.kde.StatusNotifierItem.Activate",
            "0",
            "0",
          ],
          { env: { ...process.env, ...bus.env() } },
        );
        await waitFor("main shown again", visibleMainWindow, 10000);
      } finally {
        app.proc.kill("SIGTERM");
        await app.exited;
        watcher.stop();
      }
    });
  });

  // Two launches close together always meet: whichever takes the lock runs and
  // shows its window, the other hands over and exits with 0. (The long run on
  // a loaded machine is tests/e2e/stress/launch-stress.test.ts.)
  test("launch pairs 0, 20, 50 and 100 ms apart leave one instance each time", async () => {
    const pairs = [0, 20, 50, 100].flatMap((gap) => [{ gap }, { gap }, { gap, otherRuntime: true }]);
    const failures: string[] = [];
    // A few pairs at a time, each with its own folders (so its own lock).
    for (let at = 0; at < pairs.length; at += 4) {
      await Promise.all(
        pairs.slice(at, at + 4).map(async (pair, n) => {
          const { failure } = await launchPair(pair);
          if (failure)
            failures.push(
              `pair ${at + n} (${pair.gap} ms${pair.otherRuntime ? ", two runtime folders" : ""}): ${failure}`,
            );
        }),
      );
    }
    assert.deepEqual(failures, []);
  });

  // The lock is the data folder's: a launch from a shell with another runtime
  // folder, or none (su, sudo, some remote sessions), on the same data folder
  // reaches the running instance instead of starting a second one on the same
  // cache, key and web storage.
  test("the same data folder with another or no runtime folder keeps one instance", async () => {
    const dirs = makeDirs();
    const otherRuntime = join(dirs.root, "run-2");
    mkdirSync(otherRuntime, { mode: 0o700 });
    const first = launch(velmioBin, [], dirs);
    try {
      await waitFor("the first instance's main window", () => mainWindowOf(first), 30000);
      for (const runtime of [otherRuntime, undefined]) {
        const what = runtime ? "another runtime folder" : "no runtime folder";
        const second = launch(velmioBin, [], dirs, undefined, { XDG_RUNTIME_DIR: runtime });
        const exit = await Promise.race([second.exited, sleep(deadline(30000)).then(() => undefined)]);
        second.proc.kill("SIGKILL");
        assert.ok(exit, `${what}: the second launch still ran`);
        assert.equal(exit.code, 0, what);
        assert.equal(first.proc.exitCode, null, `${what}: the running instance ended`);
      }
      assert.ok(handoverSocket(dirs)?.startsWith(dirs.runtime), "the socket stays in the first runtime folder");
    } finally {
      first.proc.kill("SIGTERM");
      await Promise.race([first.exited, sleep(5000)]);
      first.proc.kill("SIGKILL");
      await removeInstance(dirs);
    }
  });

  test("2,000 idle connections to the hand-over socket leave page calls and a second launch answered", async () => {
    const session = await startApp();
    const sockets: Socket[] = [];
    try {
      const path = handoverSocket(session.dirs);
      assert.ok(path, "the lock file names no socket");
      const opened = await Promise.all(
        Array.from(
          { length: 2000 },
          () =>
            new Promise<boolean>((resolve) => {
              const s = connect({ path });
              sockets.push(s);
              s.once("connect", () => resolve(true));
              s.once("error", () => resolve(false));
            }),
        ),
      );
      assert.ok(opened.filter(Boolean).length > 100, "the idle connections were not made");
      const answer = await pageCall(session, "get_device_name");
      assert.equal(typeof answer.resolved, "string", JSON.stringify(answer));
      const second = launch(velmioBin, [], session.dirs);
      const exit = await Promise.race([second.exited, sleep(deadline(30000)).then(() => undefined)]);
      second.proc.kill("SIGKILL");
      assert.ok(exit, "the second launch was not answered");
      assert.equal(exit.code, 0);
    } finally {
      for (const s of sockets) s.destroy();
      await session.stop();
    }
  });

  test("a corrupt messages.sqlite3 ends the start with 101 and the setup-hook message", async () => {
    const dirs = makeDirs();
    try {
      const dataDir = join(dirs.data, "com.velmio.desktop");
      mkdirSync(dataDir, { recursive: true });
      writeFileSync(join(dataDir, "messages.sqlite3"), "x".repeat(4096));
      const r = await runToExit(velmioBin, [], instanceEnv(dirs));
      assert.equal(r.code, 101, r.stderr);
      assert.ok(r.stderr.includes(`${SETUP_PREFIX}file is not a database`), r.stderr);
    } finally {
      rmSync(dirs.root, { recursive: true, force: true });
    }
  });

  test("a read-only application-data directory ends the start with 101 and the setup-hook message", async () => {
    const dirs = makeDirs();
    try {
      const dataDir = join(dirs.data, "com.velmio.desktop");
      mkdirSync(dataDir, { recursive: true });
      let cmd = velmioBin;
      let args: string[] = [];
      if (process.getuid?.() === 0) {
        // Root writes through mode bits: make the directory a read-only mount
        // in a mount namespace of the program's own.
        cmd = "unshare";
        args = ["-m", "sh", "-c", 'mount --bind -o ro "$1" "$1" && exec "$2"', "sh", dataDir, velmioBin];
      } else {
        chmodSync(dataDir, 0o500);
      }
      const r = await runToExit(cmd, args, instanceEnv(dirs));
      assert.equal(r.code, 101, r.stderr);
      assert.ok(r.stderr.includes(SETUP_PREFIX), r.stderr);
      assert.ok(r.stderr.includes("unable to open database file") || r.stderr.includes("readonly"), r.stderr);
    } finally {
      try {
        chmodSync(join(dirs.data, "com.velmio.desktop"), 0o700);
      } catch {
        /* already gone */
      }
      rmSync(dirs.root, { recursive: true, force: true });
    }
  });
});
