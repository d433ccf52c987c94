// The front end in the real program against the demo chat server: the login
// page in both themes and widths, signing in behind a solved challenge, the
// socket and a pushed envelope, the one refresh and retry after a 401,
// sign-out, and the title bar acting on the X window.
import assert from "node:assert/strict";
import { ChildProcess } from "node:child_process";
import { after, before, describe, test } from "node:test";
import { AppSession, hasWindowManager, skipUnlessBuilt, startApp, waitFor, xGeometry } from "../lib/harness.ts";
import { conversationEnvelope } from "../../../tools/test-server/src/server.ts";
import {
  DEMO,
  MAIN_TITLE,
  SIGNED_IN,
  chatShellMounted,
  control,
  css,
  loginSelectors,
  netWmState,
  reloadWithTheme,
  resizeWindow,
  screenshot,
  serverQuiet,
  serverRequests,
  signIn,
  sleep,
  startPageServer,
  startWatcher,
  textOf,
  userId,
  visibleWindow,
  waitForLoginReady,
  waitForSelector,
  xdotool,
  type LoggedRequest,
  type TestServer,
} from "../lib/web.ts";

const skip = skipUnlessBuilt();
const NARROW = 680;
const WIDE = 1200;
const HEIGHT = 800;

interface Box {
  left: number;
  top: number;
  right: number;
  bottom: number;
}
const box = (app: AppSession, selector: string) =>
  app.exec<Box | null>(
    "const e = document.querySelector(arguments[0]); if (!e) return null; const r = e.getBoundingClientRect(); return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };",
    selector,
  );

/**
 * Two real presses in quick succession, sent by one xdotool so that starting a
 * second process cannot stretch the gap past the double-click time on a busy
 * machine (xdotool's own `click --repeat` gets lost in the move grab).
 */
async function doubleClickAt(p: { x: number; y: number }): Promise<void> {
  await xdotool("mousemove", "--sync", String(p.x), String(p.y));
  await xdotool("mousedown", "1", "mouseup", "1", "sleep", "0.06", "mousedown", "1", "mouseup", "1");
}

const calls = (log: LoggedRequest[]) => log.map((r) => `${r.method} ${r.path}${r.query} ${r.status}`);
const same = (a: LoggedRequest, b: LoggedRequest) => a.method === b.method && a.path === b.path && a.query === b.query;

describe("front end: login, session and frame", { skip }, () => {
  let server: TestServer;
  let app: AppSession;
  let watcher: ChildProcess | undefined;
  let mainId: string;
  let wm = false;

  before(async () => {
    server = await startPageServer();
    wm = await hasWindowManager();
    watcher = await startWatcher();
    app = await startApp();
    mainId = await waitFor("the main window", () => visibleWindow(MAIN_TITLE), 20000);
  });
  after(async () => {
    await app?.stop();
    watcher?.kill("SIGTERM");
    await server?.close();
  });

  test("the login page renders in light and dark, wide and narrow, with Chinese text in a CJK font", async (t) => {
    await waitForLoginReady(app);
    assert.equal(await app.exec<string>("return document.title"), "言舟 · Velmio");
    assert.equal(await app.exec<string>("return document.documentElement.lang"), "zh-CN");
    assert.equal((await textOf(app, ".login-body h2")).trim(), "登录");
    assert.equal((await textOf(app, loginSelectors.submit)).trim(), "继续");
    assert.equal(
      await app.exec<boolean>("return document.querySelector(arguments[0]).disabled", loginSelectors.submit),
      false,
    );
    assert.match(await textOf(app, ".pow-line"), /已通过安全验证/);

    // The page's own font stack resolves the Chinese texts to the installed CJK face: the
    // same advance as drawing them in that face explicitly, and full-width ideographs.
    const fonts = await app.exec<{ page: number; cjk: number; serif: number; ideograph: number; size: number }>(`
      const h = document.querySelector('.login-name h1');
      const style = getComputedStyle(document.body);
      const ctx = document.createElement('canvas').getContext('2d');
      const text = '言舟 · 安全、简洁，连接每一次对话';
      const measure = (family) => { ctx.font = '20px ' + family; return ctx.measureText(text).width; };
      ctx.font = '20px ' + style.fontFamily;
      const ideograph = ctx.measureText('言').width;
      return { page: measure(style.fontFamily), cjk: measure('"Noto Sans CJK SC"'), serif: measure('"Noto Serif CJK SC"'), ideograph, size: 20 };`);
    assert.ok(
      Math.abs(fonts.page - fonts.cjk) < 0.5,
      `page font advance ${fonts.page} vs Noto Sans CJK SC ${fonts.cjk}`,
    );
    assert.ok(Math.abs(fonts.ideograph - fonts.size) < 1, `an ideograph is ${fonts.ideograph}px wide at 20px`);

    const shots: string[] = [];
    for (const width of [WIDE, NARROW]) {
      if (wm) await resizeWindow(app, mainId, width, HEIGHT);
      else t.diagnostic("no window manager: the window keeps its size");
      for (const theme of ["light", "dark"] as const) {
        await reloadWithTheme(app, theme);
        await waitForLoginReady(app);
        const bg = await app.exec<string>("return getComputedStyle(document.body).backgroundColor");
        const hero = await box(app, ".login-hero");
        const panel = await box(app, ".login-panel");
        assert.ok(hero && panel);
        const inner = await app.exec<number>("return window.innerWidth");
        if (inner < 860) assert.ok(hero.bottom <= panel.top + 1, `hero stacks above the panel at ${inner}px`);
        else assert.ok(hero.right <= panel.left + 1, `hero beside the panel at ${inner}px`);
        const name = `login-${theme}-${inner <= 700 ? "narrow" : "wide"}`;
        shots.push(name);
        await screenshot(mainId, name);
        t.diagnostic(`${name}: ${inner}px, body background ${bg}`);
      }
    }
    // Light and dark really differ.
    await reloadWithTheme(app, "light");
    const colours =
      "const h = getComputedStyle(document.querySelector('.login-body h2')).color; return getComputedStyle(document.body).backgroundColor + ' / ' + h";
    const light = await app.exec<string>(colours);
    await reloadWithTheme(app, "dark");
    const dark = await app.exec<string>(colours);
    assert.notEqual(light, dark);
    if (wm) await resizeWindow(app, mainId, WIDE, HEIGHT);
  });

  test("at 860 px and at 400 × 600 nothing of the login is clipped or covered, and the account field has the focus", async (t) => {
    if (!wm) return t.skip("no window manager: the window keeps its size");
    const parts = [
      ".login-logo-frame",
      ".login-name",
      ".login-copy",
      ".login-status",
      ".login-body h2",
      loginSelectors.account,
      loginSelectors.submit,
    ];
    for (const [width, height, name] of [
      [860, HEIGHT, "login-860"],
      [400, 600, "login-400x600"],
    ] as const) {
      await resizeWindow(app, mainId, width, height);
      for (const theme of ["light", "dark"] as const) {
        await reloadWithTheme(app, theme);
        await waitForLoginReady(app);
        assert.equal(
          await app.exec<boolean>(
            "return document.activeElement === document.querySelector(arguments[0])",
            loginSelectors.account,
          ),
          true,
          "the account field has the focus",
        );
        const report = await app.exec<{ parts: Array<{ part: string; inside: boolean; top: boolean }> }>(
          `const hero = document.querySelector('.login-hero');
           const parts = arguments[0].map((part) => {
             const e = document.querySelector(part);
             // Only the page scrolls: a hero that clips its content must not be scrolled to show it.
             hero.scrollTop = 0;
             const page = document.querySelector('.login-page');
             page.scrollTop += e.getBoundingClientRect().top - page.getBoundingClientRect().top - page.clientHeight / 3;
             const h = hero.getBoundingClientRect();
             const r = e.getBoundingClientRect();
             const inHero = hero.contains(e);
             const inside = !inHero || (r.top >= h.top - 0.5 && r.bottom <= h.bottom + 0.5 && r.left >= h.left - 0.5 && r.right <= h.right + 0.5);
             // What the user sees at the part's centre and near its corners is the part itself.
             const probes = [[0.5, 0.5], [0.1, 0.5], [0.9, 0.5]].map(([fx, fy]) => document.elementFromPoint(r.left + r.width * fx, r.top + r.height * fy));
             return { part, inside, top: probes.every((p) => p && (e.contains(p) || p.contains(e))) };
           });
           hero.scrollTop = 0;
           document.querySelector('.login-page').scrollTop = 0;
           return { parts };`,
          parts,
        );
        t.diagnostic(`${name}-${theme}: ${JSON.stringify(report)}`);
        await screenshot(mainId, `${name}-${theme}`);
        for (const p of report.parts) {
          assert.ok(p.inside, `${p.part} reaches outside the hero`);
          assert.ok(p.top, `${p.part} is covered`);
        }
      }
      if (width === 400) {
        await app.exec("const p = document.querySelector('.login-page'); p.scrollTop = p.scrollHeight");
        await screenshot(mainId, `${name}-dark-scrolled`);
      }
    }
    await resizeWindow(app, mainId, WIDE, HEIGHT);
  });

  test("a wrong password shows its text and a new challenge is solved", async () => {
    await waitForLoginReady(app);
    await serverRequests(server, true);
    await signIn(app, { account: DEMO.a.account, password: "wrong" }).then(
      () => assert.fail("signed in with a wrong password"),
      (e: Error) => assert.match(e.message, /号码或密码错误，请确认输入无误/),
    );
    await waitForSelector(app, loginSelectors.powReady, 20000);
    const log = calls(await serverRequests(server));
    assert.deepEqual(log.slice(0, 2), ["POST /auth/login 401", "POST /auth/pow/challenge 200"]);
  });

  test("signing in with a solved challenge shows the signed-in view", async () => {
    await reloadWithTheme(app, "light");
    await waitForLoginReady(app);
    await serverRequests(server, true);
    await signIn(app, DEMO.a);
    const log = await serverRequests(server);
    assert.equal(calls(log)[0], "POST /auth/login 200");
    assert.ok(!log.some((r) => r.path === "/auth/login" && r.status !== 200));
    await screenshot(mainId, "signed-in-light");
  });

  test("the socket authenticates and a pushed message reaches the page", async () => {
    await waitFor("the chat screen", () => chatShellMounted(app), 30000);
    const a = await userId(server, DEMO.a.account);
    await waitFor("the socket of 10001 authenticated", async () => server.sockets.online(a), 15000);
    const direct = await waitFor("a sidebar row", async () => {
      return app.exec<string | null>(
        "const r = [...document.querySelectorAll('.sidebar-conversation-row')].find(e => e.textContent.includes(arguments[0])); return r ? r.getAttribute('data-conversation-id') : null",
        DEMO.b.name,
      );
    });
    const text = `推送的消息 ${Date.now()}`;
    const bytes = conversationEnvelope({
      kind: "new_message",
      message: {
        id: `pushed-${Date.now()}`,
        conversationId: direct,
        senderUserId: await userId(server, DEMO.b.account),
        senderDeviceId: "d-b",
        clientMessageId: `c-${Date.now()}`,
        seq: "1000",
        payloadKind: "PLAIN",
        text,
        file: null,
        encryptedPayload: null,
        acceptedAt: new Date().toISOString(),
        quote: null,
      },
    });
    assert.ok(bytes);
    const pushed = await control<{ delivered: number }>(server, "push", {
      userId: a,
      envelopeBase64: Buffer.from(bytes).toString("base64"),
    });
    assert.equal(pushed.delivered, 1);
    // The conversation's row shows it as its latest message.
    await waitFor(
      "the pushed text in the sidebar row",
      async () =>
        (await textOf(app, `.sidebar-conversation-row[data-conversation-id="${direct}"] .sidebar-row-preview`)) ===
        text,
      10000,
    );
  });

  /**
   * Asserts one refresh and a successful retry of every request refused before the session ended (at
   * `ended` in the log, else never): a request the server answers after a sign-out is refused rightly,
   * and nothing is left to retry it with.
   */
  function assertOneRefreshAndRetry(log: LoggedRequest[], ended = log.length): void {
    const text = calls(log).join("\n");
    const refreshes = log.filter((r) => r.path === "/auth/refresh");
    assert.equal(refreshes.length, 1, text);
    assert.equal(refreshes[0].status, 200, text);
    const refreshAt = log.indexOf(refreshes[0]);
    const refused = log.slice(0, ended).filter((r) => r.status === 401);
    assert.ok(refused.length >= 1, `nothing was refused:\n${text}`);
    // A request sent with the old token may be answered after the refresh: it retries with the new token.
    for (const r of refused) {
      // The retry is the first same request after the refresh and after the refusal (the page may fetch
      // the same page again later on its own, so later repeats are not counted).
      const retry = log.slice(Math.max(refreshAt, log.indexOf(r)) + 1).find((x) => same(x, r));
      assert.ok(retry && retry.status < 400, `${r.method} ${r.path}${r.query} was not retried\n${text}`);
    }
  }

  test("a 401 leads to exactly one refresh and one retry", async () => {
    await waitFor("the chat screen", () => chatShellMounted(app), 30000);
    const row = await waitFor("the conversation with 苏言", async () =>
      app.exec<string | null>(
        "const r = [...document.querySelectorAll('.sidebar-conversation-row')].find(e => e.textContent.includes(arguments[0])); return r ? r.getAttribute('data-conversation-id') : null",
        DEMO.b.name,
      ),
    );
    await serverQuiet(server, "the first loads to settle");
    await serverRequests(server, true);
    await control(server, "expire-access", {});
    await app.exec(
      'document.querySelector(`.sidebar-conversation-row[data-conversation-id="${arguments[0]}"]`).click()',
      row,
    );
    await waitForSelector(app, ".message-list [data-message-id]", 30000);
    await serverQuiet(server, "the retries to settle");
    const log = await serverRequests(server);
    assertOneRefreshAndRetry(log);
    assert.ok(
      log.some((r) => r.method === "GET" && r.path === `/conversations/${row}/messages` && r.status === 200),
      calls(log).join("\n"),
    );
  });

  test("sign-out posts logout (refreshing once after a 401) and solves a new challenge", async () => {
    const findSignOut =
      "return [...document.querySelectorAll('button')].find(b => b.textContent.trim() === '退出登录') || null";
    // The settings dialog holds it in the chat screen: open it until the control shows.
    await waitFor(
      "the sign-out control in the settings",
      () =>
        app.exec<boolean>(
          `const found = (() => { ${findSignOut} })();
           if (found) return true;
           if (!document.querySelector('.ui-modal')) document.querySelector('.sidebar-settings-button')?.click();
           return false;`,
        ),
      30000,
    );
    await serverRequests(server, true);
    // The token expires as the logout reaches the server: a poll sent before it must not be the one refused.
    await control(server, "expire-access", { path: "/auth/logout" });
    await app.exec("(() => { " + findSignOut + " })().click()");
    // The confirmation asks first.
    await waitForSelector(app, ".ui-confirm");
    await app.exec(
      "[...document.querySelectorAll('.ui-confirm button')].find(b => b.textContent.trim() === '退出登录').click()",
    );
    await waitForLoginReady(app, 20000);
    const log = await serverRequests(server);
    const logouts = log.filter((r) => r.path === "/auth/logout");
    assert.deepEqual(
      logouts.map((r) => r.status),
      [401, 204],
      calls(log).join("\n"),
    );
    // A poll that goes out as the sign-out ends is answered 401 once the logout is through.
    assertOneRefreshAndRetry(log, log.indexOf(logouts[1]));
    const challengeAt = log.findIndex((r) => r.path === "/auth/pow/challenge" && r.status === 200);
    assert.ok(challengeAt > log.indexOf(logouts[1]), "no new challenge after the logout");
    assert.equal((await css(app, SIGNED_IN)).length, 0);
  });

  describe("the title bar on the X window", () => {
    before(async () => {
      if (!(await css(app, SIGNED_IN)).length) await signIn(app, DEMO.a);
    });

    const titlebarPoint = async () => {
      const g = await xGeometry(mainId);
      const brand = await box(app, ".desktop-titlebar-brand");
      assert.ok(brand);
      return { x: g.x + Math.round(brand.right + 60), y: g.y + 20, g };
    };

    test("minimise hides the window to the taskbar and it can be restored", async (t) => {
      if (!wm) return t.skip("no window manager");
      await app.exec("document.querySelector('button[aria-label=\"最小化\"]').click()");
      await waitFor("minimised", async () => /_NET_WM_STATE_HIDDEN/.test(await netWmState(mainId)), 10000);
      await xdotool("windowactivate", "--sync", mainId).catch(() => xdotool("windowmap", mainId));
      await waitFor(
        "restored",
        async () => !/_NET_WM_STATE_HIDDEN/.test(await netWmState(mainId)) && !!(await visibleWindow(MAIN_TITLE)),
        10000,
      );
    });

    test("the maximise button and a double click on the bar maximise and restore", async (t) => {
      if (!wm) return t.skip("no window manager");
      const maximised = async () =>
        /_NET_WM_STATE_MAXIMIZED_VERT[\s\S]*_NET_WM_STATE_MAXIMIZED_HORZ|_NET_WM_STATE_MAXIMIZED_HORZ[\s\S]*_NET_WM_STATE_MAXIMIZED_VERT/.test(
          await netWmState(mainId),
        );
      const button = 'button[aria-label="最大化或还原"]';
      await app.exec(`document.querySelector('${button}').click()`);
      await waitFor("maximised by the button", maximised, 10000);
      const big = await xGeometry(mainId);
      await app.exec(`document.querySelector('${button}').click()`);
      await waitFor("restored by the button", async () => !(await maximised()), 10000);
      assert.ok((await xGeometry(mainId)).width < big.width);

      // A real double click on the empty part of the bar. Each starts past the double-click time, so that its
      // first press counts as a first one; one the machine was too busy to see as a double click is made again.
      const doubleClickUntil = async (what: string, done: () => Promise<boolean>) => {
        for (let attempt = 1; ; attempt++) {
          await sleep(1200);
          await doubleClickAt(await titlebarPoint());
          const seen = await waitFor(what, done, 8000).catch(() => false);
          if (seen) return;
          if (attempt === 3) assert.fail(`not ${what} after ${attempt} double clicks`);
        }
      };
      await doubleClickUntil("maximised by a double click", maximised);
      await doubleClickUntil("restored by a double click", async () => !(await maximised()));
    });

    test("pressing and moving on the bar drags the window", async (t) => {
      if (!wm) return t.skip("no window manager");
      await sleep(1200);
      const p = await titlebarPoint();
      await xdotool("mousemove", "--sync", String(p.x), String(p.y));
      await xdotool("mousedown", "1");
      await sleep(150);
      for (let i = 1; i <= 10; i++) {
        await xdotool("mousemove", String(p.x + i * 12), String(p.y + i * 8));
        await sleep(30);
      }
      await xdotool("mouseup", "1");
      const moved = await waitFor(
        "the window moved",
        async () => {
          const g = await xGeometry(mainId);
          return Math.abs(g.x - p.g.x - 120) <= 6 && Math.abs(g.y - p.g.y - 80) <= 6 ? g : undefined;
        },
        5000,
      ).catch(async () => xGeometry(mainId));
      assert.ok(
        Math.abs(moved.x - p.g.x - 120) <= 6 && Math.abs(moved.y - p.g.y - 80) <= 6,
        `from ${p.g.x},${p.g.y} to ${moved.x},${moved.y}`,
      );
    });
  });
});
