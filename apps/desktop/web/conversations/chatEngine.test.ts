import { describe, expect, it } from "vitest";
import { ChatEngine, type ChatServices, type DraftState } from "./chatEngine";
import { conv, fileOf, msg } from "../core/fixtures.testkit";

function setup(answer: (path: string, body: unknown) => unknown) {
  const calls: Array<{ path: string; body: unknown }> = [];
  const clock = { now: 1_000_000 };
  const drafts = new Map<string, DraftState>();
  const notices = new Map<string, string>();
  const stored = new Map<string, string>();
  let n = 0;
  const services: ChatServices = {
    request: async (path, options = {}) => {
      calls.push({ path, body: options.body });
      return answer(path, options.body);
    },
    createSocket: () => ({ start: () => undefined, stop: () => undefined }),
    cacheMergedPage: async () => null,
    randomUuid: () => `uuid-${++n}`,
    storage: { getItem: (k) => stored.get(k) ?? null, setItem: (k, v) => void stored.set(k, v) },
    drafts: {
      get: (c) => drafts.get(c) ?? { text: "", attachments: [], checking: 0 },
      setText: (c, text) => {
        drafts.set(c, { text, attachments: [], checking: 0 });
        notices.set(c, "");
      },
      setNotice: (c, notice) => void notices.set(c, notice),
      take: (c) => {
        const text = drafts.get(c)?.text.trim() ?? "";
        drafts.set(c, { text: "", attachments: [], checking: 0 });
        return { text, attachments: [] };
      },
    },
    now: () => clock.now,
    log: () => undefined,
  };
  const engine = new ChatEngine("me", services);
  return { engine, calls, clock, drafts, notices, services };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

describe("read cursor flush", () => {
  it("sends nothing at or below the held read mark, and backs off 5,000 ms after a failure", async () => {
    let fail = true;
    const { engine, calls, clock } = setup((path) => {
      if (path === "/conversations") return { conversations: [conv("c1", { lastReadSeq: "5", nextSeq: "9" })] };
      if (path === "/contact-requests") return { incoming: [] };
      if (path.endsWith("/read")) {
        if (fail) throw new Error("HTTP_500");
        return { lastReadSeq: "8", unreadCount: 0, nextSeq: "9" };
      }
      return { messages: [], hasMore: false };
    });
    engine.start();
    await flush();
    await flush();
    const reads = () => calls.filter((c) => c.path.endsWith("/read"));
    engine.markRead("c1", "5");
    await flush();
    expect(reads().length).toBe(0);

    engine.markRead("c1", "7");
    await flush();
    expect(reads().length).toBe(1);
    fail = false;
    clock.now += 4_999;
    engine.markRead("c1", "8");
    await flush();
    expect(reads().length).toBe(1);
    clock.now += 1;
    engine.markRead("c1", "8");
    await flush();
    await flush();
    expect(reads().map((c) => c.body)).toEqual([{ seq: "7" }, { seq: "8" }]);
    expect(engine.getState().conversations[0].lastReadSeq).toBe("8");
    engine.stop();
  });

  it("reads nothing while the chat view is covered, and what is read after it shows again", async () => {
    const { engine, calls } = setup((path) => {
      if (path === "/conversations") return { conversations: [conv("c1", { lastReadSeq: "1", nextSeq: "9" })] };
      if (path.endsWith("/read")) return { lastReadSeq: "6", unreadCount: 0, nextSeq: "9" };
      return { incoming: [], messages: [], hasMore: false };
    });
    engine.start();
    await flush();
    engine.setViewActive(false);
    engine.markRead("c1", "5");
    engine.flushAllReadCursors();
    await flush();
    expect(calls.filter((c) => c.path.endsWith("/read"))).toEqual([]);
    engine.setViewActive(true);
    engine.markRead("c1", "6");
    await flush();
    expect(calls.filter((c) => c.path.endsWith("/read")).map((c) => c.body)).toEqual([{ seq: "6" }]);
    engine.stop();
  });

  it("authentication clears the back-off and flushes at once", async () => {
    let fail = true;
    const { engine, calls } = setup((path) => {
      if (path === "/conversations") return { conversations: [conv("c1", { lastReadSeq: "1", nextSeq: "9" })] };
      if (path.endsWith("/read")) {
        if (fail) throw new Error("HTTP_500");
        return { lastReadSeq: "4", unreadCount: 0, nextSeq: "9" };
      }
      return { incoming: [], messages: [], hasMore: false };
    });
    engine.start();
    await flush();
    engine.markRead("c1", "4");
    await flush();
    fail = false;
    engine.handleEvent({ type: "authenticated" });
    await flush();
    await flush();
    expect(calls.filter((c) => c.path.endsWith("/read")).length).toBe(2);
    engine.stop();
  });
});

describe("notifications of live messages", () => {
  it.each([
    ["unlocked, a card names the sender", false, "Ann"],
    ["locked, a card names only the product", true, "言舟"],
  ])("%s", async (_what, locked, title) => {
    const { engine, services } = setup((path) => {
      if (path === "/conversations")
        return { conversations: [conv("c1", { otherUser: { ...conv("c1").otherUser!, displayName: "Ann" } })] };
      return { incoming: [], messages: [], hasMore: false };
    });
    const cards: unknown[] = [];
    services.isLocked = () => locked;
    services.notifications = {
      notify: (n) => void cards.push(n),
      title: (c) => c?.otherUser?.displayName ?? "",
      body: (m) => m.text ?? "",
    };
    engine.start();
    await flush();
    engine.handleLiveMessage(msg(1, { text: "在吗" }));
    expect(cards).toEqual([{ id: "m1", conversationId: "c1", title, body: "在吗", unreadCount: 1 }]);
    engine.stop();
  });
});

describe("contacts changed", () => {
  it("counts each word from the server that the contacts changed, and reloads the list", async () => {
    const { engine, calls } = setup((path) =>
      path === "/conversations" ? { conversations: [conv("c1")] } : { incoming: [], messages: [], hasMore: false },
    );
    engine.start();
    await flush();
    const revision = engine.getState().contactsRevision;
    const lists = () => calls.filter((c) => c.path === "/conversations").length;
    const before = lists();
    engine.handleEvent({ type: "contactsChanged" });
    engine.handleEvent({ type: "contactsChanged" });
    await flush();
    expect(engine.getState().contactsRevision).toBe(revision + 2);
    expect(lists()).toBeGreaterThan(before);
    engine.stop();
  });
});

describe("send identity", () => {
  it.each([
    ["same text and quote reuse the id", "hi", undefined, "uuid-1"],
    ["changed text gets a new id", "hi!", undefined, "uuid-2"],
    ["added quote gets a new id", "hi", "m1", "uuid-2"],
  ])("%s", async (_n, text, quote, expected) => {
    const bodies: unknown[] = [];
    const { engine, drafts } = setup((path, body) => {
      if (path === "/conversations") return { conversations: [conv("c1")] };
      if (path.endsWith("/messages") && body) {
        bodies.push(body);
        throw new Error("HTTP_500");
      }
      return { incoming: [], messages: [], hasMore: false };
    });
    engine.start();
    engine.handleEvent({ type: "authenticated" });
    await flush();
    engine.setSelected("c1");
    drafts.set("c1", { text: "hi", attachments: [], checking: 0 });
    await engine.send();
    if (quote) engine.quoteMessage(msg(1), "Bob");
    drafts.set("c1", { text, attachments: [], checking: 0 });
    await engine.send();
    expect((bodies[1] as { clientMessageId: string }).clientMessageId).toBe(expected);
    if (quote) expect((bodies[1] as { quoteMessageId: string }).quoteMessageId).toBe("m1");
    engine.stop();
  });

  it("a second send while one runs sends one request; offline sends none", async () => {
    const { engine, drafts, calls } = setup((path) => {
      if (path === "/conversations") return { conversations: [conv("c1")] };
      if (path.endsWith("/messages")) return { message: msg(1, { senderUserId: "me" }) };
      return { incoming: [], messages: [], hasMore: false };
    });
    engine.start();
    engine.setSelected("c1");
    drafts.set("c1", { text: "x", attachments: [], checking: 0 });
    await engine.send();
    expect(calls.filter((c) => c.path === "/conversations/c1/messages").length).toBe(0);
    engine.handleEvent({ type: "authenticated" });
    await Promise.all([engine.send(), engine.send()]);
    expect(calls.filter((c) => c.path === "/conversations/c1/messages").length).toBe(1);
    engine.stop();
  });

  it("recall of an old message fails before any request", async () => {
    const { engine, calls, clock } = setup(() => ({}));
    const old = msg(1, { senderUserId: "me", acceptedAt: new Date(clock.now - 120_000).toISOString() });
    await expect(engine.recall(old)).rejects.toThrow("消息已超过 2 分钟，无法撤回");
    expect(calls.length).toBe(0);
  });
});

/** A server with one list of conversations; `more` answers the other paths first. */
function serverWith(list: () => unknown[], more: (path: string, body: unknown) => unknown = () => undefined) {
  return (path: string, body: unknown) => {
    const own = more(path, body);
    if (own !== undefined) return own;
    if (path === "/conversations") return { conversations: list() };
    if (path === "/contact-requests") return { incoming: [{ id: "r1", user: { id: "u9" }, createdAt: "" }] };
    if (path.includes("/accept")) return { conversationId: "c2" };
    if (path.includes("/decline")) return {};
    return { messages: [], hasMore: false };
  };
}

async function started(answer: (path: string, body: unknown) => unknown) {
  const kit = setup(answer);
  kit.engine.start();
  kit.engine.handleEvent({ type: "authenticated" });
  await flush();
  await flush();
  return kit;
}

describe("live events and the selection", () => {
  it.each([
    ["declining clears the selection", false, ""],
    ["accepting selects the new conversation", true, "c2"],
  ])("%s", async (_n, accept, selected) => {
    const { engine } = await started(serverWith(() => [conv("c1"), conv("c2")]));
    engine.setSelected("request:r1");
    await engine.respondToRequest("r1", accept);
    expect(engine.getState().selected).toBe(selected);
    expect(engine.getState().contactRequests).toEqual([]);
    engine.stop();
  });

  it("a profile update renames and re-pictures the other user only", async () => {
    const { engine } = await started(serverWith(() => [conv("c1"), conv("c2")]));
    engine.handleEvent({ type: "profileUpdated", userId: "u-c1", displayName: "新名字", avatarId: 7 });
    const [a, b] = engine.getState().conversations;
    expect(a.otherUser).toMatchObject({ displayName: "新名字", avatarId: 7 });
    expect(b.otherUser).toMatchObject({ displayName: "User c2", avatarId: 1 });
    engine.stop();
  });

  it("a live message of a conversation not in the list reloads the list and is still held", async () => {
    const { engine, calls } = await started(serverWith(() => [conv("c1")]));
    const before = calls.filter((c) => c.path === "/conversations").length;
    engine.handleLiveMessage(msg(3, { conversationId: "c9" }));
    await flush();
    expect(calls.filter((c) => c.path === "/conversations").length).toBe(before + 1);
    expect(engine.getState().messageMap.c9?.map((m) => m.id)).toEqual(["m3"]);
    engine.stop();
  });

  it.each([
    ["an own text message is offered for re-editing", { senderUserId: "me" }, "text 4"],
    ["another user's message is not", {}, undefined],
    ["an own file message is not", { senderUserId: "me", file: fileOf("a.txt", "text/plain") }, undefined],
  ])("a live recall: %s", async (_n, over, draft) => {
    const { engine } = await started(serverWith(() => [conv("c1")]));
    engine.merge("c1", [msg(4, over)]);
    engine.handleEvent({
      type: "messageRecalled",
      conversationId: "c1",
      messageId: "m4",
      recalledAt: "2025-01-01T00:01:00Z",
    });
    expect(engine.getState().recalledDrafts.m4).toBe(draft);
    expect(engine.getState().messageMap.c1[0].recalledAt).toBe("2025-01-01T00:01:00Z");
    engine.stop();
  });

  it("each opening from a notification gets the next entry id; selecting another conversation clears it", async () => {
    const { engine } = await started(serverWith(() => [conv("c1"), conv("c2")]));
    engine.openFromNotification("c1");
    expect(engine.getState().notificationEntry).toEqual({ conversationId: "c1", id: 1 });
    engine.openFromNotification("c1");
    expect(engine.getState().notificationEntry).toEqual({ conversationId: "c1", id: 2 });
    engine.setSelected("c2");
    expect(engine.getState().notificationEntry).toBeNull();
    engine.stop();
  });
});

describe("the preview behind a locally deleted newest message", () => {
  it("is repaired once per newest message, not again at every poll", async () => {
    let newest = msg(5);
    const list = () => [
      conv("c1", {
        lastMessage: { id: newest.id, seq: newest.seq, text: newest.text, acceptedAt: newest.acceptedAt },
        nextSeq: newest.seq,
      }),
    ];
    const older = msg(4, { text: "还在" });
    const { engine, calls } = await started(
      serverWith(list, (path) => (path.includes("beforeSeq") ? { messages: [older], hasMore: true } : undefined)),
    );
    const repairs = () => calls.filter((c) => c.path.includes("beforeSeq")).map((c) => c.path);
    engine.deleteMessage(newest);
    await flush();
    expect(repairs()).toEqual(["/conversations/c1/messages?beforeSeq=5&limit=50"]);
    expect(engine.visibleConversations()[0].lastMessage?.text).toBe("还在");
    await engine.loadConversations();
    await engine.loadConversations();
    await flush();
    expect(repairs().length).toBe(1);
    // A new newest message that is deleted too is repaired again.
    newest = msg(6);
    await engine.loadConversations();
    engine.deleteMessage(newest);
    await flush();
    expect(repairs()).toEqual([
      "/conversations/c1/messages?beforeSeq=5&limit=50",
      "/conversations/c1/messages?beforeSeq=6&limit=50",
    ]);
    engine.stop();
  });
});

describe("sending, re-editing and locating", () => {
  it("a recalled quote blocks the send with its notice", async () => {
    const { engine, drafts, notices, calls } = await started(serverWith(() => [conv("c1")]));
    engine.setSelected("c1");
    engine.merge("c1", [msg(2)]);
    engine.quoteMessage(msg(2), "Bob");
    engine.handleEvent({
      type: "messageRecalled",
      conversationId: "c1",
      messageId: "m2",
      recalledAt: "2025-01-01T00:01:00Z",
    });
    drafts.set("c1", { text: "回复", attachments: [], checking: 0 });
    await engine.send();
    expect(notices.get("c1")).toBe("原消息已撤回，请取消引用后发送");
    expect(calls.some((c) => c.path === "/conversations/c1/messages" && c.body)).toBe(false);
    engine.stop();
  });

  it("a failed send keeps its notice until a retry succeeds", async () => {
    let fail = true;
    const { engine, drafts, notices } = await started(
      serverWith(
        () => [conv("c1")],
        (path, body) => {
          if (path !== "/conversations/c1/messages" || !body) return undefined;
          if (fail) throw new Error("HTTP_500");
          return { message: msg(9, { senderUserId: "me", text: "hi" }) };
        },
      ),
    );
    engine.setSelected("c1");
    drafts.set("c1", { text: "hi", attachments: [], checking: 0 });
    await engine.send();
    expect(notices.get("c1")).toBe("消息发送失败，请重试");
    fail = false;
    await engine.send();
    expect(notices.get("c1")).toBe("");
    engine.stop();
  });

  it("sending a re-edited message puts the text from before the re-edit back", async () => {
    const { engine, drafts } = await started(
      serverWith(
        () => [conv("c1")],
        (path, body) =>
          path === "/conversations/c1/messages" && body
            ? { message: msg(9, { senderUserId: "me", text: "改过的" }) }
            : undefined,
      ),
    );
    engine.setSelected("c1");
    const own = msg(3, { senderUserId: "me", text: "原来的" });
    engine.merge("c1", [own]);
    engine.handleEvent({
      type: "messageRecalled",
      conversationId: "c1",
      messageId: "m3",
      recalledAt: "2025-01-01T00:01:00Z",
    });
    drafts.set("c1", { text: "写了一半", attachments: [], checking: 0 });
    engine.startReEdit(own);
    expect(drafts.get("c1")?.text).toBe("原来的");
    drafts.set("c1", { text: "改过的", attachments: [], checking: 0 });
    await engine.send();
    expect(drafts.get("c1")?.text).toBe("写了一半");
    expect(engine.getState().reEditStates).toEqual({});
    expect(engine.getState().recalledDrafts.m3).toBeUndefined();
    engine.stop();
  });

  it("a quote of a locally deleted message cannot be located", async () => {
    const { engine, notices, calls } = await started(serverWith(() => [conv("c1")]));
    engine.setSelected("c1");
    engine.deleteMessage(msg(2));
    const before = calls.length;
    await engine.locateQuote({
      messageId: "m2",
      seq: "2",
      senderUserId: "other",
      senderName: "Bob",
      kind: "text",
      summary: "x",
      recalled: false,
    });
    expect(notices.get("c1")).toBe("原消息已在本地删除，无法定位");
    expect(calls.length).toBe(before);
    engine.stop();
  });
});

describe("the conversation poll", () => {
  it("changes no state and notifies no one when the list brings nothing new", async () => {
    // Each answer is a fresh copy, as parsed from a new reply.
    const list = () => [
      conv("c1", { nextSeq: "4", lastReadSeq: "4" }),
      conv("c2", {
        nextSeq: "7",
        lastMessage: { id: "m7", seq: "7", text: "好的", acceptedAt: "2025-01-01T00:07:00.000Z" },
      }),
    ];
    const { engine } = await started(serverWith(list));
    const before = engine.getState();
    let notified = 0;
    const stop = engine.subscribe(() => notified++);
    await engine.loadConversations();
    await engine.loadConversations();
    expect(notified).toBe(0);
    expect(engine.getState()).toBe(before);
    stop();
    engine.stop();
  });

  it("replaces only the records that changed, keeping the others as they were", async () => {
    let second = conv("c2", { nextSeq: "1" });
    const { engine } = await started(serverWith(() => [conv("c1"), second]));
    const [c1, c2] = engine.getState().conversations;
    const snapshot1 = engine.getState().readSnapshots.c1;
    second = conv("c2", { nextSeq: "2", unreadCount: 1 });
    await engine.loadConversations();
    const after = engine.getState();
    expect(after.conversations[0]).toBe(c1);
    expect(after.conversations[1]).not.toBe(c2);
    expect(after.conversations[1].nextSeq).toBe("2");
    expect(after.readSnapshots.c1).toBe(snapshot1);
    expect(after.readSnapshots.c2.nextSeq).toBe("2");
    engine.stop();
  });
});
