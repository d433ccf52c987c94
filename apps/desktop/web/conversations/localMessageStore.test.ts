import { beforeEach, describe, expect, it } from "vitest";
import {
  addDeletedMessage,
  cacheMessages,
  clearMemoryMessages,
  deletionKey,
  loadDeletedMessages,
  memoryMessagesOf,
  previewAfterDeletion,
  setCacheSender,
  withoutDeleted,
} from "./localMessageStore";
import { conv, fileOf, msg, quoteOf } from "../core/fixtures.testkit";

const sent: string[] = [];
beforeEach(() => {
  sent.length = 0;
  clearMemoryMessages();
  setCacheSender(async (json) => {
    sent.push(json);
    return null;
  });
});

describe("cache_messages payloads", () => {
  it("sends the exact record JSON, text '' for null", async () => {
    const m = msg(7, { text: null, acceptedAt: "2025-01-01T00:00:07.000Z" });
    await cacheMessages([m]);
    expect(sent).toEqual([
      `{"messages":[{"id":"m7","conversationId":"c1","senderUserId":"other","seq":7,"text":"","acceptedAt":"2025-01-01T00:00:07.000Z","messageJson":${JSON.stringify(JSON.stringify(m))}}]}`,
    ]);
  });

  it("keeps seqs above 2^53 exact and distinct", async () => {
    await cacheMessages([msg("9007199254740993"), msg("9007199254740992")]);
    expect(sent[0]).toContain('"seq":9007199254740993,');
    expect(sent[0]).toContain('"seq":9007199254740992,');
    expect(sent[0]).not.toContain('"seq":"');
  });

  it("writes a batch with a seq above 2^53 the same as the usual batch, but for the exact seq", async () => {
    // An id that holds the placeholder's text must not be taken for the key.
    const tricky = msg("9007199254740993", { id: 'x,"seq":0,y' });
    await cacheMessages([msg(5), tricky]);
    const exact = sent[0];
    expect(exact).toContain(',"seq":9007199254740993,"text"');
    const parsed = JSON.parse(exact) as { messages: Array<Record<string, unknown>> };
    expect(parsed.messages[1]).toMatchObject({ id: 'x,"seq":0,y', messageJson: JSON.stringify(tricky) });
    sent.length = 0;
    clearMemoryMessages();
    await cacheMessages([msg(5)]);
    expect(exact.startsWith(sent[0].slice(0, -2))).toBe(true);
  });

  it("escapes ids and texts as JSON", async () => {
    await cacheMessages([msg(1, { id: 'a"b\\c', text: 'line\nquote"' })]);
    const parsed = JSON.parse(sent[0]) as { messages: Array<{ id: string; text: string }> };
    expect(parsed.messages[0]).toMatchObject({ id: 'a"b\\c', text: 'line\nquote"' });
  });

  it("an empty batch sends nothing", async () => {
    await cacheMessages([]);
    expect(sent).toEqual([]);
  });

  it("resends held quotes of a recalled message with the mark, and the merged copy", async () => {
    await cacheMessages([msg(2, { quote: quoteOf("m1") }), msg(3, { quote: quoteOf("m1") })]);
    sent.length = 0;
    await cacheMessages([{ ...msg(1), recalledAt: "t", text: null }]);
    const ids = (JSON.parse(sent[0]) as { messages: Array<{ id: string; messageJson: string }> }).messages;
    expect(ids.map((m) => m.id)).toEqual(["m1", "m2", "m3"]);
    expect(JSON.parse(ids[1].messageJson).quote.recalled).toBe(true);
  });

  it("a batch whose quote points at an earlier recall is sent once, marked", async () => {
    await cacheMessages([{ ...msg(1), recalledAt: "t", text: null }]);
    sent.length = 0;
    await cacheMessages([msg(2, { quote: quoteOf("m1") })]);
    const records = (JSON.parse(sent[0]) as { messages: Array<{ id: string; messageJson: string }> }).messages;
    // m2 from the caller, and again as a rebuilt quote: the shell writes it twice, harmlessly.
    expect(records.every((r) => r.id === "m2" && JSON.parse(r.messageJson).quote.recalled === true)).toBe(true);
  });

  it("a recalled held copy is not overwritten by a late plain copy", async () => {
    await cacheMessages([{ ...msg(1), recalledAt: "t", text: null }]);
    await cacheMessages([msg(1)]);
    expect(memoryMessagesOf("c1")[0].recalledAt).toBe("t");
  });

  it("the page-wide copy is emptied at sign-out", async () => {
    await cacheMessages([msg(1)]);
    clearMemoryMessages();
    expect(memoryMessagesOf("c1")).toEqual([]);
  });
});

function memoryStorage(initial: Record<string, string> = {}) {
  const data = new Map(Object.entries(initial));
  return { getItem: (k: string) => data.get(k) ?? null, setItem: (k: string, v: string) => void data.set(k, v), data };
}

describe("only records the shell can store are sent", () => {
  const records = () =>
    sent.map((json) => (JSON.parse(json) as { messages: Array<Record<string, unknown>> }).messages).flat();
  /** The shell's reading: a seq past its column or a lone surrogate anywhere makes it refuse the call. */
  const storable = (json: string) =>
    !/\\ud[89ab][0-9a-f]{2}(?!\\ud[c-f])|(?<!\\ud[89ab][0-9a-f]{2})\\ud[c-f][0-9a-f]{2}/i.test(json) &&
    [...json.matchAll(/"seq":(\d+)/g)].every(([, d]) => BigInt(d) <= 9223372036854775807n);

  it.each<[string, Parameters<typeof msg>[1], string | number]>([
    ["a lone high surrogate in the text", { text: "坏\ud800字" }, 3],
    ["a lone low surrogate in the sender", { senderUserId: "u\udc00" }, 3],
    ["a lone surrogate in the file name", { file: { ...fileOf("a\ud83d.png", "image/png") }, text: null }, 3],
    ["a lone surrogate in a key of the record", { ["x\udfff"]: 1 } as never, 3],
  ])("%s: the record goes well formed, with the rest of the page", async (_name, spoil, seq) => {
    await cacheMessages([msg(1), msg(2), msg(seq, spoil), msg(4)]);
    expect(sent).toHaveLength(1);
    expect(storable(sent[0])).toBe(true);
    expect(records().map((r) => r.id)).toEqual(["m1", "m2", "m3", "m4"]);
    expect(JSON.stringify(records()[2])).toContain("\ufffd");
  });

  it("leaves out a record whose seq does not fit the store, and keeps it in the page's copy", async () => {
    await cacheMessages([msg(1), msg("9223372036854775808"), msg("9223372036854775807"), msg(5)]);
    expect(storable(sent[0])).toBe(true);
    expect(records().map((r) => r.id)).toEqual(["m1", "m9223372036854775807", "m5"]);
    expect(sent[0]).toContain('"seq":9223372036854775807,');
    expect(memoryMessagesOf("c1").map((m) => m.seq)).toContain("9223372036854775808");
  });

  it("sends nothing when no record of the batch fits", async () => {
    await cacheMessages([msg("18446744073709551615")]);
    expect(sent).toEqual([]);
  });
});

describe("local deletions", () => {
  it("writes the standard JSON keys, new last", () => {
    const storage = memoryStorage({ "velmio:deleted-messages:u1": JSON.stringify(['["c0","m0"]']) });
    const set = addDeletedMessage("u1", "c1", "m1", storage);
    expect([...set]).toEqual(['["c0","m0"]', '["c1","m1"]']);
    expect(storage.data.get("velmio:deleted-messages:u1")).toBe('["[\\"c0\\",\\"m0\\"]","[\\"c1\\",\\"m1\\"]"]');
  });
  it.each([["{}"], ["[1]"]])("%s is a corrupt record", (value) => {
    const storage = memoryStorage({ "velmio:deleted-messages:u1": value });
    expect(() => loadDeletedMessages("u1", storage)).toThrow("本地消息删除记录损坏");
    expect(() => addDeletedMessage("u1", "c", "m", storage)).toThrow("本地消息删除记录损坏");
    expect(storage.data.get("velmio:deleted-messages:u1")).toBe(value);
  });
  it("absent means none", () => expect(loadDeletedMessages("u1", memoryStorage()).size).toBe(0));

  const c = conv("c1", { lastMessage: { id: "m5", seq: "5", text: "t5", acceptedAt: "x" } });
  it.each([
    ["falls back to the newest older shown message", [msg(3), msg(4)], [deletionKey("c1", "m5")], "m4", "text 4"],
    ["skips deleted older ones", [msg(3), msg(4)], [deletionKey("c1", "m5"), deletionKey("c1", "m4")], "m3", "text 3"],
    [
      "a recalled one reads 消息已撤回",
      [{ ...msg(4), recalledAt: "t" }],
      [deletionKey("c1", "m5")],
      "m4",
      "消息已撤回",
    ],
    ["nothing held: empty", [], [deletionKey("c1", "m5")], null, null],
  ])("preview: %s", (_n, held, deleted, id, text) => {
    const out = previewAfterDeletion(c, held, new Set(deleted));
    expect(out.lastMessage?.id ?? null).toBe(id);
    expect(out.lastMessage?.text ?? null).toBe(text);
  });
  it("an undeleted preview is returned as is", () => expect(previewAfterDeletion(c, [], new Set())).toBe(c));
  it("withoutDeleted drops per conversation", () => {
    const out = withoutDeleted(
      { c1: [msg(1), msg(2)], c2: [msg(1, { conversationId: "c2" })] },
      new Set([deletionKey("c1", "m1")]),
    );
    expect(out.c1.map((m) => m.id)).toEqual(["m2"]);
    expect(out.c2.length).toBe(1);
  });
  it("withoutDeleted gives the same arrays for the same lists and deletions, so a re-render is no new list", () => {
    const lists = { c1: [msg(1), msg(2)], c2: [msg(1, { conversationId: "c2" })] };
    const deleted = new Set([deletionKey("c1", "m1")]);
    const first = withoutDeleted(lists, deleted);
    const again = withoutDeleted({ ...lists }, deleted);
    expect(again.c1).toBe(first.c1);
    expect(again.c2).toBe(lists.c2);
    // A new deletion set is a change: the list is filtered afresh.
    expect(withoutDeleted(lists, new Set([...deleted, deletionKey("c1", "m2")])).c1).toEqual([]);
  });
});
