import { describe, expect, it } from "vitest";
import { countUnread, mergeMessages, mergePage, preferConversation } from "./messageLists";
import { msg, quoteOf } from "../core/fixtures.testkit";

describe("preferConversation", () => {
  const snap = (lastReadSeq: string, nextSeq: string, tag: string) => ({ lastReadSeq, nextSeq, tag });
  it.each([
    ["held has the higher read mark", snap("10", "10", "held"), snap("9", "12", "in"), "held"],
    ["equal read marks, held has the higher nextSeq", snap("10", "12", "held"), snap("10", "11", "in"), "held"],
    ["both equal: incoming", snap("10", "12", "held"), snap("10", "12", "in"), "in"],
    ["incoming ahead", snap("9", "12", "held"), snap("10", "10", "in"), "in"],
    ["beyond 2^53", snap("9007199254740993", "0", "held"), snap("9007199254740992", "0", "in"), "held"],
  ])("%s", (_n, held, incoming, tag) => expect(preferConversation(held, incoming).tag).toBe(tag));
  it("no held snapshot takes the incoming one", () =>
    expect(preferConversation(undefined, snap("1", "1", "in")).tag).toBe("in"));
});

describe("countUnread", () => {
  it("adds messages from others above both marks", () => {
    const messages = [msg(4), msg(6), msg(7, { senderUserId: "me" }), msg(8)];
    expect(countUnread({ lastReadSeq: "3", nextSeq: "5", unreadCount: 2 }, messages, "me")).toBe(4);
  });
});

describe("mergeMessages", () => {
  it("keeps one copy per id in seq order, stable on equal seqs, recalled copies winning", () => {
    const out = mergeMessages([
      msg(10),
      msg(2),
      { ...msg(10), recalledAt: "t", text: null },
      msg(10, { text: "late" }),
      msg("9007199254740993"),
    ]);
    expect(out.map((m) => m.id)).toEqual(["m2", "m10", "m9007199254740993"]);
    expect(out[1].recalledAt).toBe("t");
  });
  it("marks quotes of recalled messages in the list", () => {
    const q = quoteOf("m1", { summary: "x" });
    const out = mergeMessages([msg(2, { quote: q }), { ...msg(1), recalledAt: "t" }]);
    expect(out[1].quote?.recalled).toBe(true);
  });
});

describe("mergePage", () => {
  const recalled = (seq: number) => ({ ...msg(seq), recalledAt: "t", text: null });
  const ids = (list: { id: string }[]) => list.map((m) => m.id);

  it.each([
    ["a page after the held ones", [msg(1), msg(2)], [msg(3), msg(4)], ["m1", "m2", "m3", "m4"], ["m3", "m4"]],
    ["a page before them, out of order", [msg(5)], [msg(3), msg(1)], ["m1", "m3", "m5"], ["m3", "m1"]],
    ["a page overlapping them", [msg(1), msg(2)], [msg(2), msg(3)], ["m1", "m2", "m3"], ["m2", "m3"]],
  ])("%s: merged in seq order, the page written in its order", (_n, held, page, list, batch) => {
    const out = mergePage(held, page);
    expect(ids(out.list)).toEqual(list);
    expect(ids(out.batch)).toEqual(batch);
  });

  it("leaves the held list as it was", () => {
    const held = [msg(2)];
    mergePage(held, [msg(1)]);
    expect(ids(held)).toEqual(["m2"]);
  });

  it("a recall in the page rebuilds held quotes of it, which are written after the page", () => {
    const out = mergePage([msg(2, { quote: quoteOf("m1") }), msg(3)], [recalled(1)]);
    expect(ids(out.batch)).toEqual(["m1", "m2"]);
    expect(out.batch[1].quote?.recalled).toBe(true);
    expect(out.list[1]).toBe(out.batch[1]);
  });

  it("a later page rebuilds and writes none of the quotes marked before", () => {
    const first = mergePage([msg(2, { quote: quoteOf("m1") })], [recalled(1)]);
    const out = mergePage(first.list, [msg(3)]);
    expect(ids(out.batch)).toEqual(["m3"]);
    expect(out.list[1]).toBe(first.list[1]);
  });

  it("writes the held copy a page merged into, not the page's copy", () => {
    const out = mergePage([recalled(1)], [msg(1)]);
    expect(out.batch[0].recalledAt).toBe("t");
    expect(out.list).toEqual(out.batch);
  });

  describe("into lists it made before", () => {
    const first = () => mergePage([], [msg(1), recalled(2)]).list;
    it.each<[string, () => ReturnType<typeof mergePage>, string[], string[]]>([
      [
        "an older list, after a newer one was made from it",
        () => {
          const older = first();
          mergePage(older, [msg(3), msg(4)]);
          return mergePage(older, [msg(1, { text: "again" }), msg(4)]);
        },
        ["m1", "m2", "m4"],
        ["m1", "m4"],
      ],
      [
        "a list a page reordered",
        () => mergePage(mergePage(first(), [msg(0)]).list, [msg(1, { text: "again" }), msg(0, { text: "again" })]),
        ["m0", "m1", "m2"],
        ["m1", "m0"],
      ],
      [
        "the newest list, with a page after it",
        () => mergePage(mergePage(first(), [msg(3)]).list, [msg(3, { text: "again" }), msg(5)]),
        ["m1", "m2", "m3", "m5"],
        ["m3", "m5"],
      ],
    ])("%s: one copy per id, the page's copies in", (_n, merge, list, batch) => {
      const out = merge();
      expect(ids(out.list)).toEqual(list);
      expect(ids(out.batch)).toEqual(batch);
      for (const m of out.batch) expect(out.list.find((held) => held.id === m.id)).toBe(m);
    });

    it("a recall in a later page marks the quotes of it the list holds", () => {
      const held = mergePage([], [msg(1), msg(2, { quote: quoteOf("m1") })]).list;
      const out = mergePage(held, [recalled(1)]);
      expect(out.list[1].quote?.recalled).toBe(true);
      expect(ids(out.batch)).toEqual(["m1", "m2"]);
    });

    it("a page quoting a message recalled before gets the mark, on new copies and replaced ones", () => {
      const held = mergePage(first(), [msg(3)]).list;
      const out = mergePage(held, [msg(3, { quote: quoteOf("m2") }), msg(4, { quote: quoteOf("m2") }), msg(5)]);
      expect(out.list.map((m) => m.quote?.recalled ?? null)).toEqual([null, null, true, true, null]);
      expect(ids(out.batch)).toEqual(["m3", "m4", "m5", "m3", "m4"]);
      expect(out.batch[3]).toBe(out.list[2]);
      expect(held.map((m) => m.quote ?? null)).toEqual([null, null, null]);
    });
  });
});
