// The chat engine of the page against the real test server: the page's own API client and socket
// client, signed in with a solved proof of work, on the seeded direct conversation of two users.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { WebSocket } from "ws";
import { ChatEngine, type ChatServices, type DraftState } from "../../../apps/desktop/web/conversations/chatEngine";
import type { AppEvent } from "../../../apps/desktop/web/core/socket";
import { startTestkit, TEST_ACCOUNTS, type Actor, type Testkit } from "./conversations.testkit";
import type { ChatMessage } from "../../../libs/wire/records.js";

type PageApi = typeof import("../../../apps/desktop/web/core/api");
type PagePow = typeof import("../../../apps/desktop/web/core/pow");
type PageSocket = typeof import("../../../apps/desktop/web/core/socket");

let kit: Testkit;
let page: { api: PageApi; pow: PagePow; socket: PageSocket };
let alice: Actor;
let bob: Actor;
/** The seeded direct conversation of alice and bob. */
let c: string;
/** How many messages the seeding put in it. */
let seeded: number;
const engines: ChatEngine[] = [];

beforeEach(async () => {
  kit = await startTestkit();
  vi.stubEnv("VITE_VELMIO_API_BASE", kit.apiBase);
  vi.stubGlobal("WebSocket", WebSocket);
  vi.resetModules();
  page = {
    api: await import("../../../apps/desktop/web/core/api"),
    pow: await import("../../../apps/desktop/web/core/pow"),
    socket: await import("../../../apps/desktop/web/core/socket"),
  };
  [alice, bob] = await Promise.all([
    kit.login(TEST_ACCOUNTS[0].accountNumber),
    kit.login(TEST_ACCOUNTS[1].accountNumber),
  ]);
  const { conversations } = await bob.call<{ conversations: Array<{ id: string; kind: string }> }>("/conversations");
  expect(conversations.map((x) => x.kind)).toEqual(["DIRECT"]);
  c = conversations[0].id;
  seeded = (await messagesOnServer()).length;
  expect(seeded).toBeGreaterThan(0);
});

afterEach(async () => {
  for (const engine of engines.splice(0)) engine.stop();
  vi.unstubAllEnvs();
  vi.unstubAllGlobals();
  await kit.close();
});

async function messagesOnServer(): Promise<ChatMessage[]> {
  const body = await bob.call<{ messages: ChatMessage[] }>(`/conversations/${c}/messages?afterSeq=0&limit=200`);
  return body.messages;
}

/** Signs alice in on the page the way the login view does, and starts nothing yet. */
async function signInPage(): Promise<string> {
  const solution = await page.pow.solvePow(await page.pow.fetchPowChallenge());
  const account = TEST_ACCOUNTS[0];
  const session = await page.api.login({
    accountNumber: account.accountNumber,
    password: account.password,
    deviceName: "Linux (test)",
    platform: "WINDOWS",
    pow: solution,
  });
  expect(session.user.id).toBe(alice.userId);
  return session.user.id;
}

/** A chat engine for the signed-in page user, wired like the page: its API client and its socket. */
async function pageEngine() {
  const userId = await signInPage();
  const drafts = new Map<string, DraftState>();
  const notices: string[] = [];
  const events: AppEvent[] = [];
  const uuids = ["uuid-1", "uuid-2", "uuid-3", "uuid-4"];
  const services: ChatServices = {
    request: (path, options) => page.api.apiRequest(path, options),
    createSocket: (receive) =>
      new page.socket.SocketClient((event) => {
        events.push(event);
        receive(event);
      }),
    cacheMergedPage: async () => undefined,
    randomUuid: () => uuids.shift() ?? "uuid-x",
    storage: { getItem: () => null, setItem: () => undefined },
    drafts: {
      get: (id) => drafts.get(id) ?? { text: "", attachments: [], checking: 0 },
      setText: (id, text) => drafts.set(id, { ...(drafts.get(id) ?? { attachments: [], checking: 0 }), text }),
      setNotice: (_id, notice) => void notices.push(notice),
      take: (id) => {
        const d = drafts.get(id) ?? { text: "", attachments: [], checking: 0 };
        drafts.set(id, { text: "", attachments: [], checking: 0 });
        return { text: d.text.trim(), attachments: d.attachments };
      },
    },
    log: () => undefined,
  };
  const engine = new ChatEngine(userId, services);
  engines.push(engine);
  /** Starts the engine and waits until its socket is authenticated and the list is loaded. */
  const start = async () => {
    engine.start();
    await until(() => engine.getState().online && engine.getState().conversations.length === 1);
  };
  return { engine, drafts, notices, events, services, start };
}

const until = async (check: () => boolean, ms = 15_000) => {
  const end = Date.now() + ms;
  while (!check()) {
    if (Date.now() > end) throw new Error("timed out");
    await new Promise((r) => setTimeout(r, 5));
  }
};

/** Waits until the server's request log satisfies the check; answers the log. */
const untilLogged = async (check: (log: Awaited<ReturnType<Testkit["requests"]>>) => boolean, ms = 15_000) => {
  const end = Date.now() + ms;
  for (;;) {
    const log = await kit.requests();
    if (check(log)) return log;
    if (Date.now() > end) throw new Error("timed out");
    await new Promise((r) => setTimeout(r, 10));
  }
};

describe("chat engine against the test server", () => {
  it("the other user's presence follows their sign-in and sign-out at the list poll, with no push", async () => {
    const { engine, events, start } = await pageEngine();
    await start();
    const bobOnline = () => engine.getState().conversations[0]?.otherUser?.online;
    expect(bobOnline()).toBe(false);
    const disconnect = await bob.connect();
    await until(() => bobOnline() === true, 20_000);
    await disconnect();
    await until(() => bobOnline() === false, 20_000);
    expect(events.map((e) => e.type)).not.toContain("contactsChanged");
  }, 60_000);

  it("a failed send retried with the same text leaves one message on the server", async () => {
    const { engine, drafts, notices, start } = await pageEngine();
    await start();
    engine.setSelected(c);
    await until(() => (engine.getState().messageMap[c] ?? []).length === seeded);
    drafts.set(c, { text: " hello ", attachments: [], checking: 0 });
    // The server accepts the message but the answer is lost. Injected failures answer before the
    // request runs, so the accepted message is put on the server first, under the client message
    // id the first attempt carries, and the attempt itself fails.
    await alice.send(c, "uuid-1", "hello");
    await until(() => (engine.getState().messageMap[c] ?? []).length === seeded + 1);
    await kit.clearRequests();
    await kit.failNext(`/conversations/${c}/messages`);
    await engine.send();
    expect(notices.at(-1)).toBe("消息发送失败，请重试");
    expect(engine.pendingSends.get(c)?.clientMessageId).toBe("uuid-1");
    await engine.send();
    const held = await messagesOnServer();
    expect(held.length).toBe(seeded + 1);
    expect(held.at(-1)).toMatchObject({ clientMessageId: "uuid-1", text: "hello", senderUserId: alice.userId });
    const posts = (await kit.requests()).filter((r) => r.method === "POST" && r.path.endsWith("/messages"));
    expect(posts.map((r) => r.status)).toEqual([500, 200]);
    expect(posts.length).toBe(2);
    expect(engine.pendingSends.has(c)).toBe(false);
    expect(engine.getState().messageMap[c].length).toBe(seeded + 1);
    engine.stop();
  });

  it("a duplicate live envelope adds nothing and raises no second notification", async () => {
    const { engine, services, events, start } = await pageEngine();
    const notified: string[] = [];
    services.notifications = { notify: (n) => void notified.push(n.id), title: () => "t", body: () => "b" };
    await start();
    // The server pushes the message once; the same envelope then arrives a second time.
    const message = await bob.send(c, "x1", "hi");
    expect(await kit.pushMessage(alice.userId, message)).toBe(1);
    await until(() => events.filter((e) => e.type === "message" && e.message.id === message.id).length === 2);
    expect(engine.getState().messageMap[c].length).toBe(1);
    expect(notified).toEqual([message.id]);
    expect(String(engine.getState().conversations[0].nextSeq)).toBe(message.seq);
    engine.stop();
  });

  it("a recall of a message not held syncs the recalls and reloads the list", async () => {
    // Sent while alice is offline: her engine never holds it.
    const m = await bob.send(c, "r1", "oops");
    const { engine, events, start } = await pageEngine();
    await start();
    // Both the start and the socket's authentication load the list and sync the recalls once.
    await untilLogged((log) => log.filter((r) => r.path === `/conversations/${c}/recalls?afterSeq=0`).length === 2);
    expect(engine.getState().messageMap[c]).toBeUndefined();
    await kit.clearRequests();
    await bob.call(`/conversations/${c}/recall`, { method: "POST", body: { messageId: m.id } });
    await until(() => events.some((e) => e.type === "messageRecalled" && e.messageId === m.id));
    await untilLogged((log) => log.some((r) => r.path === "/conversations"));
    await until(() => (engine.getState().messageMap[c] ?? []).some((x) => x.id === m.id));
    expect((await kit.requests()).map((r) => r.path)).toContain(`/conversations/${c}/recalls?afterSeq=0`);
    expect(engine.getState().messageMap[c].find((x) => x.id === m.id)?.recalledAt).toBeTruthy();
    engine.stop();
  });

  it("the search crawl finds a message deep in history, and a re-crawl fetches only what is new", async () => {
    await bob.send(c, "deep", "needle in the hay");
    for (let i = 0; i < 450; i += 1) await (i % 2 ? alice : bob).send(c, `f${i}`, `filler ${i}`);
    const { engine, start } = await pageEngine();
    await start();
    await kit.clearRequests();
    engine.setSearchQuery("needle");
    await until(() => engine.pages.searchStatus === "complete", 5000);
    expect(engine.visibleConversations().map((x) => x.id)).toEqual([c]);
    const crawled = (await kit.requests()).filter((r) => r.path.includes("limit=200"));
    expect(crawled.length).toBe(3);

    await kit.clearRequests();
    await bob.send(c, "new", "another needle");
    await engine.reload();
    const log = await untilLogged(
      (l) => engine.pages.searchStatus === "complete" && l.some((r) => r.path.includes("limit=200")),
      5000,
    );
    expect(log.filter((r) => r.path.includes("limit=200")).map((r) => r.path)).toEqual([
      `/conversations/${c}/messages?afterSeq=${seeded + 451}&limit=200`,
    ]);
    engine.stop();
  });

  it("read receipts from ourselves do not move the other user's mark", async () => {
    // Bob's sends move his own mark to the last of them.
    const one = await bob.send(c, "a", "one");
    const oneMore = await bob.send(c, "a2", "one more");
    const { engine, events, start } = await pageEngine();
    await start();
    const receipt = (userId: string, seq: string) =>
      events.some((e) => e.type === "receipt" && e.userId === userId && e.seq === seq);
    expect(engine.getState().conversations[0].otherUser?.lastReadSeq).toBe(oneMore.seq);
    // Alice reads less than bob has read: her receipt must not pull his mark back either.
    await alice.call(`/conversations/${c}/read`, { method: "POST", body: { seq: one.seq } });
    await until(() => receipt(alice.userId, one.seq));
    expect(engine.getState().conversations[0].otherUser?.lastReadSeq).toBe(oneMore.seq);
    const two = await alice.send(c, "b", "two");
    await bob.call(`/conversations/${c}/read`, { method: "POST", body: { seq: two.seq } });
    await until(() => receipt(bob.userId, two.seq));
    expect(engine.getState().conversations[0].otherUser?.lastReadSeq).toBe(two.seq);
    engine.stop();
  });
});
