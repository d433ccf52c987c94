import { describe, expect, it, vi } from "vitest";
import { latestButtonLabel, readMark, recallText } from "./MessagePanel";
import { messageMenuItems, type MenuContext } from "./messageMenuItems";
import { fileOf, msg } from "../core/testFixtures";
import { atBottom, doesNotFill, firstUnreadId, focusOffset, halfVisible } from "./useMessageList";
import { canSubmit } from "./Composer";

describe("read marks", () => {
  it("compares sequence numbers as big integers", () => {
    expect(readMark("9", "9")).toBe("已读");
    expect(readMark("10", "9")).toBe("未读");
    expect(readMark("9007199254740993", "9007199254740992")).toBe("未读");
    expect(readMark("1", "0")).toBe("未读");
  });
  it("words recalled rows by who recalled", () => {
    expect(recallText(true, true, "A")).toBe("你撤回了一条消息");
    expect(recallText(false, true, "张三")).toBe("张三撤回了一条消息");
    expect(recallText(false, false, "张三")).toBe("对方撤回了一条消息");
    expect(latestButtonLabel(3)).toBe("3 条新消息，回到底部");
    expect(latestButtonLabel(0)).toBe("回到底部");
  });
});

describe("message menus", () => {
  const now = Date.parse("2025-01-01T00:10:00Z");
  const ctx = (over: Partial<MenuContext> = {}): MenuContext => ({
    userId: "me",
    online: true,
    submitting: false,
    senderName: "Me",
    now,
    copyText: vi.fn(),
    quoteMessage: vi.fn(),
    recall: vi.fn(),
    deleteMessage: vi.fn(),
    ...over,
  });
  const own = (ageMs: number) => msg(1, { senderUserId: "me", acceptedAt: new Date(now - ageMs).toISOString() });
  const labels = (items: { label: string }[]) => items.map((i) => i.label);

  it("offers recall on an own message inside the recall window while online", () => {
    expect(labels(messageMenuItems(own(119_000), ctx()))).toEqual(["复制", "引用", "撤回", "删除"]);
    expect(labels(messageMenuItems(own(121_000), ctx()))).toEqual(["复制", "引用", "删除"]);
    expect(labels(messageMenuItems(own(1_000), ctx({ online: false })))).toEqual(["复制", "引用", "删除"]);
    expect(labels(messageMenuItems(msg(1), ctx()))).toEqual(["复制", "引用", "删除"]);
  });
  it("gives recalled rows only delete and file rows without a view the common items", () => {
    expect(labels(messageMenuItems(msg(1, { recalledAt: "x", text: null }), ctx()))).toEqual(["删除"]);
    expect(labels(messageMenuItems(msg(1, { file: fileOf("a", "b") }), ctx()))).toEqual(["引用", "删除"]);
  });
  it("refuses to copy an undecrypted text and disables quoting while posting", () => {
    const items = messageMenuItems(msg(1, { text: null }), ctx({ submitting: true }));
    expect(() => items[0].run()).toThrow("消息内容尚未解密，暂时无法复制");
    expect(items[1].disabled).toBe(true);
  });
  it("runs the actions with the message", () => {
    const c = ctx();
    const m = own(1_000);
    for (const item of messageMenuItems(m, c)) void item.run();
    expect(c.copyText).toHaveBeenCalledWith("text 1");
    expect(c.quoteMessage).toHaveBeenCalledWith(m, "Me");
    expect(c.recall).toHaveBeenCalledWith(m);
    expect(c.deleteMessage).toHaveBeenCalledWith(m);
  });
});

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

describe("send button", () => {
  const base = { online: true, sending: false, pasting: false, checking: 0, text: "hi", attachments: 0 };
  it.each([
    [{}, true],
    [{ online: false }, false],
    [{ sending: true }, false],
    [{ pasting: true }, false],
    [{ checking: 1 }, false],
    [{ text: "  \n" }, false],
    [{ text: "", attachments: 1 }, true],
  ])("%o → %s", (over, expected) => expect(canSubmit({ ...base, ...over })).toBe(expected));
});
