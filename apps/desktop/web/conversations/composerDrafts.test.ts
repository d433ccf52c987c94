import { describe, expect, it, vi } from "vitest";
import { attachmentsUnavailableNotice, textComposerDrafts } from "./composerDrafts";

describe("textComposerDrafts", () => {
  it("refuses files with a notice and hands clipboard entries back to the shell", async () => {
    const setNotice = vi.fn();
    const release = vi.fn(async () => null);
    const base = { get: () => ({ text: "", attachments: [], checking: 0 }), setText: vi.fn(), setNotice, take: vi.fn() };
    const d = textComposerDrafts(base, "c1", release);
    await d.add("c2", [{ handle: "3" }, new Blob(["x"])]);
    expect(release).toHaveBeenCalledWith("3");
    expect(release).toHaveBeenCalledTimes(1);
    expect(setNotice).toHaveBeenCalledWith("c2", attachmentsUnavailableNotice);
  });
});
