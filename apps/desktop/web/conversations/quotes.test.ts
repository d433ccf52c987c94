import { describe, expect, it } from "vitest";
import { buildQuote, isSameRetry, markRecalledQuotes } from "./quotes";
import { fileOf, msg, quoteOf } from "../core/fixtures.testkit";

describe("buildQuote", () => {
  it.each([
    [
      "voice of 1,001 ms",
      msg(1, { text: null, file: fileOf("v.mp3", "audio/mpeg", 1001), payloadKind: "FILE" }),
      "file",
      "[语音] 2秒",
    ],
    [
      "image",
      msg(1, { text: null, file: fileOf("a b.png", "image/png"), payloadKind: "FILE" }),
      "image",
      "[图片] a b.png",
    ],
    [
      "file",
      msg(1, { text: null, file: fileOf("r.pdf", "application/pdf"), payloadKind: "FILE" }),
      "file",
      "[文件] r.pdf",
    ],
    ["encrypted", msg(1, { text: null, payloadKind: "ENCRYPTED" }), "encrypted", "[加密消息]"],
    [
      "a file the page could not read",
      msg(1, { text: null, payloadKind: "FILE", fileUnreadable: true }),
      "file",
      "[文件]",
    ],
    ["text with runs of white space", msg(1, { text: "  a\n\n b\u3000c\t " }), "text", "a b c"],
  ])("%s", (_name, message, kind, summary) => {
    const q = buildQuote(message, "Alice");
    expect(q).toEqual({
      messageId: message.id,
      seq: message.seq,
      senderUserId: message.senderUserId,
      senderName: "Alice",
      kind,
      summary,
      recalled: false,
    });
  });
  it("cuts to 160 code points on one line without splitting an emoji", () => {
    const text = "😀" + "ab\ncd ".repeat(60);
    const q = buildQuote(msg(1, { text }), "A");
    expect(q.summary).not.toContain("\n");
    expect(Array.from(q.summary).length).toBe(160);
    expect(q.summary.startsWith("😀")).toBe(true);
  });
});

describe("markRecalledQuotes", () => {
  it("marks quotes of a message recalled in the same list, with no ids given", () => {
    const list = [
      msg(1, { recalledAt: "t", text: null }),
      msg(2, { quote: quoteOf("m1") }),
      msg(3, { quote: quoteOf("m9") }),
    ];
    const out = markRecalledQuotes(list, []);
    expect(out[1].quote).toMatchObject({ recalled: true, summary: "原消息已撤回" });
    expect(out[2]).toBe(list[2]);
    expect(out[0]).toBe(list[0]);
  });
  it("keeps a list whose quotes are marked already, and its messages, as they are", () => {
    const once = markRecalledQuotes([msg(1, { recalledAt: "t", text: null }), msg(2, { quote: quoteOf("m1") })]);
    expect(markRecalledQuotes(once)).toBe(once);
    const grown = [...once, msg(3, { quote: quoteOf("m1") })];
    const out = markRecalledQuotes(grown);
    expect(out[1]).toBe(once[1]);
    expect(out[2].quote?.recalled).toBe(true);
  });
  it("marks quotes of given recalled ids", () => {
    const list = [msg(3, { quote: quoteOf("m9") })];
    expect(markRecalledQuotes(list, ["m9"])[0].quote?.recalled).toBe(true);
  });
});

describe("isSameRetry", () => {
  const pending = { text: "hi", clientMessageId: "id-1", quoteMessageId: "q1" };
  it.each([
    [pending, "hi", "q1", true],
    [pending, "hi ", "q1", false],
    [pending, "hi", "q2", false],
    [pending, "hi", undefined, false],
    [{ ...pending, quoteMessageId: undefined }, "hi", undefined, true],
    [{ ...pending, quoteMessageId: null }, "hi", undefined, true],
    [{ ...pending, quoteMessageId: undefined }, "hi", "q1", false],
    [null, "hi", "q1", false],
  ])("case %#", (record, text, quote, expected) => expect(isSameRetry(record, text, quote)).toBe(expected));
});
