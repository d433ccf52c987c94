// The real program against a demo server that answers 200 with something the
// page cannot use (an HTML page, cut-off JSON, null, a wrong shape) for the
// login, the conversation list and a message page: the login shows its failure
// text, the sidebar keeps its rows, the panel shows its load-failure text with
// retry instead of an empty history, and each recovers when the server does.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { AppSession, skipUnlessBuilt, startApp, waitFor } from "../lib/harness.ts";
import {
  DEMO,
  DEMO_GROUP,
  MAIN_TITLE,
  SIGNED_IN,
  apiCall,
  apiLogin,
  apiSend,
  chatShellMounted,
  control,
  css,
  loginSelectors,
  screenshot,
  serverRequests,
  signIn,
  sleep,
  startPageServer,
  textOf,
  typeInto,
  visibleWindow,
  waitForLoginReady,
  waitForSelector,
  type ApiUser,
  type TestServer,
} from "../lib/web.ts";

const skip = skipUnlessBuilt();

const HTML = "<!doctype html><html><body><h1>502 Bad Gateway</h1></body></html>";
const LOGIN_FAILED = "登录失败：无法连接服务端或服务端发生错误";
const PAGE_FAILED = "加载消息失败，点击重试";

/** The four kinds of unusable success, given the cut-off and the wrong-shape body for one path. */
function unusable(cut: string, wrong: string): Array<{ name: string; text: string; contentType?: string }> {
  return [
    { name: "an HTML page", text: HTML, contentType: "text/html; charset=utf-8" },
    { name: "cut-off JSON", text: cut },
    { name: "null", text: "null" },
    { name: "a wrong shape", text: wrong },
  ];
}

const breakPath = (server: TestServer, path: string, reply: { text: string; contentType?: string }) =>
  control(server, "bad-reply", { path, ...reply });
const mendAll = (server: TestServer) => control(server, "bad-reply", {});

/** Waits until the server has answered `path` (GET) since the log was last cleared. */
async function answered(server: TestServer, path: string, timeoutMs = 12000): Promise<void> {
  await waitFor(
    `a GET ${path}`,
    async () => (await serverRequests(server)).some((r) => r.method === "GET" && r.path === path),
    timeoutMs,
    200,
  );
}

/** The sidebar's rows as the user sees them: id, name and preview. */
const sidebarRows = (app: AppSession) =>
  app.exec<string[][]>(
    "return [...document.querySelectorAll('.sidebar-conversation-row')].map(r => [r.getAttribute('data-conversation-id'), r.querySelector('.sidebar-row-name')?.textContent ?? '', r.querySelector('.sidebar-row-preview')?.textContent ?? ''])",
  );

const rowId = (rows: string[][], name: string) => rows.find((r) => r[1] === name)?.[0];

async function recall(server: TestServer, user: ApiUser, conversationId: string, messageId: string): Promise<void> {
  await apiCall(server, user, `/conversations/${encodeURIComponent(conversationId)}/recall`, { messageId });
}

describe("front end: success replies the page cannot use", { skip }, () => {
  let server: TestServer;
  let app: AppSession;
  let mainId: string;

  before(async () => {
    server = await startPageServer();
    app = await startApp();
    mainId = await waitFor("the main window", () => visibleWindow(MAIN_TITLE), 20000);
  });
  after(async () => {
    await app?.stop();
    await server?.close();
  });

  test("the login shows its failure text for each and signs in once the server answers properly", async () => {
    for (const reply of unusable('{"accessToken":"t","user":{"id":', '{"user":5,"accessToken":7}')) {
      await breakPath(server, "/auth/login", reply);
      await waitForLoginReady(app);
      await serverRequests(server, true);
      await typeInto(app, loginSelectors.account, DEMO.a.account);
      await typeInto(app, loginSelectors.password, DEMO.a.password);
      await (await waitForSelector(app, loginSelectors.submit)).click();
      // The submit clears the last failure's text before it sends; the answer sets it again.
      await waitFor(
        "the login answered",
        async () => (await serverRequests(server)).some((r) => r.path === "/auth/login"),
        15000,
        200,
      );
      await waitFor(
        `the failure text after ${reply.name}`,
        async () => (await textOf(app, loginSelectors.error)) === LOGIN_FAILED,
        15000,
      );
      assert.equal((await css(app, SIGNED_IN)).length, 0, `${reply.name} opened the chat view`);
      const log = await serverRequests(server);
      assert.ok(
        log.some((r) => r.path === "/auth/login" && r.status === 200),
        `${reply.name}: the login was answered`,
      );
      // No chat view means no call with a token: the page holds none.
      assert.ok(
        !log.some((r) => r.path.startsWith("/conversations")),
        `${reply.name}: the page went on to the chat calls`,
      );
    }
    await screenshot(mainId, "replies-login-failed");
    await mendAll(server);
    await signIn(app, DEMO.a);
    assert.ok(await chatShellMounted(app), "the chat screen after the server recovered");
  });

  test("the sidebar keeps its rows through unusable lists, and shows the server's list again after", async (t) => {
    if (!(await chatShellMounted(app))) return t.skip("needs the signed-in chat screen");
    const rows = await waitFor(
      "three sidebar rows",
      async () => {
        const r = await sidebarRows(app);
        return r.length === 3 ? r : undefined;
      },
      20000,
    );
    const direct = rowId(rows, DEMO.b.name)!;
    assert.ok(direct, JSON.stringify(rows));

    // A message of B's reaches the row live; B recalls it while the list is broken, and only the
    // server's list carries the recall into the row's preview.
    const b = await apiLogin(server, DEMO.b.account, DEMO.b.password);
    const text = `恢复前的消息 ${Date.now()}`;
    const sent = await apiSend(server, b, direct, text);
    await waitFor(
      "the live preview",
      async () => (await sidebarRows(app)).find((r) => r[0] === direct)?.[2] === text,
      15000,
    );
    const shown = await sidebarRows(app);

    for (const reply of unusable('{"conversations":[{"id":"', '{"conversations":"nope"}')) {
      await breakPath(server, "/conversations", reply);
      await serverRequests(server, true);
      if (reply.name === "null") await recall(server, b, direct, sent.id);
      await answered(server, "/conversations");
      await sleep(300);
      assert.deepEqual(await sidebarRows(app), shown, `after ${reply.name}`);
    }
    await screenshot(mainId, "replies-sidebar-kept");

    await mendAll(server);
    await waitFor(
      "the recall in the row's preview",
      async () => (await sidebarRows(app)).find((r) => r[0] === direct)?.[2] === "消息已撤回",
      15000,
    );
    assert.deepEqual((await sidebarRows(app)).map((r) => r[0]).sort(), shown.map((r) => r[0]).sort());
  });

  test("a group's page shows its load-failure text with retry for each, and loads once the server answers", async (t) => {
    if (!(await chatShellMounted(app))) return t.skip("needs the signed-in chat screen");
    await mendAll(server);
    const group = await waitFor("the seeded group's row", async () => rowId(await sidebarRows(app), DEMO_GROUP), 15000);
    const path = `/conversations/${encodeURIComponent(group)}/messages`;
    const rowsBefore = await sidebarRows(app);
    const failureShown = async () =>
      app.exec<boolean>(
        "const b = [...document.querySelectorAll('.message-history-status')].find(e => e.tagName === 'BUTTON'); return !!b && b.textContent.includes(arguments[0]) && !document.querySelector('.empty-chat') && !document.querySelector('.message-list article[data-message-id]')",
        PAGE_FAILED,
      );

    let first = true;
    for (const reply of unusable('{"messages":[{"id":"m1","seq":"', '{"messages":[{"id":5}],"hasMore":false}')) {
      await breakPath(server, path, reply);
      await serverRequests(server, true);
      if (first)
        await app.exec(
          `[...document.querySelectorAll('.sidebar-conversation-row')].find(r => r.getAttribute('data-conversation-id') === arguments[0]).click()`,
          group,
        );
      else
        await app.exec(
          "[...document.querySelectorAll('.message-history-status')].find(e => e.tagName === 'BUTTON').click()",
        );
      await answered(server, path);
      await waitFor(`the load-failure text after ${reply.name}`, failureShown, 10000);
      if (first) await screenshot(mainId, "replies-page-failed");
      first = false;
    }
    assert.equal(
      await app.exec<number>("return document.querySelectorAll('.empty-chat').length"),
      0,
      "no empty-conversation view",
    );
    assert.deepEqual(await sidebarRows(app), rowsBefore, "the sidebar kept its rows");

    await mendAll(server);
    await app.exec(
      "[...document.querySelectorAll('.message-history-status')].find(e => e.tagName === 'BUTTON').click()",
    );
    await waitFor(
      "the group's history",
      () =>
        app.exec<boolean>(
          "return [...document.querySelectorAll('.message-list article[data-message-id]')].some(e => e.textContent.includes('大家好'))",
        ),
      10000,
    );
    await screenshot(mainId, "replies-page-recovered");
  });
});
