import { describe, expect, it } from "vitest";
import type { ChatMessage } from "../core/records";
import {
  extendNewer,
  extendOlder,
  newestWindow,
  sliceWindow,
  windowAround,
  windowLeadRows,
  windowMaxRows,
  windowOpenRows,
  windowStepRows,
  type RowWindow,
} from "./messageWindow";
import { msg } from "../core/fixtures.testkit";
import { openingWindow } from "./messageListGeometry";

/** Messages with the sequence numbers from..to. */
const held = (from: number, to: number): ChatMessage[] =>
  Array.from({ length: to - from + 1 }, (_, i) => msg(from + i));
/** The shown sequence numbers as [first, last]. */
const shown = (messages: ChatMessage[], w: RowWindow) => {
  const { start, end } = sliceWindow(messages, w);
  return [Number(messages[start]?.seq ?? 0), Number(messages[end - 1]?.seq ?? 0)];
};

describe("the window of rendered rows", () => {
  it("opens over the newest rows, or over everything when little is held", () => {
    const many = held(1, 1000);
    expect(shown(many, newestWindow(many))).toEqual([1000 - windowOpenRows + 1, 1000]);
    const few = held(1, 30);
    const w = newestWindow(few);
    expect(shown(few, w)).toEqual([1, 30]);
    expect(w.fromFirst && w.toNewest).toBe(true);
    expect(sliceWindow([], newestWindow([]))).toMatchObject({ start: 0, end: 0 });
  });

  it("walks up and back down the whole history a step at a time, never over the maximum, always overlapping", () => {
    const messages = held(1, 2000);
    let w = newestWindow(messages);
    let [first, last] = shown(messages, w);
    while (first > 1) {
      w = extendOlder(messages, w);
      const [f, l] = shown(messages, w);
      expect(f).toBe(Math.max(1, first - windowStepRows));
      expect(f).toBeLessThanOrEqual(first); // the old top row is still rendered
      expect(l - f + 1).toBeLessThanOrEqual(windowMaxRows);
      [first, last] = [f, l];
    }
    expect(w.fromFirst).toBe(true);
    expect(w.toNewest).toBe(false);
    while (last < 2000) {
      w = extendNewer(messages, w);
      const [f, l] = shown(messages, w);
      expect(l).toBe(Math.min(2000, last + windowStepRows));
      expect(l - f + 1).toBeLessThanOrEqual(windowMaxRows);
      last = l;
    }
    expect(w.toNewest).toBe(true);
  });

  /** The window over `before`, keeping `keep`, once the rows are `after`: it shows `expected`. */
  const arriving: Array<{
    name: string;
    before: number[];
    after: number[];
    keep: RowWindow["keep"];
    expected: number[];
  }> = [
    // An older page arrives while the window starts at the first held row: a step of it joins, the old top row stays.
    { name: "older page, keeping the top", before: [201, 300], after: [1, 300], keep: "start", expected: [151, 300] },
    // A short page joins whole.
    { name: "short older page", before: [201, 260], after: [181, 260], keep: "start", expected: [181, 260] },
    // A live message while the window runs to the newest and keeps its end: it joins, the top gives way.
    { name: "live message, keeping the end", before: [1, 150], after: [1, 151], keep: "end", expected: [2, 151] },
    // A burst while following the newest rows: all of it joins.
    { name: "burst, keeping the end", before: [1, 150], after: [1, 270], keep: "end", expected: [121, 270] },
    // The same burst while the user reads at the top: one step of it joins.
    { name: "burst, keeping the top", before: [1, 100], after: [1, 270], keep: "start", expected: [1, 150] },
    // The same message while the user reads at the top: the window stays put.
    { name: "live message, keeping the top", before: [1, 150], after: [1, 151], keep: "start", expected: [1, 150] },
  ];
  it.each(arriving)("takes in arriving rows: $name", ({ before, after, keep, expected }) => {
    const old = held(before[0], before[1]);
    const w: RowWindow = { ...newestWindow(old, old.length), keep };
    expect(shown(old, w)).toEqual(before);
    expect(shown(held(after[0], after[1]), w)).toEqual(expected);
  });

  it("survives its end rows going away", () => {
    const messages = held(1, 500);
    const w = windowAround(messages, 300);
    const [first, last] = shown(messages, w);
    const without = messages.filter((m) => Number(m.seq) !== first && Number(m.seq) !== last);
    expect(shown(without, w)).toEqual([first + 1, last - 1]);
    // A list with none of its rows (a replaced page) starts over at the newest ones.
    const replaced = held(900, 1000);
    expect(shown(replaced, w)).toEqual([1000 - windowOpenRows + 1, 1000]);
  });

  it("opens on the saved place, the first unread row or the newest rows", () => {
    const messages = held(1, 1000);
    const around = (seq: number) => [seq - windowLeadRows, seq - windowLeadRows + windowOpenRows - 1];
    expect(shown(messages, openingWindow(messages, { id: "m400", offset: 0, follow: false }, "m700"))).toEqual(
      around(400),
    );
    expect(shown(messages, openingWindow(messages, { id: "m400", offset: 0, follow: true }, "m700"))).toEqual([
      941, 1000,
    ]);
    expect(shown(messages, openingWindow(messages, { id: "gone", offset: 0, follow: false }, "m700"))).toEqual(
      around(700),
    );
    expect(shown(messages, openingWindow(messages, null, undefined))).toEqual([941, 1000]);
    expect(shown(messages, openingWindow(messages, null, "m5"))).toEqual([1, windowOpenRows]);
  });
});
