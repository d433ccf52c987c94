// @vitest-environment jsdom
import { act } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { reactRoot } from "../core/testRoot";
import type { ContactRequest, Conversation } from "../core/records";
import { ChatShell } from "./ChatShell";
import type { DialogFlag, ShellDialogTable } from "./shellDialogs";
import { conv } from "../core/testFixtures";
import { useChatController, type ChatController } from "./useChatController";

const server = vi.hoisted(() => ({ conversations: [] as Conversation[], requests: [] as ContactRequest[] }));
vi.mock("../core/api", () => ({
  randomUuid: () => "uuid",
  apiRequest: async (path: string) => {
    if (path === "/conversations") return { conversations: server.conversations };
    if (path === "/contact-requests") return { incoming: server.requests };
    return { messages: [], hasMore: false };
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
  (name: string): ShellDialogTable[DialogFlag] =>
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
    conversationObscured: false,
    dialogs,
  });
  return null;
}

describe("a dialog counts as open only while it is rendered", () => {
  // viewActive shows as voiceDisabled: true while something covers the conversation.
  it.each<[string, ShellDialogTable, DialogFlag, string, boolean]>([
    ["a flag without a built dialog", {}, "settingsOpen", "c1", false],
    ["a built dialog", { settingsOpen: stub("settings") }, "settingsOpen", "c1", true],
    ["group info over a direct conversation", { groupInfoOpen: stub("group") }, "groupInfoOpen", "c1", false],
    ["group info over a group", { groupInfoOpen: stub("group") }, "groupInfoOpen", "g1", true],
  ])("%s", async (_name, dialogs, flag, selected, held) => {
    const out: { c?: ChatController } = {};
    act(() => mounted.root.render(<Harness dialogs={dialogs} out={out} />));
    await settle();
    act(() => out.c!.setSelected(selected));
    const setter = `set${flag[0].toUpperCase()}${flag.slice(1)}` as "setSettingsOpen";
    act(() => out.c![setter](true));
    expect(out.c!.voiceDisabled).toBe(held);
    act(() => out.c![setter](false));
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
      lanOpen: stub("lan"),
      settingsOpen: stub("settings"),
      addContactOpen: stub("add"),
      createGroupOpen: stub("group"),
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
    act(() => mounted.root.render(<Harness dialogs={{ settingsOpen: stub("settings") }} out={out} />));
    await settle();
    const dismissals = () =>
      shell.invoke.mock.calls.filter(([command]) => command === "dismiss_conversation_notifications");
    shell.invoke.mockClear();
    act(() => out.c!.setSelected("c1"));
    expect(dismissals()).toEqual([["dismiss_conversation_notifications", { conversationId: "c1" }]]);
    act(() => void window.dispatchEvent(new FocusEvent("focus")));
    expect(dismissals().length).toBe(2);
    act(() => out.c!.setSettingsOpen(true));
    act(() => void window.dispatchEvent(new FocusEvent("focus")));
    expect(dismissals().length).toBe(2);
    vi.mocked(document.hasFocus).mockRestore();
  });
});
