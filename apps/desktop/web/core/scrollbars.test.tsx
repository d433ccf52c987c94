// @vitest-environment jsdom
import { act } from "react";
import { createRoot } from "react-dom/client";
import { describe, expect, it } from "vitest";
import { OverlayScrollbars, scrollbarThumb } from "./scrollbars";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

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
    const container = document.createElement("div");
    document.body.appendChild(container);
    const root = createRoot(container);
    act(() => root.render(<OverlayScrollbars selector=".message-list" />));
    await act(async () => {
      await new Promise((resolve) => requestAnimationFrame(() => resolve(null)));
    });
    expect(list.hasAttribute("data-ui-scrollbars")).toBe(true);
    expect(list.getAttribute("tabindex")).toBe("0");
    expect(ownTab.getAttribute("tabindex")).toBe("-1");
    expect(document.querySelectorAll(".ui-scrollbar-overlay").length).toBeGreaterThanOrEqual(2);
    act(() => root.unmount());
    expect(list.hasAttribute("data-ui-scrollbars")).toBe(false);
    expect(list.hasAttribute("tabindex")).toBe(false);
    expect(ownTab.getAttribute("tabindex")).toBe("-1");
    expect(document.querySelectorAll(".ui-scrollbar-overlay")).toHaveLength(0);
  });
});
