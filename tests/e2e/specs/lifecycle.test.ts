// The tray, hiding the main window to it, the second launch and the setup
// hook's failures, on the real program with a stand-in StatusNotifierWatcher
// on the private session bus.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFile, spawn, ChildProcess } from "node:child_process";
import { mkdirSync, writeFileSync, chmodSync, existsSync, rmSync } from "node:fs";
import { join } from "node:path";
import { promisify } from "node:util";
import {
  AppSession,
  hasWindowManager,
  instanceEnv,
  launch,
  makeDirs,
  repoRoot,
  skipUnlessBuilt,
  startApp,
  velmioBin,
  waitFor,
  xGeometry,
  xProperty,
  xWindowsByName,
  sleep,
} from "../lib/harness.js";

const run = promisify(execFile);
const watcherBin = process.env.SNI_WATCHER_BIN ?? join(repoRoot, "build/bin/sni-watcher-standin");
const skip = skipUnlessBuilt(velmioBin) ?? (existsSync(watcherBin) ? undefined : `${watcherBin} is not built`);
const MAIN_TITLE = "Velmio$"; // "言舟 · Velmio"
const SETUP_PREFIX = "Failed to setup app: error encountered during setup hook: ";

/** The stand-in watcher: every item that registers, in order. */
class Watcher {
  readonly items: string[] = [];
  private proc!: ChildProcess;

  async start(): Promise<void> {
    this.proc = spawn(watcherBin, [], { stdio: ["ignore", "pipe", "inherit"] });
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
    return waitFor("a tray registration", async () =>
      this.items.slice(count).find((s) => pid === undefined || s.startsWith(`org.kde.StatusNotifierItem-${pid}-`)),
      20000,
    );
  }

  stop(): void {
    this.proc?.kill("SIGTERM");
  }
}

async function gdbusCall(dest: string, path: string, method: string, ...args: string[]): Promise<string> {
  const { stdout } = await run("gdbus", ["call", "--session", "--dest", dest, "--object-path", path, "--method", method, ...args]);
  return stdout;
}

const activate = (item: string) => gdbusCall(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem.Activate", "0", "0");
const clickMenuItem = (item: string, id: number) =>
  gdbusCall(item, "/MenuBar", "com.canonical.dbusmenu.Event", String(id), "clicked", "<0>", "0");

async function visibleMainWindow(): Promise<string | undefined> {
  for (const id of await xWindowsByName(MAIN_TITLE, true)) if ((await xGeometry(id)).mapped) return id;
  return undefined;
}

/** Runs the program directly and collects its exit code and standard error. */
function runToExit(cmd: string, args: string[], env: NodeJS.ProcessEnv): Promise<{ code: number | null; stderr: string }> {
  return new Promise((resolve) => {
    const proc = spawn(cmd, args, { env, stdio: ["ignore", "ignore", "pipe"] });
    let stderr = "";
    proc.stderr!.on("data", (c: Buffer) => (stderr += c.toString()));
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
      const tooltip = await gdbusCall(item, "/StatusNotifierItem", "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", "ToolTip");
      assert.match(tooltip, /言舟 · Velmio/);
      const layout = await gdbusCall(item, "/MenuBar", "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]");
      assert.match(layout, /打开[\s\S]*退出/);
      await waitFor("the main window", visibleMainWindow, 20000);
      await clickMenuItem(item, 2);
      const exit = await Promise.race([app.exited, sleep(10000).then(() => undefined)]);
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
      session = await startApp({ bin: velmioBin });
      item = await watcher.nextItem(count);
    });
    after(() => session?.stop());

    test("closing main hides it to the tray; Activate brings it back without reloading the page", async (t) => {
      if (!wm) return t.skip("no window manager");
      await session.exec("window.__lifecycleMark = (window.__lifecycleMark || 0) + 1");
      const origin = await session.exec<number>("return performance.timeOrigin");
      const id = await waitFor("the main window", visibleMainWindow, 20000);
      // A system close (Alt+F4 through openbox); the focus may take a moment to settle.
      const closed = await waitFor("main hidden", async () => {
        if (!(await visibleMainWindow())) return true;
        await run("xdotool", ["windowactivate", "--sync", id]).catch(() => undefined);
        await run("xdotool", ["key", "--clearmodifiers", "alt+F4"]);
        await sleep(700);
        return !(await visibleMainWindow());
      }, 15000, 100);
      assert.ok(closed);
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

      const second = launch(velmioBin, ["--ignored", "a|b"], session.dirs);
      const exit = await Promise.race([second.exited, sleep(15000).then(() => undefined)]);
      assert.ok(exit, "the second launch did not end");
      assert.equal(exit.code, 0);

      const shown = await waitFor("main shown", visibleMainWindow, 10000);
      const state = await xProperty(shown, "_NET_WM_STATE");
      assert.doesNotMatch(state, /_NET_WM_STATE_HIDDEN/);
      await waitFor("main focused", async () => {
        const { stdout } = await run("xdotool", ["getactivewindow"]);
        return Number(stdout.trim()) === Number(shown);
      }, 5000);
      assert.equal(await session.exec<number>("return window.__lifecycleMark"), 1);
      assert.equal((await xWindowsByName(MAIN_TITLE)).length >= 1, true);
    });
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
