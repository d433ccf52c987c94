// @vitest-environment jsdom
import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { reactRoot } from "../core/reactRoot.testkit";
import type { MessageNotification } from "../core/ipc/records";
import { useDesktopNotifications, type NotificationShell, type PendingNotification } from "./desktopNotifications";
import { NotificationStack } from "./NotificationView";

const mounted = reactRoot();
afterEach(() => {
  vi.useRealTimers();
});

function fakeShell() {
  const calls: Array<[string, Record<string, unknown>]> = [];
  const handlers = new Map<string, (p: unknown) => void>();
  let releaseSession: () => void = () => undefined;
  const unlisten = vi.fn();
  const shell: NotificationShell = {
    invoke: vi.fn(async (command: string, args: Record<string, unknown>) => {
      calls.push([command, args]);
      if (command === "set_notification_session") await new Promise<void>((r) => (releaseSession = r));
      return null;
    }),
    listen: vi.fn(async (event: string, handler: (p: unknown) => void) => {
      handlers.set(event, handler);
      return unlisten;
    }),
    randomUuid: () => "uuid",
    warn: vi.fn(),
  };
  return { shell, calls, handlers, unlisten, release: () => releaseSession() };
}

const flush = () =>
  act(async () => {
    for (let i = 0; i < 5; i += 1) await Promise.resolve();
  });

/** Mounts the hook for session s1 and hands out the notify function it returns. */
async function mountNotifier(shell: NotificationShell, hide: boolean) {
  let notify: ((n: PendingNotification) => Promise<void>) | null = null;
  function Probe() {
    notify = useDesktopNotifications("desktop", "s1", hide, () => undefined, shell);
    return null;
  }
  act(() => mounted.root.render(<Probe />));
  await flush();
  return (n: PendingNotification) => notify!(n);
}

describe("useDesktopNotifications", () => {
  it("holds a notification until the session is set, then sends it with the token and hidden body", async () => {
    const f = fakeShell();
    const onOpen = vi.fn();
    let notify: ((n: PendingNotification) => Promise<void>) | null = null;
    function Probe({ hide }: { hide: boolean }) {
      notify = useDesktopNotifications("desktop", "s1", hide, onOpen, f.shell);
      return null;
    }
    act(() => mounted.root.render(<Probe hide />));
    await flush();
    const pending = notify!({ id: "m1", conversationId: "c1", title: "A", body: "secret", unreadCount: 3 });
    await flush();
    expect(f.calls.map((c) => c[0])).toEqual(["set_notification_session"]);
    expect(f.calls[0][1]).toEqual({ sessionId: "s1:uuid", hideContent: true });
    f.release();
    await act(async () => pending);
    const shown = f.calls.find((c) => c[0] === "show_message_notification");
    expect(shown?.[1]).toEqual({
      notification: {
        id: "m1",
        conversationId: "c1",
        title: "A",
        body: "收到了3条消息",
        unreadCount: 3,
        sessionId: "s1:uuid",
      },
    });
    expect(f.calls.some((c) => c[0] === "set_notification_privacy")).toBe(true);

    const open = f.handlers.get("open-notification-conversation")!;
    open({ conversationId: "c9", sessionId: "other:run" });
    expect(onOpen).not.toHaveBeenCalled();
    open({ conversationId: "c9", sessionId: "s1:uuid" });
    expect(onOpen).toHaveBeenCalledWith("c9");
  });

  it.each([
    [3, "收到了3条消息"],
    [0, "收到了1条消息"],
    [undefined, "收到了1条消息"],
  ])("with content hidden, %s unread reads %j, never fewer than 1", async (unreadCount, body) => {
    const f = fakeShell();
    const notify = await mountNotifier(f.shell, true);
    f.release();
    await act(async () => notify({ id: "m", conversationId: "c", title: "t", body: "secret", unreadCount }));
    const shown = f.calls.find((c) => c[0] === "show_message_notification");
    expect(shown?.[1].notification).toMatchObject({ body });
  });

  it("clears a session whose view unmounted while it was being set up", async () => {
    const f = fakeShell();
    function Probe() {
      useDesktopNotifications("desktop", "s1", false, () => undefined, f.shell);
      return null;
    }
    act(() => mounted.root.render(<Probe />));
    await flush();
    act(() => mounted.root.render(<></>));
    await flush();
    expect(f.unlisten).toHaveBeenCalled();
    f.release();
    await flush();
    const clears = f.calls.filter((c) => c[0] === "clear_notification_session");
    expect(clears.length).toBeGreaterThanOrEqual(2);
    expect(clears[clears.length - 1][1]).toEqual({ sessionId: "s1:uuid" });
  });

  it("never rejects when the shell refuses", async () => {
    const f = fakeShell();
    vi.mocked(f.shell.invoke).mockImplementation(async (c: string) => {
      if (c === "show_message_notification") throw "refused";
      return null;
    });
    const notify = await mountNotifier(f.shell, false);
    await expect(
      notify({ id: "m", conversationId: "c", title: "t", body: "b", unreadCount: 1 }),
    ).resolves.toBeUndefined();
    expect(f.shell.warn).toHaveBeenCalledWith("显示新消息通知失败", "refused");
  });
});

describe("NotificationStack", () => {
  const card = (id: string, conversationId: string): MessageNotification => ({
    id,
    conversationId,
    sessionId: "s",
    title: "T",
    body: "B",
    unreadCount: 1,
  });

  it("dismisses after 6,000 ms, pauses on hover and leaves at least 2,000 ms after", () => {
    vi.useFakeTimers();
    let clock = 0;
    const onDismiss = vi.fn();
    const onPaused = vi.fn();
    const render = (items: MessageNotification[]) =>
      act(() =>
        mounted.root.render(
          <NotificationStack
            items={items}
            onOpen={() => undefined}
            onDismiss={onDismiss}
            onPaused={onPaused}
            now={() => clock}
          />,
        ),
      );
    render([card("m1", "c1")]);
    expect(onPaused).toHaveBeenLastCalledWith(false);
    const advance = (ms: number) =>
      act(() => {
        clock += ms;
        vi.advanceTimersByTime(ms);
      });
    advance(5_000);
    const stack = mounted.host.querySelector(".desktop-notification-stack")!;
    act(() => {
      stack.dispatchEvent(new MouseEvent("mouseover", { bubbles: true, relatedTarget: document.body }));
    });
    expect(onPaused).toHaveBeenLastCalledWith(true);
    advance(10_000);
    expect(onDismiss).not.toHaveBeenCalled();
    act(() => {
      stack.dispatchEvent(new MouseEvent("mouseout", { bubbles: true, relatedTarget: document.body }));
    });
    expect(onPaused).toHaveBeenLastCalledWith(false);
    advance(1_999);
    expect(onDismiss).not.toHaveBeenCalled();
    advance(1);
    expect(onDismiss).toHaveBeenCalledWith("m1");
    expect(mounted.host.querySelector(".desktop-notification-open")?.getAttribute("aria-label")).toBe("打开 T 的会话");
  });
});
