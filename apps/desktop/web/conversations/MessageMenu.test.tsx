// @vitest-environment jsdom
import { Copy, Trash2 } from "lucide-react";
import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { reactRoot } from "../core/reactRoot.testkit";
import { MessageBubble } from "./MessageBubble";
import { MessageMenu, placeMenu, type MessageAction } from "../core/ui";

const mounted = reactRoot();

describe("menu placement", () => {
  const menu = { width: 208, height: 100 };
  const viewport = { width: 1000, height: 800 };
  it.each([
    ["at the point", { x: 100, y: 100 }, undefined, { left: 100, top: 100 }],
    ["20 px from the right edge shifts to end 8 px before it", { x: 980, y: 100 }, undefined, { left: 784, top: 100 }],
    ["near the bottom moves up", { x: 100, y: 790 }, undefined, { left: 100, top: 692 }],
    ["above the anchor", { x: 0, y: 0 }, { left: 50, top: 300, bottom: 340 }, { left: 50, top: 192 }],
    [
      "below the anchor when there is no room above",
      { x: 0, y: 0 },
      { left: 50, top: 40, bottom: 80 },
      { left: 50, top: 88 },
    ],
  ])("%s", (_n, point, anchor, expected) => expect(placeMenu(menu, viewport, point, anchor)).toEqual(expected));
  it("a menu larger than the room sticks to the margin", () =>
    expect(placeMenu({ width: 2000, height: 2000 }, viewport, { x: 500, y: 500 })).toEqual({ left: 8, top: 8 }));
});

describe("the menu's keys, runs and error line", () => {
  const items = (run: () => unknown = () => undefined): MessageAction[] => [
    { label: "复制", icon: Copy, run },
    { label: "引用", icon: Copy, run, disabled: true },
    { label: "撤回", icon: Copy, run },
    { label: "删除", icon: Trash2, run, danger: true },
  ];
  const open = (actions: MessageAction[], onClose = vi.fn()) => {
    act(() =>
      mounted.root.render(<MessageMenu id="m" x={10} y={10} hasFile={false} actions={actions} onClose={onClose} />),
    );
    return onClose;
  };
  const focused = () => document.activeElement?.textContent;
  const key = (k: string) =>
    act(() => {
      document.activeElement!.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true }));
    });
  const item = (label: string) =>
    [...document.querySelectorAll<HTMLButtonElement>(".message-context-menu-item")].find((b) =>
      b.textContent.includes(label),
    )!;

  it("moves over the enabled items with wrapping arrows, Home and End; Escape closes", () => {
    const onClose = open(items());
    expect(focused()).toBe("复制");
    const walk: Array<[string, string]> = [
      ["ArrowDown", "撤回"],
      ["ArrowDown", "删除"],
      ["ArrowDown", "复制"],
      ["ArrowUp", "删除"],
      ["Home", "复制"],
      ["End", "删除"],
    ];
    for (const [k, expected] of walk) {
      key(k);
      expect(focused()).toBe(expected);
    }
    key("Escape");
    expect(onClose).toHaveBeenCalledOnce();
  });

  it("a running item reads 正在…, disables every item, and closes the menu when done", async () => {
    let finish: () => void = () => undefined;
    const onClose = open(items(() => new Promise<void>((r) => (finish = r))));
    act(() => item("删除").click());
    expect(item("删除").textContent).toBe("正在删除…");
    expect(
      [...document.querySelectorAll<HTMLButtonElement>(".message-context-menu-item")].every((b) => b.disabled),
    ).toBe(true);
    await act(async () => finish());
    expect(onClose).toHaveBeenCalledOnce();
  });

  it("a failed run keeps the menu open with the error line; the next run clears it", async () => {
    let fail: unknown = "删除失败：无法保存本地记录";
    const onClose = open(
      items(() => {
        if (fail) throw fail;
      }),
    );
    await act(async () => item("删除").click());
    expect(document.querySelector('.message-context-menu-error[role="alert"]')!.textContent).toBe(
      "删除失败：无法保存本地记录",
    );
    expect(onClose).not.toHaveBeenCalled();
    fail = new Error("boom");
    await act(async () => item("删除").click());
    expect(document.querySelector(".message-context-menu-error")!.textContent).toBe("操作失败，请重试");
    fail = null;
    await act(async () => item("删除").click());
    expect(document.querySelector(".message-context-menu-error")).toBeNull();
    expect(onClose).toHaveBeenCalledOnce();
  });
});

describe("the bubble's long press and its suppression windows", () => {
  afterEach(() => vi.useRealTimers());

  function bubble() {
    vi.useFakeTimers();
    const onOpen = vi.fn();
    const click = vi.fn();
    act(() =>
      mounted.root.render(
        <MessageBubble hasFile onOpenMenu={onOpen}>
          <p onClick={click}>你好</p>
        </MessageBubble>,
      ),
    );
    const el = mounted.host.querySelector(".message-bubble")!;
    const p = el.querySelector("p")!;
    const touch = (type: string, points: Array<[number, number]> = []) => {
      const e = new Event(type, { bubbles: true, cancelable: true });
      Object.defineProperty(e, "touches", { value: points.map(([clientX, clientY]) => ({ clientX, clientY })) });
      p.dispatchEvent(e);
    };
    const rightClick = () =>
      p.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: 5, clientY: 6 }));
    return { onOpen, click, p, touch, rightClick };
  }

  it.each([
    ["held 500 ms opens the menu at the touch", 500, 0, true],
    ["held 499 ms opens nothing", 499, 0, false],
    ["a move of 10 px still opens", 500, 10, true],
    ["a move of 11 px cancels", 500, 11, false],
  ])("%s", (_n, ms, moved, opens) => {
    const b = bubble();
    b.touch("touchstart", [[100, 100]]);
    b.touch("touchmove", [[100 + moved, 100]]);
    vi.advanceTimersByTime(ms);
    expect(b.onOpen.mock.calls).toEqual(opens ? [[100, 100, true]] : []);
  });

  it("swallows the one click after a long press, and right-clicks for 1,500 ms after a touch", () => {
    const b = bubble();
    b.touch("touchstart", [[100, 100]]);
    vi.advanceTimersByTime(500);
    b.touch("touchend");
    act(() => b.p.click());
    expect(b.click).not.toHaveBeenCalled();
    act(() => b.p.click());
    expect(b.click).toHaveBeenCalledOnce();

    b.onOpen.mockClear();
    vi.advanceTimersByTime(1_499);
    b.rightClick();
    expect(b.onOpen).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    b.rightClick();
    expect(b.onOpen.mock.calls).toEqual([[5, 6, true]]);
  });
});
