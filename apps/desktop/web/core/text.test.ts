import { describe, expect, it } from "vitest";
import { cutText, firstCharacter, toWellFormed, urlComponent } from "./text";

const lone = (text: string) => /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/.test(text);

describe("well-formed text", () => {
  it.each([
    ["a\uD800b", "a\uFFFDb"],
    ["\uDC00x", "\uFFFDx"],
    ["x\uD83D", "x\uFFFD"],
    ["😀", "😀"],
    ["\uDE00\uD83D", "\uFFFD\uFFFD"],
  ])("%j → %j", (input, output) => expect(toWellFormed(input)).toBe(output));

  it.each([
    ["ab😀cd", 3, "ab"],
    ["ab😀cd", 4, "ab😀"],
    ["ab\uD800cd", 3, "ab\uFFFD"],
    ["abc", 10, "abc"],
    ["abc", 0, ""],
  ])("cuts %j to %i units without half a pair", (input, max, output) => {
    expect(cutText(input, max)).toBe(output);
    expect(lone(cutText(input, max))).toBe(false);
  });

  it("percent-encodes a lone surrogate instead of throwing", () => {
    expect(() => encodeURIComponent("a\uD800")).toThrow(URIError);
    expect(urlComponent("a\uD800/")).toBe("a%EF%BF%BD%2F");
  });

  it.each([
    ["林舟", "林"],
    ["😀 Ann", "😀"],
    ["\uD800x", "\uFFFD"],
    ["", ""],
  ])("takes the first character of %j as %j", (input, output) => expect(firstCharacter(input)).toBe(output));
});
