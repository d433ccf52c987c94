// A server that answers 200 with something the page cannot use: the conversation
// list and the message pages keep what they hold, report the failure, and take
// the server's data again once it answers properly.
import { afterEach, describe, expect, it, vi } from "vitest";
import { ApiError, UNREADABLE_REPLY } from "../core/apiError";
import type { ChatMessage } from "../core/records";
import { ChatEngine, conversationPollMs } from "./chatEngine";
import { offlineChatServices } from "./offlineServices.testkit";
import { MessagePages, type PageInputs } from "./messagePages";
import { conv, msg } from "../core/fixtures.testkit";

/** What `apiRequest` gives for each kind of bad success: a thrown ApiError, or the parsed body. */
const badReplies: Array<[string, () => unknown]> = [
  [
    "an HTML page",
    () => {
      throw new ApiError(200, UNREADABLE_REPLY);
    },
  ],
  ["null", () => null],
  ["a list that is a text", () => ({ conversations: "nope", messages: "nope", hasMore: false })],
  [
    "records without their fields",
    () => ({ conversations: [{ id: 5 }], messages: [{ id: "m1", seq: 1 }], hasMore: false }),
  ],
];

afterEach(() => vi.useRealTimers());

describe("the conversation list on a bad reply", () => {
  it.each(badReplies)(
    "%s keeps the rows, rejects the reload, and the next good poll updates them",
    async (_name, bad) => {
      vi.useFakeTimers();
      let broken = false;
      let list = [conv("c1", { nextSeq: "3" }), conv("c2")];
      const request = async (path: string) => {
        if (broken) return bad();
        if (path === "/conversations") return { conversations: list };
        if (path === "/contact-requests") return { incoming: [] };
        return { messages: [], hasMore: false };
      };
      const engine = new ChatEngine("me", offlineChatServices(request, { log: () => undefined }));
      engine.start();
      await vi.advanceTimersByTimeAsync(0);
      const shown = engine.getState().conversations;
      expect(shown.map((c) => c.id)).toEqual(["c1", "c2"]);

      broken = true;
      await expect(engine.reload()).rejects.toBeInstanceOf(ApiError);
      await vi.advanceTimersByTimeAsync(conversationPollMs);
      expect(engine.getState().conversations).toBe(shown);

      broken = false;
      list = [conv("c1", { nextSeq: "4" })];
      await vi.advanceTimersByTimeAsync(conversationPollMs);
      expect(engine.getState().conversations.map((c) => [c.id, c.nextSeq])).toEqual([["c1", "4"]]);
      engine.stop();
    },
  );
});

describe("a message page on a bad reply", () => {
  const history = Array.from({ length: 60 }, (_, i) => msg(i + 1, { conversationId: "g1", id: `g1-${i + 1}` }));
  const group = conv("g1", { kind: "GROUP", otherUser: undefined, lastReadSeq: "60", nextSeq: "60" });

  function setup() {
    const state = { broken: false, bad: (() => null) as () => unknown };
    const request = async (path: string): Promise<unknown> => {
      if (state.broken) return state.bad();
      const q = new URL(path, "http://x").searchParams;
      const before = BigInt(q.get("beforeSeq") ?? "0");
      const older = history.filter((m) => BigInt(m.seq) < before);
      return { messages: older.slice(-50), hasMore: older.length > 50 };
    };
    const cached: ChatMessage[] = [];
    const pages = new MessagePages({ request, cache: (_c, m) => cached.push(...m) });
    const inputs: PageInputs = { selected: "g1", conversations: [group], searchQuery: "", userId: "me" };
    return { state, pages, cached, inputs };
  }
  const settle = () => new Promise((r) => setTimeout(r, 0));

  it.each(badReplies)(
    "%s on opening shows the failure, not an empty history, and the retry loads it",
    async (_name, bad) => {
      const { state, pages, cached, inputs } = setup();
      state.broken = true;
      state.bad = bad;
      pages.update(inputs);
      await settle();
      const failed = pages.getSnapshot().pages.g1;
      expect(failed).toMatchObject({ ready: false, error: "initial", items: [] });
      expect(cached).toEqual([]);

      state.broken = false;
      await expect(pages.retryPage()).resolves.toBe(true);
      const loaded = pages.getSnapshot().pages.g1;
      expect(loaded).toMatchObject({ ready: true, hasOlder: true });
      expect(loaded.error).toBeUndefined();
      expect(loaded.items.map((m) => m.seq).slice(-1)).toEqual(["60"]);
    },
  );

  it.each(badReplies)("%s for older messages keeps the rows shown", async (_name, bad) => {
    const { state, pages, inputs } = setup();
    pages.update(inputs);
    await settle();
    const shown = pages.getSnapshot().pages.g1.items;
    expect(shown).toHaveLength(50);
    state.broken = true;
    state.bad = bad;
    await expect(pages.loadOlder()).resolves.toBe(false);
    expect(pages.getSnapshot().pages.g1).toMatchObject({ items: shown, error: "older", ready: true, hasOlder: true });
  });
});
