import { describe, expect, it } from "vitest";
import { NotificationTimers } from "./notificationTimers";

const card = (id: string, conversationId: string) => ({ id, conversationId });

describe("NotificationTimers", () => {
  it("dismisses a card 6,000 ms after it first shows", () => {
    const t = new NotificationTimers();
    t.sync([card("m1", "c1")], 0);
    expect(t.nextDelay(1_000)).toBe(5_000);
    expect(t.takeExpired(5_999)).toEqual([]);
    expect(t.takeExpired(6_000)).toEqual(["m1"]);
    expect(t.nextDelay(6_000)).toBeUndefined();
  });

  it("holds still while paused and leaves at least 2,000 ms after", () => {
    const t = new NotificationTimers();
    t.sync([card("old", "c1"), card("young", "c2")], 0);
    t.setPaused(true, 5_000); // c1 and c2 on screen for 5,000 ms
    expect(t.nextDelay(20_000)).toBeUndefined();
    expect(t.takeExpired(20_000)).toEqual([]);
    t.setPaused(false, 20_000);
    expect(t.nextDelay(20_000)).toBe(2_000);
    expect(t.takeExpired(22_000)).toEqual(["old", "young"]);
  });

  it("gives a card shown 1,000 ms before the pause its remaining 5,000 ms", () => {
    const t = new NotificationTimers();
    t.sync([card("m", "c")], 0);
    t.setPaused(true, 1_000);
    t.setPaused(false, 9_000);
    expect(t.nextDelay(9_000)).toBe(5_000);
  });

  it("restarts a conversation's clock for a newer message and drops gone cards", () => {
    const t = new NotificationTimers();
    t.sync([card("m1", "c1"), card("x", "c2")], 0);
    t.sync([card("m2", "c1")], 4_000);
    expect(t.nextDelay(4_000)).toBe(6_000);
    expect(t.takeExpired(9_999)).toEqual([]);
    expect(t.takeExpired(10_000)).toEqual(["m2"]);
  });

  it("a repeated pause state changes nothing", () => {
    const t = new NotificationTimers();
    t.sync([card("m", "c")], 0);
    t.setPaused(false, 3_000);
    expect(t.nextDelay(3_000)).toBe(3_000);
  });
});
