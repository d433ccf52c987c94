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
});
