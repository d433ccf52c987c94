// The chat screen in the real engine, two users against the demo chat server:
// keeping the top row in place while an older page is prepended, a long
// history rendered as a bounded run of rows, filling a short list with older pages, read tracking only while the window has the
// focus, the group mention picker, the message menu clamped to the window,
// and screenshots of the main views in both themes.
//
// The page talks to the demo server through a small pass-through proxy on the
// port the page is built for; the proxy can shorten the message pages of one
// conversation, the way a server that caps its pages would answer.
import assert from "node:assert/strict";
import { request as httpRequest, createServer, type Server } from "node:http";
import { connect, type Socket } from "node:net";
import { after, before, describe, test } from "node:test";
import { AppSession, settled, skipUnlessBuilt, stopAll, waitFor } from "../lib/harness.ts";
import {
  DEMO,
  DEMO_GROUP,
  PAGE_API_PORT,
  activateWindow,
  apiCall,
  apiConversations,
  apiLogin,
  apiSend,
  resizeWindow,
  screenshot,
  serverRequests,
  signIn,
  serverQuiet,
  sleep,
  waitForSelector,
  type ApiUser,
  type SignedInPair,
  type TestServer,
  startSignedInPair,
  waitForFreePort,
} from "../lib/web.ts";
import { createTestServer } from "../../../tools/test-server/src/server.ts";

const skip = skipUnlessBuilt();
const C = { account: "10003", password: "velmio-demo-3", name: "周行" };

// --- the proxy in front of the demo server -----------------------------------------

interface PageProxy {
  /** Conversation ids whose message pages are cut to `shortLimit` rows. */
  shortPages: Set<string>;
  close(): Promise<void>;
}

async function startProxy(target: number, shortLimit: number): Promise<PageProxy> {
  await waitForFreePort(PAGE_API_PORT);
  const shortPages = new Set<string>();
  const sockets = new Set<Socket>();
  const rewrite = (method: string, raw: string): string => {
    if (method !== "GET") return raw;
    const url = new URL(raw, "http://proxy");
    const m = /^\/api\/v1\/conversations\/([^/]+)\/messages$/.exec(url.pathname);
    if (!m || !shortPages.has(decodeURIComponent(m[1])) || !url.searchParams.has("limit")) return raw;
    url.searchParams.set("limit", String(shortLimit));
    return url.pathname + url.search;
  };
  const server: Server = createServer((req, res) => {
    const upstream = httpRequest(
      {
        host: "127.0.0.1",
        port: target,
        method: req.method,
        path: rewrite(req.method ?? "GET", req.url ?? "/"),
        headers: req.headers,
      },
      (answer) => {
        res.writeHead(answer.statusCode ?? 502, answer.rawHeaders);
        answer.pipe(res);
      },
    );
    upstream.on("error", () => res.destroy());
    req.pipe(upstream);
  });
  server.on("connection", (s) => {
    sockets.add(s);
    s.once("close", () => sockets.delete(s));
  });
  // WebSocket upgrades are passed through byte for byte.
  server.on("upgrade", (req, socket, head) => {
    const upstream = connect(target, "127.0.0.1", () => {
      const lines = [`${req.method} ${req.url} HTTP/1.1`];
      for (let i = 0; i < req.rawHeaders.length; i += 2) lines.push(`${req.rawHeaders[i]}: ${req.rawHeaders[i + 1]}`);
      upstream.write(lines.join("\r\n") + "\r\n\r\n");
      if (head.length) upstream.write(head);
      upstream.pipe(socket);
      socket.pipe(upstream);
    });
    sockets.add(upstream);
    upstream.once("close", () => sockets.delete(upstream));
    const drop = () => {
      upstream.destroy();
      socket.destroy();
    };
    upstream.on("error", drop);
    socket.on("error", drop);
    socket.on("close", () => upstream.destroy());
  });
  await new Promise<void>((resolve, reject) => {
    server.once("error", reject);
    server.listen(PAGE_API_PORT, "127.0.0.1", () => resolve());
  });
  return {
    shortPages,
    close: async () => {
      for (const s of sockets) s.destroy();
      server.closeAllConnections();
      await new Promise<void>((resolve) => server.close(() => resolve()));
    },
  };
}

// --- page helpers ------------------------------------------------------------------

const rowSelector = (name: string) =>
  `[...document.querySelectorAll('.sidebar-conversation-row')].find(e => e.querySelector('.sidebar-row-name')?.textContent === ${JSON.stringify(name)})`;

async function openConversation(app: AppSession, name: string): Promise<string> {
  const id = await waitFor(
    `the conversation ${name}`,
    () =>
      app.exec<string | null>(
        `const r = ${rowSelector(name)}; return r ? r.getAttribute('data-conversation-id') : null`,
      ),
    20000,
  );
  await app.exec(`${rowSelector(name)}.click()`);
  await waitFor(
    `the panel of ${name}`,
    () =>
      app.exec<boolean>(
        "return !!document.querySelector('.message-panel[data-conversation-id=\"' + arguments[0] + '\"] .composer-input')",
        id,
      ),
    10000,
  );
  return id;
}

/** The scroll container of the open list and its measures. */
const LIST = "const list = document.querySelector('.message-panel .message-list');";

interface ListState {
  rows: number;
  scrollTop: number;
  scrollHeight: number;
  clientHeight: number;
}

const listState = (app: AppSession) =>
  app.exec<ListState | null>(
    `${LIST} if (!list) return null;
     return { rows: list.querySelectorAll('[data-message-id][data-message-seq]').length, scrollTop: list.scrollTop,
              scrollHeight: list.scrollHeight, clientHeight: list.clientHeight };`,
  );

/** The offset of a row from the top edge of the list, or null when it is not rendered. */
const rowOffset = (app: AppSession, id: string) =>
  app.exec<number | null>(
    `${LIST} const row = list && list.querySelector('[data-message-id="' + arguments[0] + '"][data-message-seq]');
     return row ? row.getBoundingClientRect().top - list.getBoundingClientRect().top : null;`,
    id,
  );

const rowOf = (app: AppSession, text: string) =>
  app.exec<string | null>(
    "const r = [...document.querySelectorAll('.message-list article[data-message-id]')].find(e => e.textContent.includes(arguments[0])); return r ? r.getAttribute('data-message-id') : null",
    text,
  );

const markOf = (app: AppSession, id: string) =>
  app.exec<string | null>(
    "const r = document.querySelector('[data-message-id=\"' + arguments[0] + '\"] .message-read-status-outside'); return r ? r.getAttribute('title') : null",
    id,
  );

/** The other member's read position in a direct conversation, as `user` sees it at the server. */
async function peerReadSeq(server: TestServer, user: ApiUser, conversationId: string): Promise<bigint> {
  const c = (await apiConversations(server, user)).find((x) => x.id === conversationId);
  if (!c?.otherUser) throw new Error(`no direct conversation ${conversationId}`);
  return BigInt(c.otherUser.lastReadSeq);
}

async function hasFocus(app: AppSession): Promise<boolean> {
  return app.exec<boolean>("return document.hasFocus()");
}

/** Screenshots of one window in the light and the dark theme (the page's own theme attribute). */
async function shootBothThemes(app: AppSession, windowId: string, name: string): Promise<void> {
  const original = await app.exec<string | null>("return document.documentElement.getAttribute('data-theme')");
  try {
    for (const theme of ["light", "dark"] as const) {
      await app.exec("document.documentElement.setAttribute('data-theme', arguments[0])", theme);
      await app.evalAsync("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));");
      await sleep(250); // theme transitions
      await screenshot(windowId, `${name}-${theme}`);
    }
  } finally {
    await app.exec("document.documentElement.setAttribute('data-theme', arguments[0])", original ?? "light");
  }
}

describe("front end: the chat screen", { skip }, () => {
  let server: TestServer;
  let proxy: PageProxy;
  let a: AppSession;
  let b: AppSession;
  let pair: SignedInPair;
  let apiA: ApiUser;
  let apiB: ApiUser;
  let ids: { direct: string; withC: string; group: string };
  const SHORT_LIMIT = 3;
  const LONG = 400;
  const QUOTED = 200;
  let quotedId = "";

  before(async () => {
    server = await createTestServer({ port: 0, powDifficulty: 8 });
    proxy = await startProxy(server.port, SHORT_LIMIT);

    // History made before anyone signs in, so each list opens on its newest page.
    apiA = await apiLogin(server, DEMO.a.account, DEMO.a.password);
    apiB = await apiLogin(server, DEMO.b.account, DEMO.b.password);
    const apiC = await apiLogin(server, C.account, C.password);
    const all = await apiConversations(server, apiA);
    const direct = all.find((c) => c.otherUser?.id === apiB.userId)?.id;
    const withC = all.find((c) => c.otherUser?.id === apiC.userId)?.id;
    const group = all.find((c) => c.kind === "GROUP")?.id;
    if (!direct || !withC || !group) throw new Error(`the seeded conversations are missing: ${JSON.stringify(all)}`);
    ids = { direct, withC, group };
    for (let i = 1; i <= LONG; i++) {
      const sent = await apiSend(server, apiA, withC, `长对话第 ${i} 条`);
      if (i === QUOTED) quotedId = sent.id;
    }
    await apiSend(server, apiA, withC, "回复很早的那条", { quoteMessageId: quotedId });
    for (let i = 1; i <= 40; i++) await apiSend(server, apiA, group, `群里的第 ${i} 条`);
    await apiCall(server, apiC, "/contact-requests", { accountNumber: DEMO.b.account, message: "你好，我是周行" });

    pair = await startSignedInPair();
    ({ a, b } = pair);
  });
  after(() => stopAll(a, b, proxy, server));

  const focus = (id: string) => activateWindow(id, pair.wm);

  test("scrolling to the top of a long conversation prepends an older page and keeps the top row where it was", async (t) => {
    if (!pair.shell) return t.skip("the chat screen is not mounted");
    await focus(pair.aWindow);
    await openConversation(a, C.name);
    await waitFor(
      "the newest page at the bottom",
      async () => {
        const s = await listState(a);
        return s && s.rows > 0 && s.scrollHeight - s.scrollTop - s.clientHeight <= 48 ? s : undefined;
      },
      10000,
    );
    const first = await settled("the list to settle after it placed itself", () => listState(a));
    assert.ok(first && first.rows < LONG, `the first page holds ${first?.rows} rows`);

    // Jump to the top and note the top row in the same turn, before the page reacts.
    const top = await a.exec<{ id: string; offset: number } | null>(
      `${LIST} list.scrollTop = 0;
       const edge = list.getBoundingClientRect().top;
       const row = [...list.querySelectorAll('[data-message-id][data-message-seq]')].find(r => r.getBoundingClientRect().bottom > edge);
       return row ? { id: row.getAttribute('data-message-id'), offset: row.getBoundingClientRect().top - edge } : null;`,
    );
    assert.ok(top, "no row at the top edge");
    await waitFor("the older page rendered", async () => ((await listState(a))?.rows ?? 0) > first.rows, 30000);
    const after = await settled("the list to settle after the older page", () => listState(a));
    const offset = await rowOffset(a, top.id);
    assert.ok(offset !== null, "the previously top row is gone");
    t.diagnostic(
      `rows ${first.rows} -> ${after.rows}; top row at ${top.offset} then ${offset} px; scrollTop ${after.scrollTop}`,
    );
    assert.ok(Math.abs(offset - top.offset) <= 1, `the top row moved from ${top.offset} to ${offset} px`);
    assert.ok(after.scrollTop > 48, `the list stayed at the top (scrollTop ${after.scrollTop})`);
  });

  test("a long history renders a bounded run of rows: up to the first message the top row stays put, and the latest button brings back the newest", async (t) => {
    if (!pair.shell) return t.skip("the chat screen is not mounted");
    await focus(pair.aWindow);
    await openConversation(a, C.name);
    await waitFor("rows rendered", async () => ((await listState(a))?.rows ?? 0) > 0, 10000);
    const firstRow = () =>
      a.exec<string | null>(
        `${LIST} return list.querySelector('[data-message-id][data-message-seq]')?.getAttribute('data-message-id') ?? null`,
      );
    const reachedStart = () =>
      a.exec<boolean>(
        `${LIST} return [...list.querySelectorAll('.message-bubble p')].some(p => p.textContent === '长对话第 1 条')`,
      );
    /**
     * A wheel step at the end of the list (up at the top, down at the bottom),
     * the row at the top edge noted in the same turn; once `edgeRow` (the first
     * or last rendered row) has changed, that row is where it was.
     */
    const wheelAtEnd = async (deltaY: number, edgeRow: () => Promise<string | null>, step: string) => {
      const before = await edgeRow();
      const top = await a.exec<{ id: string; offset: number } | null>(
        `${LIST} list.dispatchEvent(new CustomEvent('ui-scroll-intent', { detail: { deltaY: arguments[0] } }));
         list.scrollTop = arguments[0] < 0 ? 0 : list.scrollHeight;
         const edge = list.getBoundingClientRect().top;
         const row = [...list.querySelectorAll('[data-message-id][data-message-seq]')].find(r => r.getBoundingClientRect().bottom > edge);
         return row ? { id: row.getAttribute('data-message-id'), offset: row.getBoundingClientRect().top - edge } : null;`,
        deltaY,
      );
      assert.ok(top, "no row at the top edge");
      await waitFor(`rows shown ${deltaY < 0 ? "above" : "below"}`, async () => (await edgeRow()) !== before, 10000);
      const offset = await settled("the rows to settle", () => rowOffset(a, top.id)).catch(() => null);
      assert.ok(
        offset !== null && Math.abs(offset - top.offset) <= 1,
        `${step}: the top row moved from ${top.offset} to ${offset} px`,
      );
    };
    let most = 0;
    let steps = 0;
    while (!(await reachedStart())) {
      assert.ok(++steps < 40, "the first message never came into view");
      await wheelAtEnd(-120, firstRow, `step ${steps}`);
      most = Math.max(most, (await listState(a))!.rows);
    }
    t.diagnostic(`${steps} steps to the first of ${LONG} messages; at most ${most} rows rendered`);
    assert.ok(most < LONG / 2, `${most} rows rendered for ${LONG} held messages`);

    // Back down a few screens: rows come in below and go away above, and the row at the top edge stays put.
    const lastRow = () =>
      a.exec<string | null>(
        `${LIST} return [...list.querySelectorAll('[data-message-id][data-message-seq]')].at(-1)?.getAttribute('data-message-id') ?? null`,
      );
    for (let down = 1; down <= 3; down++) {
      await wheelAtEnd(120, lastRow, `down ${down}`);
      assert.ok((await listState(a))!.rows <= most, "more rows rendered on the way down");
    }

    await (await waitForSelector(a, ".message-latest-button")).click();
    await waitFor(
      "the newest message at the bottom",
      async () => {
        const s = await listState(a);
        const newest = await a.exec<boolean>(
          `${LIST} return [...list.querySelectorAll('.message-bubble p')].some(p => p.textContent === '长对话第 ${LONG} 条')`,
        );
        return newest && s && s.scrollHeight - s.scrollTop - s.clientHeight <= 48 ? s : undefined;
      },
      10000,
    );
  });

  test("clicking a quote of a message far above brings its row to the focus offset", async (t) => {
    if (!pair.shell) return t.skip("the chat screen is not mounted");
    await focus(pair.aWindow);
    await openConversation(a, C.name);
    const quote = await waitForSelector(a, ".message-panel .message-quote");
    assert.equal(await rowOffset(a, quotedId), null, "the quoted row is rendered before the click");
    await quote.click();
    const placed = await waitFor(
      "the quoted row in place",
      async () => {
        const offset = await rowOffset(a, quotedId);
        const s = await listState(a);
        if (offset === null || !s) return undefined;
        const want = Math.max(36, s.clientHeight / 2 - 40);
        return Math.abs(offset - want) <= 1 ? { offset, want, rows: s.rows } : undefined;
      },
      10000,
    );
    t.diagnostic(JSON.stringify(placed));
    assert.ok(placed.rows <= 150, `${placed.rows} rows rendered`);
  });

  test("a conversation whose pages do not fill the list keeps loading older pages until it does", async (t) => {
    if (!pair.shell) return t.skip("the chat screen is not mounted");
    proxy.shortPages.add(ids.group);
    await serverRequests(server, true);
    await openConversation(a, DEMO_GROUP);
    const filled = await waitFor(
      "the list filled",
      async () => {
        const s = await listState(a);
        return s && s.scrollHeight > s.clientHeight + 1 ? s : undefined;
      },
      30000,
    );
    // Until the list stops asking for pages and stops moving.
    await serverQuiet(server, "the page requests to settle");
    const s = await settled("the list to settle", () => listState(a));
    const pages = (await serverRequests(server)).filter(
      (r) => r.method === "GET" && r.path === `/conversations/${ids.group}/messages` && r.query.includes("beforeSeq"),
    );
    t.diagnostic(`${pages.length} page requests, ${s.rows} rows, ${JSON.stringify(s)}`);
    assert.ok(pages.length >= 3, `only ${pages.length} page requests: ${JSON.stringify(pages)}`);
    assert.ok(s.rows > SHORT_LIMIT * 2, `${s.rows} rows rendered`);
    // It stops once the list is full (well before the 41 messages are all held), still at the bottom.
    assert.ok(s.rows < 41, `every message was loaded (${s.rows} rows)`);
    assert.ok(s.scrollHeight - s.scrollTop - s.clientHeight <= 48, `not at the bottom: ${JSON.stringify(s)}`);
    await sleep(800);
    const later = (await serverRequests(server)).filter(
      (r) => r.method === "GET" && r.path === `/conversations/${ids.group}/messages`,
    ).length;
    assert.equal(later, pages.length, "older pages are still requested after the list filled");
    assert.ok(filled.rows <= s.rows);
  });

  test("in a group, typing @ opens the member picker and choosing a member inserts the mention", async (t) => {
    if (!pair.shell) return t.skip("the chat screen is not mounted");
    await focus(pair.aWindow);
    await openConversation(a, DEMO_GROUP);
    const input = await waitForSelector(a, ".composer-input");
    await input.click();
    await input.sendKeys("@");
    const names = await waitFor(
      "the picker's members",
      async () => {
        const n = await a.exec<string[]>(
          "return [...document.querySelectorAll('.mention-picker .mention-picker-option strong')].map(e => e.textContent)",
        );
        return n.length >= 2 ? n : undefined;
      },
      10000,
    );
    assert.deepEqual([...names].sort(), [DEMO.b.name, C.name].sort(), "the picker offers every member but the user");
    await a.exec(
      "[...document.querySelectorAll('.mention-picker .mention-picker-option')].find(e => e.querySelector('strong').textContent === arguments[0]).click()",
      DEMO.b.name,
    );
    await waitFor(
      "the picker closed",
      async () => (await a.exec<number>("return document.querySelectorAll('.mention-picker').length")) === 0,
      5000,
    );
    assert.equal(await a.exec<string>("return document.querySelector('.composer-input').value"), `@${DEMO.b.name} `);
    const { Key } = await import("selenium-webdriver");
    await input.sendKeys(Key.chord(Key.CONTROL, "a"), Key.BACK_SPACE);
  });

  test("a message menu opened at the window's bottom-right corner stays inside the window", async (t) => {
    if (!pair.shell) return t.skip("the chat screen is not mounted");
    await focus(pair.aWindow);
    await openConversation(a, DEMO_GROUP);
    await waitFor(
      "an own bubble",
      () =>
        a.exec<boolean>("return !!document.querySelector('.message-list article[data-message-id] .message-bubble')"),
      10000,
    );
    const point = await a.exec<{ x: number; y: number; w: number; h: number }>(
      `const bubbles = [...document.querySelectorAll('.message-list article[data-message-id] .message-bubble')];
       const bubble = bubbles[bubbles.length - 1];
       const r = bubble.getBoundingClientRect();
       const x = Math.min(window.innerWidth - 2, r.right - 2), y = Math.min(window.innerHeight - 2, r.bottom - 2);
       bubble.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, button: 2, clientX: x, clientY: y }));
       return { x, y, w: window.innerWidth, h: window.innerHeight };`,
    );
    const rect = await waitFor(
      "the menu placed",
      () =>
        a.exec<{ left: number; top: number; right: number; bottom: number; width: number; height: number } | null>(
          `const m = document.querySelector('.message-context-menu');
         if (!m || getComputedStyle(m).visibility === 'hidden') return null;
         const r = m.getBoundingClientRect(); return r.width > 0 ? { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height } : null;`,
        ),
      5000,
    );
    t.diagnostic(`opened at ${point.x},${point.y} in ${point.w}x${point.h}: ${JSON.stringify(rect)}`);
    assert.ok(
      point.x + rect.width > point.w || point.y + rect.height > point.h,
      "the menu would have fit unclamped: the case proves nothing",
    );
    assert.ok(rect.left >= 0 && rect.top >= 0, `menu ${JSON.stringify(rect)}`);
    assert.ok(
      rect.right <= point.w && rect.bottom <= point.h,
      `menu ${JSON.stringify(rect)} outside ${point.w}x${point.h}`,
    );
    await a.exec(
      "document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })); document.querySelector('.message-context-menu-item')?.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))",
    );
    await waitFor(
      "the menu closed",
      async () => (await a.exec<number>("return document.querySelectorAll('.message-context-menu').length")) === 0,
      5000,
    );
  });

  test("nothing is read while the window is unfocused, and nothing within 300 ms of the focus", async (t) => {
    if (!pair.shell) return t.skip("the chat screen is not mounted");
    if (!pair.wm) return t.skip("focus needs a window manager");
    // B reads what is there with the focus first, so that only the new message is unread.
    await focus(pair.bWindow);
    await openConversation(b, DEMO.a.name);
    await waitFor(
      "B has read the seeded messages",
      async () => (await peerReadSeq(server, apiA, ids.direct)) >= 2n,
      10000,
    );

    await focus(pair.aWindow);
    const unfocused = await waitFor("B's page without the focus", async () => !(await hasFocus(b)), 5000).catch(
      () => false,
    );
    if (!unfocused) return t.skip("the engine does not report the lost focus here");
    const readBefore = await peerReadSeq(server, apiA, ids.direct);
    const text = `未聚焦时的消息 ${Date.now()}`;
    await openConversation(a, DEMO.b.name);
    const input = await waitForSelector(a, ".composer-input");
    await input.click();
    await input.sendKeys(text);
    await (await waitForSelector(a, ".send-button")).click();
    const aRow = await waitFor("A's row", () => rowOf(a, text), 10000);
    await waitFor("the message visible in B", () => rowOf(b, text), 10000);
    await sleep(1500);
    assert.equal(await hasFocus(b), false);
    assert.equal(await peerReadSeq(server, apiA, ids.direct), readBefore, "B read the message without the focus");
    assert.equal(await markOf(a, aRow), "未读");

    await serverRequests(server, true);
    const focusedFrom = Date.now();
    await focus(pair.bWindow);
    const readAt = await waitFor(
      "B's read request",
      async () => {
        const r = (await serverRequests(server)).find(
          (x) => x.method === "POST" && x.path === `/conversations/${ids.direct}/read`,
        );
        return r ? Date.now() : undefined;
      },
      10000,
      20,
    );
    t.diagnostic(`read ${readAt - focusedFrom} ms after the focus`);
    assert.ok(readAt - focusedFrom >= 300, `read ${readAt - focusedFrom} ms after the focus`);
    assert.ok((await peerReadSeq(server, apiA, ids.direct)) > readBefore);
    await waitFor("A's mark turns 已读", async () => (await markOf(a, aRow)) === "已读", 10000);
  });

  test("screenshots of the conversation, request, empty and narrow views in both themes", async (t) => {
    if (!pair.shell) return t.skip("the chat screen is not mounted");
    await focus(pair.bWindow);
    const request = await waitFor(
      "B's request row",
      () => b.exec<boolean>("const r = document.querySelector('.sidebar-request-row'); if (r) r.click(); return !!r"),
      10000,
    );
    assert.ok(request);
    await waitForSelector(b, ".request-bubble", 10000);
    await shootBothThemes(b, pair.bWindow, "screen-request");

    await focus(pair.aWindow);
    await openConversation(a, DEMO.b.name);
    await sleep(300);
    await shootBothThemes(a, pair.aWindow, "screen-conversation");

    if (pair.wm) {
      await resizeWindow(a, pair.aWindow, 680, 700);
      await sleep(300);
      await shootBothThemes(a, pair.aWindow, "screen-narrow-conversation");
      await a.exec("const back = document.querySelector('.mobile-back'); if (back && back.offsetParent) back.click()");
      await sleep(300);
      await shootBothThemes(a, pair.aWindow, "screen-narrow-list");
      await resizeWindow(a, pair.aWindow, 900, 700);
    }

    // Empty: the chat screen with nothing selected, as a fresh sign-in shows it.
    await a.driver.navigate().refresh();
    await a.waitForGlobal("__VELMIO_IPC__");
    await signIn(a, DEMO.a);
    await waitFor(
      "nothing selected",
      () =>
        a.exec<boolean>("return !!document.querySelector('.empty-chat') && !document.querySelector('.composer-input')"),
      10000,
    );
    await shootBothThemes(a, pair.aWindow, "screen-empty");
  });
});
