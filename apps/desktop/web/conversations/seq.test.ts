import { describe, expect, it } from "vitest";
import { seqAbove, seqAfter, smallSeq, seqValue, type SeqLike } from "./seq";

describe("sequence numbers", () => {
  const values: SeqLike[] = [
    "0",
    "1",
    "9",
    "10",
    "11",
    "99",
    "100",
    "010",
    "9007199254740992",
    "9007199254740993",
    "",
    "x1",
    "-5",
    7,
    null,
  ];

  it("orders every pair the same way with and without big integers", () => {
    for (const a of values)
      for (const b of values) expect(seqAfter(a, b), `${String(a)} > ${String(b)}`).toBe(seqAbove(a, b));
  });

  it.each([
    ["0", 0],
    ["42", 42],
    ["999999999999999", 999_999_999_999_999],
    ["1000000000000000", null],
    ["9007199254740993", null],
    ["042", null],
    ["", null],
    [12, 12],
  ] as Array<[SeqLike, number | null]>)("takes %s as the exact number %s", (seq, expected) => {
    expect(smallSeq(seq)).toBe(expected);
    if (expected !== null) expect(BigInt(expected)).toBe(seqValue(seq));
  });
});
