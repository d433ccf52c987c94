// The chat engine of the page against the real conversation routes over HTTP.
import { afterEach, describe, expect, it } from "vitest";
import { ChatEngine, type ChatServices, type DraftState } from "../../../apps/desktop/web/conversations/chatEngine";
import type { AppEvent } from "../../../apps/desktop/web/core/socket";
import type { ConversationPush } from "./conversations";
import { clientFor, startTestkit, type Testkit } from "./conversationsTestkit";

const users = [
  { id: "alice", displayName: "Alice", avatarId: 1, accountNumber: "10001" },
  { id: "bob", displayName: "Bob", avatarId: 2, accountNumber: "10002" },
];

let kit: Testkit | null = null;
afterEach(async () => {
  await kit?.close();
  kit = null;
});

function toEvent(event: ConversationPush): AppEvent | null {
  if (event.kind === "new_message") return { type: "message", message: event.message as never };
  if (event.kind === "contacts_changed") return { type: "contactsChanged" };
  const r = event.receipt;
  return r.kind === "RECALL"
    ? { type: "messageRecalled", conversationId: r.conversationId, messageId: r.messageId, recalledAt: r.occurredAt }
    : { type: "receipt", conversationId: r.conversationId, userId: r.recipientUserId, seq: r.seq };
}

function engineFor(k: Testkit, userId: string, live = true) {
  const drafts = new Map<string, DraftState>();
  const notices: string[] = [];
  const uuids = ["uuid-1", "uuid-2", "uuid-3", "uuid-4"];
  const cached: unknown[] = [];
  const services: ChatServices = {
    request: clientFor(k.baseUrl, userId),
    createSocket: () => ({ start: () => undefined, stop: () => undefined }),
    cacheMessages: async (m) => void cached.push(...m),
    randomUuid: () => uuids.shift() ?? "uuid-x",
    storage: { getItem: () => null, setItem: () => undefined },
    drafts: {
      get: (c) => drafts.get(c) ?? { text: "", attachments: [], checking: 0 },
      setText: (c, text) => drafts.set(c, { ...(drafts.get(c) ?? { attachments: [], checking: 0 }), text }),
      setNotice: (_c, notice) => void notices.push(notice),
      take: (c) => {
        const d = drafts.get(c) ?? { text: "", attachments: [], checking: 0 };
        drafts.set(c, { text: "", attachments: [], checking: 0 });
        return { text: d.text.trim(), attachments: d.attachments };
      },
    },
    log: () => undefined,
  };
  const engine = new ChatEngine(userId, services);
  if (live) {
    k.onPush.add((target, event) => {
      const e = toEvent(event);
      if (target === userId && e) engine.handleEvent(e);
    });
  }
  return { engine, drafts, notices, services };
}

const until = async (check: () => boolean, ms = 2000) => {
  const end = Date.now() + ms;
  while (!check()) {
    if (Date.now() > end) throw new Error("timed out");
    await new Promise((r) => setTimeout(r, 5));
  }
};

describe("chat engine against the test server", () => {
  it("a failed send retried with the same text leaves one message on the server", async () => {
    kit = await startTestkit(users);
    const c = kit.store.openDirect("alice", "bob");
    const { engine, drafts, notices } = engineFor(kit, "alice");
    engine.start();
    engine.handleEvent({ type: "authenticated" });
    await until(() => engine.getState().conversations.length === 1);
    engine.setSelected(c);
    drafts.set(c, { text: " hello ", attachments: [], checking: 0 });
    // The server accepts the message but the answer is lost.
    kit.failAfter((m, p) => m === "POST" && p.endsWith("/messages"));
    await engine.send();
    expect(notices.at(-1)).toBe("消息发送失败，请重试");
    expect(engine.pendingSends.get(c)?.clientMessageId).toBe("uuid-1");
    await engine.send();
    expect(kit.store.messageCount(c)).toBe(1);
    const posts = kit.requests.filter((r) => r.method === "POST" && r.path.endsWith("/messages"));
    expect(posts.length).toBe(2);
    expect(engine.pendingSends.has(c)).toBe(false);
    expect(engine.getState().messageMap[c].length).toBe(1);
    engine.stop();
  });

  it("a duplicate live envelope adds nothing and raises no second notification", async () => {
    kit = await startTestkit(users);
    const c = kit.store.openDirect("alice", "bob");
    const { engine, services } = engineFor(kit, "alice", false);
    const notified: string[] = [];
    services.notifications = { notify: (n) => void notified.push(n.id), title: () => "t", body: () => "b" };
    engine.start();
    await until(() => engine.getState().conversations.length === 1);
    const message = kit.store.send(c, "bob", { clientMessageId: "x1", text: "hi" });
    engine.handleEvent({ type: "message", message: message as never });
    engine.handleEvent({ type: "message", message: message as never });
    expect(engine.getState().messageMap[c].length).toBe(1);
    expect(notified).toEqual([message.id]);
    expect(String(engine.getState().conversations[0].nextSeq)).toBe(message.seq);
    engine.stop();
  });

  it("a recall of a message not held syncs the recalls and reloads the list", async () => {
    kit = await startTestkit(users);
    const c = kit.store.openDirect("alice", "bob");
    const { engine } = engineFor(kit, "alice", false);
    engine.start();
    await until(() => engine.getState().conversations.length === 1);
    await new Promise((r) => setTimeout(r, 50));
    const m = kit.store.send(c, "bob", { clientMessageId: "r1", text: "oops" });
    kit.store.recall(c, "bob", { messageId: m.id });
    expect(engine.getState().messageMap[c]).toBeUndefined();
    kit.requests.length = 0;
    engine.handleEvent({ type: "messageRecalled", conversationId: c, messageId: m.id, recalledAt: "2025-01-01T00:00:00Z" });
    await until(() => kit!.requests.some((r) => r.path === "/conversations"));
    await until(() => (engine.getState().messageMap[c] ?? []).some((x) => x.id === m.id));
    expect(kit.requests.map((r) => r.path)).toContain(`/conversations/${c}/recalls?afterSeq=0`);
    expect(engine.getState().messageMap[c].find((x) => x.id === m.id)?.recalledAt).toBeTruthy();
    engine.stop();
  });

  it("the search crawl finds a message deep in history, and a re-crawl fetches only what is new", async () => {
    kit = await startTestkit(users);
    const c = kit.store.openDirect("alice", "bob");
    kit.store.send(c, "bob", { clientMessageId: "deep", text: "needle in the hay" });
    for (let i = 0; i < 450; i += 1) kit.store.send(c, i % 2 ? "alice" : "bob", { clientMessageId: `f${i}`, text: `filler ${i}` });
    const { engine } = engineFor(kit, "alice");
    engine.start();
    await until(() => engine.getState().conversations.length === 1);
    engine.setSearchQuery("needle");
    await until(() => engine.pages.searchStatus === "complete", 5000);
    expect(engine.visibleConversations().map((x) => x.id)).toEqual([c]);
    const crawled = kit.requests.filter((r) => r.path.includes("limit=200"));
    expect(crawled.length).toBe(3);

    kit.requests.length = 0;
    kit.store.send(c, "bob", { clientMessageId: "new", text: "another needle" });
    await engine.reload();
    await until(() => engine.pages.searchStatus === "complete" && kit!.requests.some((r) => r.path.includes("limit=200")), 5000);
    expect(kit.requests.filter((r) => r.path.includes("limit=200")).map((r) => r.path)).toEqual([
      `/conversations/${c}/messages?afterSeq=451&limit=200`,
    ]);
    engine.stop();
  });

  it("read receipts from ourselves do not move the other user's mark", async () => {
    kit = await startTestkit(users);
    const c = kit.store.openDirect("alice", "bob");
    kit.store.send(c, "bob", { clientMessageId: "a", text: "one" });
    const { engine } = engineFor(kit, "alice");
    engine.start();
    await until(() => engine.getState().conversations.length === 1);
    kit.store.read(c, "alice", { seq: "1" });
    expect(engine.getState().conversations[0].otherUser?.lastReadSeq).toBe("1");
    kit.store.send(c, "alice", { clientMessageId: "b", text: "two" });
    kit.store.read(c, "bob", { seq: "2" });
    expect(engine.getState().conversations[0].otherUser?.lastReadSeq).toBe("2");
    engine.stop();
  });
});
