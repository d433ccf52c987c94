// @vitest-environment jsdom
import { act, createElement } from "react";
import { describe, expect, it, vi } from "vitest";
import { acquireBusy, isBusy, subscribeBusy, useBusyToken } from "./busy";
import { createTestRoot } from "./reactRoot.testkit";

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
    const mounted = createTestRoot();
    act(() => mounted.root.render(createElement(Holder)));
    const release = acquire();
    expect(isBusy()).toBe(true);
    const heard = vi.fn();
    const unsubscribe = subscribeBusy(heard);
    mounted.unmount();
    expect(isBusy()).toBe(false);
    release();
    expect(heard).toHaveBeenCalledTimes(1);
    const late = acquire();
    expect(isBusy()).toBe(false);
    late();
    unsubscribe();
  });
});
