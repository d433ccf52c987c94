import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { gatedInterval } from "./gatedInterval";

describe("a timer that runs only while wanted", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("keeps no timer while not wanted, and one however often it is woken", () => {
    let wanted = false;
    const run = vi.fn();
    const timer = gatedInterval(run, 100, () => wanted);
    timer.wake();
    vi.advanceTimersByTime(1_000);
    expect(run).not.toHaveBeenCalled();
    expect(vi.getTimerCount()).toBe(0);
    wanted = true;
    timer.wake();
    timer.wake();
    expect(vi.getTimerCount()).toBe(1);
    vi.advanceTimersByTime(300);
    expect(run).toHaveBeenCalledTimes(3);
    timer.stop();
    expect(vi.getTimerCount()).toBe(0);
  });

  it("stops itself after the run that leaves nothing to do, and starts again when woken", () => {
    let left = 2;
    const timer = gatedInterval(
      () => left--,
      100,
      () => left > 0,
    );
    timer.wake();
    vi.advanceTimersByTime(1_000);
    expect(left).toBe(0);
    expect(timer.running).toBe(false);
    expect(vi.getTimerCount()).toBe(0);
    left = 1;
    timer.wake();
    vi.advanceTimersByTime(100);
    expect(left).toBe(0);
    expect(timer.running).toBe(false);
  });
});
