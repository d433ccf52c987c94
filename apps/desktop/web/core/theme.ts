import { useSyncExternalStore } from "react";

export type Theme = "light" | "dark";

const THEME_STORAGE_KEY = "velmio-theme";

const subscribers = new Set<() => void>();

function getDefaultTheme(): Theme {
  if (typeof document === "undefined") return "light";
  return document.documentElement.getAttribute("data-default-theme") === "dark" ? "dark" : "light";
}

function readStoredTheme(): Theme {
  try {
    const stored = window.localStorage.getItem(THEME_STORAGE_KEY);
    if (stored === "light" || stored === "dark") return stored;
  } catch {
    // Storage unavailable: the default applies.
  }
  return getDefaultTheme();
}

let current: Theme = typeof document === "undefined" ? "light" : getDefaultTheme();

function getTheme(): Theme {
  return current;
}

function applyTheme(theme: Theme): void {
  current = theme;
  if (typeof document !== "undefined") document.documentElement.setAttribute("data-theme", theme);
  for (const callback of [...subscribers]) callback();
}

function subscribeTheme(callback: () => void): () => void {
  subscribers.add(callback);
  return () => {
    subscribers.delete(callback);
  };
}

function storeTheme(theme: Theme): void {
  try {
    window.localStorage.setItem(THEME_STORAGE_KEY, theme);
  } catch {
    // The theme still changes for this page.
  }
  applyTheme(theme);
}

export function toggleTheme(): void {
  storeTheme(current === "dark" ? "light" : "dark");
}

export function useTheme(): Theme {
  return useSyncExternalStore(subscribeTheme, getTheme, getTheme);
}

let started = false;

/** Applies the stored theme and follows changes made by the other window of the same origin. */
export function startThemeStore(): void {
  if (started || typeof window === "undefined") return;
  started = true;
  applyTheme(readStoredTheme());
  window.addEventListener("storage", (event: StorageEvent) => {
    if (event.key === THEME_STORAGE_KEY || event.key === null) applyTheme(readStoredTheme());
  });
}
