// @vitest-environment jsdom
import { act, createRef } from "react";
import { describe, expect, it, vi } from "vitest";
import { apiRequest } from "../core/apiMock";
import { dialogTitles, mount, settle } from "../core/dialogTestDom";
import type { ChatMessage, Conversation } from "../core/records";
import { conv, msg } from "../core/testFixtures";
import type { ComposerDrafts } from "./Composer";
import { MessagePanel, type MessagePanelProps } from "./MessagePanel";
import { emptyPageState } from "./messagePages";

const me = { id: "me", displayName: "Me", avatarId: 1, accountNumber: "10001" };
const ann = { id: "ann", displayName: "Ann", avatarId: 2, accountNumber: "10002", online: true, role: "MEMBER" };
const group = conv("g1", {
  kind: "GROUP",
  otherUser: undefined,
  group: { name: "Team", avatarId: 1, memberCount: 2, ownerUserId: "me" },
});
const direct = conv("d1");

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
    auth: { sessionId: "s", deviceId: "d", user: me },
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
