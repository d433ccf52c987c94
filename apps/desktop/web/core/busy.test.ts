// @vitest-environment jsdom
import { act, createElement } from "react";
import { createRoot } from "react-dom/client";
import { describe, expect, it, vi } from "vitest";
import { acquireBusy, isBusy, subscribeBusy, useBusyToken } from "./busy";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

describe("busy registry", () => {
  it("stays busy until every token is released; one change per acquire and effective release", () => {
    const heard = vi.fn();
    const unsubscribe = subscribeBusy(heard);
    const a = acquireBusy();
    const b = acquireBusy();
    a();
    expect(isBusy()).toBe(true);
    a();
    b();
    expect(isBusy()).toBe(false);
    expect(heard).toHaveBeenCalledTimes(4);
    unsubscribe();
    acquireBusy()();
    expect(heard).toHaveBeenCalledTimes(4);
  });

  it("a component's tokens are released at unmount and a later release does nothing", () => {
    let acquire!: () => () => void;
    function Holder() {
      acquire = useBusyToken();
      return null;
    }
    const host = document.createElement("div");
    const root = createRoot(host);
    act(() => root.render(createElement(Holder)));
    const release = acquire();
    expect(isBusy()).toBe(true);
    const heard = vi.fn();
    const unsubscribe = subscribeBusy(heard);
    act(() => root.unmount());
    expect(isBusy()).toBe(false);
    release();
    expect(heard).toHaveBeenCalledTimes(1);
    const late = acquire();
    expect(isBusy()).toBe(false);
    late();
    unsubscribe();
  });
});
