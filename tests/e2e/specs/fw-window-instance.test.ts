// Native windows of the framework and the single-instance hand-over,
// driven through fw-test-app.
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { after, before, describe, it } from "node:test";
import {
  AppSession,
  fwTestApp,
  handoverSocket,
  hasWindowManager,
  launch,
  makeDirs,
  skipUnlessBuilt,
  sleep,
  waitFor,
  xGeometry,
  xProperty,
  xWindowsByName,
} from "../lib/harness.ts";
import { fwCall, startFwTestApp } from "../lib/fw.ts";

const skip = skipUnlessBuilt(fwTestApp);

type Info = {
  outer: { x: number; y: number; width: number; height: number };
  visible: boolean;
  focused: boolean;
  minimized: boolean;
  maximized: boolean;
  scale: number;
  currentMonitor: { geometry: { width: number; height: number }; workArea: { width: number }; scale: number } | null;
};
const info = async (app: AppSession, label = "main") => (await fwCall(app, "window_info", { label })).value as Info;
const op = (app: AppSession, args: Record<string, unknown>) => fwCall(app, "window_op", args);

describe("windows", { skip }, () => {
  let app: AppSession;
  before(async () => (app = await startFwTestApp()));
  after(() => app?.stop());

  it("creates the main window with its title, size, minimum size and no decorations", async () => {
    const [id] = await waitFor("the main X window", async () => {
      const ids = await xWindowsByName("^FW Test · 测试$", true);
      return ids.length ? ids : undefined;
    });
    const g = await xGeometry(id);
    assert.deepEqual([g.width, g.height], [640, 480]);
    const hints = await xProperty(id, "WM_NORMAL_HINTS");
    assert.match(hints, /minimum size: 320 by 240/);
    const motif = await xProperty(id, "_MOTIF_WM_HINTS");
    // flags, functions, decorations: decorations 0 means no frame.
    assert.match(motif, /=\s*0x2, 0x0, 0x0/);
  });

  it("reports geometry, monitors and keeps the notification window hidden and unfocusable", async () => {
    const main = await info(app);
    assert.equal(main.visible, true);
    assert.equal(main.scale, 1);
    assert.deepEqual([main.currentMonitor?.geometry.width, main.currentMonitor?.geometry.height], [1280, 1024]);
    const notif = await info(app, "message-notifications");
    assert.equal(notif.visible, false);
    assert.equal(notif.focused, false);
  });

  it("shows a window without taking the keyboard focus, and restores its position", async () => {
    assert.equal((await op(app, { op: "focus" })).ok, true);
    await waitFor("main focused", async () => (await info(app)).focused);
    assert.equal((await op(app, { label: "message-notifications", op: "set_position", x: 900, y: 700 })).ok, true);
    assert.equal((await op(app, { label: "message-notifications", op: "show" })).ok, true);
    await waitFor("shown", async () => (await info(app, "message-notifications")).visible);
    await sleep(500);
    assert.equal((await info(app)).focused, true, "main kept the focus");
    const shown = await info(app, "message-notifications");
    assert.deepEqual([shown.outer.x, shown.outer.y], [900, 700]);
    await op(app, { label: "message-notifications", op: "hide" });
    await op(app, { label: "message-notifications", op: "show" });
    await sleep(500);
    const again = await info(app, "message-notifications");
    assert.deepEqual([again.outer.x, again.outer.y], [900, 700]);
    await op(app, { label: "message-notifications", op: "hide" });
  });

  it("sends focus changes to the window's own listeners", async () => {
    await app.switchToLabel("main");
    await app.evalAsync("return window.fwListen('window-focus-changed')");
    await app.exec("window.fwEvents.length = 0");
    await op(app, { label: "message-notifications", op: "show" });
    await sleep(200);
    // Focus the notification window by hand is refused (not focusable): move focus away with xdotool instead.
    await op(app, { op: "minimize" });
    const got = await waitFor(
      "a focus event",
      async () => {
        const ev = await app.exec<{ event: string; payload: { focused: boolean } }[]>("return window.fwEvents");
        return ev.find((e) => e.event === "window-focus-changed" && e.payload.focused === false);
      },
      5000,
    ).catch(() => undefined);
    await op(app, { op: "unminimize" });
    await op(app, { op: "focus" });
    await op(app, { label: "message-notifications", op: "hide" });
    if (await hasWindowManager()) assert.ok(got, "an unfocus event arrived");
  });

  it("minimises, maximises and answers is_focused from the page", { skip: false }, async () => {
    if (!(await hasWindowManager())) return;
    await op(app, { op: "focus" });
    await waitFor("focused", async () => (await fwCall(app, "plugin:window|is_focused")).value === true);
    assert.equal((await fwCall(app, "plugin:window|toggle_maximize")).value, null);
    await waitFor("maximized", async () => (await info(app)).maximized);
    await fwCall(app, "plugin:window|toggle_maximize");
    await waitFor("restored", async () => !(await info(app)).maximized);
    assert.equal((await fwCall(app, "plugin:window|minimize")).value, null);
    await waitFor("minimized", async () => (await info(app)).minimized);
    await op(app, { op: "unminimize" });
    await waitFor("unminimized", async () => !(await info(app)).minimized);
  });

  it("set_size changes the inner size in logical pixels", async () => {
    await op(app, { op: "set_size", width: 700, height: 500 });
    const [id] = await xWindowsByName("^FW Test · 测试$", true);
    await waitFor("resized", async () => (await xGeometry(id)).width === 700);
    assert.equal((await xGeometry(id)).height, 500);
  });
});

describe("single instance", { skip }, () => {
  it("a second launch hands over its directory and arguments and exits 0 at once", async () => {
    const dirs = makeDirs();
    const app = await startFwTestApp({ dirs });
    try {
      const second = launch(fwTestApp, ["a|b", "plain", ""], dirs, "/tmp");
      const done = await second.exited;
      assert.equal(done.code, 0);
      // It hands over and leaves: well before the wait for a stalled instance below would end.
      assert.ok(done.ms < 9500, `took ${done.ms} ms`);
      const got = await waitFor("the hand-over", async () => {
        const v = (await fwCall(app, "second_instances")).value as { cwd: string; args: string[] }[];
        return v.length ? v : undefined;
      });
      assert.equal(got[0].cwd, "/tmp");
      assert.deepEqual(got[0].args, [fwTestApp, "a", "b", "plain", ""]);
      assert.equal(await app.exec("return document.title"), "fw test");
      const windows = await xWindowsByName("^FW Test · 测试$");
      assert.equal(windows.length, 1, "no second window");

      // A running instance that does not answer: the launch waits ~10 s, then exits 0.
      const pid = (await fwCall(app, "process_id")).value as number;
      process.kill(pid, "SIGSTOP");
      try {
        const stalled = await launch(fwTestApp, ["x"], dirs).exited;
        assert.equal(stalled.code, 0);
        assert.ok(stalled.ms >= 9500 && stalled.ms < 60000, `took ${stalled.ms} ms`);
      } finally {
        process.kill(pid, "SIGCONT");
      }
    } finally {
      await app.stop();
    }
  });

  it("after the running instance is killed or exits, a new launch becomes the running instance", async () => {
    const dirs = makeDirs();
    const first = launch(fwTestApp, [], dirs);
    const sock = await waitFor("the first instance's socket", async () => handoverSocket(dirs));
    assert.ok(sock.startsWith(dirs.runtime), sock);
    first.proc.kill("SIGKILL");
    await first.exited;

    const next = launch(fwTestApp, [], dirs);
    const early = await Promise.race([next.exited, sleep(2500).then(() => "running" as const)]);
    assert.equal(early, "running", "the new launch keeps running");
    const third = await launch(fwTestApp, ["hello"], dirs).exited;
    assert.equal(third.code, 0, "it hands over to the new running instance");
    next.proc.kill("SIGTERM");
    await next.exited;
    assert.equal(existsSync(sock), true, "a killed instance leaves its socket");

    const after = launch(fwTestApp, [], dirs);
    const stillRunning = await Promise.race([after.exited, sleep(2000).then(() => "running" as const)]);
    assert.equal(stillRunning, "running", "a stale socket does not block a new launch");
    after.proc.kill("SIGKILL");
    await after.exited;
  });
});
