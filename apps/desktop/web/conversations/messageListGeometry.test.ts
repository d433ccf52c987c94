import { describe, expect, it } from "vitest";
import { msg } from "../core/fixtures.testkit";
import { atBottom, doesNotFill, firstUnreadId, focusOffset, halfVisible } from "./messageListGeometry";

describe("message list geometry", () => {
  it("finds the first unread message from someone else within the entry range", () => {
    const list = [msg(4), msg(5, { senderUserId: "me" }), msg(6), msg(7)];
    expect(firstUnreadId(list, "me", "4", "7")).toBe("m6");
    expect(firstUnreadId(list, "me", "3", "7")).toBe("m4");
    expect(firstUnreadId(list, "me", "7", "7")).toBeUndefined();
    expect(firstUnreadId([msg(5, { senderUserId: "me" })], "me", "4", "5")).toBeUndefined();
    expect(firstUnreadId([msg(10)], "me", "9", "10")).toBe("m10");
  });
  it("counts a row read when half of the smaller of row and container shows", () => {
    const box = { top: 0, bottom: 400 };
    expect(halfVisible({ top: 380, bottom: 420 }, box)).toBe(true);
    expect(halfVisible({ top: 381, bottom: 420 }, box)).toBe(false);
    expect(halfVisible({ top: -1000, bottom: 200 }, box)).toBe(true);
    expect(halfVisible({ top: -1000, bottom: 199 }, box)).toBe(false);
    expect(halfVisible({ top: 10, bottom: 10 }, box)).toBe(false);
  });
  it("has the thresholds of the list", () => {
    expect(atBottom({ scrollTop: 552, scrollHeight: 1000, clientHeight: 400 })).toBe(true);
    expect(atBottom({ scrollTop: 551, scrollHeight: 1000, clientHeight: 400 })).toBe(false);
    expect(doesNotFill({ scrollTop: 0, scrollHeight: 401, clientHeight: 400 })).toBe(true);
    expect(doesNotFill({ scrollTop: 0, scrollHeight: 402, clientHeight: 400 })).toBe(false);
    expect(focusOffset(100)).toBe(36);
    expect(focusOffset(600)).toBe(260);
  });
});
