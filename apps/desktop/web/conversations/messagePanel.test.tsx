// @vitest-environment jsdom
import { act, createRef } from "react";
import { describe, expect, it, vi } from "vitest";
import { apiRequest } from "../core/api.testkit";
import { dialogTitles, mount, settle } from "../core/dialogDom.testkit";
import type { ChatMessage, Conversation } from "../core/records";
import { conv, msg, quoteOf } from "../core/fixtures.testkit";
import type { ComposerDrafts } from "./Composer";
import { MessagePanel, type MessagePanelProps } from "./MessagePanel";

// Counts the bubbles rendered (one per message row drawn), by the message text inside.
const bubbleRenders = vi.hoisted(() => [] as string[]);
vi.mock("./MessageBubble", async (original) => {
  const real = await original<typeof import("./MessageBubble")>();
  return {
    ...real,
    MessageBubble: (p: Parameters<typeof real.MessageBubble>[0]) => {
      const text = (p.children as unknown[]).find(
        (c): c is { props: { children: unknown } } => !!c && typeof c === "object",
      );
      const shown = text?.props.children;
      bubbleRenders.push(typeof shown === "string" ? shown : "");
      return real.MessageBubble(p);
    },
  };
});
import { emptyPageState } from "./messagePages";

const me = { id: "me", displayName: "Me", avatarId: 1, accountNumber: "10001" };
const ann = { id: "ann", displayName: "Ann", avatarId: 2, accountNumber: "10002", online: true, role: "MEMBER" };
const group = conv("g1", {
  kind: "GROUP",
  otherUser: undefined,
  group: { name: "Team", avatarId: 1, memberCount: 2, ownerUserId: "me" },
});
const direct = conv("d1");
const auth = { sessionId: "s", deviceId: "d", user: me };

const drafts: ComposerDrafts = {
  current: { text: "", attachments: [], checking: 0, notice: "" },
  get: () => ({ text: "", attachments: [], checking: 0, notice: "" }),
  add: async () => undefined,
  setText: () => undefined,
  setTextOf: () => undefined,
  notice: () => undefined,
  remove: () => undefined,
};

/** The panel on `active` (or nothing), its messages held under their conversation ids. */
function props(active: Conversation | undefined, messages: ChatMessage[], over: Partial<MessagePanelProps> = {}) {
  return {
    auth,
    profile: { displayName: me.displayName, avatarId: me.avatarId },
    selected: active?.id ?? "",
    setSelected: vi.fn(),
    active,
    activeName: active?.group?.name ?? active?.otherUser?.displayName,
    activeAvatarId: 1,
    activeReadSeq: "0",
    selectedRequest: undefined,
    messages: active ? { [active.id]: messages } : {},
    pageState: emptyPageState,
    retryPage: vi.fn(),
    unreadCounts: {},
    online: true,
    sending: new Set<string>(),
    textSubmitting: new Set<string>(),
    messageList: createRef<HTMLDivElement>(),
    messageContent: createRef<HTMLDivElement>(),
    awayFromBottom: false,
    unreadStartId: undefined,
    showHistoryStart: false,
    scrollToLatest: vi.fn(),
    highlightedMessage: "",
    recalledDrafts: {},
    reEditing: false,
    quoteDraft: null,
    attachmentDrafts: drafts,
    composerInput: createRef<HTMLTextAreaElement>(),
    sendWithCtrlEnter: false,
    send: vi.fn(),
    cancelReEdit: vi.fn(),
    cancelQuote: vi.fn(),
    quoteMessage: vi.fn(),
    recall: vi.fn(),
    deleteMessage: vi.fn(),
    startReEdit: vi.fn(),
    locateQuote: vi.fn(),
    respondToRequest: vi.fn(async () => undefined),
    groupInfoOpen: false,
    copyText: vi.fn(),
    transfers: [],
    ...over,
  } satisfies MessagePanelProps;
}

const inGroup = (seq: number, over: Partial<ChatMessage> = {}) =>
  msg(seq, { conversationId: "g1", senderUserId: "ann", ...over });
const inDirect = (seq: number, over: Partial<ChatMessage> = {}) =>
  msg(seq, { conversationId: "d1", senderUserId: "u-d1", ...over });

describe("a group member's details", () => {
  it("are cleared when another conversation is selected, so coming back does not reopen them", async () => {
    apiRequest.mockResolvedValue({ members: [{ ...me, online: true, role: "OWNER" }, ann] });
    const rows = [inGroup(1)];
    await mount(<MessagePanel {...props(group, rows)} />);
    const sender = document.querySelector<HTMLButtonElement>(".message-sender-button")!;
    expect(sender.disabled).toBe(false);
    await act(async () => sender.click());
    await settle();
    expect(dialogTitles()).toContain("用户详情");

    // A notification card opens the direct conversation, then the user goes back to the group.
    await mount(<MessagePanel {...props(direct, [inDirect(1)])} />);
    expect(dialogTitles()).not.toContain("用户详情");
    await mount(<MessagePanel {...props(group, rows)} />);
    await settle();
    expect(dialogTitles()).not.toContain("用户详情");
  });
});

describe("message actions from the keyboard", () => {
  const list = () => document.querySelector<HTMLElement>(".message-list")!;
  const rows = () => [...document.querySelectorAll<HTMLElement>(".message-content [data-message-id]")];
  const press = (key: string, init: KeyboardEventInit = {}) =>
    act(async () => {
      const target = document.activeElement ?? document.body;
      target.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true, ...init }));
    });
  const menuItems = () =>
    [...document.querySelectorAll<HTMLButtonElement>("[role=menu] [role=menuitem]")].map((b) => b.textContent);
  const held = [
    inDirect(1),
    inDirect(2, { senderUserId: "me" }),
    inDirect(3, { recalledAt: "2025-01-01T00:00:09Z", text: null }),
  ];

  it("the list is one tab stop; arrows move between its rows and stop at the ends, Home and End jump", async () => {
    await mount(<MessagePanel {...props(direct, held)} />);
    expect(list().tabIndex).toBe(0);
    expect(rows().map((r) => r.tabIndex)).toEqual([-1, -1, -1]);
    act(() => list().focus());
    // jsdom lays nothing out, so no row counts as on screen: entering falls back to the newest.
    await press("ArrowUp");
    expect(document.activeElement).toBe(rows()[2]);
    await press("ArrowUp");
    await press("ArrowUp");
    expect(document.activeElement).toBe(rows()[0]);
    await press("ArrowUp");
    expect(document.activeElement).toBe(rows()[0]);
    await press("End");
    expect(document.activeElement).toBe(rows()[2]);
    await press("Home");
    await press("ArrowDown");
    expect(document.activeElement).toBe(rows()[1]);

    // Back on the list (Shift+Tab from a row), the arrows return to the row left last.
    act(() => list().focus());
    await press("ArrowDown");
    expect(document.activeElement).toBe(rows()[1]);
  });

  it.each<[string, KeyboardEventInit]>([
    ["Shift+F10", { key: "F10", shiftKey: true }],
    ["the context-menu key", { key: "ContextMenu" }],
  ])("%s opens the focused row's menu; Esc closes it and the row has the focus again", async (_, key) => {
    const p = props(direct, held);
    await mount(<MessagePanel {...p} />);
    act(() => rows()[1].focus());
    await press(key.key!, key);
    expect(menuItems()).toEqual(["复制", "引用", "删除"]);
    expect(document.activeElement?.textContent).toBe("复制");
    await press("Escape");
    expect(document.querySelector("[role=menu]")).toBeNull();
    expect(document.activeElement).toBe(rows()[1]);

    // The menu's items act on that row's message.
    await press(key.key!, key);
    await press("ArrowDown");
    await act(async () => (document.activeElement as HTMLElement).click());
    expect(p.quoteMessage).toHaveBeenCalledWith(held[1], "Me");
  });

  it("a recalled row's menu offers delete only; keys on the list itself or on a control inside a row open nothing", async () => {
    await mount(<MessagePanel {...props(direct, [...held.slice(0, 2), inDirect(4, { quote: quoteOf("m1") })])} />);
    act(() => list().focus());
    await press("F10", { shiftKey: true });
    expect(document.querySelector("[role=menu]")).toBeNull();
    const quote = document.querySelector<HTMLButtonElement>(".message-quote")!;
    act(() => quote.focus());
    await press("F10", { shiftKey: true });
    await press("ArrowUp");
    expect(document.querySelector("[role=menu]")).toBeNull();
    expect(document.activeElement).toBe(quote);

    await mount(<MessagePanel {...props(direct, held)} />);
    act(() => rows()[2].focus());
    await press("ContextMenu");
    expect(menuItems()).toEqual(["删除"]);
  });
});

describe("a new message", () => {
  it("renders its own row only, and the rows drawn before act with the panel's newest handlers", async () => {
    const held = Array.from({ length: 20 }, (_, i) => inDirect(i + 1));
    await mount(<MessagePanel {...props(direct, held)} />);
    bubbleRenders.length = 0;
    const quoteMessage = vi.fn();
    await mount(<MessagePanel {...props(direct, [...held, inDirect(21)], { quoteMessage })} />);
    expect(bubbleRenders).toEqual(["text 21"]);

    // The first row was not drawn again: its menu still quotes through the new handler.
    const first = document.querySelector<HTMLElement>('[data-message-id="m1"] .message-bubble')!;
    await act(async () => {
      first.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: 5, clientY: 5 }));
    });
    const quote = [...document.querySelectorAll<HTMLButtonElement>("[role=menu] [role=menuitem]")].find(
      (b) => b.textContent === "引用",
    )!;
    await act(async () => quote.click());
    expect(quoteMessage).toHaveBeenCalledWith(held[0], "User d1");
  });
});
