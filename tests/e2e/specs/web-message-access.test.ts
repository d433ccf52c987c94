// Reaching messages and their actions in the real program, two instances signed in as two demo
// users: the keyboard alone walks from the header into the message list, from row to row, opens a
// row's menu with Shift+F10, quotes, closes with Esc, and copies a file not fetched yet; a group
// member's details opened before a notification card switched conversations stay closed when the
// user comes back to the group; after leaving (or dissolving) a group the focus is on the
// conversation list.
import assert from "node:assert/strict";
import type { ChildProcess } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { basename, join } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";
import { Key } from "selenium-webdriver";
import { AppSession, run, skipUnlessBuilt, stopAll, waitFor } from "../lib/harness.ts";
import {
  DEMO,
  DEMO_GROUP,
  activateWindow,
  apiLogin,
  apiSend,
  fileCard,
  fileCardOf,
  openConversation,
  pasteFiles,
  rowOf,
  rowSelector,
  screenshot,
  sendFromComposer,
  startPageServer,
  startSignedInPair,
  startWatcher,
  waitForSelector,
  type ApiUser,
  type SignedInPair,
  type TestServer,
} from "../lib/web.ts";

const skip = skipUnlessBuilt();

/** The focused element: its tag, its label or message id, and its text. */
const focused = (app: AppSession) =>
  app.exec<{ tag: string; label: string | null; messageId: string | null; text: string }>(
    `const e = document.activeElement;
     return { tag: e.tagName.toLowerCase(), label: e.getAttribute('aria-label'),
              messageId: e.getAttribute('data-message-id'), text: (e.textContent || '').trim() };`,
  );
const menuItems = (app: AppSession) =>
  app.exec<string[]>(
    "return [...document.querySelectorAll('.message-context-menu-item')].map(e => e.textContent.trim())",
  );
const press = (app: AppSession, ...keys: string[]) =>
  app.driver
    .actions()
    .sendKeys(...keys)
    .perform();
/** Shift+F10 with Shift held down across the key (a chord in one `sendKeys` lets it go first here). */
const shiftF10 = (app: AppSession) =>
  app.driver.actions().keyDown(Key.SHIFT).keyDown(Key.F10).keyUp(Key.F10).keyUp(Key.SHIFT).perform();
const detailsOpen = (app: AppSession) => app.exec<boolean>("return !!document.querySelector('.contact-details-modal')");

describe("front end: messages reached by keyboard, member details and the focus after leaving", { skip }, () => {
  let server: TestServer;
  let watcher: ChildProcess | undefined;
  let pair: SignedInPair;
  let a: AppSession;
  let apiB: ApiUser;
  let direct = "";
  let dir = "";

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), "velmio-e2e-access-"));
    server = await startPageServer();
    watcher = await startWatcher();
    pair = await startSignedInPair();
    a = pair.a;
    apiB = await apiLogin(server, DEMO.b.account, DEMO.b.password);
  });
  after(async () => {
    await stopAll(pair?.a, pair?.b);
    watcher?.kill("SIGTERM");
    await server?.close();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  test("Tab reaches the list, the arrows a message, Shift+F10 its menu; Esc gives the focus back; 引用 quotes it", async (t) => {
    if (!pair.shell) return t.skip("chat screen not mounted");
    await activateWindow(pair.aWindow, pair.wm, a);
    direct = await openConversation(a, DEMO.b.name);
    const older = `键盘较早 ${Date.now()}`;
    const newer = `键盘最新 ${Date.now()}`;
    await apiSend(server, apiB, direct, older);
    await apiSend(server, apiB, direct, newer);
    const [olderId, newerId] = await waitFor(
      "both rows",
      async () => {
        const ids = [await rowOf(a, older), await rowOf(a, newer)];
        return ids[0] && ids[1] ? ids : undefined;
      },
      10000,
    );

    // From the header's name, one Tab lands on the list: the rows are not tab stops of their own.
    await a.exec("document.querySelector('.conversation-contact-name').focus()");
    await press(a, Key.TAB);
    assert.equal((await focused(a)).label, "聊天消息");
    await press(a, Key.ARROW_UP);
    assert.equal((await focused(a)).messageId, newerId, "the arrow enters at the newest row on screen");
    await press(a, Key.ARROW_UP);
    assert.equal((await focused(a)).messageId, olderId);
    await press(a, Key.ARROW_DOWN, Key.ARROW_UP);
    assert.equal((await focused(a)).messageId, olderId);
    // The row draws the kit's one keyboard ring.
    assert.equal(await a.exec<string>("return getComputedStyle(document.activeElement).outlineStyle"), "solid");
    await screenshot(pair.aWindow, "keyboard-row-focused");

    await shiftF10(a);
    await waitFor("the menu", async () => (await menuItems(a)).length > 0, 5000);
    assert.deepEqual(await menuItems(a), ["复制", "引用", "删除"]);
    assert.equal((await focused(a)).text, "复制", "the menu takes the focus");
    await screenshot(pair.aWindow, "keyboard-row-menu");
    await press(a, Key.ESCAPE);
    await waitFor("the menu closed", async () => (await menuItems(a)).length === 0, 5000);
    assert.equal((await focused(a)).messageId, olderId, "Esc gives the focus back to the row");

    await shiftF10(a);
    await waitFor("the menu again", async () => (await menuItems(a)).length > 0, 5000);
    await press(a, Key.ARROW_DOWN);
    assert.equal((await focused(a)).text, "引用");
    await press(a, Key.ENTER);
    await waitFor(
      "the quote over the composer",
      () =>
        a.exec<boolean>("return document.querySelector('.composer-quote')?.textContent.includes(arguments[0])", older),
      5000,
    );
    assert.equal((await menuItems(a)).length, 0);
    await screenshot(pair.aWindow, "keyboard-quoted");
    // Esc from the row drops nothing and opens nothing; the quote stays until its own button.
    await a.exec("document.querySelector('[data-message-id=\"' + arguments[0] + '\"]').focus()", olderId);
    await press(a, Key.ESCAPE);
    assert.equal((await menuItems(a)).length, 0);
  });

  test("复制 on a file not fetched yet, chosen from the keyboard, fetches it and puts A's copy on the clipboard", async (t) => {
    if (!pair.shell || !direct) return t.skip("needs the chat screen and the first test");
    const name = `未下载-${Date.now()}.txt`;
    const bytes = `言舟 copy bytes ${Date.now()}\n`;
    writeFileSync(join(dir, name), bytes);
    await activateWindow(pair.bWindow, pair.wm, pair.b);
    await openConversation(pair.b, DEMO.a.name);
    await pasteFiles(pair.b, dir, [join(dir, name)]);
    await waitFor(
      "the chip",
      () => pair.b.exec<boolean>("return document.querySelectorAll('.composer-attachment').length === 1"),
      20000,
    );
    await (await waitForSelector(pair.b, ".send-button")).click();

    await activateWindow(pair.aWindow, pair.wm, a);
    await fileCard(a, name);
    const rowId = await a.exec<string>(
      `return ${fileCardOf(name)}.closest('[data-message-id]').getAttribute('data-message-id')`,
    );
    await a.exec("document.querySelector('[data-message-id=\"' + arguments[0] + '\"]').focus()", rowId);
    await shiftF10(a);
    // Not fetched and not stored on this device: no 打开文件所在目录 yet.
    await waitFor(
      "the file's menu",
      async () => (await menuItems(a)).join() === ["打开", "复制", "另存为", "引用", "删除"].join(),
      10000,
    );
    await press(a, Key.ARROW_DOWN, Key.ENTER);
    await waitFor("the menu closed after copying", async () => (await menuItems(a)).length === 0, 30000);
    const { stdout } = await run("xclip", ["-selection", "clipboard", "-o", "-t", "text/uri-list"]);
    const copied = fileURLToPath(stdout.trim().split(/\r?\n/)[0]);
    assert.equal(basename(copied), name);
    assert.equal(readFileSync(copied, "utf8"), bytes);
    assert.equal((await focused(a)).messageId, rowId, "the focus is back on the row");
  });

  test("a member's details do not come back after a notification card switched conversations", async (t) => {
    if (!pair.shell || !direct) return t.skip("needs the chat screen and the first test");
    await activateWindow(pair.aWindow, pair.wm, a);
    const group = await openConversation(a, DEMO_GROUP);
    // A speaks first, so that B's row below shows B's name (a run of one sender shows it once).
    await sendFromComposer(a, `先说一句 ${Date.now()}`);
    const said = `群里说话 ${Date.now()}`;
    await apiSend(server, apiB, group, said);
    const rowId = await waitFor("B's group row", () => rowOf(a, said), 10000);
    const sender = await waitForSelector(a, `[data-message-id="${rowId}"] .message-sender-button:not(:disabled)`);
    await sender.click();
    await waitFor("the member's details", () => detailsOpen(a), 5000);

    // B writes to A directly: a card pops up, and opening it switches A to that conversation.
    const note = `通知切换 ${Date.now()}`;
    await apiSend(server, apiB, direct, note);
    await a.switchToLabel("message-notifications");
    await waitFor(
      "the card",
      () =>
        a.exec<boolean>(
          `const c = [...document.querySelectorAll('.desktop-notification-open')].find(e => e.textContent.includes(arguments[0]));
           if (c) c.click(); return !!c;`,
          note,
        ),
      15000,
    );
    await a.switchToLabel("main");
    await waitFor(
      "the direct conversation on screen",
      () =>
        a.exec<boolean>(
          "return document.querySelector('.message-panel')?.dataset.conversationId === arguments[0]",
          direct,
        ),
      10000,
    );
    assert.equal(await detailsOpen(a), false);
    await a.exec(`${rowSelector(DEMO_GROUP)}.click()`);
    await waitFor(
      "the group again",
      () =>
        a.exec<boolean>(
          "return document.querySelector('.message-panel')?.dataset.conversationId === arguments[0]",
          group,
        ),
      10000,
    );
    assert.equal(await detailsOpen(a), false, "the member's details came back");
    await screenshot(pair.aWindow, "member-details-stay-closed");
  });

  test("after leaving or dissolving a group the focus is on the conversation list", async (t) => {
    if (!pair.shell) return t.skip("chat screen not mounted");
    await activateWindow(pair.aWindow, pair.wm, a);
    await openConversation(a, DEMO_GROUP);
    await (await waitForSelector(a, ".conversation-group-info")).click();
    const button = await waitFor("the leave button", async () => {
      for (const b of await a.driver.findElements({ css: ".group-info-modal button" })) {
        const text = await b.getText();
        if (text === "退出群聊" || text === "解散群聊") return b;
      }
      return undefined;
    });
    const dissolve = (await button.getText()) === "解散群聊";
    await button.click();
    const confirm = await waitFor("the confirmation", async () => {
      for (const b of await a.driver.findElements({ css: ".ui-confirm button" }))
        if ((await b.getText()) === (dissolve ? "解散" : "退出")) return b;
      return undefined;
    });
    await confirm.click();
    await waitFor(
      "the group gone from the list",
      async () => !(await a.exec<boolean>(`return !!${rowSelector(DEMO_GROUP)}`)),
      15000,
    );
    await waitFor("the focus on the list", async () => (await focused(a)).label === "会话列表", 5000);
    await screenshot(pair.aWindow, "left-group-focus");
  });
});
