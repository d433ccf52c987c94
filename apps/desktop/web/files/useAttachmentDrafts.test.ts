// @vitest-environment jsdom
import { describe, expect, it, vi } from "vitest";
import { maxFileSize } from "../core/deviceKeys";
import type { AttachmentSource } from "./shellFiles";
import { fileDigest, findDuplicate } from "./sources";
import { DraftBook } from "./useAttachmentDrafts";

/** A clipboard-like source whose reads are counted; `content` is repeated to `size` bytes. */
function source(name: string, size: number, content = 1, type = "application/octet-stream") {
  const reads: Array<[number, number]> = [];
  const released = vi.fn(async () => undefined);
  const s = {
    name,
    size,
    type,
    lastModified: 0,
    handle: name,
    reads,
    released,
    slice: (start: number, end: number) => ({
      arrayBuffer: async () => {
        reads.push([start, end]);
        return new Uint8Array(end - start).fill(content).buffer;
      },
    }),
    release: released,
  };
  return s as AttachmentSource & { reads: typeof reads; released: typeof released };
}

function book() {
  const urls = { create: vi.fn(() => `blob:${Math.random()}`), revoke: vi.fn() };
  return { drafts: new DraftBook(() => undefined, urls), urls };
}

describe("adding files to a draft", () => {
  it("adds a pasted file once: the second copy is a duplicate and its handle is released", async () => {
    const { drafts } = book();
    const first = source("a.txt", 10);
    const second = source("a.txt", 10);
    await drafts.add("c", [first]);
    await drafts.add("c", [second]);
    expect(drafts.get("c").attachments.map((a) => a.source)).toEqual([first]);
    expect(drafts.get("c").notice).toBe("已添加该文件：a.txt");
    expect(second.released).toHaveBeenCalled();
    expect(first.released).not.toHaveBeenCalled();
  });

  it("keeps two files of the same name and size but other content, and reads nothing without a name and size match", async () => {
    const { drafts } = book();
    const a = source("a.txt", 10, 1);
    const b = source("a.txt", 10, 2);
    const c = source("b.txt", 10, 1);
    await drafts.add("conv", [a, b, c]);
    expect(drafts.get("conv").attachments).toHaveLength(3);
    expect(c.reads).toEqual([]);
    expect(drafts.get("conv").checking).toBe(0);
  });

  it.each([
    ["an empty file", 0, "请选择不超过 1.10 TB 的非空文件"],
    ["one byte above 2^40", maxFileSize + 1, "请选择不超过 1.10 TB 的非空文件"],
    ["exactly 2^40 bytes", maxFileSize, ""],
  ])("%s", async (_name, size, notice) => {
    const { drafts } = book();
    const s = source("big.bin", size);
    await drafts.add("c", [s]);
    expect(drafts.get("c").notice).toBe(notice);
    expect(drafts.get("c").attachments).toHaveLength(notice ? 0 : 1);
  });

  it("shows the shell's own error of a clipboard file", async () => {
    const { drafts } = book();
    const s = { ...source("x.bin", 5), error: "无法读取剪贴板中的文件" };
    await drafts.add("c", [s]);
    expect(drafts.get("c").notice).toBe("无法读取剪贴板中的文件");
  });

  it.each([
    [20_971_520, true],
    [20_971_521, false],
  ])("previews a PNG of %i bytes: %s", async (size, previewed) => {
    const { drafts, urls } = book();
    await drafts.add("c", [source("p.png", size, 1, "image/png")]);
    expect(Boolean(drafts.get("c").attachments[0].url)).toBe(previewed);
    expect(urls.create).toHaveBeenCalledTimes(previewed ? 1 : 0);
  });

  it("releases files still being checked when the draft is taken, and they never reach the fresh draft", async () => {
    const { drafts } = book();
    const a = source("a.bin", 10);
    const late = source("b.bin", 10);
    const adding = drafts.add("c", [a, late]);
    const taken = drafts.take("c");
    await adding;
    expect(taken.attachments).toEqual([]);
    expect(drafts.get("c").attachments).toEqual([]);
    expect(drafts.get("c").checking).toBe(0);
    expect(late.released).toHaveBeenCalled();
  });

  it("does not count a duplicate found only against an attachment removed meanwhile", async () => {
    const { drafts } = book();
    const first = source("a.bin", 8 * 1024 * 1024);
    await drafts.add("c", [first]);
    const again = source("a.bin", 8 * 1024 * 1024);
    const adding = drafts.add("c", [again]);
    // Hashing yields between slices: remove the first file while the second is being checked.
    // Polled at every yield: the window lasts only as long as the first file's two slices.
    await vi.waitFor(() => expect(first.reads.length).toBeGreaterThan(0), { timeout: 20_000, interval: 1 });
    drafts.remove("c", drafts.get("c").attachments[0].id);
    await adding;
    expect(drafts.get("c").attachments.map((a) => a.source)).toEqual([again]);
  });
});

describe("digests", () => {
  it("hashes a source once in 4 MiB slices and shares the promise", async () => {
    const s = source("a.bin", 9 * 1024 * 1024);
    const [x, y] = await Promise.all([fileDigest(s), fileDigest(s)]);
    expect(x).toBe(y);
    expect(s.reads).toEqual([
      [0, 4_194_304],
      [4_194_304, 8_388_608],
      [8_388_608, 9_437_184],
    ]);
    expect(await findDuplicate(s, [source("a.bin", 9 * 1024 * 1024, 2)])).toBe(false);
  });

  it("reads again after a failed digest", async () => {
    const s = source("a.bin", 10);
    let fail = true;
    const slice = s.slice;
    s.slice = (start, end) => ({
      arrayBuffer: () => (fail ? Promise.reject(new Error("gone")) : slice(start, end).arrayBuffer()),
    });
    await expect(fileDigest(s)).rejects.toThrow("gone");
    fail = false;
    await expect(fileDigest(s)).resolves.toMatch(/^[\w-]{43}$/);
  });
});
