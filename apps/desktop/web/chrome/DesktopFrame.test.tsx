// @vitest-environment jsdom
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { reactRoot } from "../core/reactRoot.testkit";
import { DesktopFrame } from "./DesktopFrame";

const mounted = reactRoot();
let commands: string[];

beforeEach(() => {
  commands = [];
  window.__VELMIO_IPC__ = { key: "k", label: "main", handlers: new Map(), deliver: () => {} };
  vi.stubGlobal(
    "fetch",
    vi.fn(async (url: string) => {
      commands.push(decodeURIComponent(url.replace("ipc://localhost/", "")));
      return new Response("null", { status: 200, headers: { "content-type": "application/json" } });
    }),
  );
  act(() =>
    mounted.root.render(
      <DesktopFrame platform="desktop">
        <main>page</main>
      </DesktopFrame>,
    ),
  );
});
afterEach(() => {
  vi.unstubAllGlobals();
  delete window.__VELMIO_IPC__;
});

const press = (target: Element, init: MouseEventInit) =>
  act(() => {
    target.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, cancelable: true, ...init }));
  });

describe("title bar", () => {
  it.each([
    ["a first press drags", { button: 0, detail: 1 }, ["plugin:window|start_dragging"]],
    ["a double click toggles maximise", { button: 0, detail: 2 }, ["plugin:window|toggle_maximize"]],
    ["a third press does nothing", { button: 0, detail: 3 }, []],
    ["a right press does nothing", { button: 2, detail: 1 }, []],
  ])("%s", async (_name, init, expected) => {
    press(mounted.host.querySelector(".desktop-titlebar-brand")!, init);
    expect(commands).toEqual(expected);
  });

  it("window controls never drag, and their clicks run their operation", async () => {
    const [minimise, maximise, close] = Array.from(
      mounted.host.querySelectorAll<HTMLButtonElement>(".desktop-window-controls button"),
    );
    press(close, { button: 0, detail: 2 });
    expect(commands).toEqual([]);
    await act(async () => {
      minimise.click();
      maximise.click();
      close.click();
    });
    expect(commands).toEqual(["plugin:window|minimize", "plugin:window|toggle_maximize", "plugin:window|close"]);
    expect(close.getAttribute("aria-label")).toBe("关闭");
  });
});
