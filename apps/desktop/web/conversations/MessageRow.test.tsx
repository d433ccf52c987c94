// @vitest-environment jsdom
import { act } from "react";
import { describe, expect, it, vi } from "vitest";
import type { AuthSession, ChatMessage } from "../core/records";
import { msg } from "../core/fixtures.testkit";
import { reactRoot } from "../core/reactRoot.testkit";
import { MessageRow, type MessageRowProps } from "./MessageRow";

const mounted = reactRoot();
const auth = { user: { id: "me", displayName: "我", avatarId: 1, accountNumber: "1" } } as AuthSession;

function render(message: ChatMessage, over: Partial<MessageRowProps> = {}): MessageRowProps {
  const props: MessageRowProps = {
    message,
    previous: null,
    auth,
    own: message.senderUserId === "me",
    group: false,
    groupOwnerId: undefined,
    senderName: "张三",
    senderAvatarId: 2,
    hasSenderDetails: true,
    onOpenSenderDetails: vi.fn(),
    unreadStartId: undefined,
    highlighted: false,
    otherReadSeq: "0",
    canReEdit: false,
    reEditDisabled: false,
    onReEdit: vi.fn(),
    onOpenMenu: vi.fn(),
    onAttachmentStateChange: vi.fn(),
    attachmentRef: vi.fn(),
    onLocateQuote: vi.fn(),
    ...over,
  };
  act(() => mounted.root.render(<MessageRow {...props} />));
  return props;
}
const $ = (selector: string) => mounted.host.querySelector<HTMLElement>(selector);

describe("the read mark", () => {
  it.each([
    ["an own direct message the other user has read", "me", false, "5", "true"],
    ["an own direct message not read yet", "me", false, "4", "false"],
    ["an own group message", "me", true, "9", null],
    ["someone else's message", "other", false, "9", null],
  ])("%s", (_what, sender, group, otherReadSeq, read) => {
    render(msg(5, { senderUserId: sender }), { group, otherReadSeq });
    expect($(".message-read-status-outside")?.dataset.read ?? null).toBe(read);
  });
});

describe("separators and senders", () => {
  it("puts the unread divider and the time above the first unread row", () => {
    render(msg(5), { unreadStartId: "m5" });
    const article = $("article")!;
    expect(article.previousElementSibling?.className).toBe("message-time-divider");
    expect(article.previousElementSibling?.previousElementSibling?.textContent).toBe("以下为未读消息");
    expect(article.dataset).toMatchObject({ messageId: "m5", messageSeq: "5" });
  });

  it("a group row names its sender and the owner, and a follow-up row from the same sender is a continuation", () => {
    const first = msg(1, { senderUserId: "u2" });
    const props = render(first, { group: true, groupOwnerId: "u2" });
    expect($(".message-sender-name")?.textContent).toBe("张三");
    expect($(".message-sender-title")?.textContent).toBe("群主");
    act(() => $(".message-sender-name")!.click());
    expect(props.onOpenSenderDetails).toHaveBeenCalledWith("u2");
    render(msg(2, { senderUserId: "u2" }), { group: true, previous: first });
    expect($("article")!.classList.contains("message-continuation")).toBe(true);
    expect($(".message-sender")).toBeNull();
  });

  it("a sender without details has disabled controls that say so", () => {
    render(msg(1, { senderUserId: "u2" }), { group: true, hasSenderDetails: false });
    const name = $(".message-sender-name") as HTMLButtonElement;
    expect(name.disabled).toBe(true);
    expect(name.getAttribute("aria-label")).toBe("用户资料暂不可用");
  });
});

describe("a recalled row", () => {
  it.each([
    ["own", "me", false, "你撤回了一条消息"],
    ["in a group", "u2", true, "张三撤回了一条消息"],
    ["in a direct chat", "u2", false, "对方撤回了一条消息"],
  ])("%s reads as who recalled it", (_what, sender, group, text) => {
    render(msg(3, { senderUserId: sender, recalledAt: "2025-01-01T00:00:10Z", text: null }), { group });
    expect($(".message-recall-notice")?.textContent).toBe(text);
  });

  it("offers re-editing its draft and opens its menu on a right click", () => {
    const recalled = msg(3, { senderUserId: "me", recalledAt: "x", text: null });
    const props = render(recalled, { canReEdit: true });
    act(() => $(".message-reedit")!.click());
    expect(props.onReEdit).toHaveBeenCalledWith(recalled);
    act(() => {
      $(".message-recall-notice")!.dispatchEvent(
        new MouseEvent("contextmenu", { bubbles: true, clientX: 7, clientY: 9 }),
      );
    });
    expect(props.onOpenMenu).toHaveBeenCalledWith(recalled, 7, 9, false);
  });
});

describe("a row whose file or quote the server sent unusable", () => {
  it.each<[string, Partial<ChatMessage>, string, string]>([
    ["a file", { text: null, fileUnreadable: true }, "", "文件加载失败"],
    ["a quote", { quoteUnreadable: true }, "text 4", "引用内容无法显示"],
  ])("%s shows its failure text in the bubble, beside what could be read", (_what, over, body, alert) => {
    render(msg(4, over));
    expect($(".selectable-text")?.textContent ?? "").toBe(body);
    expect($('article [role="alert"]')?.textContent).toBe(alert);
    expect($("article")!.dataset).toMatchObject({ messageId: "m4", messageSeq: "4" });
  });
});
