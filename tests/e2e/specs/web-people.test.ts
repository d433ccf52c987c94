// Two instances of the real program (林舟 and 苏言) and a third user through the API (周行), against
// one chat server where 林舟 and 苏言 do not know each other yet: adding a contact by number and
// accepting it, a nickname change seen by the other side, groups from creation to dissolution, and
// that every button of the sidebar and the chat header opens a dialog.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { By } from "selenium-webdriver";
import { AppSession, skipUnlessBuilt, sleep, stopAll, waitFor } from "../lib/harness.ts";
import {
  DEMO,
  apiCall,
  apiLogin,
  screenshot,
  startPageServer,
  startSignedInPair,
  userId,
  xdotool,
  type ApiUser,
  type TestServer,
} from "../lib/web.ts";

const skip = skipUnlessBuilt();
// Group changes are not pushed: the other members see them at their next conversation-list poll (every
// 5 s), and a loaded machine may take a while longer.
const POLL_WAIT = 30000;

// The seeding links the first three accounts: 林舟 knows 周行 and 何远; 苏言 comes last and knows nobody.
const ZHOU = { account: "10003", password: "velmio-demo-3", name: "周行" };
const HE = { account: "10004", password: "velmio-demo-4", name: "何远" };
const ACCOUNTS = [
  { accountNumber: DEMO.a.account, password: DEMO.a.password, displayName: DEMO.a.name, avatarId: 1 },
  { accountNumber: ZHOU.account, password: ZHOU.password, displayName: ZHOU.name, avatarId: 3 },
  { accountNumber: HE.account, password: HE.password, displayName: HE.name, avatarId: 4 },
  { accountNumber: DEMO.b.account, password: DEMO.b.password, displayName: DEMO.b.name, avatarId: 2 },
];

/** Page helpers, run inside the page: the topmost open dialog and its controls. */
const PAGE = `
  const dialogs = () => [...document.querySelectorAll('dialog.ui-modal[open]')];
  const top = () => dialogs()[dialogs().length - 1] || null;
  const titles = () => dialogs().map((d) => d.querySelector('h2').textContent);
  const button = (scope, text) => [...(scope || document).querySelectorAll('button')].find((b) => b.textContent.trim() === text) || null;
  const labelled = (label) => document.querySelector('[aria-label="' + label + '"]');
  const rowNames = () => [...document.querySelectorAll('.sidebar-conversation-row .sidebar-row-name')].map((e) => e.textContent);
`;

const page = <T>(app: AppSession, body: string, ...args: unknown[]) => app.exec<T>(`${PAGE}\n${body}`, ...args);
/** Waits until `body`, run with the page helpers, is true in `app`'s page. */
const until = (app: AppSession, what: string, body: string, timeoutMs = 10000, ...args: unknown[]) =>
  waitFor(what, () => page<boolean>(app, body, ...args), timeoutMs);
const titles = (app: AppSession) => page<string[]>(app, "return titles()");
const rowNames = (app: AppSession) => page<string[]>(app, "return rowNames()");

async function clickInTop(app: AppSession, text: string): Promise<void> {
  const ok = await page<boolean>(
    app,
    "const b = button(top(), arguments[0]); if (!b || b.disabled) return false; b.click(); return true",
    text,
  );
  assert.ok(ok, `no enabled "${text}" in the top dialog (${(await titles(app)).join(" > ")})`);
}

async function clickLabel(app: AppSession, label: string): Promise<void> {
  const ok = await page<boolean>(
    app,
    "const b = labelled(arguments[0]); if (!b || b.disabled) return false; b.click(); return true",
    label,
  );
  assert.ok(ok, `no enabled control labelled "${label}"`);
}

async function typeIn(app: AppSession, selector: string, text: string, clear = true): Promise<void> {
  const input = await app.driver.findElement(By.css(selector));
  if (clear) await page(app, "const el = document.querySelector(arguments[0]); el.select && el.select();", selector);
  await input.sendKeys(text);
}

async function waitForTitles(app: AppSession, expected: string[], what: string): Promise<void> {
  await waitFor(what, async () => JSON.stringify(await titles(app)) === JSON.stringify(expected), 10000);
}

async function openRow(app: AppSession, name: string): Promise<string> {
  const id = await waitFor(
    `the row of ${name}`,
    () =>
      page<string | null>(
        app,
        "const r = [...document.querySelectorAll('.sidebar-conversation-row')].find((e) => e.querySelector('.sidebar-row-name').textContent === arguments[0]); if (!r) return null; r.click(); return r.getAttribute('data-conversation-id')",
        name,
      ),
    15000,
  );
  await until(app, "the header", "return !!document.querySelector('.conversation-contact-name')");
  return id;
}

/** A picture of a window raised above the other instance. */
async function shot(windowId: string, name: string): Promise<void> {
  await xdotool("windowactivate", "--sync", windowId).catch(() => undefined);
  await screenshot(windowId, name);
}

describe("front end: contacts, profile and groups", { skip }, () => {
  let server: TestServer;
  let a: AppSession;
  let aWindow = "";
  let b: AppSession;
  let bWindow = "";
  let shell = false;
  let zhou: ApiUser;
  let direct = "";
  let aName: string = DEMO.a.name;

  before(async () => {
    server = await startPageServer({ accounts: ACCOUNTS });
    ({ a, aWindow, b, bWindow, shell } = await startSignedInPair());
    zhou = await apiLogin(server, ZHOU.account, ZHOU.password);
    const ids = await Promise.all([userId(server, DEMO.a.account), userId(server, DEMO.b.account)]);
    await waitFor("both sockets", async () => ids.every((id) => server.sockets.online(id)), 15000);
  });
  after(() => stopAll(a, b, server));

  test("林舟 adds 苏言 by number, 苏言 accepts, and they chat", async (t) => {
    if (!shell) return t.skip("the chat screen is not mounted");
    assert.ok(!(await rowNames(a)).includes(DEMO.b.name));
    await clickLabel(a, "添加联系人");
    await waitForTitles(a, ["添加联系人"], "the add-contact dialog");
    // A typed letter is dropped; the lookup runs by itself after the pause.
    await typeIn(a, '[aria-label="对方的登录号码"]', "1000x2");
    assert.equal(await page<string>(a, "return labelled('对方的登录号码').value"), DEMO.b.account);
    await until(
      a,
      "苏言 found",
      "return !!top().querySelector('.contact-card') && top().textContent.includes(arguments[0])",
      10000,
      DEMO.b.name,
    );
    await typeIn(a, '[aria-label="好友请求留言"]', "我是林舟");
    await clickInTop(a, "发送请求");
    await until(a, "the sent state", "return top().textContent.includes('好友请求已发送，等待对方处理')");
    await shot(aWindow, "add-contact-sent");
    await clickLabel(a, "关闭添加联系人");

    // 苏言 gets the request live and accepts it in the message panel.
    await until(b, "the request in 苏言's sidebar", "return !!document.querySelector('.sidebar-request-row')", 15000);
    await page(b, "document.querySelector('.sidebar-request-row').click()");
    await until(b, "the accept button", "return !!button(document, '接受') || !!button(document, '同意')");
    await page(b, "(button(document, '接受') || button(document, '同意')).click()");
    direct = await waitFor(
      "the new direct conversation in 苏言's list",
      () =>
        page<string | null>(
          b,
          "const r = [...document.querySelectorAll('.sidebar-conversation-row')].find((e) => e.querySelector('.sidebar-row-name').textContent === arguments[0]); return r ? r.getAttribute('data-conversation-id') : null",
          DEMO.a.name,
        ),
      15000,
    );
    await waitFor("林舟's list has 苏言", async () => (await rowNames(a)).includes(DEMO.b.name), 15000);

    await openRow(b, DEMO.a.name);
    const text = `加好友后的第一句 ${Date.now()}`;
    await typeIn(b, ".composer-input", text, false);
    await page(b, "document.querySelector('.send-button').click()");
    await openRow(a, DEMO.b.name);
    await until(
      a,
      "the message at 林舟",
      "return document.querySelector('.message-list').textContent.includes(arguments[0])",
      15000,
      text,
    );
  });

  test("a contact found by number offers 发消息, which opens the conversation", async (t) => {
    if (!shell) return t.skip("the chat screen is not mounted");
    await clickLabel(a, "添加联系人");
    await waitForTitles(a, ["添加联系人"], "the add-contact dialog");
    await typeIn(a, '[aria-label="对方的登录号码"]', ZHOU.account);
    await page(a, "top().querySelector('form').requestSubmit()");
    await until(a, "周行 found as a contact", "return top().textContent.includes('已在联系人列表')");
    assert.equal(await page<boolean>(a, "return !!labelled('好友请求留言')"), false);
    await clickInTop(a, "发消息");
    await waitForTitles(a, [], "the dialog closed");
    await until(a, "the conversation with 周行 open", "return labelled('查看周行的用户详情') !== null");
  });

  test("a nickname saved in the settings dialog shows in the other user's sidebar", async (t) => {
    if (!shell || !direct) return t.skip("needs the contact of the first test");
    await clickLabel(a, "设置");
    await waitForTitles(a, ["设置"], "the settings dialog");
    assert.equal(await page<boolean>(a, "return labelled('保存昵称').disabled"), true);
    await shot(aWindow, "settings-dialog");
    aName = `林舟${Date.now() % 1000}`;
    await typeIn(a, "#settings-nickname-input", aName);
    await page(a, "labelled('保存昵称').click()");
    await waitForTitles(a, [], "the settings dialog closed by the save");
    assert.equal(await page<string>(a, "return document.querySelector('.sidebar-profile-name').textContent"), aName);
    await waitFor("the new name in 苏言's sidebar", async () => (await rowNames(b)).includes(aName), 15000);
  });

  /** Ticks a contact in the create-group dialog; the list fills as the contacts arrive, so it waits for that one. */
  const pickContact = (name: string) =>
    waitFor(
      `${name} among the contacts`,
      () =>
        page<boolean>(
          a,
          "const o = [...top().querySelectorAll('.ui-selection-option')].find((o) => o.querySelector('strong')?.textContent === arguments[0]); o?.click(); return !!o;",
          name,
        ),
      30000,
    );

  test("a group from creation to leaving: rename, add and remove a member, hand over the ownership", async (t) => {
    if (!shell || !direct) return t.skip("needs the contact of the first test");
    await clickLabel(a, "创建群聊");
    await waitForTitles(a, ["创建群聊"], "the create-group dialog");
    for (const name of [DEMO.b.name, ZHOU.name]) await pickContact(name);
    await typeIn(a, ".group-setup input", "周末小队");
    await shot(aWindow, "create-group");
    assert.ok(await page<boolean>(a, "return top().textContent.includes('3/5000 人')"));
    await clickInTop(a, "创建");
    await waitForTitles(a, [], "the create dialog closed");
    await until(a, "the group selected", "return !!labelled('查看周末小队的群信息')", 15000);
    await waitFor("the group in 苏言's list", async () => (await rowNames(b)).includes("周末小队"), POLL_WAIT);

    // Rename.
    await clickLabel(a, "查看周末小队的群信息");
    await waitForTitles(a, ["群信息"], "the group panel");
    await until(a, "three members", "return top().textContent.includes('周末小队 · 3 名成员')");
    await shot(aWindow, "group-owner-view");
    await typeIn(a, '[aria-label="群名称"]', "周末大队");
    await clickInTop(a, "保存");
    await waitFor("the new name in 苏言's list", async () => (await rowNames(b)).includes("周末大队"), POLL_WAIT);
    await until(a, "the save disabled again", "return button(top(), '保存').disabled");

    // Add 何远, then remove him.
    await page(
      a,
      "[...top().querySelectorAll('.ui-action-card')].find((c) => c.textContent.includes('添加成员')).click()",
    );
    await waitForTitles(a, ["群信息", "添加成员"], "the add dialog");
    await until(a, "何远 offered", "return top().textContent.includes(arguments[0])", 10000, HE.name);
    assert.ok(
      !(await page<boolean>(
        a,
        "return [...top().querySelectorAll('.ui-selection-option strong')].some((s) => s.textContent === arguments[0])",
        ZHOU.name,
      )),
    );
    await page(
      a,
      "[...top().querySelectorAll('.ui-selection-option')].find((o) => o.textContent.includes(arguments[0])).click()",
      HE.name,
    );
    await clickInTop(a, "添加");
    await waitForTitles(a, ["群信息"], "the add dialog closed");
    await until(a, "four members", "return top().textContent.includes('4 名成员')");
    await clickLabel(a, `移除${HE.name}`);
    await waitForTitles(a, ["群信息", "移除成员"], "the remove confirmation");
    await clickInTop(a, "移除");
    await waitForTitles(a, ["群信息"], "the confirmation closed");
    await until(a, "three members again", "return top().textContent.includes('3 名成员')");

    // Hand the group to 周行: the panel turns into the member view.
    await clickLabel(a, `转让群主给${ZHOU.name}`);
    await clickInTop(a, "转让");
    await until(
      a,
      "the member view",
      "return top().textContent.includes('你是成员') && !!button(top(), '退出群聊')",
      15000,
    );
    assert.equal(await page<number>(a, "return top().querySelectorAll('[aria-label^=\"转让群主给\"]').length"), 0);
    await shot(aWindow, "group-member-view");
    await clickLabel(a, "关闭群信息");

    // 苏言 leaves: the panel closes and the group leaves the list.
    await openRow(b, "周末大队");
    await clickLabel(b, "查看周末大队的群信息");
    await waitForTitles(b, ["群信息"], "苏言's group panel");
    await until(b, "the members at 苏言", "return top().textContent.includes('周末大队 · 3 名成员')");
    await sleep(300);
    await shot(bWindow, "group-member-panel");
    await clickInTop(b, "退出群聊");
    await clickInTop(b, "退出");
    await waitForTitles(b, [], "苏言's panel closed");
    await waitFor("the group gone from 苏言's list", async () => !(await rowNames(b)).includes("周末大队"), 15000);
    const members = await apiCall<{ members: Array<{ displayName: string; role: string }> }>(
      server,
      zhou,
      `/conversations/${await page<string>(a, "return document.querySelector('.sidebar-conversation-row[aria-pressed=\"true\"]').getAttribute('data-conversation-id')")}/members`,
    );
    assert.deepEqual(
      members.members.map((m) => `${m.displayName}:${m.role}`).sort(),
      [`${aName}:MEMBER`, `${ZHOU.name}:OWNER`].sort(),
    );
  });

  test("dissolving a group removes it from every member's list", async (t) => {
    if (!shell || !direct) return t.skip("needs the contact of the first test");
    await clickLabel(a, "创建群聊");
    await pickContact(DEMO.b.name);
    await typeIn(a, ".group-setup input", "临时群");
    await clickInTop(a, "创建");
    await waitFor("the group in 苏言's list", async () => (await rowNames(b)).includes("临时群"), POLL_WAIT);
    await until(a, "the group selected", "return !!labelled('查看临时群的群信息')", 15000);
    await clickLabel(a, "查看临时群的群信息");
    await waitForTitles(a, ["群信息"], "the panel");
    await clickInTop(a, "解散群聊");
    await clickInTop(a, "解散");
    await waitForTitles(a, [], "the panel closed");
    await waitFor("gone from 林舟's list", async () => !(await rowNames(a)).includes("临时群"), 15000);
    await waitFor("gone from 苏言's list", async () => !(await rowNames(b)).includes("临时群"), POLL_WAIT);
  });

  test("every button of the sidebar and the chat header opens a dialog", async (t) => {
    if (!shell || !direct) return t.skip("needs the contact of the first test");
    const walk = async (where: string) => {
      const labels = await page<string[]>(
        a,
        "return [...document.querySelectorAll(arguments[0])].filter((b) => b.offsetParent && !b.disabled).map((b) => b.getAttribute('aria-label') || b.textContent.trim())",
        where,
      );
      assert.ok(labels.length > 0, `no buttons in ${where}`);
      for (const label of labels) {
        await page(
          a,
          "[...document.querySelectorAll(arguments[0])].find((b) => (b.getAttribute('aria-label') || b.textContent.trim()) === arguments[1]).click()",
          where,
          label,
        );
        await waitFor(`a dialog for "${label}"`, async () => (await titles(a)).length > 0, 5000);
        // Close whatever opened, the top one first.
        await waitFor(
          `"${label}" closed`,
          async () => {
            await page(
              a,
              "const d = top(); if (d) { const x = [...d.querySelectorAll('.ui-modal-header button')].pop(); if (x) x.click(); else d.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })); }",
            );
            return (await titles(a)).length === 0;
          },
          5000,
        );
      }
      return labels;
    };
    const sidebar = await walk(".sidebar-profile button, .sidebar-search-row button");
    assert.ok(
      sidebar.includes("设置") && sidebar.includes("添加联系人") && sidebar.includes("创建群聊"),
      sidebar.join(", "),
    );
    await openRow(a, DEMO.b.name);
    const header = await walk(".conversation-header button:not(.mobile-back)");
    assert.ok(
      header.some((l) => l.startsWith("查看")),
      header.join(", "),
    );
    // In a group: the header opens the panel, a sender's avatar and name the member's details.
    await openRow(a, "言舟测试群");
    await until(a, "何远's message", "return !!document.querySelector('.message-avatar-button')");
    assert.ok((await walk(".conversation-header button:not(.mobile-back)")).includes("查看言舟测试群的群信息"));
    const senders = await walk(".message-avatar-button, .message-sender-button");
    assert.ok(
      senders.every((l) => l === `查看${HE.name}的用户详情`),
      senders.join(", "),
    );
  });

  test("the password changed in the settings dialog is the one the server takes", async (t) => {
    if (!shell) return t.skip("the chat screen is not mounted");
    await clickLabel(a, "设置");
    await waitForTitles(a, ["设置"], "the settings dialog");
    await clickInTop(a, "修改密码");
    await waitForTitles(a, ["设置", "修改密码"], "the password dialog");
    const fields = '.settings-password-modal input[type="password"]';
    const next = "velmio-new-1";
    for (const [i, text] of [DEMO.a.password, next, next].entries()) {
      await (await a.driver.findElements(By.css(fields)))[i].sendKeys(text);
    }
    await clickInTop(a, "确认修改");
    await waitForTitles(a, ["设置", "修改成功"], "the success message");
    await clickInTop(a, "知道了");
    await waitForTitles(a, ["设置"], "back to the settings");
    await apiLogin(server, DEMO.a.account, next);
    await assert.rejects(apiLogin(server, DEMO.a.account, DEMO.a.password));
  });
});
