// @vitest-environment jsdom
import { act } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { reactRoot } from "../core/reactRoot.testkit";
import type { ContactRequest, Conversation } from "../core/records";
import { ChatShell } from "./ChatShell";
import type { DialogName, ShellDialogTable, ShellDialogView } from "./shellDialogs";
import { conv, fileOf, msg } from "../core/fixtures.testkit";
import { useChatController, type ChatController } from "./useChatController";

const server = vi.hoisted(() => ({
  conversations: [] as Conversation[],
  messages: [] as unknown[],
  requests: [] as ContactRequest[],
}));
vi.mock("../core/api", () => ({
  randomUuid: () => "uuid",
  apiRequest: async (path: string) => {
    if (path === "/conversations") return { conversations: server.conversations };
    if (path === "/contact-requests") return { incoming: server.requests };
    if (path.startsWith("/conversations/c1/messages")) return { messages: server.messages, hasMore: false };
    return { messages: [], hasMore: false };
  },
}));
// A file card that fails to draw for one file name: a fault in one row's part.
vi.mock("../files/FileAttachment", () => ({
  FileAttachment: ({ file }: { file: { filename: string } }) => {
    if (file.filename === "boom.bin") throw new Error("cannot draw");
    return <div className="file-message">{file.filename}</div>;
  },
}));
const shell = vi.hoisted(() => ({ invoke: vi.fn(async (..._args: unknown[]) => null) }));
vi.mock("../core/ipc/client", async (importOriginal) => ({
  ...(await importOriginal<object>()),
  invoke: shell.invoke,
}));
vi.mock("../core/socket", () => ({
  SocketClient: class {
    start() {}
    stop() {}
  },
}));

const auth = {
  sessionId: "s",
  deviceId: "d",
  user: { id: "me", displayName: "Me", avatarId: 1, accountNumber: "10001" },
};

const mounted = reactRoot();
beforeEach(() => {
  server.messages = [];
  server.conversations = [
    conv("c1"),
    conv("g1", {
      kind: "GROUP",
      otherUser: null,
      group: { name: "G", avatarId: 1, memberCount: 3, ownerUserId: "me" },
    }),
  ];
  server.requests = [];
});
const settle = () =>
  act(async () => {
    for (let i = 0; i < 10; i += 1) await Promise.resolve();
  });

const stub =
  (name: string): ShellDialogView =>
  ({ close }) => (
    <div role="dialog" aria-label={name}>
      <button type="button" onClick={close}>
        close {name}
      </button>
    </div>
  );

function Harness({ dialogs, out }: { dialogs: ShellDialogTable; out: { c?: ChatController } }) {
  out.c = useChatController({
    platform: "desktop",
    auth,
    signOut: () => undefined,
    locked: false,
    isLocked: () => false,
    dialogs,
  });
  return null;
}

describe("a dialog counts as open only while it is rendered", () => {
  // viewActive shows as voiceDisabled: true while something covers the conversation.
  it.each<[string, ShellDialogTable, DialogName, string, boolean]>([
    ["an open dialog that is not built", {}, "settings", "c1", false],
    ["a built dialog", { settings: stub("settings") }, "settings", "c1", true],
    ["group info over a direct conversation", { groupInfo: stub("group") }, "groupInfo", "c1", false],
    ["group info over a group", { groupInfo: stub("group") }, "groupInfo", "g1", true],
    ["contact details over a direct conversation", { contactDetails: stub("details") }, "contactDetails", "c1", true],
    ["contact details over a group", { contactDetails: stub("details") }, "contactDetails", "g1", false],
  ])("%s", async (_name, dialogs, name, selected, held) => {
    const out: { c?: ChatController } = {};
    act(() => mounted.root.render(<Harness dialogs={dialogs} out={out} />));
    await settle();
    act(() => out.c!.setSelected(selected));
    act(() => out.c!.dialogs.open[name]());
    expect(out.c!.voiceDisabled).toBe(held);
    act(() => out.c!.dialogs.close[name]());
    expect(out.c!.voiceDisabled).toBe(false);
  });
});

describe("opening a conversation from a notification", () => {
  it("closes every open dialog, the contact details too", async () => {
    const out: { c?: ChatController } = {};
    const dialogs: ShellDialogTable = { contactDetails: stub("details"), settings: stub("settings"), lan: stub("lan") };
    act(() => mounted.root.render(<Harness dialogs={dialogs} out={out} />));
    await settle();
    act(() => out.c!.setSelected("c1"));
    act(() => out.c!.dialogs.open.contactDetails());
    act(() => out.c!.dialogs.open.settings());
    act(() => out.c!.dialogs.open.lan());
    expect(out.c!.dialogs.shown).toEqual(["contactDetails", "settings", "lan"]);
    act(() => out.c!.openFromNotification("c1"));
    await settle();
    expect(out.c!.dialogs.shown).toEqual([]);
    expect(out.c!.voiceDisabled).toBe(false);
  });
});

describe("controls of the chat shell", () => {
  const controls = ["局域网传输", "设置", "添加联系人", "创建群聊"];
  const labels = () =>
    [...mounted.host.querySelectorAll("button[aria-label]")].map((b) => b.getAttribute("aria-label"));

  it("a control whose dialog is not built is not shown, nor are the header's detail buttons", async () => {
    act(() => mounted.root.render(<ChatShell platform="desktop" auth={auth} signOut={() => undefined} dialogs={{}} />));
    await settle();
    for (const label of controls) expect(labels()).not.toContain(label);
    act(() => mounted.host.querySelector<HTMLButtonElement>('[data-conversation-id="c1"]')!.click());
    await settle();
    expect(mounted.host.querySelector(".conversation-contact-name")).toBeNull();
    expect(mounted.host.querySelector(".conversation-contact-label")?.textContent).toBe("User c1");
    act(() => mounted.host.querySelector<HTMLButtonElement>('[data-conversation-id="g1"]')!.click());
    await settle();
    expect(mounted.host.querySelector(".conversation-group-info")).toBeNull();
  });

  it("a built dialog's control renders it, and its close removes it", async () => {
    const dialogs: ShellDialogTable = {
      lan: stub("lan"),
      settings: stub("settings"),
      addContact: stub("add"),
      createGroup: stub("group"),
    };
    act(() =>
      mounted.root.render(<ChatShell platform="desktop" auth={auth} signOut={() => undefined} dialogs={dialogs} />),
    );
    await settle();
    for (const [label, name] of [
      ["局域网传输", "lan"],
      ["设置", "settings"],
      ["添加联系人", "add"],
      ["创建群聊", "group"],
    ]) {
      act(() => mounted.host.querySelector<HTMLButtonElement>(`button[aria-label="${label}"]`)!.click());
      expect(mounted.host.querySelector(`[role="dialog"]`)?.getAttribute("aria-label")).toBe(name);
      act(() => mounted.host.querySelector<HTMLButtonElement>(`[role="dialog"] button`)!.click());
      expect(mounted.host.querySelector(`[role="dialog"]`)).toBeNull();
    }
  });

  it("contact details open for the selected direct conversation and close when another is selected", async () => {
    act(() =>
      mounted.root.render(
        <ChatShell
          platform="desktop"
          auth={auth}
          signOut={() => undefined}
          dialogs={{ contactDetails: stub("details") }}
        />,
      ),
    );
    await settle();
    act(() => mounted.host.querySelector<HTMLButtonElement>('[data-conversation-id="c1"]')!.click());
    await settle();
    act(() => mounted.host.querySelector<HTMLButtonElement>(".conversation-contact-name")!.click());
    expect(mounted.host.querySelector(`[role="dialog"]`)?.getAttribute("aria-label")).toBe("details");
    act(() => mounted.host.querySelector<HTMLButtonElement>('[data-conversation-id="g1"]')!.click());
    await settle();
    expect(mounted.host.querySelector(`[role="dialog"]`)).toBeNull();
  });
});

describe("after a dialog has taken its conversation away", () => {
  it("the focus goes to the conversation list, also when the dialog hands it back on closing", async () => {
    vi.useFakeTimers();
    try {
      const dialogs: ShellDialogTable = {
        groupInfo: ({ close, focusConversationList }) => (
          <div role="dialog" aria-label="info">
            <button
              type="button"
              onClick={() => {
                close();
                focusConversationList();
                // As the dialog kit does: the control that opened the dialog gets the focus back.
                const opener = document.querySelector<HTMLElement>(".conversation-group-info");
                queueMicrotask(() => opener?.focus());
              }}
            >
              leave
            </button>
          </div>
        ),
      };
      act(() =>
        mounted.root.render(<ChatShell platform="desktop" auth={auth} signOut={() => undefined} dialogs={dialogs} />),
      );
      await settle();
      act(() => mounted.host.querySelector<HTMLButtonElement>('[data-conversation-id="g1"]')!.click());
      await settle();
      act(() => mounted.host.querySelector<HTMLButtonElement>(".conversation-group-info")!.click());
      act(() => mounted.host.querySelector<HTMLButtonElement>('[role="dialog"] button')!.click());
      await settle();
      await act(async () => void (await vi.runOnlyPendingTimersAsync()));
      expect(document.activeElement?.getAttribute("aria-label")).toBe("会话列表");
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("the narrow layout's pane", () => {
  const pane = () => mounted.host.querySelector(".chat-shell")?.getAttribute("data-mobile-pane");

  it("is the list with nothing selected, and the panel for a conversation or a contact request", async () => {
    server.requests = [
      {
        id: "r1",
        user: { id: "u9", displayName: "Ann", avatarId: 2, accountNumber: "10009" },
        message: "hi",
        createdAt: "2025-01-01T00:00:00.000Z",
      },
    ];
    act(() => mounted.root.render(<ChatShell platform="desktop" auth={auth} signOut={() => undefined} dialogs={{}} />));
    await settle();
    expect(pane()).toBe("list");
    act(() => mounted.host.querySelector<HTMLButtonElement>('[data-request-id="r1"]')!.click());
    await settle();
    expect(mounted.host.querySelector(".request-accept")).not.toBeNull();
    expect(pane()).toBe("chat");
    act(() => mounted.host.querySelector<HTMLButtonElement>('[data-conversation-id="c1"]')!.click());
    await settle();
    expect(pane()).toBe("chat");
  });
});

describe("notifications of the conversation on screen", () => {
  it("are dismissed when it opens and at every window focus, but not while a dialog covers it", async () => {
    vi.spyOn(document, "hasFocus").mockReturnValue(true);
    const out: { c?: ChatController } = {};
    act(() => mounted.root.render(<Harness dialogs={{ settings: stub("settings") }} out={out} />));
    await settle();
    const dismissals = () =>
      shell.invoke.mock.calls.filter(([command]) => command === "dismiss_conversation_notifications");
    shell.invoke.mockClear();
    act(() => out.c!.setSelected("c1"));
    expect(dismissals()).toEqual([["dismiss_conversation_notifications", { conversationId: "c1" }]]);
    act(() => void window.dispatchEvent(new FocusEvent("focus")));
    expect(dismissals().length).toBe(2);
    act(() => out.c!.dialogs.open.settings());
    act(() => void window.dispatchEvent(new FocusEvent("focus")));
    expect(dismissals().length).toBe(2);
    vi.mocked(document.hasFocus).mockRestore();
  });
});

describe("a part that cannot be drawn stays inside its part", () => {
  const rows = () =>
    [...mounted.host.querySelectorAll<HTMLElement>(".message-list [data-message-id]")].map((r) => [
      r.dataset.messageId,
      r.querySelector('[role="alert"]')?.textContent ?? (r.getAttribute("role") === "alert" ? r.textContent : ""),
    ]);
  const sidebarRows = () => mounted.host.querySelectorAll(".sidebar-conversation-row").length;

  async function openC1(dialogs: ShellDialogTable = {}) {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    // Dialogs portal into the desktop frame.
    act(() =>
      mounted.root.render(
        <div className="desktop-app-frame">
          <ChatShell platform="desktop" auth={auth} signOut={() => undefined} dialogs={dialogs} />
        </div>,
      ),
    );
    await settle();
    act(() => mounted.host.querySelector<HTMLButtonElement>('[data-conversation-id="c1"]')!.click());
    await settle();
  }

  it("a message whose file the server sent without a mime type shows the file's failure text in its row", async () => {
    server.messages = [
      msg(1),
      msg(2, { text: null, file: { ...fileOf("a.png", "image/png"), mime: undefined as never } }),
      msg(3),
    ];
    await openC1();
    expect(rows()).toEqual([
      ["m1", ""],
      ["m2", "文件加载失败"],
      ["m3", ""],
    ]);
    expect(sidebarRows()).toBe(2);
  });

  it("a row that throws while drawing gives way to its failure text, keeping its place in the list", async () => {
    server.messages = [msg(1), msg(2, { text: null, file: fileOf("boom.bin", "application/octet-stream") }), msg(3)];
    await openC1();
    expect(rows()).toEqual([
      ["m1", ""],
      ["m2", "这条消息无法显示"],
      ["m3", ""],
    ]);
    expect(mounted.host.querySelector('[data-message-id="m2"]')?.getAttribute("data-message-seq")).toBe("2");
    expect(mounted.host.querySelector(".composer")).not.toBeNull();
  });

  it("a dialog that throws while drawing becomes a notice that closes it, and the window goes on", async () => {
    const dialogs: ShellDialogTable = {
      settings: () => {
        throw new Error("cannot draw");
      },
      addContact: stub("add"),
    };
    await openC1(dialogs);
    act(() => mounted.host.querySelector<HTMLButtonElement>('button[aria-label="设置"]')!.click());
    await settle();
    const notice = mounted.host.querySelector("dialog");
    expect(notice?.textContent).toContain("窗口内容显示失败，请关闭后重试");
    act(() => [...notice!.querySelectorAll<HTMLButtonElement>("button")].at(-1)!.click());
    await settle();
    expect(mounted.host.querySelector("dialog")).toBeNull();
    expect(sidebarRows()).toBe(2);
    act(() => mounted.host.querySelector<HTMLButtonElement>('button[aria-label="添加联系人"]')!.click());
    expect(mounted.host.querySelector(`[role="dialog"]`)?.getAttribute("aria-label")).toBe("add");
  });
});
