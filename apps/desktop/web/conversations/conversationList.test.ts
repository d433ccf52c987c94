import { describe, expect, it } from "vitest";
import { applyLiveMessage, applyReceipt, mergeConversationList, sidebarOrder } from "./conversationList";
import { conv, fileOf, msg } from "../core/fixtures.testkit";

const last = (seq: string, acceptedAt = "2025-01-01T00:00:00Z") => ({
  id: `m${seq}`,
  seq,
  text: `t${seq}`,
  acceptedAt,
});

describe("conversation list merge", () => {
  it.each([["server order and membership win", [conv("a"), conv("b")], [conv("b"), conv("c")], ["b", "c"]]])(
    "%s",
    (_n, held, incoming, ids) => expect(mergeConversationList(held, incoming).map((c) => c.id)).toEqual(ids),
  );

  it.each([
    // held, server, expected
    [
      { lastReadSeq: "12", nextSeq: "20" },
      { lastReadSeq: "9", nextSeq: "25" },
      { lastReadSeq: "12", nextSeq: "25" },
    ],
    [
      { lastReadSeq: "9007199254740993", nextSeq: "9007199254740993" },
      { lastReadSeq: "9007199254740992", nextSeq: "9007199254740992" },
      { lastReadSeq: "9007199254740993", nextSeq: "9007199254740993" },
    ],
  ])("sequence fields take the larger value (%#)", (held, server, expected) => {
    const [out] = mergeConversationList([conv("a", held)], [conv("a", server)]);
    expect(out).toMatchObject(expected);
  });

  it.each([
    ["held newer preview is kept", last("11"), last("10"), "m11"],
    ["equal seq takes the server's", last("10"), { ...last("10"), text: "server" }, "m10"],
    ["server newer wins", last("10"), last("12"), "m12"],
    ["server without a preview but held has one", last("3"), null, "m3"],
  ])("%s", (_n, held, server, id) => {
    const [out] = mergeConversationList(
      [conv("a", { lastMessage: held })],
      [conv("a", { lastMessage: server, unreadCount: 7 })],
    );
    expect(out.lastMessage?.id).toBe(id);
    expect(out.unreadCount).toBe(7);
  });
});

describe("read receipts", () => {
  const c = conv("a", {
    otherUser: { id: "bob", displayName: "Bob", avatarId: 1, accountNumber: "1", lastReadSeq: "5" },
  });
  it.each([
    ["from the other user, newer", "bob", "8", "8"],
    ["from the other user, older", "bob", "3", "5"],
    ["from ourselves (another device)", "me", "9", "5"],
    ["from a stranger", "eve", "9", "5"],
  ])("%s", (_n, userId, seq, expected) => {
    const [out] = applyReceipt([c], { conversationId: "a", userId, seq });
    expect(out.otherUser?.lastReadSeq).toBe(expected);
  });
  it("a group conversation is unchanged", () => {
    const g = conv("g", {
      kind: "GROUP",
      otherUser: null,
      group: { name: "G", avatarId: 1, memberCount: 3, ownerUserId: "x" },
    });
    expect(applyReceipt([g], { conversationId: "g", userId: "bob", seq: "9" })[0]).toBe(g);
  });
});

describe("live message preview", () => {
  it.each([
    ["advances", last("4"), msg(5), "5", "text 5"],
    ["an older message leaves it", last("6"), msg(5), "6", "t6"],
    ["voice preview", null, msg(7, { text: null, file: fileOf("v", "audio/mpeg", 1200) }), "7", "[语音] 2秒"],
    ["file preview", null, msg(7, { text: null, file: fileOf("r.pdf", "application/pdf") }), "7", "[文件] r.pdf"],
    ["a file the page could not read", null, msg(7, { text: null, fileUnreadable: true }), "7", "[文件]"],
  ])("%s", (_n, lastMessage, message, nextSeq, text) => {
    const out = applyLiveMessage(conv("c1", { lastMessage, nextSeq: lastMessage?.seq ?? "0" }), message);
    expect(String(out.nextSeq)).toBe(nextSeq);
    expect(out.lastMessage?.text).toBe(text);
  });
});

describe("sidebar order and filter", () => {
  const direct = (id: string, online: boolean, at: string | null, extra = {}) =>
    conv(id, {
      lastMessage: at ? last("1", at) : null,
      createdAt: "2024-01-01T00:00:00Z",
      otherUser: { id: `u${id}`, displayName: `Name ${id}`, avatarId: 1, accountNumber: `55${id.length}123`, online },
      ...extra,
    });
  const group = (id: string, at: string) =>
    conv(id, {
      kind: "GROUP",
      otherUser: null,
      group: { name: `群 ${id}`, avatarId: 1, memberCount: 3, ownerUserId: "x" },
      lastMessage: last("1", at),
    });

  it.each([
    ["direct before group", [group("g", "2025-09-09"), direct("d", false, "2020-01-01")], ["d", "g"]],
    ["online first", [direct("a", false, "2025-09-09"), direct("b", true, "2020-01-01")], ["b", "a"]],
    ["newer activity first", [direct("a", false, "2025-01-01"), direct("b", false, "2025-02-01")], ["b", "a"]],
    ["createdAt without a last message", [direct("a", false, null), direct("b", false, "2023-01-01")], ["a", "b"]],
    [
      "equal keys keep the server order",
      [direct("x", false, "2025-01-01"), direct("y", false, "2025-01-01"), direct("z", false, "2025-01-01")],
      ["x", "y", "z"],
    ],
  ])("%s", (_n, list, ids) =>
    expect(sidebarOrder({ conversations: list, searchQuery: "", messages: {} }).map((c) => c.id)).toEqual(ids),
  );

  const list = [direct("a", false, "2025-01-01"), direct("bb", false, "2025-01-01"), group("g", "2025-01-01")];
  it.each([
    ["name, any case", "NAME A", ["a"]],
    ["account number digits", "552", ["bb"]],
    ["message text", "hello", ["g"]],
    ["file name", "REPORT", ["a"]],
    ["blank query keeps all", "   ", ["a", "bb", "g"]],
    ["nothing", "zzz", []],
  ])("filter by %s", (_n, query, ids) => {
    const messages = {
      g: [msg(1, { conversationId: "g", text: "Hello there" })],
      a: [msg(2, { text: null, file: fileOf("report.pdf", "application/pdf") })],
    };
    expect(sidebarOrder({ conversations: list, searchQuery: query, messages }).map((c) => c.id)).toEqual(ids);
  });
});
