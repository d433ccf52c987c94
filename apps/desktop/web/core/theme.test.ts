// @vitest-environment jsdom
import { beforeEach, describe, expect, it, vi } from "vitest";
import { applyTheme, getTheme, readStoredTheme, startThemeStore, subscribeTheme, toggleTheme } from "./theme";

beforeEach(() => {
  localStorage.clear();
  document.documentElement.setAttribute("data-default-theme", "dark");
});

describe("theme store", () => {
  it.each([
    [null, "dark"],
    ["light", "light"],
    ["dark", "dark"],
    ["Dark", "dark"],
    ["blue", "dark"],
  ])("stored %s reads as %s", (stored, expected) => {
    if (stored !== null) localStorage.setItem("velmio-theme", stored);
    expect(readStoredTheme()).toBe(expected);
  });

  it("without a dark default attribute the default is light", () => {
    document.documentElement.removeAttribute("data-default-theme");
    expect(readStoredTheme()).toBe("light");
  });

  it("toggling stores, applies and notifies; the other window's change and a cleared storage are followed", () => {
    startThemeStore();
    applyTheme("dark");
    const heard = vi.fn();
    const unsubscribe = subscribeTheme(heard);
    toggleTheme();
    expect(localStorage.getItem("velmio-theme")).toBe("light");
    expect(document.documentElement.getAttribute("data-theme")).toBe("light");
    expect(heard).toHaveBeenCalledTimes(1);

    localStorage.setItem("velmio-theme", "dark");
    window.dispatchEvent(new StorageEvent("storage", { key: "velmio-theme" }));
    expect(getTheme()).toBe("dark");
    localStorage.setItem("velmio-theme", "light");
    window.dispatchEvent(new StorageEvent("storage", { key: "other" }));
    expect(getTheme()).toBe("dark");
    localStorage.clear();
    window.dispatchEvent(new StorageEvent("storage", { key: null }));
    expect(getTheme()).toBe("dark");
    unsubscribe();
  });
});
