import { describe, expect, it } from "vitest";
import { ChatEngine, type ChatServices, type DraftState } from "./chatEngine";
import { conv, msg } from "./testFixtures";

function setup(answer: (path: string, body: unknown) => unknown) {
  const calls: Array<{ path: string; body: unknown }> = [];
  const clock = { now: 1_000_000 };
  const drafts = new Map<string, DraftState>();
  let n = 0;
  const services: ChatServices = {
    request: async (path, options = {}) => {
      calls.push({ path, body: options.body });
      return answer(path, options.body);
    },
    createSocket: () => ({ start: () => undefined, stop: () => undefined }),
    cacheMessages: async () => null,
    randomUuid: () => `uuid-${++n}`,
    storage: { getItem: () => null, setItem: () => undefined },
    drafts: {
      get: (c) => drafts.get(c) ?? { text: "", attachments: [], checking: 0 },
      setText: (c, text) => drafts.set(c, { text, attachments: [], checking: 0 }),
      setNotice: () => undefined,
      take: (c) => ({ text: drafts.get(c)?.text.trim() ?? "", attachments: [] }),
    },
    now: () => clock.now,
    log: () => undefined,
  };
  const engine = new ChatEngine("me", services);
  return { engine, calls, clock, drafts };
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
