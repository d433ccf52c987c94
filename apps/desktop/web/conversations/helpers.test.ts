import { describe, expect, it } from "vitest";
import { recallErrorText } from "./chatEngine";
import { canRecall, mergeMessage, showTimeBefore, toRecalled } from "./messageHelpers";
import { msg, quoteOf } from "../core/fixtures.testkit";

describe("recall failure texts", () => {
  it.each([
    [new Error("recall_window_expired"), "消息已超过 2 分钟，无法撤回"],
    [new Error("message_not_found"), "消息不存在或你已无权撤回，请刷新会话"],
    [new Error("HTTP_502"), "撤回失败，请检查连接后重试"],
    [new Error("boom"), "撤回失败，请检查连接后重试"],
  ])("%s", (error, text) => expect(recallErrorText(error)).toBe(text));
});

describe("canRecall", () => {
  const accepted = Date.parse("2025-01-01T00:00:00.000Z");
  const own = msg(1, { senderUserId: "me", acceptedAt: "2025-01-01T00:00:00.000Z" });
  it.each([
    [own, accepted + 119_999, true],
    [own, accepted + 120_000, false],
    [own, accepted - 1, false],
    [{ ...own, senderUserId: "other" }, accepted + 1, false],
    [{ ...own, recalledAt: "x" }, accepted + 1, false],
    [{ ...own, acceptedAt: "garbage" }, accepted + 1, false],
  ])("case %#", (message, now, expected) => expect(canRecall(message, "me", now)).toBe(expected));
});

describe("mergeMessage", () => {
  const quote = quoteOf("q");
  it("a recalled held copy stays recalled", () => {
    const held = toRecalled(msg(1), "2025-01-01T00:01:00Z");
    expect(mergeMessage(held, msg(1, { text: "late copy" }))).toBe(held);
  });
  it("a held recalled-quote mark survives a copy quoting the same message", () => {
    const held = msg(2, { quote: { ...quote, recalled: true, summary: "原消息已撤回" } });
    const merged = mergeMessage(held, msg(2, { quote, text: "new" }));
    expect(merged.text).toBe("new");
    expect(merged.quote?.recalled).toBe(true);
  });
  it("otherwise the incoming copy wins", () => {
    const incoming = msg(3, { text: "b" });
    expect(mergeMessage(msg(3, { text: "a" }), incoming)).toBe(incoming);
    expect(mergeMessage(undefined, incoming)).toBe(incoming);
  });
  it("toRecalled strips the content", () => {
    const r = toRecalled(msg(1, { quote }), "t");
    expect(r).toMatchObject({ recalledAt: "t", text: null, quote: null, file: null, encryptedPayload: null });
  });
});

describe("showTimeBefore", () => {
  const a = msg(1, { acceptedAt: "2025-01-01T00:00:00Z" });
  it.each([
    ["no previous", msg(2), null, null, { showTime: true, showSender: true }],
    [
      "close, same sender",
      msg(2, { acceptedAt: "2025-01-01T00:04:59Z" }),
      a,
      null,
      { showTime: false, showSender: false },
    ],
    [
      "five minutes apart",
      msg(2, { acceptedAt: "2025-01-01T00:05:00Z" }),
      a,
      null,
      { showTime: true, showSender: true },
    ],
    [
      "other sender",
      msg(2, { acceptedAt: "2025-01-01T00:00:01Z", senderUserId: "x" }),
      a,
      null,
      { showTime: false, showSender: true },
    ],
    ["first unread", msg(2, { acceptedAt: "2025-01-01T00:00:01Z" }), a, "m2", { showTime: false, showSender: true }],
    [
      "after a recall",
      msg(2, { acceptedAt: "2025-01-01T00:00:01Z" }),
      { ...a, recalledAt: "x" },
      null,
      { showTime: false, showSender: true },
    ],
  ])("%s", (_name, message, previous, firstUnread, expected) =>
    expect(showTimeBefore(message, previous, firstUnread)).toEqual(expected),
  );
});
