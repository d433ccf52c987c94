import { describe, expect, it } from "vitest";
import { canSubmit } from "./composerState";

describe("send button", () => {
  const base = { online: true, sending: false, pasting: false, checking: 0, text: "hi", attachments: 0 };
  it.each([
    [{}, true],
    [{ online: false }, false],
    [{ sending: true }, false],
    [{ pasting: true }, false],
    [{ checking: 1 }, false],
    [{ text: "  \n" }, false],
    [{ text: "", attachments: 1 }, true],
  ])("%o → %s", (over, expected) => expect(canSubmit({ ...base, ...over })).toBe(expected));
});
