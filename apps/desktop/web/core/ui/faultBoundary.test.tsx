// @vitest-environment jsdom
import { act } from "react";
import { describe, expect, it, vi } from "vitest";
import { reactRoot } from "../reactRoot.testkit";
import { FaultBoundary, ViewFault } from "./faultBoundary";

const mounted = reactRoot();
const state = { broken: true };

function Part({ name }: { name: string }) {
  if (state.broken) throw new Error(`cannot draw ${name}`);
  return <p>{name}</p>;
}

function Window({ conversation }: { conversation: string }) {
  return (
    <>
      <nav>sidebar</nav>
      <FaultBoundary
        resetKey={conversation}
        fallback={(retry) => <ViewFault text="会话内容显示失败" onRetry={retry} />}
      >
        <Part name={conversation} />
      </FaultBoundary>
    </>
  );
}

const text = () => mounted.host.textContent;
const retry = () => act(() => mounted.host.querySelector("button")!.click());

describe("a view that fails to draw", () => {
  it("gives way to its failure text beside the rest, and comes back on retry or when what it shows changes", () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    state.broken = true;
    act(() => mounted.root.render(<Window conversation="c1" />));
    expect(text()).toBe("sidebar会话内容显示失败重试");
    expect(mounted.host.querySelector('[role="alert"]')).not.toBeNull();
    // Still broken: retry shows the failure again rather than a blank.
    retry();
    expect(text()).toBe("sidebar会话内容显示失败重试");
    state.broken = false;
    retry();
    expect(text()).toBe("sidebarc1");
    state.broken = true;
    act(() => mounted.root.render(<Window conversation="c2" />));
    expect(text()).toBe("sidebar会话内容显示失败重试");
    state.broken = false;
    act(() => mounted.root.render(<Window conversation="c3" />));
    expect(text()).toBe("sidebarc3");
  });
});
