import { describe, expect, it } from "vitest";
import { recallErrorText } from "./chatEngine";
import {
  canRecall,
  errorText,
  formatSize,
  mergeMessage,
  middleEllipsis,
  showTimeBefore,
  toRecalled,
} from "./messageHelpers";
import { msg } from "./testFixtures";

describe("middleEllipsis", () => {
  it.each([
    ["a".repeat(40), 40, 40],
    ["a".repeat(41), 40, 39],
    ["😀".repeat(41), 40, 39],
    ["abcdef", 4, 5],
  ])("%s (max %i) keeps %i code points", (text, max, points) => {
    const out = middleEllipsis(text, max);
    expect(Array.from(out).length).toBe(points);
    if (Array.from(text).length > max) expect(out).toContain("...");
  });
  it("keeps emoji whole at both ends", () => {
    const out = middleEllipsis("😀".repeat(50));
    expect(out).toBe("😀".repeat(18) + "..." + "😀".repeat(18));
  });
});

describe("formatSize", () => {
  it.each([
    [0, "0.00 KB"],
    [1_500, "1.50 KB"],
    [123_456_789, "123 MB"],
    [5e15, "5000 TB"],
    [-5, "0.00 KB"],
    [999_999, "1000 KB"],
    [15_000, "15.0 KB"],
  ])("%d bytes → %s", (bytes, text) => expect(formatSize(bytes)).toBe(text));
});

describe("errorText", () => {
  it.each([
    [new Error("quote_unavailable"), "引用的原消息已撤回或不可访问，请取消引用后重新发送"],
    [new Error("chunk too small"), "文件分片不完整，请让发送方重新发送"],
    [new Error("OperationError: x"), "文件分片不完整，请让发送方重新发送"],
    [new TypeError("Failed to fetch"), "网络连接失败，请检查网络后重试"],
    [new DOMException("", "OperationError"), "文件分片不完整，请让发送方重新发送"],
    [
      new DOMException("The operation failed for an operation-specific reason", "OperationError"),
      "文件分片不完整，请让发送方重新发送",
    ],
    [new TypeError("Load failed"), "网络连接失败，请检查网络后重试"],
    [new TypeError("Could not connect to the server."), "网络连接失败，请检查网络后重试"],
    [new TypeError("undefined is not a function"), "FALLBACK"],
    [new Error("磁盘已满"), "磁盘已满"],
    [new Error("something else"), "FALLBACK"],
    ["a plain string", "FALLBACK"],
    [null, "FALLBACK"],
  ])("%s", (error, text) => expect(errorText(error, "FALLBACK")).toBe(text));

  // A failed text send or recall is no file-service failure and asks nobody to sign in again.
  it.each([
    [new Error("HTTP_500"), "FALLBACK", "文件服务请求失败，请重新登录后重试"],
    [new Error("unauthorized"), "FALLBACK", "文件服务请求失败，请重新登录后重试"],
    [new Error("HTTP_404"), "FALLBACK", "文件服务请求失败，请重新登录后重试"],
  ])("%s reads as its own call's failure, and as the file service's only for file calls", (error, other, file) => {
    expect(errorText(error, "FALLBACK")).toBe(other);
    expect(errorText(error, "FALLBACK", true)).toBe(file);
  });
});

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
  const quote = {
    messageId: "q",
    seq: "1",
    senderUserId: "u",
    senderName: "n",
    kind: "text",
    summary: "s",
    recalled: false,
  };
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
