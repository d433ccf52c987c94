// @vitest-environment jsdom
import "./chunkCache.testkit";
import { act, createRef } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { reactRoot } from "../core/reactRoot.testkit";
import type { AuthSession, FileDescriptor } from "../core/records";
import { FileAttachment, type AttachmentHandle, type AttachmentShell } from "./FileAttachment";
import { BlobCache, getTransfers, removeTransfer } from "./transfers";
import { pickFileFromDocument } from "./uploads";
import { isBusy } from "../core/busy";

const auth = {
  sessionId: "s",
  deviceId: "d",
  user: { id: "me", displayName: "Me", avatarId: 1, accountNumber: "1" },
} as AuthSession;
const descriptor = (patch: Partial<FileDescriptor> = {}): FileDescriptor => ({
  id: "f1",
  conversationId: "c",
  filename: "doc.pdf",
  size: "4",
  mime: "application/pdf",
  chunkCount: 1,
  chunkSize: 4,
  blake3: "",
  noncePrefix: "",
  encryptionVersion: 1,
  voiceDurationMs: 0,
  keyEnvelopes: [],
  ...patch,
});

const mounted = reactRoot();
let local: boolean;
let shell: AttachmentShell & { calls: string[] };
let fetches: number;
/** Downloads that reached the server: each asks for the file's metadata first. */
let starts: number;

beforeEach(() => {
  local = false;
  fetches = 0;
  starts = 0;
  URL.createObjectURL = vi.fn(() => "blob:x");
  URL.revokeObjectURL = vi.fn();
  const calls: string[] = [];
  shell = {
    calls,
    cachedFileExists: async () => local,
    storeDownloadedFile: async () => {
      calls.push("store");
      local = true;
    },
    action: async (action) => {
      calls.push(action);
      return null;
    },
  };
});
afterEach(() => {
  for (const t of getTransfers()) removeTransfer(t.id);
});

const settle = () =>
  act(async () => {
    for (let i = 0; i < 20; i += 1) await new Promise((r) => setTimeout(r, 0));
  });

// The network half of the pipeline answers one plaintext chunk.
const downloadDeps = () => ({
  cache: new BlobCache(),
  cachedFileExists: async () => local,
  registerDeviceKey: async () => undefined,
  request: async () => {
    starts += 1;
    return {
      conversationId: "c",
      ownerUserId: "other",
      chunkCount: 1,
      noncePrefix: "AAAAAAAAAAA",
      blake3: "",
      mime: "application/pdf",
    };
  },
  unwrapFileKey: async () => new Uint8Array(32),
  fetchBinary: async () => {
    fetches += 1;
    return new Response(new Uint8Array([1, 2, 3, 4]));
  },
  decryptChunk: async (_k: Uint8Array, _p: Uint8Array, _i: number, c: Uint8Array) => c,
  createHasher: () => ({
    update: () => undefined,
    prefixDigest: async () => new Uint8Array(0),
    digest: async () => new Uint8Array(0),
    close: () => undefined,
  }),
  readDownloadedFile: async () => new Uint8Array([1, 2, 3, 4]).buffer,
});

async function mount(file: FileDescriptor) {
  const ref = createRef<AttachmentHandle>();
  act(() =>
    mounted.root.render(
      <FileAttachment file={file} auth={auth} ref={ref} shell={shell} downloadDeps={downloadDeps()} />,
    ),
  );
  await settle();
  return ref;
}

describe("file attachment view", () => {
  it("downloads a PDF, stores the decrypted copy, opens it; the second open uses the local copy", async () => {
    const ref = await mount(descriptor());
    await act(() => ref.current!.open());
    expect(shell.calls).toEqual(["store", "open"]);
    expect(fetches).toBe(1);
    expect(ref.current!.getState()).toMatchObject({ local: true, loading: false });
    await act(() => ref.current!.open());
    expect(shell.calls).toEqual(["store", "open", "open"]);
    expect(fetches).toBe(1);
  });

  it("saves a file above the memory cap from the store the download streamed into, never as one body", async () => {
    const parts: string[] = [];
    const ref = createRef<AttachmentHandle>();
    const deps = {
      ...downloadDeps(),
      memoryCap: 2,
      parts: {
        partSize: async () => 0,
        appendPart: async (_u: string, _f: string, offset: number, bytes: Uint8Array) => {
          parts.push(`append ${offset}`);
          return offset + bytes.length;
        },
        finishPart: async () => {
          parts.push("finish");
          local = true;
        },
        discardPart: async () => void parts.push("discard"),
      },
    };
    act(() =>
      mounted.root.render(
        <FileAttachment file={descriptor()} auth={auth} ref={ref} shell={shell} downloadDeps={deps} />,
      ),
    );
    await settle();
    await act(() => ref.current!.save());
    expect(parts).toEqual(["append 0", "finish"]);
    expect(shell.calls).toEqual(["save"]);
    expect(ref.current!.getState()).toMatchObject({ local: true, loading: false });
    await expect(ref.current!.readBlob()).rejects.toThrow("文件过大，请使用另存为");
  });

  it("shows the shell's refusal of a received program and offers save and reveal instead", async () => {
    shell.action = async (action) => {
      shell.calls.push(action);
      if (action === "open") throw "出于安全考虑，不能直接打开可执行文件，请另存后自行处理";
      return null;
    };
    const ref = await mount(descriptor({ filename: "run.sh", mime: "application/octet-stream" }));
    await act(() => ref.current!.open().catch(() => undefined));
    await settle();
    expect(mounted.host.querySelector("[role=alert]")!.textContent).toBe(
      "出于安全考虑，不能直接打开可执行文件，请另存后自行处理",
    );
    expect(
      [...mounted.host.querySelectorAll(".file-refused-actions button")].map((b) => b.textContent?.trim()),
    ).toEqual(["另存为", "打开文件所在目录"]);
  });

  it.each([
    [20_971_520, 1],
    [20_971_521, 0],
  ])("an image of %i bytes loads by itself %i time(s)", async (size, loads) => {
    await mount(descriptor({ filename: "p.png", mime: "image/png", size: String(size), chunkCount: 5 }));
    expect(starts).toBe(loads);
  });

  it("shows an unfinished download as interrupted with its stored progress and a retry button", async () => {
    localStorage.setItem(
      "velmio-file-download-sessions",
      JSON.stringify([{ id: "f1", conversationId: "c", filename: "doc.pdf", size: 4, transferred: 1 }]),
    );
    await mount(descriptor());
    expect(mounted.host.querySelector(".file-transfer-overlay")!.getAttribute("data-state")).toBe("failed");
    expect(mounted.host.querySelector("[role=progressbar]")!.getAttribute("aria-valuenow")).toBe("25");
    expect(mounted.host.querySelector(".file-transfer-overlay button")!.getAttribute("aria-label")).toBe("重试");
    localStorage.clear();
  });
});

describe("file picker", () => {
  it("ends the pick and releases the busy token when the window has its focus back without a choice", async () => {
    vi.useFakeTimers();
    const click = vi.spyOn(HTMLInputElement.prototype, "click").mockImplementation(() => undefined);
    const pick = pickFileFromDocument(document, 1_000);
    expect(isBusy()).toBe(true);
    window.dispatchEvent(new Event("focus"));
    vi.advanceTimersByTime(1_000);
    await expect(pick.chosen).resolves.toBeNull();
    expect(isBusy()).toBe(false);
    expect(document.querySelector("input[type=file]")).toBeNull();
    click.mockRestore();
    vi.useRealTimers();
  });
});
