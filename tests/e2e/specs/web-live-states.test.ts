// What the real program shows while the state behind it changes:
// - while the app is locked, a notification card names no one: its title is the product's name and
//   its body only the count, as the lock's own setting promises; unlocked, the card names the sender;
// - the create-group dialog shows each contact's presence as it changes while the dialog is open;
// - the add-contact dialog turns "等待处理" into the contact's card once the request is accepted.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { AppSession, skipUnlessBuilt, stopAll, waitFor } from "../lib/harness.ts";
import {
  DEMO,
  activateWindow,
  apiCall,
  apiConversations,
  apiLogin,
  apiSend,
  screenshot,
  signIn,
  startPageServer,
  startSignedInPair,
  typeInto,
  storePinLock,
  visibleWindow,
  waitForLoginReady,
  waitForSelector,
  xdotool,
  type ApiUser,
  type SignedInPair,
  type TestServer,
} from "../lib/web.ts";
import { connectSocket } from "../../../tools/test-server/src/socketClient.testkit.ts";
import { Key } from "selenium-webdriver";

const skip = skipUnlessBuilt();
const C = { account: "10003", password: "velmio-demo-3", name: "周行" };
const PIN = "2468";
const POPUP = "message-notifications";

/** The cards the notification window shows, as its page draws them. */
async function cards(app: AppSession): Promise<{ title: string; body: string; text: string }[]> {
  await app.switchToLabel(POPUP);
  try {
    return await app.exec(
      `return [...document.querySelectorAll('.desktop-message-notification')].map(c => ({
         title: c.querySelector('.desktop-notification-title')?.textContent ?? '',
         body: c.querySelector('.desktop-notification-preview')?.textContent ?? '',
         text: c.textContent }))`,
    );
  } finally {
    await app.switchToLabel("main");
  }
}

/** The status shown beside each contact of the open create-group dialog, by name. */
const presence = (app: AppSession) =>
  app.exec<Record<string, string>>(
    `return Object.fromEntries([...document.querySelectorAll('.group-create-modal .ui-selection-option')].map(o =>
       [o.querySelector('strong')?.textContent, o.querySelector('.ui-option-status')?.textContent]))`,
  );

describe("front end: views that follow the state behind them", { skip }, () => {
  let server: TestServer;
  let pair: SignedInPair;
  let a: AppSession;
  let b: AppSession;
  let apiB: ApiUser;
  let apiC: ApiUser;
  let direct = "";

  before(async () => {
    server = await startPageServer();
    pair = await startSignedInPair();
    ({ a, b } = pair);
    apiB = await apiLogin(server, DEMO.b.account, DEMO.b.password);
    apiC = await apiLogin(server, C.account, C.password);
    direct = (await apiConversations(server, apiB)).find((c) => c.kind === "DIRECT")?.id ?? "";
  });
  after(() => stopAll(a, b, server));

  test("while locked a card shows the product's name and the count; unlocked it names the sender", async (t) => {
    if (!pair.shell) return t.skip("the chat screen is not mounted");
    // A PIN lock with its shortcut, stored as the settings dialog stores it; the page reads it when it signs in.
    await storePinLock(server, a, DEMO.a.account, PIN);
    await a.driver.navigate().refresh();
    await a.waitForGlobal("__VELMIO_IPC__");
    await waitForLoginReady(a);
    await signIn(a, DEMO.a);
    await activateWindow(pair.aWindow, pair.wm);
    await waitForSelector(a, ".sidebar-conversation-row", 20000);
    await a.driver
      .actions()
      .keyDown(Key.CONTROL)
      .keyDown(Key.ALT)
      .sendKeys("l")
      .keyUp(Key.ALT)
      .keyUp(Key.CONTROL)
      .perform();
    await waitFor(
      "the lock screen",
      () => a.exec<boolean>("return !!document.querySelector('section.password-lock-screen')"),
      10000,
    );

    const unlock = async () => {
      await typeInto(a, 'input[aria-label="解锁 PIN"]', PIN);
      await (await waitForSelector(a, '.password-lock-unlock button[type="submit"]')).click();
      await waitFor(
        "unlocked",
        () => a.exec<boolean>("return !document.querySelector('section.password-lock-screen')"),
        10000,
      );
    };
    const secret = `锁定时的消息 ${Date.now()}`;
    try {
      await apiSend(server, apiB, direct, secret);
      const locked = await waitFor(
        "a card while locked",
        async () => {
          const list = await cards(a);
          return list.length > 0 ? list : undefined;
        },
        20000,
      );
      const popup = await visibleWindow("新消息$");
      if (popup) await screenshot(popup, "live-states-locked-card");
      t.diagnostic(JSON.stringify(locked));
      assert.deepEqual(
        locked.map((c) => [c.title, c.body]),
        [["言舟", "收到了1条消息"]],
      );
      for (const c of locked) {
        assert.ok(!c.text.includes(DEMO.b.name), `a locked card names the sender: ${c.text}`);
        assert.ok(!c.text.includes(secret), `a locked card shows the message: ${c.text}`);
      }
    } finally {
      // Unlocked whatever happened above, for the tests after this one.
      await unlock();
    }
    // Another window takes the focus, so the next message is not read on the spot.
    await activateWindow(pair.bWindow, pair.wm);
    const plain = `解锁后的消息 ${Date.now()}`;
    await apiSend(server, apiB, direct, plain);
    const unlocked = await waitFor(
      "the card after unlocking",
      async () => (await cards(a)).find((c) => c.body === plain),
      20000,
    );
    assert.equal(unlocked.title, DEMO.b.name);
  });

  test("the create-group dialog shows presence as it changes while it is open", async (t) => {
    if (!pair.shell) return t.skip("the chat screen is not mounted");
    await activateWindow(pair.aWindow, pair.wm);
    await (await waitForSelector(a, 'button[aria-label="创建群聊"]')).click();
    await waitFor(
      "the contacts",
      async () => {
        const p = await presence(a);
        return p[DEMO.b.name] === "在线" && p[C.name] === "离线" ? p : undefined;
      },
      15000,
    );
    const disconnect = await connectSocket(server.apiBase, apiC.token);
    try {
      // Presence is not pushed: the open dialog reads the contacts again every 5 s.
      await waitFor("周行 online", async () => (await presence(a))[C.name] === "在线", 30000);
      await screenshot(pair.aWindow, "live-states-create-group-presence");
    } finally {
      await disconnect();
    }
    await waitFor("周行 offline again", async () => (await presence(a))[C.name] === "离线", 30000);
    await a.driver.actions().sendKeys(Key.ESCAPE).perform();
    await waitFor(
      "the dialog closed",
      () => a.exec<boolean>("return !document.querySelector('.group-create-modal')"),
      5000,
    );
  });

  test("the add-contact dialog shows the contact once the request is accepted", async (t) => {
    if (!pair.shell) return t.skip("the chat screen is not mounted");
    await activateWindow(pair.bWindow, pair.wm);
    await (await waitForSelector(b, 'button[aria-label="添加联系人"]')).click();
    await typeInto(b, 'input[aria-label="对方的登录号码"]', C.account);
    await waitFor(
      "周行 found",
      () => b.exec<boolean>("return !!document.querySelector('.contact-send-request')"),
      10000,
    );
    await b.exec("document.querySelector('.contact-send-request').click()");
    await waitFor(
      "the request waiting",
      () =>
        b.exec<boolean>("return document.querySelector('.contact-card')?.textContent.includes('等待处理') ?? false"),
      10000,
    );
    const { incoming } = await apiCall<{ incoming: { id: string }[] }>(server, apiC, "/contact-requests");
    assert.equal(incoming.length, 1);
    await apiCall(server, apiC, `/contact-requests/${encodeURIComponent(incoming[0].id)}/accept`, {});
    const card = await waitFor(
      "the contact's card",
      () =>
        b.exec<string | null>(
          "const c = document.querySelector('.contact-card'); return c && c.querySelector('.contact-start-chat') ? c.textContent : null",
        ),
      15000,
    );
    await screenshot(pair.bWindow, "live-states-add-contact-accepted");
    assert.ok(card.includes("已在联系人列表"), card);
    assert.ok(!card.includes("等待处理"), card);
    await xdotool("key", "Escape").catch(() => undefined);
  });
});
