import { describe, expect, it } from "vitest";
import { cleanFileName, cutText, firstCharacter, formatSize, middleEllipsis, toWellFormed, urlComponent } from "./text";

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

describe("middleEllipsis", () => {
  it.each([
    ["a".repeat(40), 40, 40],
    ["a".repeat(41), 40, 39],
    ["😀".repeat(41), 40, 39],
    ["abcdef", 4, 5],
  ])("%s (max %i) keeps %i code points", (text, max, points) => {
    const out = middleEllipsis(text, max);
    expect(Array.from(out).length).toBe(points);
    if (Array.from(text).length > max) expect(out).toContain("...");
  });
  it("keeps emoji whole at both ends", () => {
    const out = middleEllipsis("😀".repeat(50));
    expect(out).toBe("😀".repeat(18) + "..." + "😀".repeat(18));
  });
});

describe("formatSize", () => {
  it.each([
    [0, "0.00 KB"],
    [1_500, "1.50 KB"],
    [123_456_789, "123 MB"],
    [5e15, "5000 TB"],
    [-5, "0.00 KB"],
    [999_999, "1000 KB"],
    [15_000, "15.0 KB"],
  ])("%d bytes → %s", (bytes, text) => expect(formatSize(bytes)).toBe(text));
});

describe("cleanFileName", () => {
  it.each([
    ["报告.pdf", "报告.pdf"],
    ["\u202Egpj.exe", "gpj.exe"],
    ["photo\u2066\u202Dgnp.sh\u2069", "photognp.sh"],
    ["a\u200Fb\u061Cc\u200Ed.txt", "abcd.txt"],
    ["x\ny\u0000z\u007f\u0085.bin", "xyz.bin"],
    ["مرحبا.txt", "مرحبا.txt"],
    ["👨\u200D👩.png", "👨\u200D👩.png"],
    ["\u200Bvisible.txt", "\u200Bvisible.txt"],
    ["half\uD800.txt", "half\uFFFD.txt"],
  ])("%j is shown as %j", (name, shown) => {
    expect(cleanFileName(name)).toBe(shown);
  });
});
