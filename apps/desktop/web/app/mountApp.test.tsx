// @vitest-environment jsdom
import { act } from "react";
import { describe, expect, it, vi } from "vitest";
import { isNotificationWindow, mountApp } from "./mountApp";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

describe("mountApp", () => {
  it.each([
    ["?velmio-notifications=1", true],
    ["?velmio-notifications", true],
    ["?velmio-notifications=", true],
    ["", false],
    ["?other=1", false],
  ])("%s is the notification window: %s", (search, expected) => {
    expect(isNotificationWindow(search)).toBe(expected);
  });

  it("the notification window renders only its own view", async () => {
    window.history.replaceState(null, "", "/index.html?velmio-notifications");
    vi.stubGlobal(
      "fetch",
      vi.fn(() => new Promise(() => {})),
    );
    const root = document.createElement("div");
    document.body.appendChild(root);
    const NotificationRoot = () => <p className="only-notifications">cards</p>;
    await act(async () => mountApp("desktop", root, { NotificationRoot }));
    expect(root.innerHTML).toBe('<p class="only-notifications">cards</p>');
    expect(fetch).not.toHaveBeenCalled();
    vi.unstubAllGlobals();
  });

  it("a notification view that throws while drawing shows its failure text instead of an empty window", async () => {
    window.history.replaceState(null, "", "/index.html?velmio-notifications");
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    const root = document.createElement("div");
    document.body.appendChild(root);
    const NotificationRoot = () => {
      throw new Error("cannot draw");
    };
    await act(async () => mountApp("desktop", root, { NotificationRoot }));
    expect(root.querySelector('[role="alert"]')?.textContent).toBe("通知显示失败重试");
    vi.mocked(console.error).mockRestore();
  });
});
