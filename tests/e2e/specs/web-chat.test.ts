// Two instances of the real program, each with its own data directory, signed
// in as two demo users against one demo chat server: live delivery over the
// socket, the local message cache, the unread divider and read marks, recalls,
// the notification window for a main window hidden to the tray, and the
// composer's Enter rule and its Ctrl+Enter setting in the real engine.
import assert from "node:assert/strict";
import { ChildProcess } from "node:child_process";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { AppSession, skipUnlessBuilt, stopAll, waitFor, xGeometry, xWindowsByName } from "../lib/harness.ts";
import {
  DEMO,
  POPUP_TITLE,
  apiLogin,
  apiSend,
  screenshot,
  signIn,
  sleep,
  sqliteRows,
  startPageServer,
  startWatcher,
  textOf,
  userId,
  waitForSelector,
  xdotool,
  type ApiUser,
  type TestServer,
  startSignedInPair,
  rowSelector,
  openConversation,
  rowOf,
  sendFromComposer,
} from "../lib/web.ts";

const skip = skipUnlessBuilt();

describe("front end: two users over the socket", { skip }, () => {
  let server: TestServer;
  let a: AppSession;
  let b: AppSession;
  let bWindow: string;
  let watcher: ChildProcess | undefined;
  let wm = false;
  let shell = false;
  let sender: ApiUser;
  let direct = "";
  /** The first message B has not read: the one of the first test. */
  let firstUnread = "";

  before(async () => {
    server = await startPageServer();
    watcher = await startWatcher();
    ({ a, b, bWindow, wm, shell } = await startSignedInPair());
    sender = await apiLogin(server, DEMO.a.account, DEMO.a.password);
  });
  after(async () => {
    await stopAll(a, b);
    watcher?.kill("SIGTERM");
    await server?.close();
  });

  /** Switches to B's notification window and answers the text of the first card that `matches`, once one does. */
  async function cardWith(what: string, matches: (card: string) => boolean): Promise<string> {
    await b.switchToLabel("message-notifications");
    const cards = () =>
      b.exec<string[]>(
        "return [...document.querySelectorAll('.desktop-notification-preview')].map((e) => e.textContent)",
      );
    return waitFor(what, async () => (await cards()).find(matches), 30000);
  }

  test("A's message reaches B live, and B's cache holds it with its message JSON", async (t) => {
    if (!shell) return t.skip("the chat screen is not mounted");
    const [aId, bId] = [await userId(server, DEMO.a.account), await userId(server, DEMO.b.account)];
    await waitFor(
      "both sockets authenticated",
      async () => server.sockets.online(aId) && server.sockets.online(bId),
      15000,
    );
    direct = await openConversation(a, DEMO.b.name);
    const text = `你好，来自林舟 ${Date.now()}`;
    await sendFromComposer(a, text);
    firstUnread = text;
    // B has not opened it: the row's preview and unread badge change live.
    await waitFor(
      "the text in B's sidebar",
      async () =>
        (await textOf(b, `.sidebar-conversation-row[data-conversation-id="${direct}"] .sidebar-row-preview`)) === text,
      10000,
    );
    assert.ok(Number(await b.exec<string>(`return ${rowSelector(DEMO.a.name)}.getAttribute('data-unread')`)) >= 1);

    const db = join(b.dirs.data, "com.velmio.desktop", "messages.sqlite3");
    const rows = await waitFor(
      "the message in B's messages.sqlite3",
      async () => {
        const r = await sqliteRows<{ id: string; text: string; message_json: string; conversation_id: string }>(
          db,
          `SELECT id, conversation_id, text, message_json FROM messages WHERE conversation_id = '${direct.replace(/'/g, "''")}'`,
        );
        return r.find((x) => x.text === text) ? r : undefined;
      },
      15000,
    );
    const row = rows.find((x) => x.text === text)!;
    const json = JSON.parse(row.message_json) as { id: string; text: string; conversationId: string; seq: string };
    assert.equal(json.id, row.id);
    assert.equal(json.text, text);
    assert.equal(json.conversationId, direct);
  });

  test("B opens it: the first unread lands 36 px below the top under the divider; reading turns A's mark to 已读", async (t) => {
    if (!shell || !direct) return t.skip("needs the chat screen and the previous test");
    // Enough unread messages after the first that the list can scroll it to the top.
    const first = firstUnread;
    await sendFromComposer(a, `第二条未读 ${Date.now()}`);
    for (let i = 0; i < 40; i++) await apiSend(server, sender, direct, `补充消息 ${i}`);
    // B has heard of the last one before it opens the conversation.
    await waitFor(
      "the last message in B's sidebar",
      async () =>
        (await textOf(b, `.sidebar-conversation-row[data-conversation-id="${direct}"] .sidebar-row-preview`)).includes(
          "补充消息 39",
        ),
      30000,
    );
    if (wm) await xdotool("windowactivate", "--sync", bWindow).catch(() => undefined);
    await b.exec(`${rowSelector(DEMO.a.name)}.click()`);
    await waitFor("B's row of the first test's message", () => rowOf(b, first), 10000);
    // The first unread is the row right after the divider (a seeded message may precede ours).
    const firstId = await waitFor(
      "the row after the unread divider",
      () =>
        b.exec<string | null>(
          "const d = document.querySelector('.message-unread-divider'); let n = d && d.nextElementSibling; while (n && !n.hasAttribute('data-message-id')) n = n.nextElementSibling; return n ? n.getAttribute('data-message-id') : null",
        ),
      10000,
    );
    const place = await waitFor(
      "the first unread placed",
      async () => {
        const r = await b.exec<{ offset: number; divider: string; before: boolean } | null>(
          `const row = document.querySelector('.message-list [data-message-id="' + arguments[0] + '"]');
         let list = row && row.parentElement;
         while (list && !/(auto|scroll)/.test(getComputedStyle(list).overflowY)) list = list.parentElement;
         if (!list) return null;
         const divider = document.querySelector('.message-unread-divider');
         if (!row || !divider) return null;
         return { offset: row.getBoundingClientRect().top - list.getBoundingClientRect().top, divider: divider.textContent,
                  before: !!(divider.compareDocumentPosition(row) & Node.DOCUMENT_POSITION_FOLLOWING) };`,
          firstId,
        );
        return r && Math.abs(r.offset - 36) <= 1 ? r : undefined;
      },
      5000,
    ).catch(async () =>
      b.exec(
        `const row = document.querySelector('.message-list [data-message-id="' + arguments[0] + '"]'); let list = row && row.parentElement;
         while (list && !/(auto|scroll)/.test(getComputedStyle(list).overflowY)) list = list.parentElement;
         return row && list ? 'offset ' + (row.getBoundingClientRect().top - list.getBoundingClientRect().top) + ' in ' + list.className + ', scrollTop ' + list.scrollTop + ' of ' + list.scrollHeight : 'no row';`,
        firstId,
      ),
    );
    await screenshot(bWindow, "chat-b-unread");
    if (!place || typeof place !== "object")
      return assert.fail(`first unread not 36 px below the top: ${JSON.stringify(place)}`);
    const placed = place as { divider: string; before: boolean };
    assert.equal(placed.divider, "以下为未读消息");
    assert.ok(placed.before, "the divider is not above the first unread row");

    // A's mark of that message: 未读 until B has read it (B's window has the focus).
    const mark = (id: string) =>
      a.exec<string | null>(
        "const r = document.querySelector('[data-message-id=\"' + arguments[0] + '\"] .message-read-status-outside'); return r ? r.getAttribute('title') : null",
        id,
      );
    const aFirst = await waitFor("A's row", () => rowOf(a, first));
    await waitFor("A's mark turns 已读", async () => (await mark(aFirst)) === "已读", 15000);
  });

  test("A recalls a message and B sees 对方撤回了一条消息", async (t) => {
    if (!shell || !direct) return t.skip("needs the chat screen and the first test");
    const text = `将要撤回 ${Date.now()}`;
    await sendFromComposer(a, text);
    const id = await waitFor("B's row", () => rowOf(b, text), 10000);
    // The menu is made when it opens: it offers 撤回 once A's row is the stored message and A is online, so
    // it is opened again until it does.
    await waitFor("A's row as stored", async () => (await rowOf(a, text)) === id, 10000);
    await waitFor(
      "the recall item",
      () =>
        a.exec<boolean>(
          `const item = [...document.querySelectorAll('.message-context-menu-item')].find(e => e.textContent.includes('撤回'));
           if (item) { item.click(); return true; }
           document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
           const row = document.querySelector('.message-list article[data-message-id="' + arguments[0] + '"]');
           const bubble = row && (row.querySelector('.message-bubble') || row);
           if (bubble) {
             const r = bubble.getBoundingClientRect();
             bubble.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: r.left + 5, clientY: r.top + 5 }));
           }
           return false;`,
          id,
        ),
      10000,
      250,
    );
    await waitFor(
      "B's recall notice",
      async () => (await textOf(b, `.message-recall-notice[data-message-id="${id}"]`)).includes("对方撤回了一条消息"),
      10000,
    );
  });

  test("the composer's Enter rule: Enter sends, Shift+Enter breaks the line", async (t) => {
    if (!shell || !direct) return t.skip("needs the chat screen");
    const { Key } = await import("selenium-webdriver");
    const input = await waitForSelector(a, ".composer-input");
    await input.click();
    await input.sendKeys("第一行");
    await input.sendKeys(Key.chord(Key.SHIFT, Key.ENTER));
    await input.sendKeys("第二行");
    await waitFor(
      "the second line in the composer",
      async () => (await a.exec<string>("return document.querySelector('.composer-input').value")).endsWith("第二行"),
      10000,
    );
    assert.equal(await a.exec<string>("return document.querySelector('.composer-input').value"), "第一行\n第二行");
    await input.sendKeys(Key.ENTER);
    await waitFor("the two-line message", () => rowOf(a, "第二行"), 10000);
    assert.equal(await a.exec<string>("return document.querySelector('.composer-input').value"), "");
  });

  test("with B's main window hidden to the tray a card appears and opens the conversation", async (t) => {
    if (!shell || !direct) return t.skip("needs the chat screen");
    if (!watcher) return t.skip("the tray stand-in is not built");
    if (!wm) return t.skip("no window manager");
    // Leave the conversation in B first, so that opening it from the card is visible.
    await b.exec("const back = document.querySelector('.mobile-back'); if (back && back.offsetParent) back.click()");
    await xdotool("windowactivate", "--sync", bWindow).catch(() => undefined);
    await xdotool("key", "--clearmodifiers", "alt+F4");
    await waitFor("B hidden", async () => !(await xGeometry(bWindow)).mapped, 10000);

    const text = `托盘时的新消息 ${Date.now()}`;
    const sentAt = Date.now();
    await apiSend(server, sender, direct, text);
    const popup = await waitFor(
      "B's notification window",
      async () => {
        for (const id of await xWindowsByName(POPUP_TITLE)) if ((await xGeometry(id)).mapped) return id;
        return undefined;
      },
      30000,
    );
    await cardWith("the card", (card) => card.includes(text));
    // How soon the card comes is measured by the benchmarks; here it must come, and be the right one.
    t.diagnostic(`the card took ${Date.now() - sentAt} ms`);
    await screenshot(popup, "notification-card");
    await b.exec("document.querySelector('.desktop-notification-open').click()");
    await b.switchToLabel("main");
    await waitFor("B's main window shown", async () => (await xGeometry(bWindow)).mapped, 10000);
    await waitFor("the conversation open in B", () => rowOf(b, text), 10000);
  });

  test("with privacy on the card reads 收到了{n}条消息", async (t) => {
    if (!shell || !direct) return t.skip("needs the chat screen");
    if (!watcher || !wm) return t.skip("needs the tray stand-in and a window manager");
    const bId = await userId(server, DEMO.b.account);
    await b.switchToLabel("main");
    // Switched on in B's settings dialog, which stores it for B's user id.
    await b.exec("document.querySelector('.sidebar-settings-button').click()");
    const hide = '[role="switch"][aria-label="隐藏通知内容"]';
    await waitForSelector(b, hide);
    assert.equal(
      await b.exec<string>(`return document.querySelector('${hide}').getAttribute('aria-checked')`),
      "false",
    );
    await b.exec(`document.querySelector('${hide}').click()`);
    await waitFor(
      "the switch on",
      async () =>
        (await b.exec<string>(`return document.querySelector('${hide}').getAttribute('aria-checked')`)) === "true",
      5000,
    );
    assert.equal(
      await b.exec<string | null>(
        "return localStorage.getItem('velmio-hide-notification-content:' + arguments[0])",
        bId,
      ),
      "true",
    );
    await b.exec("document.querySelector('.settings-profile-modal .ui-modal-header button').click()");
    await waitFor("B's socket", async () => server.sockets.online(bId), 15000);
    await b.exec("const back = document.querySelector('.mobile-back'); if (back && back.offsetParent) back.click()");
    await xdotool("windowactivate", "--sync", bWindow).catch(() => undefined);
    await xdotool("key", "--clearmodifiers", "alt+F4");
    await waitFor("B hidden", async () => !(await xGeometry(bWindow)).mapped, 10000);
    const text = `隐私模式的消息 ${Date.now()}`;
    await apiSend(server, sender, direct, text);
    const card = await cardWith("the private card", (card) => /收到了\d+条消息/.test(card));
    assert.match(card, /^收到了\d+条消息$/);
    assert.equal(await b.exec<boolean>("return document.body.innerText.includes(arguments[0])", text), false);
    await b.switchToLabel("main");
  });

  test("with the Ctrl+Enter setting on, Enter breaks the line and Ctrl+Enter sends; with it off, Ctrl+Enter does not send", async (t) => {
    if (!shell || !direct) return t.skip("needs the chat screen");
    const { Key } = await import("selenium-webdriver");
    const value = () => a.exec<string>("return document.querySelector('.composer-input').value");
    const typed = async (text: string) => {
      const input = await waitForSelector(a, ".composer-input");
      await input.click();
      await input.sendKeys(text);
      return input;
    };
    // Off (the default): Ctrl+Enter leaves the text where it is.
    const unsent = `不发送 ${Date.now()}`;
    let input = await typed(unsent);
    await input.sendKeys(Key.chord(Key.CONTROL, Key.ENTER));
    await sleep(500);
    assert.equal(await rowOf(a, unsent), null, "Ctrl+Enter sent with the setting off");
    assert.ok((await value()).startsWith(unsent));
    await a.exec("const el = document.querySelector('.composer-input'); el.select();");
    await input.sendKeys(Key.BACK_SPACE);

    // On: stored as the settings dialog stores it, read when the chat view mounts (sign in again through a reload).
    const aId = await userId(server, DEMO.a.account);
    await a.exec("localStorage.setItem('velmio-send-with-ctrl-enter:' + arguments[0], 'true')", aId);
    await a.driver.navigate().refresh();
    await a.waitForGlobal("__VELMIO_IPC__");
    await signIn(a, DEMO.a);
    await openConversation(a, DEMO.b.name);
    const first = `上一行 ${Date.now()}`;
    input = await typed(first);
    await input.sendKeys(Key.ENTER);
    await input.sendKeys("下一行");
    await waitFor("the next line in the composer", async () => (await value()).endsWith("下一行"), 10000);
    assert.equal(await value(), `${first}\n下一行`, "Enter did not break the line");
    assert.equal(await rowOf(a, first), null, "Enter sent with the setting on");
    await input.sendKeys(Key.chord(Key.CONTROL, Key.ENTER));
    await waitFor("the message sent with Ctrl+Enter", () => rowOf(a, first), 10000);
    assert.equal(await value(), "");
    await a.exec("localStorage.removeItem('velmio-send-with-ctrl-enter:' + arguments[0])", aId);
  });
});
