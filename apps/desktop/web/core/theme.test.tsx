// @vitest-environment jsdom
import { act } from "react";
import { beforeEach, describe, expect, it } from "vitest";
import { reactRoot } from "./reactRoot.testkit";
import { startThemeStore, toggleTheme, useTheme, type Theme } from "./theme";

const mounted = reactRoot();

/** The theme the page shows: the attribute the stylesheets select on. */
const shown = () => document.documentElement.getAttribute("data-theme");

/** What the other window does to this one: stores a theme (null: clears the storage) and tells it so. */
function otherWindowStores(theme: string | null, key: string | null = theme === null ? null : "velmio-theme"): void {
  if (theme === null) localStorage.clear();
  else localStorage.setItem("velmio-theme", theme);
  act(() => {
    window.dispatchEvent(new StorageEvent("storage", { key }));
  });
}

beforeEach(() => {
  localStorage.clear();
  document.documentElement.setAttribute("data-default-theme", "dark");
  startThemeStore();
});

describe("theme store", () => {
  it.each([
    [null, "dark"],
    ["light", "light"],
    ["dark", "dark"],
    ["Dark", "dark"],
    ["blue", "dark"],
  ])("stored %s reads as %s", (stored, expected) => {
    otherWindowStores(expected === "dark" ? "light" : "dark");
    otherWindowStores(stored);
    expect(shown()).toBe(expected);
  });

  it("without a dark default attribute the default is light", () => {
    otherWindowStores("dark");
    document.documentElement.removeAttribute("data-default-theme");
    otherWindowStores(null);
    expect(shown()).toBe("light");
  });

  it("toggling stores, applies and notifies; the other window's change and a cleared storage are followed", () => {
    otherWindowStores("dark");
    const seen: Theme[] = [];
    function Probe() {
      seen.push(useTheme());
      return null;
    }
    act(() => mounted.root.render(<Probe />));
    expect(seen).toEqual(["dark"]);
    act(() => toggleTheme());
    expect(localStorage.getItem("velmio-theme")).toBe("light");
    expect(shown()).toBe("light");
    expect(seen).toEqual(["dark", "light"]);

    otherWindowStores("dark");
    expect(shown()).toBe("dark");
    otherWindowStores("light", "other");
    expect(shown()).toBe("dark");
    otherWindowStores(null);
    expect(shown()).toBe("dark");
    expect(seen.at(-1)).toBe("dark");
  });
});
