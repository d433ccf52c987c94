import { describe, expect, it, vi } from "vitest";
import { messageMenuItems, type MenuContext } from "./messageMenuItems";
import { fileOf, msg } from "../core/fixtures.testkit";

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
