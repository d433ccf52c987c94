// @vitest-environment jsdom
import { act, createRef } from "react";
import { describe, expect, it, vi } from "vitest";
import { reactRoot } from "../core/reactRoot.testkit";
import type { FileDragHandlers, FileDropBridge } from "../files/shellFiles";
import { Composer, type ComposerDrafts } from "./Composer";
import { MessagePanel, type MessagePanelProps } from "./MessagePanel";
import { emptyPageState } from "./messagePages";
import { conv } from "../core/fixtures.testkit";
import type { TransferRecord } from "../files/transfers";

const mounted = reactRoot();
const flush = () =>
  act(async () => {
    for (let i = 0; i < 5; i += 1) await Promise.resolve();
  });

function drafts(text = ""): ComposerDrafts & { texts: Record<string, string>; notices: Record<string, string> } {
  const texts: Record<string, string> = { c1: text };
  const notices: Record<string, string> = {};
  return {
    texts,
    notices,
    get current() {
      return { text: texts.c1 ?? "", attachments: [], checking: 0, notice: notices.c1 ?? "" };
    },
    get: (c) => ({ text: texts[c] ?? "", attachments: [], checking: 0, notice: notices[c] ?? "" }),
    add: vi.fn(async () => undefined),
    setText: (t) => (texts.c1 = t),
    setTextOf: (c, t) => (texts[c] = t),
    notice: (c, t) => (notices[c] = t),
    remove: () => undefined,
  };
}

describe("contact request view", () => {
  it("shows a failed answer as an error instead of rejecting", async () => {
    const respond = vi.fn(async () => {
      throw new Error("network down");
    });
    const props = {
      auth: {
        sessionId: "s",
        deviceId: "d",
        user: { id: "me", displayName: "Me", avatarId: 1, accountNumber: "10001" },
      },
      selected: "request:r1",
      selectedRequest: {
        id: "r1",
        user: { id: "u", displayName: "Ann", avatarId: 2, accountNumber: "10002" },
        message: "hi",
        createdAt: "",
      },
      respondToRequest: respond,
      pageState: emptyPageState,
      messages: {},
      unreadCounts: {},
      sending: new Set(),
      textSubmitting: new Set(),
    } as unknown as MessagePanelProps;
    act(() => mounted.root.render(<MessagePanel {...props} />));
    act(() => (mounted.host.querySelector(".request-accept") as HTMLButtonElement).click());
    await flush();
    expect(respond).toHaveBeenCalledWith("r1", true);
    expect(mounted.host.querySelector(".request-error")?.textContent).toBe("操作失败，请重试");
    expect((mounted.host.querySelector(".request-decline") as HTMLButtonElement).disabled).toBe(false);
  });
});

describe("an empty conversation", () => {
  const upload = (conversationId: string): TransferRecord => ({
    id: `upload:${conversationId}`,
    conversationId,
    filename: "a.bin",
    size: 100,
    transferred: 10,
    speed: 0,
    status: "上传中",
    outgoing: true,
    error: "",
  });
  const render = (transfers: TransferRecord[]) => {
    const props = {
      auth: { sessionId: "s", deviceId: "d", user: { id: "me", displayName: "Me", avatarId: 1, accountNumber: "1" } },
      profile: { displayName: "Me", avatarId: 1 },
      selected: "c1",
      active: conv("c1"),
      activeName: "Ann",
      activeReadSeq: "0",
      pageState: { ...emptyPageState, ready: true },
      messages: {},
      unreadCounts: {},
      sending: new Set(),
      textSubmitting: new Set(),
      recalledDrafts: {},
      attachmentDrafts: drafts(),
      composerInput: createRef(),
      messageList: createRef(),
      messageContent: createRef(),
      transfers,
    } as unknown as MessagePanelProps;
    act(() => mounted.root.render(<MessagePanel {...props} />));
  };

  it.each([
    ["shows the welcome with no transfer", [], true],
    ["shows the welcome with an upload to another conversation", [upload("c2")], true],
    ["hides the welcome while an upload to it runs", [upload("c1")], false],
  ])("%s", (_what, transfers, shown) => {
    render(transfers);
    expect(mounted.host.querySelector(".message-panel .empty-chat") !== null).toBe(shown);
  });
});

describe("Composer", () => {
  const renderComposer = (d: ComposerDrafts, over: Partial<Parameters<typeof Composer>[0]> = {}) => {
    const onSend = vi.fn((e: { preventDefault(): void }) => e.preventDefault());
    const input = createRef<HTMLTextAreaElement>();
    act(() =>
      mounted.root.render(
        <Composer
          selected="c1"
          drafts={d}
          online
          sending={false}
          locked={false}
          sendWithCtrlEnter={false}
          input={input}
          onSend={onSend}
          {...over}
        />,
      ),
    );
    return { onSend, input };
  };
  const key = (el: HTMLElement, init: KeyboardEventInit) =>
    act(() => void el.dispatchEvent(new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init })));

  it("sends on Enter, not on Shift+Enter", () => {
    const { onSend, input } = renderComposer(drafts("hello"));
    key(input.current!, { key: "Enter", shiftKey: true });
    expect(onSend).not.toHaveBeenCalled();
    key(input.current!, { key: "Enter" });
    expect(onSend).toHaveBeenCalledTimes(1);
  });

  it("pastes clipboard text at the selection; files from the shell go to the draft", async () => {
    const d = drafts("abcd");
    const clipboard = { readClipboardFiles: vi.fn(async () => []), readClipboardText: vi.fn(async () => "XY") };
    const { input } = renderComposer(d, { clipboard });
    input.current!.setSelectionRange(1, 3);
    key(input.current!, { key: "v", ctrlKey: true });
    await flush();
    expect(d.texts.c1).toBe("aXYd");
    clipboard.readClipboardFiles.mockResolvedValueOnce([{ handle: "7" }] as never);
    key(input.current!, { key: "v", ctrlKey: true });
    await flush();
    expect(d.add).toHaveBeenCalledWith("c1", [{ handle: "7" }]);
  });

  it("reports a failed clipboard read in the draft notice", async () => {
    const d = drafts("");
    const clipboard = { readClipboardFiles: vi.fn(async () => Promise.reject("no shell")), readClipboardText: vi.fn() };
    const { input } = renderComposer(d, { clipboard });
    key(input.current!, { key: "V", ctrlKey: true });
    await flush();
    expect(d.notices.c1).toBe("无法读取剪贴板，请重试");
    expect(d.texts.c1).toBe("");
  });
  describe("files dropped from other programs", () => {
    const renderWith = (locked: boolean) => {
      let handlers: FileDragHandlers | undefined;
      const stop = vi.fn();
      const fileDrops: FileDropBridge = {
        watch: (h) => {
          handlers = h;
          return stop;
        },
      };
      const d = drafts();
      const { input } = renderComposer(d, { locked, fileDrops });
      // The page has no layout here: (10, 10) lies on the composer's input, anything else beside it.
      document.elementFromPoint = (x: number, y: number) => (x === 10 && y === 10 ? input.current : document.body);
      return { d, stop, handlers: () => handlers!, form: () => mounted.host.querySelector("form.composer")! };
    };
    const file = (handle: string) => ({
      handle,
      name: `${handle}.txt`,
      size: 1,
      release: vi.fn(async () => undefined),
    });

    it.each([
      { where: "on the composer", x: 10, y: 10, locked: false, added: true },
      { where: "beside the composer", x: 500, y: 20, locked: false, added: false },
      { where: "on a locked composer", x: 10, y: 10, locked: true, added: false },
    ])("a drop $where adds the files: $added; files not added are released", ({ x, y, locked, added }) => {
      const { d, handlers } = renderWith(locked);
      const files = [file("1"), file("2")];
      act(() => handlers().drop({ x, y, files: files as never }));
      if (added) expect(d.add).toHaveBeenCalledWith("c1", files);
      else expect(d.add).not.toHaveBeenCalled();
      for (const f of files) expect(f.release).toHaveBeenCalledTimes(added ? 0 : 1);
    });

    it("outlines the composer only while the drag is over it, and stops watching on unmount", () => {
      const { stop, handlers, form } = renderWith(false);
      act(() => handlers().over(10, 10));
      expect(form().classList.contains("composer-dragging")).toBe(true);
      act(() => handlers().over(500, 20));
      expect(form().classList.contains("composer-dragging")).toBe(false);
      act(() => handlers().over(10, 10));
      act(() => handlers().leave());
      expect(form().classList.contains("composer-dragging")).toBe(false);
      act(() => mounted.root.render(<div />));
      expect(stop).toHaveBeenCalledTimes(1);
    });
  });
});
