// The chat screen as a new user meets it, in two instances of the real program
// signed in as two demo users: the sidebar's and the header's controls (none
// may stop read tracking), a failed text send and its retry, the message menu
// by keyboard, the measured styles of the UI kit's variants, the keyboard
// focus ring, and presence read at the list poll when the other user goes away.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { By, Key } from "selenium-webdriver";
import { AppSession, skipUnlessBuilt, stopAll, waitFor } from "../lib/harness.ts";
import {
  DEMO,
  DEMO_GROUP,
  activateWindow,
  apiLogin,
  apiSend,
  control,
  openConversation,
  rowOf,
  rowSelector,
  screenshot,
  sendFromComposer,
  serverRequests,
  sleep,
  startPageServer,
  startSignedInPair,
  textOf,
  userId,
  waitForSelector,
  type ApiUser,
  type SignedInPair,
  type TestServer,
} from "../lib/web.ts";

const skip = skipUnlessBuilt();

/** The controls that open a dialog or panel: each must open one, or not be there. */
const DIALOG_CONTROLS = [
  "button[aria-label='局域网传输']",
  "button[aria-label='设置']",
  "button[aria-label='添加联系人']",
  "button[aria-label='创建群聊']",
  ".conversation-contact-name",
  ".conversation-group-info",
  ".message-avatar-button",
  ".message-sender-button",
];

const markOf = (app: AppSession, id: string) =>
  app.exec<string | null>(
    "const r = document.querySelector('[data-message-id=\"' + arguments[0] + '\"] .message-read-status-outside'); return r ? r.getAttribute('title') : null",
    id,
  );

const activeElement = (app: AppSession) =>
  app.exec<string>(
    "const e = document.activeElement; return e ? e.tagName.toLowerCase() + '.' + [...e.classList].join('.') + (e.textContent ? ' ' + e.textContent.trim() : '') : ''",
  );

const menuOpen = (app: AppSession) => app.exec<boolean>("return !!document.querySelector('.message-context-menu')");

/** Right-clicks the bubble of the row holding `text`, with the pointer, as a user does. */
async function rightClick(app: AppSession, text: string): Promise<void> {
  const id = await waitFor(`the row of "${text}"`, () => rowOf(app, text), 10000);
  const bubble = await waitForSelector(app, `.message-list article[data-message-id="${id}"] .message-bubble`);
  await app.driver.actions().contextClick(bubble).perform();
  await waitFor("the menu", () => menuOpen(app), 5000);
}

describe("front end: the chat screen's controls, errors, menu and styles", { skip }, () => {
  let server: TestServer;
  let a: AppSession;
  let b: AppSession;
  let pair: SignedInPair;
  let apiB: ApiUser;
  let direct = "";

  before(async () => {
    server = await startPageServer();
    pair = await startSignedInPair();
    ({ a, b } = pair);
    apiB = await apiLogin(server, DEMO.b.account, DEMO.b.password);
  });
  after(() => stopAll(a, b, server));

  const focus = (id: string) => activateWindow(id, pair.wm, id === pair.aWindow ? a : b);

  test("every dialog control opens a dialog or is absent, and after pressing each B's mark still turns 已读", async (t) => {
    if (!pair.shell) return t.skip("the chat screen is not mounted");
    await focus(pair.aWindow);
    const opened: string[] = [];
    const absent: string[] = [];
    const pressEach = async () => {
      for (const selector of DIALOG_CONTROLS) {
        const found = await a.exec<boolean>(
          "const e = document.querySelector(arguments[0]); if (e) e.click(); return !!e",
          selector,
        );
        if (!found) {
          absent.push(selector);
          continue;
        }
        const dialog = await waitFor(
          `a dialog from ${selector}`,
          () => a.exec<boolean>("return !!document.querySelector('dialog[open], [role=dialog]')"),
          3000,
        ).catch(() => false);
        assert.ok(dialog, `${selector} is shown but opens nothing`);
        opened.push(selector);
        await a.driver.actions().sendKeys(Key.ESCAPE).perform();
        await waitFor(
          "the dialog closed",
          async () => !(await a.exec<boolean>("return !!document.querySelector('dialog[open], [role=dialog]')")),
          3000,
        );
      }
    };
    await openConversation(a, DEMO_GROUP);
    await pressEach();
    direct = await openConversation(a, DEMO.b.name);
    await pressEach();
    t.diagnostic(`opened: ${opened.join(", ") || "none"}; absent: ${absent.join(", ")}`);

    // B sends; A looks at the conversation, so it is read and B's mark turns 已读.
    await focus(pair.bWindow);
    await openConversation(b, DEMO.a.name);
    const text = `看过控件之后 ${Date.now()}`;
    await sendFromComposer(b, text);
    const id = (await rowOf(b, text))!;
    assert.equal(await markOf(b, id), "未读");
    await focus(pair.aWindow);
    await waitFor("A's row of the message", () => rowOf(a, text), 10000);
    await waitFor("B's mark turns 已读", async () => (await markOf(b, id)) === "已读", 15000);
    // A's count comes down with the answer to A's read, which on a busy machine may come after B's receipt.
    await waitFor(
      "no unread badge on the conversation on screen",
      async () => (await a.exec<string>(`return ${rowSelector(DEMO.b.name)}.getAttribute('data-unread')`)) === "0",
      30000,
    );
  });

  test("a text send answered 500 shows the send's own text, and a successful retry removes it", async (t) => {
    if (!pair.shell || !direct) return t.skip("needs the chat screen and the first test");
    await focus(pair.aWindow);
    await openConversation(a, DEMO.b.name);
    await control(server, "fail-next", { status: 500, path: `/conversations/${direct}/messages` });
    const text = `先失败后成功 ${Date.now()}`;
    const input = await waitForSelector(a, ".composer-input");
    await input.click();
    await input.sendKeys(text);
    await (await waitForSelector(a, ".send-button")).click();
    const notice = await waitFor(
      "the failure notice",
      async () => (await textOf(a, ".composer-notice")).trim() || undefined,
      10000,
    );
    assert.equal(notice, "消息发送失败，请重试");
    assert.equal(
      await a.exec<string>("return document.querySelector('.composer-input').value"),
      text,
      "the draft is kept",
    );
    await screenshot(pair.aWindow, "chat-send-failed");

    await (await waitForSelector(a, ".send-button")).click();
    await waitFor(`"${text}" in the list`, () => rowOf(a, text), 10000);
    await waitFor(
      "the notice gone",
      async () => (await a.exec<number>("return document.querySelectorAll('.composer-notice').length")) === 0,
      5000,
    );
  });

  test("a right-clicked menu takes the focus, the arrows move it, Esc closes it and the focus returns; a poll does not close it", async (t) => {
    if (!pair.shell || !direct) return t.skip("needs the chat screen and the first test");
    await focus(pair.aWindow);
    await openConversation(a, DEMO.b.name);
    const doomed = `将在本地删除 ${Date.now()}`;
    const kept = `菜单停留 ${Date.now()}`;
    await apiSend(server, apiB, direct, doomed);
    await apiSend(server, apiB, direct, kept);
    await waitFor("both rows", async () => (await rowOf(a, doomed)) && (await rowOf(a, kept)), 10000);

    await rightClick(a, kept);
    const items = await a.exec<string[]>(
      "return [...document.querySelectorAll('.message-context-menu-item')].map((e) => e.textContent.trim())",
    );
    assert.ok(items.length >= 2, `items ${JSON.stringify(items)}`);
    await waitFor("the first item focused", async () => (await activeElement(a)).endsWith(items[0]), 3000);
    await a.driver.actions().sendKeys(Key.ARROW_DOWN).perform();
    assert.ok((await activeElement(a)).endsWith(items[1]), `ArrowDown: ${await activeElement(a)}`);
    await a.driver.actions().sendKeys(Key.ARROW_UP, Key.ARROW_UP).perform();
    assert.ok((await activeElement(a)).endsWith(items[items.length - 1]), `ArrowUp wraps: ${await activeElement(a)}`);
    // Ghost items draw no frame of their own, and keep the menu's own metrics over the button's.
    const look = await a.exec<Record<string, string>>(
      "const s = getComputedStyle(document.querySelector('.message-context-menu-item')); return { border: s.borderTopColor, minHeight: s.minHeight, padding: s.padding, lineHeight: s.lineHeight, fontSize: s.fontSize };",
    );
    assert.match(look.border, /rgba\(0, 0, 0, 0\)|transparent/);
    assert.deepEqual(
      { ...look, border: undefined },
      { border: undefined, minHeight: "34px", padding: "7px 10px", lineHeight: "20px", fontSize: "13px" },
    );
    await a.driver.actions().sendKeys(Key.ESCAPE).perform();
    await waitFor("the menu closed", async () => !(await menuOpen(a)), 3000);
    // The right-click itself put the focus on the row it landed in; that is where it returns.
    assert.match(await activeElement(a), /^article\.theirs/, "the focus went back");

    // Delete one message locally, then keep a menu open across two polls.
    await rightClick(a, doomed);
    await a.exec(
      "[...document.querySelectorAll('.message-context-menu-item')].find((e) => e.textContent.includes('删除')).click()",
    );
    await waitFor("the row deleted", async () => !(await rowOf(a, doomed)), 5000);
    await rightClick(a, kept);
    await sleep(11_000);
    assert.ok(await menuOpen(a), "the menu closed at a poll");
    await a.driver.actions().sendKeys(Key.ESCAPE).perform();
  });

  test("the composer, search box, ghost buttons and the latest count look as the kit says in the real engine", async (t) => {
    if (!pair.shell) return t.skip("the chat screen is not mounted");
    await openConversation(a, DEMO.b.name);
    const m = await a.exec<Record<string, string>>(`
      const c = getComputedStyle(document.querySelector('.composer-input'));
      const s = getComputedStyle(document.querySelector('.sidebar-search-input'));
      const g = getComputedStyle(document.querySelector('.mobile-back'));
      return { height: c.height, minHeight: c.minHeight, lineHeight: c.lineHeight, padding: c.padding,
               searchBorder: s.borderTopStyle, searchPadding: s.padding, ghostBorder: g.borderTopColor };`);
    t.diagnostic(JSON.stringify(m));
    assert.equal(m.height, "48px");
    assert.equal(m.minHeight, "48px");
    assert.equal(m.lineHeight, "22px");
    assert.equal(m.padding, "12px 15px");
    assert.equal(m.searchBorder, "none");
    assert.equal(m.searchPadding, "4px 0px");
    assert.match(m.ghostBorder, /rgba\(0, 0, 0, 0\)|transparent/);
    // The latest button's count reads at 4.5:1 or better in both themes.
    const contrast = await a.exec<Record<string, number>>(`
      const lum = (c) => { const [r, g, b] = c.match(/[\\d.]+/g).slice(0, 3).map((v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; }); return 0.2126 * r + 0.7152 * g + 0.0722 * b; };
      const probe = document.createElement('span');
      probe.className = 'message-latest-count';
      probe.textContent = '3';
      document.querySelector('.message-panel').append(probe);
      const original = document.documentElement.getAttribute('data-theme');
      const out = {};
      for (const theme of ['light', 'dark']) {
        document.documentElement.setAttribute('data-theme', theme);
        const s = getComputedStyle(probe);
        const [x, y] = [lum(s.color), lum(s.backgroundColor)];
        out[theme] = (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05);
      }
      document.documentElement.setAttribute('data-theme', original);
      probe.remove();
      return out;`);
    t.diagnostic(`latest count contrast ${JSON.stringify(contrast)}`);
    assert.ok(contrast.light >= 4.5 && contrast.dark >= 4.5, JSON.stringify(contrast));
    // Three lines fit inside the box without touching its bottom edge.
    const input = await waitForSelector(a, ".composer-input");
    await input.click();
    for (const line of ["one", "two", "three"]) {
      if (line !== "one") await input.sendKeys(Key.chord(Key.SHIFT, Key.ENTER));
      await input.sendKeys(line);
    }
    const value = () => a.exec<string>("return document.querySelector('.composer-input').value");
    await waitFor("three lines typed", async () => (await value()) === "one\ntwo\nthree", 3000).catch(
      async (e: Error) => {
        throw new Error(`${e.message}: ${JSON.stringify(await value())}`);
      },
    );
    await a.evalAsync("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));");
    const grown = await a.exec<{ height: number; border: string }>(
      "const e = document.querySelector('.composer-input'); return { height: e.getBoundingClientRect().height, border: getComputedStyle(e).borderTopWidth };",
    );
    const border = parseFloat(grown.border);
    assert.equal(grown.height, 3 * 22 + 2 * 12 + 2 * border, `three lines and the padding: ${JSON.stringify(grown)}`);
    await input.sendKeys(Key.chord(Key.CONTROL, "a"), Key.BACK_SPACE);
  });

  test("a keyboard focus ring shows on a sidebar row, and a pointer click draws none", async (t) => {
    if (!pair.shell) return t.skip("the chat screen is not mounted");
    await focus(pair.aWindow);
    await (await waitForSelector(a, ".sidebar-search-input")).click();
    const ring = await waitFor(
      "a sidebar row under the keyboard focus",
      async () => {
        await a.driver.actions().sendKeys(Key.TAB).perform();
        return a.exec<{ style: string; width: string; color: string } | null>(
          "const e = document.activeElement; if (!e || !e.classList.contains('sidebar-row')) return null; const s = getComputedStyle(e); return { style: s.outlineStyle, width: s.outlineWidth, color: s.outlineColor };",
        );
      },
      8000,
      50,
    );
    await screenshot(pair.aWindow, "chat-sidebar-focus-ring");
    assert.equal(ring.style, "solid");
    assert.equal(ring.width, "2px");
    // Another row than the focused one: clicking the focused row would not move the focus.
    const rows = await a.driver.findElements(By.css(".sidebar-conversation-row"));
    const clicked = rows[rows.length - 1];
    await a.driver.actions().click(clicked).perform();
    assert.equal(await a.exec<string>("return getComputedStyle(arguments[0]).outlineStyle", clicked), "none");
    // The conversation it opened put the keyboard in its composer.
    await waitFor("the composer focused", async () => (await activeElement(a)).startsWith("textarea."), 3000);
  });

  test("when B's program goes away, A shows B offline after its next list poll", async (t) => {
    if (!pair.shell) return t.skip("the chat screen is not mounted");
    const dot = `${rowSelector(DEMO.b.name)}?.querySelector('.sidebar-presence-dot')?.classList.contains('online')`;
    // Presence is not pushed: the conversation list, polled every 5 s, carries it.
    await waitFor("B online at A", () => a.exec<boolean>(`return ${dot}`), 30000);
    await serverRequests(server, true);
    const bId = await userId(server, DEMO.b.account);
    await b.stop();
    await waitFor("B's socket closed", async () => !server.sockets.online(bId), 10000);
    await waitFor("B offline at A", async () => !(await a.exec<boolean>(`return ${dot}`)), 30000);
    // No contacts change came, so nothing re-read the contact requests: the poll alone did it.
    const log = await serverRequests(server);
    assert.ok(
      log.some((r) => r.method === "GET" && r.path === "/conversations"),
      JSON.stringify(log),
    );
    assert.ok(!log.some((r) => r.path.endsWith("/contact-requests")), JSON.stringify(log));
  });
});
