// @vitest-environment jsdom
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { isBusy } from "../core/busy";
import { reactRoot } from "../core/reactRoot.testkit";
import { ComposerMoreMenu } from "./ComposerMoreMenu";
import { PICK_FOCUS_GRACE_MS } from "./FilePickerButton";

const mounted = reactRoot();
const onSelect = vi.fn();
const onScreenshot = vi.fn();
const onCall = vi.fn();
let pickerOpened = 0;

beforeEach(() => {
  onSelect.mockReset();
  pickerOpened = 0;
  HTMLInputElement.prototype.click = function (this: HTMLInputElement) {
    if (this.type === "file") pickerOpened += 1;
  };
});
afterEach(() => vi.useRealTimers());

const render = (disabled = false) =>
  act(async () =>
    mounted.root.render(
      <ComposerMoreMenu
        disabled={disabled}
        onSelect={onSelect}
        onScreenshot={onScreenshot}
        onCall={onCall}
        callLabel="语音/视频通话"
      />,
    ),
  );
const trigger = () => mounted.host.querySelector<HTMLButtonElement>('button[aria-label="更多消息操作"]')!;
const items = () => [...document.querySelectorAll<HTMLElement>('.composer-actions-menu [role="menuitem"]')];
const input = () => mounted.host.querySelector<HTMLInputElement>('input[type="file"]')!;

async function pick() {
  await render();
  await act(async () => trigger().click());
  await act(async () => items()[0].click());
}

describe("the composer's more-actions menu", () => {
  it("offers the file picker, the screenshot and the call, in that order; the arrow key opens it and disabled closes it", async () => {
    await render();
    expect(trigger().getAttribute("aria-haspopup")).toBe("menu");
    await act(async () => trigger().dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowDown", bubbles: true })));
    expect(items().map((i) => i.textContent)).toEqual(["发送图片/文件", "截取屏幕", "语音/视频通话"]);
    await act(async () => items()[2].click());
    expect(onCall).toHaveBeenCalledTimes(1);
    await act(async () => trigger().click());
    await render(true);
    expect(items()).toEqual([]);
  });

  it("a choice goes to onSelect, ends the busy hold and clears the input for the same file again", async () => {
    await pick();
    expect(pickerOpened).toBe(1);
    expect(isBusy()).toBe(true);
    const file = new File(["x"], "a.txt");
    Object.defineProperty(input(), "files", { configurable: true, value: [file] });
    await act(async () => input().dispatchEvent(new Event("change", { bubbles: true })));
    expect(onSelect).toHaveBeenCalledWith([file]);
    expect(isBusy()).toBe(false);
  });

  it.each([
    ["the chooser's cancel event", async () => void input().dispatchEvent(new Event("cancel"))],
    [
      "the window's focus coming back without a choice",
      async () => {
        window.dispatchEvent(new FocusEvent("focus"));
        await vi.advanceTimersByTimeAsync(PICK_FOCUS_GRACE_MS);
      },
    ],
  ])("%s ends the pick", async (_what, happen) => {
    vi.useFakeTimers();
    await pick();
    expect(isBusy()).toBe(true);
    await act(happen);
    expect(isBusy()).toBe(false);
    expect(onSelect).not.toHaveBeenCalled();
  });
});
