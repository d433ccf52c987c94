// @vitest-environment jsdom
import "./chunkCache.testkit";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { encryptChunk, fileChunkSize } from "../core/deviceKeys";
import type { AuthSession, ChatMessage } from "../core/records";
import { downloadAttachment } from "./downloads";
import { FakeFileServer } from "./fileServer.testkit";
import {
  BlobCache,
  getTransfers,
  PauseController,
  removeTransfer,
  subscribeTransfers,
  type TransferRecord,
} from "./transfers";
import { UploadManager, uploadSessions, type FilePick, type UploadDeps } from "./uploads";

const auth: AuthSession = {
  sessionId: "s-1",
  deviceId: "d-1",
  user: { id: "u-1", displayName: "A", avatarId: 1, accountNumber: "1" },
};
const fileKey = new Uint8Array(32).fill(7);
const noncePrefix = new Uint8Array(8).fill(3);
const envelope = { deviceId: "d-1", ephemeralPublicKey: "e", wrappedKey: "w", nonce: "n" };

function bytes(size: number, seed = 1): Uint8Array<ArrayBuffer> {
  const out = new Uint8Array(size);
  for (let i = 0; i < size; i += 4096) out[i] = (i / 4096 + seed) & 0xff;
  return out;
}
const fileOf = (data: Uint8Array<ArrayBuffer>, name = "a.bin") =>
  new File([data], name, { type: "application/octet-stream" });

let server: FakeFileServer;
let sent: ChatMessage[];
let picks: Array<File | null>;
let unwraps: number;

function deps(): Partial<UploadDeps> {
  return {
    request: server.request,
    fetchBinary: server.fetchBinary,
    prepareFileEncryption: async () => ({ fileKey, noncePrefix, envelopes: [envelope] }),
    unwrapFileKey: async () => {
      unwraps += 1;
      return fileKey;
    },
    pickFile: (): FilePick => ({ chosen: Promise.resolve(picks.shift() ?? null), cancel: () => undefined }),
  };
}

const manager = () => new UploadManager(auth, (m) => sent.push(m), deps());
const record = (): TransferRecord | undefined => getTransfers().find((t) => t.outgoing);
const chunkPuts = () => server.lines(/^PUT /).map((l) => Number(l.split("/").pop()));

/** Polls until the check holds, for up to 20 s: on a loaded machine one chunk's hashing and sealing take seconds. */
async function until(check: () => boolean): Promise<void> {
  const deadline = performance.now() + 20_000;
  while (!check() && performance.now() < deadline) await new Promise((r) => setTimeout(r, 2));
  expect(check()).toBe(true);
}

async function download(id: string, size: number) {
  const meta = server.files.get(id)!;
  return downloadAttachment(
    {
      file: { id, conversationId: meta.conversationId, filename: meta.filename, size: String(size), mime: meta.mime },
      auth,
      pause: new PauseController(),
      signal: new AbortController().signal,
      cancelled: () => false,
      userAction: true,
      onProgress: () => undefined,
    },
    {
      request: server.request,
      fetchBinary: server.fetchBinary,
      registerDeviceKey: async () => undefined,
      unwrapFileKey: async () => fileKey,
      rewrapFileKey: async () => [envelope],
      cachedFileExists: async () => false,
      cache: new BlobCache(),
    },
  );
}

beforeEach(() => {
  localStorage.clear();
  server = new FakeFileServer(auth.user.id);
  sent = [];
  picks = [];
  unwraps = 0;
});

afterEach(() => {
  for (const t of getTransfers()) removeTransfer(t.id);
});

describe("sending a file", () => {
  it("encrypts a 3-chunk file chunk by chunk, completes it, posts one message and leaves nothing behind", async () => {
    const data = bytes(2 * fileChunkSize + 1000);
    await manager().enqueue("c-1", [fileOf(data)]);
    expect(server.log.filter((l) => !l.startsWith("PUT"))).toEqual([
      "POST /files/init",
      "GET /files/f1/upload-status",
      "POST /files/f1/complete",
      "POST /conversations/c-1/messages",
    ]);
    expect(chunkPuts()).toEqual([0, 1, 2]);
    expect(server.files.get("f1")!.chunks.get(2)!.length).toBe(1000 + 16);
    expect(sent).toHaveLength(1);
    expect(server.messages[0]).toMatchObject({ fileId: "f1" });
    expect(uploadSessions()).toEqual([]);
    expect(record()).toBeUndefined();
    const back = await download("f1", data.length);
    expect(Buffer.from(await back.blob!.arrayBuffer()).equals(Buffer.from(data))).toBe(true);
  });

  it("never stores the file key", async () => {
    server.hold("POST /files/f1/complete");
    void manager().enqueue("c-1", [fileOf(bytes(100))]);
    await until(() => server.log.includes("POST /files/f1/complete"));
    const stored = JSON.stringify(uploadSessions());
    expect(stored).toContain('"noncePrefix"');
    expect(stored).not.toContain("fileKey");
    expect(stored).not.toContain(Buffer.from(fileKey).toString("base64url"));
  });

  it("sends three files one after another, the quote only with the first", async () => {
    await manager().enqueue(
      "c-1",
      [fileOf(bytes(10), "1.bin"), fileOf(bytes(10), "2.bin"), fileOf(bytes(10), "3.bin")],
      "q-1",
    );
    expect(server.messages.map((m) => [m.fileId, m.quoteMessageId])).toEqual([
      ["f1", "q-1"],
      ["f2", undefined],
      ["f3", undefined],
    ]);
    expect(server.lines(/init|messages/)).toEqual([
      "POST /files/init",
      "POST /conversations/c-1/messages",
      "POST /files/init",
      "POST /conversations/c-1/messages",
      "POST /files/init",
      "POST /conversations/c-1/messages",
    ]);
  });

  it("refuses a server that counts chunks otherwise, and deletes its file", async () => {
    server.wrongChunkCount = 2;
    await manager().enqueue("c-1", [fileOf(bytes(100))]);
    expect(record()).toMatchObject({ status: "失败", error: "文件发送失败，请重试" });
    expect(server.log).toContain("DELETE /files/f1");
    expect(chunkPuts()).toEqual([]);
    expect(uploadSessions()).toEqual([]);
  });

  it.each([
    ["a chunk PUT answers 500", "PUT /files/f1/chunks/1", "分片上传失败"],
    ["the message post has no server code", "POST /conversations/c-1/messages", "文件服务请求失败，请重新登录后重试"],
  ])("fails when %s and keeps the record", async (_name, line, text) => {
    server.failures.set(line, 500);
    await manager().enqueue("c-1", [fileOf(bytes(fileChunkSize + 1))]);
    expect(record()).toMatchObject({ status: "失败", error: text, persistent: true });
    expect(uploadSessions()).toHaveLength(1);
  });
});

describe("one chunk at a time", () => {
  it("sends the next chunk only after the last one is acknowledged, and counts only acknowledged chunks", async () => {
    const data = bytes(5 * fileChunkSize + 9);
    const release = server.hold("PUT /files/f1/chunks/0");
    const sealed: number[] = [];
    const done = new UploadManager(auth, (m) => sent.push(m), {
      ...deps(),
      encryptChunk: async (key, prefix, index, plain) => {
        const out = await encryptChunk(key, prefix, index, plain);
        sealed.push(index);
        return out;
      },
    }).enqueue("c-1", [fileOf(data)]);
    // Chunk 1 is sealed and ready: only the missing acknowledgement of chunk 0 holds it back.
    await until(() => chunkPuts().length === 1 && sealed.includes(1));
    await new Promise((r) => setTimeout(r, 0));
    expect(chunkPuts()).toEqual([0]);
    expect(record()!.transferred).toBe(0);
    expect(uploadSessions()[0].sentChunks).toBe(0);
    release();
    await done;
    expect(chunkPuts()).toEqual([0, 1, 2, 3, 4, 5]);
    expect(Buffer.from(await (await download("f1", data.length)).blob!.arrayBuffer()).equals(Buffer.from(data))).toBe(
      true,
    );
  });

  it("a failed chunk: no progress or stored count claims it, nothing after it goes, and the retry sends the rest", async () => {
    const data = bytes(5 * fileChunkSize + 9);
    server.failures.set("PUT /files/f1/chunks/1", 500);
    await manager().enqueue("c-1", [fileOf(data)]);
    expect(record()).toMatchObject({ status: "失败", error: "分片上传失败", transferred: fileChunkSize });
    expect(uploadSessions()[0].sentChunks).toBe(1);
    expect([...server.files.get("f1")!.chunks.keys()]).toEqual([0]);
    server.log.length = 0;
    record()!.retry!();
    await until(() => sent.length === 1);
    expect(chunkPuts()).toEqual([1, 2, 3, 4, 5]);
    expect(Buffer.from(await (await download("f1", data.length)).blob!.arrayBuffer()).equals(Buffer.from(data))).toBe(
      true,
    );
  });
});

describe("resuming", () => {
  /** Starts a 5-chunk upload whose chunk 3 fails, so chunks 0..2 are on the server. */
  async function interrupted(data: Uint8Array<ArrayBuffer>) {
    server.failures.set("PUT /files/f1/chunks/3", 500);
    const first = manager();
    await first.enqueue("c-1", [fileOf(data)]);
    first.dispose();
    server.log.length = 0;
  }

  it("after a restart asks for the file, re-checks the prefix and sends only the missing chunks", async () => {
    const data = bytes(4 * fileChunkSize + 5);
    await interrupted(data);
    const again = manager();
    again.restore();
    expect(record()).toMatchObject({ status: "失败", error: "上传尚未完成，请继续上传" });
    picks.push(fileOf(data));
    record()!.retry!();
    await until(() => sent.length === 1);
    expect(unwraps).toBe(1);
    expect(chunkPuts()).toEqual([3, 4]);
    expect(server.messages).toHaveLength(1);
    expect(Buffer.from(await (await download("f1", data.length)).blob!.arrayBuffer()).equals(Buffer.from(data))).toBe(
      true,
    );
  });

  it("shows a restored upload at its acknowledged chunks, and the resumed run never shows less", async () => {
    const data = bytes(4 * fileChunkSize + 5);
    await interrupted(data);
    const again = manager();
    again.restore();
    expect(record()).toMatchObject({ status: "失败", transferred: 3 * fileChunkSize });
    const shown: number[] = [];
    const stop = subscribeTransfers(() => {
      const r = record();
      if (r) shown.push(r.transferred);
    });
    picks.push(fileOf(data));
    record()!.retry!();
    await until(() => sent.length === 1);
    stop();
    expect(Math.min(...shown)).toBe(3 * fileChunkSize);
    expect(shown).toContain(data.length);
  });

  it.each([
    ["acknowledged chunks", { sentChunks: 2, verifiedChunks: 3 }, 2 * fileChunkSize],
    ["an older record: all but the last hashed chunk", { verifiedChunks: 3 }, 2 * fileChunkSize],
    ["an older record before any chunk", { verifiedChunks: 0 }, 0],
    ["a known digest", { verifiedChunks: 5, digest: "x" }, 4 * fileChunkSize + 5],
    ["a damaged count", { sentChunks: "many", verifiedChunks: 3 }, 0],
  ])("a restored record shows %s", (_name, fields, transferred) => {
    const stored = {
      init: { id: "x1", chunkCount: 5 },
      progressId: "upload:x1",
      conversationId: "c-1",
      clientMessageId: "cm-x1",
      ownerId: auth.user.id,
      filename: "a.bin",
      size: 4 * fileChunkSize + 5,
      crypto: { noncePrefix: "AwMDAwMDAwM", envelopes: [envelope] },
      ...fields,
    };
    localStorage.setItem("velmio-file-upload-sessions", JSON.stringify([stored]));
    manager().restore();
    expect(record()).toMatchObject({ status: "失败", error: "上传尚未完成，请继续上传", transferred });
  });

  it("refuses a re-picked file whose verified content changed, before any chunk, and asks again next time", async () => {
    const data = bytes(4 * fileChunkSize + 5);
    await interrupted(data);
    const again = manager();
    again.restore();
    // Chunk 3 was encrypted before its PUT failed: new content there would reuse its key and nonce.
    const changed = new Uint8Array(data);
    changed[3 * fileChunkSize + 4096] ^= 0xff;
    picks.push(fileOf(changed));
    record()!.retry!();
    await until(() => record()?.error === "原文件内容不一致，请重新选择原文件");
    // No chunk of other content went out under the old key and nonces.
    expect(chunkPuts()).toEqual([]);
    picks.push(fileOf(data));
    record()!.retry!();
    await until(() => sent.length === 1);
    expect(chunkPuts()).toEqual([3, 4]);
  });

  it("refuses a re-picked file of another name or size", async () => {
    await interrupted(bytes(4 * fileChunkSize + 5));
    manager().restore();
    picks.push(fileOf(bytes(10)));
    record()!.retry!();
    await until(() => record()?.error === "请选择内容相同的原文件以继续上传");
    expect(server.log).toEqual([]);
  });

  it("goes straight to complete, without the file, when only the complete call failed", async () => {
    server.failures.set("POST /files/f1/complete", 500);
    const first = manager();
    await first.enqueue("c-1", [fileOf(bytes(100))]);
    first.dispose();
    server.log.length = 0;
    manager().restore();
    record()!.retry!();
    await until(() => sent.length === 1);
    expect(server.log).toEqual(["POST /files/f1/complete", "POST /conversations/c-1/messages"]);
  });

  it("leaves other users' sessions alone and strips a legacy plaintext key from every record", async () => {
    const legacy = (owner: string, id: string) => ({
      init: { id, chunkCount: 1 },
      progressId: `upload:${id}`,
      conversationId: "c-1",
      clientMessageId: `cm-${id}`,
      ownerId: owner,
      verifiedChunks: 0,
      filename: "a.bin",
      size: 10,
      crypto: {
        noncePrefix: "AwMDAwMDAwM",
        envelopes: [envelope],
        fileKey: Buffer.from(fileKey).toString("base64url"),
      },
    });
    localStorage.setItem(
      "velmio-file-upload-sessions",
      JSON.stringify([legacy("someone-else", "x1"), legacy(auth.user.id, "x2")]),
    );
    manager().restore();
    expect(getTransfers().map((t) => t.id)).toEqual(["upload:x2"]);
    expect(uploadSessions().map((s) => s.init.id)).toEqual(["x1", "x2"]);
    expect(localStorage.getItem("velmio-file-upload-sessions")).not.toContain("fileKey");
  });
});

describe("pause and cancel", () => {
  it("shows 已暂停 at once, lets the chunks in flight finish, starts no other, and goes on after resume", async () => {
    const release = server.hold("PUT /files/f1/chunks/0");
    const done = manager().enqueue("c-1", [fileOf(bytes(5 * fileChunkSize))]);
    await until(() => server.log.includes("PUT /files/f1/chunks/0"));
    record()!.pause!();
    expect(record()!.status).toBe("已暂停");
    const inFlight = chunkPuts();
    release();
    await new Promise((r) => setTimeout(r, 50));
    expect(chunkPuts()).toEqual(inFlight);
    expect(record()!.status).toBe("已暂停");
    record()!.resume!();
    await done;
    expect(chunkPuts()).toEqual([0, 1, 2, 3, 4]);
    expect(sent).toHaveLength(1);
  });

  it("cancelled with chunks in flight, aborts them, starts no other, deletes the file and leaves no record", async () => {
    const release = server.hold("PUT /files/f1/chunks/1");
    const done = manager().enqueue("c-1", [fileOf(bytes(5 * fileChunkSize))]);
    await until(() => server.log.includes("PUT /files/f1/chunks/1"));
    const inFlight = chunkPuts();
    record()!.cancel!();
    expect(record()).toBeUndefined();
    release();
    await done;
    await new Promise((r) => setTimeout(r, 30));
    expect(chunkPuts()).toEqual(inFlight);
    expect(server.log).toContain("DELETE /files/f1");
    expect(uploadSessions()).toEqual([]);
    expect(record()).toBeUndefined();
    expect(sent).toEqual([]);
  });

  it("cancelled after the server completed the file but the message failed, keeps the server's file", async () => {
    server.failures.set("POST /conversations/c-1/messages", 500);
    await manager().enqueue("c-1", [fileOf(bytes(100))]);
    expect(record()!.status).toBe("失败");
    expect(server.log).toContain("POST /files/f1/complete");
    record()!.cancel!();
    await new Promise((r) => setTimeout(r, 30));
    expect(server.log).not.toContain("DELETE /files/f1");
    expect(server.files.has("f1")).toBe(true);
    expect(uploadSessions()).toEqual([]);
    expect(record()).toBeUndefined();
  });

  it("cancelled while init is in flight still deletes the server's file once the answer comes", async () => {
    const release = server.hold("POST /files/init");
    const done = manager().enqueue("c-1", [fileOf(bytes(100))]);
    await until(() => server.log.includes("POST /files/init"));
    record()!.cancel!();
    expect(record()).toBeUndefined();
    release();
    await done;
    expect(server.log).toContain("DELETE /files/f1");
    expect(uploadSessions()).toEqual([]);
    expect(sent).toEqual([]);
  });
});

vi.setConfig({ testTimeout: 30_000 });
