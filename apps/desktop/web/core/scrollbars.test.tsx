// @vitest-environment jsdom
import { act } from "react";
import { describe, expect, it } from "vitest";
import { OverlayScrollbars, scrollbarThumb } from "./scrollbars";
import { createTestRoot } from "./reactRoot.testkit";

describe("thumb geometry", () => {
  it.each([
    // box, other bar, visible, content, scroll → length, offset
    ["content 100× the host keeps a 32 px thumb", 108, false, 100, 10_000, 0, 32, 0],
    ["half visible at the end", 208, false, 200, 400, 200, 100, 100],
    ["scrolled past the range clamps", 208, false, 200, 400, 999, 100, 100],
    ["the other bar shortens the track by 12", 120, true, 100, 200, 0, 50, 0],
    ["no visible size takes the whole track", 108, false, 0, 500, 0, 100, 0],
  ])("%s", (_name, box, other, visible, content, scroll, length, offset) => {
    const g = scrollbarThumb(box, other, visible, content, scroll);
    expect(g.length).toBe(length);
    expect(g.offset).toBe(offset);
  });

  it("right-to-left hosts count from the other end", () => {
    expect(scrollbarThumb(208, false, 200, 400, 0, true).offset).toBe(100);
    expect(scrollbarThumb(208, false, 200, 400, -200, true).offset).toBe(0);
  });
});

describe("OverlayScrollbars", () => {
  it("attaches to matching hosts and gives everything back at unmount", async () => {
    const list = document.createElement("div");
    list.className = "message-list";
    const ownTab = document.createElement("div");
    ownTab.className = "message-list";
    ownTab.setAttribute("tabindex", "-1");
    document.body.append(list, ownTab);
    const testRoot = createTestRoot();
    act(() => testRoot.root.render(<OverlayScrollbars selector=".message-list" />));
    await act(async () => {
      await new Promise((resolve) => requestAnimationFrame(() => resolve(null)));
    });
    expect(list.hasAttribute("data-ui-scrollbars")).toBe(true);
    expect(list.getAttribute("tabindex")).toBe("0");
    expect(ownTab.getAttribute("tabindex")).toBe("-1");
    expect(document.querySelectorAll(".ui-scrollbar-overlay").length).toBeGreaterThanOrEqual(2);
    testRoot.unmount();
    expect(list.hasAttribute("data-ui-scrollbars")).toBe(false);
    expect(list.hasAttribute("tabindex")).toBe(false);
    expect(ownTab.getAttribute("tabindex")).toBe("-1");
    expect(document.querySelectorAll(".ui-scrollbar-overlay")).toHaveLength(0);
  });
});

describe("scrolling through the overlay", () => {
  // A 200 × 100 host over 1,000 px of content: the 92 px track holds a 32 px thumb, 60 px of travel for 900 px.
  async function mounted() {
    const host = document.createElement("div");
    host.className = "fake-scroller";
    host.style.overflowY = "auto";
    const size = { clientWidth: 200, scrollWidth: 200, clientHeight: 100, scrollHeight: 1000 };
    for (const [key, value] of Object.entries(size)) Object.defineProperty(host, key, { value, configurable: true });
    host.getClientRects = () => [new DOMRect(0, 0, 200, 100)] as unknown as DOMRectList;
    host.getBoundingClientRect = () => new DOMRect(0, 0, 200, 100);
    document.body.append(host);
    const intents: number[] = [];
    host.addEventListener("ui-scroll-intent", (e) =>
      intents.push((e as CustomEvent<{ deltaY: number }>).detail.deltaY),
    );
    const testRoot = createTestRoot();
    act(() => testRoot.root.render(<OverlayScrollbars selector=".fake-scroller" />));
    await act(async () => {
      await new Promise((resolve) => requestAnimationFrame(() => resolve(null)));
    });
    const overlay = [...document.querySelectorAll<HTMLElement>(".ui-scrollbar-overlay")].find((o) => !o.hidden)!;
    const track = overlay.querySelector<HTMLElement>(".ui-scrollbar-y")!;
    track.getBoundingClientRect = () => new DOMRect(184, 4, 16, 92);
    const pointer = (type: string, target: Element, y: number) => {
      const e = new MouseEvent(type, { bubbles: true, cancelable: true, button: 0, clientY: 4 + y });
      Object.defineProperties(e, { pointerId: { value: 1 }, isPrimary: { value: true } });
      target.dispatchEvent(e);
    };
    const wheel = (init: WheelEventInit) => {
      const e = new WheelEvent("wheel", { bubbles: true, cancelable: true, ...init });
      track.dispatchEvent(e);
      return e;
    };
    const cleanup = () => {
      testRoot.unmount();
      host.remove();
    };
    return { host, track, thumb: track.querySelector(".ui-scrollbar-thumb")!, intents, pointer, wheel, cleanup };
  }

  it("a click on the track beside the thumb puts the thumb's centre under the pointer", async () => {
    const s = await mounted();
    s.pointer("pointerdown", s.track, 46); // (46 − 16) / 60 of the range
    expect(s.host.scrollTop).toBe(450);
    expect(s.intents).toEqual([450]);
    s.cleanup();
  });

  it("a drag from the thumb keeps the grab point under the pointer", async () => {
    const s = await mounted();
    s.pointer("pointerdown", s.thumb, 10);
    s.pointer("pointermove", s.track, 40);
    expect(s.host.scrollTop).toBe(450);
    s.pointer("pointerup", s.track, 40);
    s.pointer("pointermove", s.track, 70);
    expect(s.host.scrollTop).toBe(450);
    expect(s.intents).toEqual([0, 450]);
    s.cleanup();
  });

  it.each([
    ["pixels", { deltaY: 30, deltaMode: 0 }, 30],
    ["three lines are 48 px", { deltaY: 3, deltaMode: 1 }, 48],
    ["a page is the client height", { deltaY: 1, deltaMode: 2 }, 100],
    ["Ctrl zooms instead", { deltaY: 3, deltaMode: 1, ctrlKey: true }, 0],
  ])("a wheel over the track: %s", async (_n, init, scrolled) => {
    const s = await mounted();
    const e = s.wheel(init);
    expect(s.host.scrollTop).toBe(scrolled);
    expect(e.defaultPrevented).toBe(scrolled !== 0);
    expect(s.intents).toEqual(scrolled === 0 ? [] : [scrolled]);
    s.cleanup();
  });
});
