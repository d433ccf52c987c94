// React roots for component tests under jsdom: a host element in the document, the root on it, and
// taking both away again.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach } from "vitest";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

export interface TestRoot {
  readonly root: Root;
  readonly host: HTMLElement;
  /** Unmounts inside act, so that effect clean-ups run, and removes the host. */
  unmount(): void;
}

/** A fresh root on a new host element at the end of the document body. */
export function createTestRoot(): TestRoot {
  const host = document.createElement("div");
  document.body.append(host);
  const root = createRoot(host);
  return {
    root,
    host,
    unmount: () => {
      act(() => root.unmount());
      host.remove();
    },
  };
}

/** Registers a fresh root for each test of the calling file; read `root` and `host` inside a test. */
export function reactRoot(): { readonly root: Root; readonly host: HTMLElement } {
  let current: TestRoot | null = null;
  beforeEach(() => {
    current = createTestRoot();
  });
  afterEach(() => {
    current?.unmount();
    current = null;
  });
  const mounted = () => {
    if (!current) throw new Error("the test root exists only inside a test");
    return current;
  };
  return {
    get root() {
      return mounted().root;
    },
    get host() {
      return mounted().host;
    },
  };
}

/** Lets pending promises and the state updates they cause settle. */
export const settle = () => act(async () => {});
