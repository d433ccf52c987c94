// The notification window on the real program: where X puts it for one to
// four cards, that it is unmapped with none, which page receives which event,
// and that opening a card brings a hidden main window back.
import assert from "node:assert/strict";
import { ChildProcess, spawn } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test, type TestContext } from "node:test";
import {
  AppSession,
  hasWindowManager,
  run,
  skipUnlessBuilt,
  sleep,
  startApp,
  waitFor,
  xGeometry,
  XGeometry,
  xWindowsByName,
} from "../lib/harness.ts";
import { artifactsDir, startWatcher, watcherBin } from "../lib/web.ts";

const skip = skipUnlessBuilt();
const POPUP_TITLE = "新消息$"; // "言舟 · 新消息"
const MAIN_TITLE = "Velmio$"; // "言舟 · Velmio"
const POPUP = "message-notifications";
const UPDATED = "message-notifications-updated";
const OPEN = "open-notification-conversation";
const SESSION = "e2e-session";

type Delivered = { event: string; payload: unknown };

const card = (n: number, conversation = `c${n}`) => ({
  id: `m${n}`,
  conversationId: conversation,
  sessionId: SESSION,
  title: `会话 ${n}`,
  body: `消息 ${n}`,
  unreadCount: n,
});

/** Calls a command from the page WebDriver is on; fails on an error answer. */
async function call(app: AppSession, command: string, args: unknown = {}): Promise<unknown> {
  const r = await app.invoke(command, args);
  assert.ok(r.ok, `${command}: ${r.failed ?? JSON.stringify(r.value)}`);
  return r.value;
}

/** Records the two notification events in the current page. */
async function listenBoth(app: AppSession): Promise<void> {
  await app.evalAsync(`
    window.__notifEvents = [];
    const bridge = window.__VELMIO_IPC__;
    let id = 9000;
    for (const event of ${JSON.stringify([UPDATED, OPEN])}) {
      const handler = ++id;
      bridge.handlers.set(handler, (payload, name) => window.__notifEvents.push({ event: name, payload }));
      const r = await fetch("ipc://localhost/" + encodeURIComponent("plugin:event|listen"), {
        method: "POST",
        headers: { "content-type": "application/json", "x-velmio-invoke-key": bridge.key },
        body: JSON.stringify({ event, handler }),
      });
      if (!r.ok) throw new Error(await r.text());
    }`);
}

const recorded = (app: AppSession) => app.exec<Delivered[]>("return window.__notifEvents || []");
const clearRecorded = (app: AppSession) => app.exec("window.__notifEvents = []");

/** The work area openbox reports for the first desktop (the whole screen without a panel). */
async function workArea(): Promise<{ x: number; y: number; width: number; height: number }> {
  try {
    const { stdout } = await run("xprop", ["-root", "_NET_WORKAREA"]);
    const [x, y, width, height] = (stdout.split("=")[1] ?? "").split(",").map((s) => Number(s.trim()));
    if ([x, y, width, height].every(Number.isFinite)) return { x, y, width, height };
  } catch {
    /* no window manager property: fall back to the root window */
  }
  const { stdout } = await run("xwininfo", ["-root"]);
  const num = (label: string) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(stdout)?.[1]);
  return { x: 0, y: 0, width: num("Width"), height: num("Height") };
}

/** The notification window's X geometry, once it is mapped. */
async function mappedPopup(): Promise<XGeometry | undefined> {
  for (const id of await xWindowsByName(POPUP_TITLE)) {
    const g = await xGeometry(id);
    if (g.mapped) return g;
  }
  return undefined;
}

async function visibleMain(): Promise<string | undefined> {
  for (const id of await xWindowsByName(MAIN_TITLE, true)) if ((await xGeometry(id)).mapped) return id;
  return undefined;
}

const DESKTOP = [15, 42, 92]; // #0f2a5c, dark and unlike any card colour

/**
 * Shows one card over a dark desktop (main minimised for the while) and
 * checks the screenshot: the window has the colour depth `depth`, its
 * corners and the padding around the card show the desktop (darkened at most
 * by the card's shadow, never lighter: no frame), and the card is drawn.
 *
 * A card goes by itself after six seconds unless the pointer rests on the
 * stack, and on a busy machine the screenshots can take longer than that: the
 * pointer is held over the card while it is looked at, and a card that went
 * before the pointer reached it is shown again.
 */
async function checkCardOverDarkDesktop(t: TestContext, app: AppSession, depth: number, name: string): Promise<void> {
  await run("xsetroot", ["-solid", "#0f2a5c"]);
  const main = await waitFor("the main window", visibleMain, 10000);
  await run("xdotool", ["windowminimize", "--sync", main]);
  t.after(() => run("xdotool", ["windowactivate", "--sync", main]).then(() => undefined));
  t.after(() => run("xdotool", ["mousemove", "--sync", "0", "0"]).then(() => undefined));
  let shown = 0;
  const show = async (): Promise<XGeometry> => {
    shown += 1;
    await call(app, "show_message_notification", { notification: { ...card(1), id: `m1-${shown}` } });
    const g = await waitFor(
      "the popup with one card",
      async () => {
        const g = await mappedPopup();
        return g && g.height === 128 ? g : undefined;
      },
      10000,
    );
    await run("xdotool", ["mousemove", "--sync", String(g.x + g.width / 2), String(g.y + g.height / 2)]);
    return g;
  };
  let popup = await show();
  const { stdout: info } = await run("xwininfo", ["-id", popup.id]);
  assert.match(info, new RegExp(`Depth: ${depth}\\b`));
  const file = join(artifactsDir, `${name}.png`);
  mkdirSync(artifactsDir, { recursive: true });
  const margin = 20;
  const pixel = async (x: number, y: number) => {
    const { stdout } = await run("convert", [
      file,
      "-format",
      `%[fx:int(255*r)],%[fx:int(255*g)],%[fx:int(255*b)]`,
      "-crop",
      `1x1+${x}+${y}`,
      "info:",
    ]);
    return stdout.trim().split(",").map(Number);
  };
  // What is wrong with the screen as it is now, or undefined once the card has appeared (its animation
  // done, the compositor's paint caught up) with the desktop around it.
  const fault = async (): Promise<string | undefined> => {
    if (!(await mappedPopup())) {
      popup = await show();
      return "the card went before it was seen";
    }
    await run("import", [
      "-window",
      "root",
      "-crop",
      `${popup.width + 2 * margin}x${popup.height + 2 * margin}+${popup.x - margin}+${popup.y - margin}`,
      "+repage",
      file,
    ]);
    // What lies beside the window: the dark desktop (a compositing manager may
    // paint the root its own way).
    const desktop = await pixel(margin - 10, margin + 64);
    if (depth === 24 && desktop.join() !== DESKTOP.join()) return `the desktop beside the window is ${desktop.join()}`;
    const nearDesktop = (p: number[]) => p.every((v, i) => v <= desktop[i] + 8 && v >= desktop[i] * 0.5 - 8);
    for (const [x, y] of [
      [2, 2],
      [popup.width - 3, 2],
      [2, popup.height - 3],
      [popup.width - 3, popup.height - 3],
      [3, 64],
      [popup.width / 2, 2],
      [9, 9],
    ]) {
      const p = await pixel(margin + x, margin + y);
      if (!nearDesktop(p)) return `(${x}, ${y}) of the window is ${p.join()}, not the desktop behind it`;
    }
    if (nearDesktop(await pixel(margin + 30, margin + 64))) return "the card is not drawn";
    return undefined;
  };
  let last: string | undefined;
  await waitFor(
    "the card over the desktop",
    async () => {
      last = await fault();
      return last === undefined;
    },
    30000,
    250,
  ).catch(() => assert.fail(last));
}

describe("notification window", { skip }, () => {
  let app: AppSession;
  let watcher: ChildProcess | undefined;

  before(async () => {
    watcher = await startWatcher();
    app = await startApp();
    await app.switchToLabel(POPUP);
    await listenBoth(app);
    await app.switchToLabel("main");
    await listenBoth(app);
    await call(app, "set_notification_session", { sessionId: SESSION, hideContent: false });
  });
  after(async () => {
    await app?.stop();
    watcher?.kill("SIGTERM");
  });

  test("one to four cards: mapped at the bottom right of the work area, sized for at most three", async () => {
    const area = await workArea();
    for (let n = 1; n <= 4; n++) {
      await call(app, "show_message_notification", { notification: card(n) });
      const shown = Math.min(n, 3);
      const want = {
        x: area.x + area.width - 360 - 12,
        y: area.y + area.height - (shown * 120 + 8) - 12,
        width: 360,
        height: shown * 120 + 8,
      };
      const got = await waitFor(
        `the popup with ${n} cards`,
        async () => {
          const g = await mappedPopup();
          return g && g.height === want.height && g.y === want.y ? g : undefined;
        },
        10000,
      ).catch(async () => mappedPopup());
      assert.ok(got, `not mapped with ${n} cards`);
      assert.deepEqual({ x: got.x, y: got.y, width: got.width, height: got.height }, want, `${n} cards`);
    }
  });

  // Xvfb has no compositing manager: the window cannot be see-through, so it
  // shows only its cards and the desktop stays visible around them.
  test("a card over a dark desktop has no frame around it", async (t) => {
    if (!(await hasWindowManager())) return t.skip("no window manager");
    for (const id of ["c1", "c2", "c3", "c4"])
      await call(app, "dismiss_conversation_notifications", { conversationId: id });
    await checkCardOverDarkDesktop(t, app, 24, "notification-card-dark-desktop");
  });

  test("showing the popup does not take the focus from the main window", async (t) => {
    if (!(await hasWindowManager())) return t.skip("no window manager");
    const main = await waitFor("the main window", visibleMain, 10000);
    await run("xdotool", ["windowactivate", "--sync", main]);
    await call(app, "show_message_notification", { notification: card(10) });
    await waitFor("the popup mapped", mappedPopup, 10000);
    await sleep(500); // a window manager that gives the focus to new windows has done so by now
    const { stdout } = await run("xdotool", ["getactivewindow"]);
    assert.equal(Number(stdout.trim()), Number(main));
  });

  test("the card list reaches the notification page only", async () => {
    await clearRecorded(app);
    await app.switchToLabel(POPUP);
    await clearRecorded(app);
    await app.switchToLabel("main");
    await call(app, "show_message_notification", { notification: card(20) });
    await app.switchToLabel(POPUP);
    const got = await waitFor("the update in the notification page", async () => {
      const r = await recorded(app);
      return r.length ? r : undefined;
    });
    assert.equal(got[0].event, UPDATED);
    const ids = (got[got.length - 1].payload as { id: string }[]).map((c) => c.id);
    assert.equal(ids[ids.length - 1], "m20");
    assert.ok(ids.length <= 3);
    await app.switchToLabel("main");
    await sleep(300);
    assert.deepEqual(await recorded(app), [], "the main page received the card list");
  });

  test("with no card the popup is unmapped", async () => {
    await app.switchToLabel("main");
    for (const id of ["c1", "c2", "c3", "c4", "c10", "c20"])
      await call(app, "dismiss_conversation_notifications", { conversationId: id });
    await waitFor("the popup unmapped", async () => !(await mappedPopup()), 10000);
  });

  test("opening a card shows a hidden main window and tells only the main page", async (t) => {
    if (!watcher) return t.skip(`${watcherBin} is not built`);
    if (!(await hasWindowManager())) return t.skip("no window manager");
    await app.switchToLabel("main");
    await call(app, "show_message_notification", { notification: card(30, "conv-open") });
    await clearRecorded(app);
    const main = await waitFor("the main window", visibleMain, 10000);
    await run("xdotool", ["windowactivate", "--sync", main]);
    await run("xdotool", ["key", "--clearmodifiers", "alt+F4"]);
    await waitFor("main hidden", async () => !(await visibleMain()), 10000);

    await app.switchToLabel(POPUP);
    await clearRecorded(app);
    assert.equal(await call(app, "open_message_notification", { id: "m30" }), null);
    await waitFor("main shown", visibleMain, 10000);
    const left = (await call(app, "message_notifications")) as { conversationId: string }[];
    assert.ok(!left.some((c) => c.conversationId === "conv-open"), "the opened conversation's card stayed");
    await sleep(300);
    assert.ok(!(await recorded(app)).some((e) => e.event === OPEN), "the notification page received the open event");

    await app.switchToLabel("main");
    const opened = await waitFor("the open event in the main page", async () => {
      const r = (await recorded(app)).filter((e) => e.event === OPEN);
      return r.length ? r : undefined;
    });
    assert.deepEqual(opened, [{ event: OPEN, payload: { conversationId: "conv-open", sessionId: SESSION } }]);
    assert.ok(!(await recorded(app)).some((e) => e.event === UPDATED), "the main page received the card list");
  });
});

// With a compositing manager the window has an alpha channel and the page's
// transparent background lets the desktop through around the card.
describe("notification window on a compositing screen", { skip }, () => {
  let app: AppSession;
  let compositor: ChildProcess | undefined;

  before(async () => {
    compositor = spawn("xcompmgr", ["-n"], { stdio: "ignore" });
    await sleep(1000); // it takes the screen's compositing selection
    assert.equal(compositor.exitCode, null, "xcompmgr did not start");
    app = await startApp();
    await call(app, "set_notification_session", { sessionId: SESSION, hideContent: false });
  });
  after(async () => {
    await app?.stop();
    compositor?.kill("SIGTERM");
  });

  test("around a card the desktop shows through the window", async (t) => {
    if (!(await hasWindowManager())) return t.skip("no window manager");
    await checkCardOverDarkDesktop(t, app, 32, "notification-card-composited");
  });
});
