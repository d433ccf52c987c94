import { describe, expect, it } from "vitest";
import { isDuplicateLive, liveUnreadCount, SeenIds, shouldNotify } from "./liveMessages";
import { conv, msg } from "../core/fixtures.testkit";

describe("live message decision", () => {
  const seenWith = (...ids: string[]) => {
    const s = new SeenIds();
    ids.forEach((id) => s.add(id));
    return s;
  };
  it.each([
    ["new message", msg(5), conv("c1", { lastReadSeq: "4" }), [], seenWith(), false],
    ["already seen live", msg(5), conv("c1", { lastReadSeq: "4" }), [], seenWith("m5"), true],
    ["already merged by its send answer", msg(5), conv("c1", { lastReadSeq: "4" }), [msg(5)], seenWith(), true],
    ["at or below the read mark", msg(4), conv("c1", { lastReadSeq: "4" }), [], seenWith(), true],
    [
      "big seqs compare exactly",
      msg("9007199254740993"),
      conv("c1", { lastReadSeq: "9007199254740992" }),
      [],
      seenWith(),
      false,
    ],
    ["unknown conversation counts from 0", msg(1), undefined, [], seenWith(), false],
  ])("%s", (_n, message, conversation, held, seen, duplicate) =>
    expect(isDuplicateLive({ message, conversation, held, seen })).toBe(duplicate),
  );

  it.each([
    // sender, selected, focused, duplicate → notify
    ["someone else, other conversation", "other", "c2", true, false, true],
    ["someone else, open and focused", "other", "c1", true, false, false],
    ["someone else, open but not focused", "other", "c1", false, false, true],
    ["own message", "me", "c2", false, false, false],
    ["duplicate", "other", "c2", false, true, false],
  ])("notify: %s", (_n, sender, selected, focused, duplicate, expected) =>
    expect(shouldNotify(msg(1, { senderUserId: sender }), "me", selected, focused, duplicate)).toBe(expected),
  );

  it("keeps at most 2,000 ids, evicting the oldest", () => {
    const seen = new SeenIds();
    for (let i = 0; i <= 2000; i += 1) seen.add(`id${i}`);
    expect(seen.size).toBe(2000);
    expect(seen.has("id0")).toBe(false);
    expect(seen.has("id1")).toBe(true);
    expect(seen.has("id2000")).toBe(true);
  });

  it.each([
    ["no snapshot: at least 1", undefined, [], 1],
    [
      "snapshot count plus newer unread",
      { lastReadSeq: "3", nextSeq: "4", unreadCount: 1 },
      [msg(5), msg(6, { senderUserId: "me" })],
      3,
    ],
    // A message the snapshot already counts as read (its seq at the marks) still shows one unread.
    ["nothing unread by the marks: still 1", { lastReadSeq: "7", nextSeq: "7", unreadCount: 0 }, [], 1],
  ])("unread count: %s", (_n, snapshot, held, expected) =>
    expect(liveUnreadCount(snapshot, held, msg(7), "me")).toBe(expected),
  );
});
