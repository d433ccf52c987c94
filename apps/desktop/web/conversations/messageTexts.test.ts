import { describe, expect, it } from "vitest";
import { latestButtonLabel, readMark, recallText } from "./messageTexts";

describe("message texts", () => {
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
