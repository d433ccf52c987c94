// @vitest-environment jsdom
import "./chunkCache.testkit";
import { IDBFactory } from "fake-indexeddb";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { base64UrlEncode, createBlake3, encryptChunk, fileChunkSize } from "../core/deviceKeys";
import type { AuthSession } from "../core/records";
import { chunkCountFor, downloadAttachment, type DownloadDeps } from "./downloads";
import { FakeFileServer } from "./fileServer.testkit";
import type { StoredPartBridge } from "./shellFiles";
import {
  BlobCache,
  downloadSessions,
  type ChunkCache,
  getCachedChunk,
  getTransfers,
  PauseController,
  removeTransfer,
} from "./transfers";

const auth = {
  sessionId: "s-1",
  deviceId: "d-1",
  user: { id: "u-2", displayName: "B", avatarId: 2, accountNumber: "2" },
} as AuthSession;
const fileKey = new Uint8Array(32).fill(9);
const prefix = new Uint8Array(8).fill(4);
const envelope = { deviceId: "d-1", ephemeralPublicKey: "e", wrappedKey: "w", nonce: "n" };

let server: FakeFileServer;
let cache: BlobCache;
let rewraps: number;

/** Puts a file of `chunks` chunks (the last one short) on the fake server, uploaded by `owner`. */
async function serve(chunks: number, owner = "u-1"): Promise<{ id: string; data: Uint8Array }> {
  const size = (chunks - 1) * fileChunkSize + 777;
  const data = new Uint8Array(size);
  for (let i = 0; i < size; i += 1024) data[i] = (i >> 10) & 0xff;
  const hasher = createBlake3();
  const stored = new Map<number, Uint8Array>();
  for (let i = 0; i < chunks; i += 1) {
    const plain = data.subarray(i * fileChunkSize, Math.min(size, (i + 1) * fileChunkSize));
    hasher.update(plain);
    stored.set(i, await encryptChunk(fileKey, prefix, i, plain));
  }
  server.files.set("f9", {
    id: "f9",
    conversationId: "c-1",
    ownerUserId: owner,
    filename: "big.bin",
    size,
    mime: "application/octet-stream",
    chunkCount: chunks,
    noncePrefix: base64UrlEncode(prefix),
    keyEnvelopes: [envelope],
    chunks: stored,
    blake3: base64UrlEncode(hasher.digest()),
  });
  return { id: "f9", data };
}

function run(
  size: number | string,
  overrides: Partial<DownloadDeps> = {},
  cancelled = () => false,
  onProgress: (fraction: number) => void = () => undefined,
  chunkCount?: number,
) {
  return downloadAttachment(
    {
      file: {
        id: "f9",
        conversationId: "c-1",
        filename: "big.bin",
        size: String(size),
        mime: "application/octet-stream",
        chunkCount,
      },
      auth,
      pause: new PauseController(),
      signal: new AbortController().signal,
      cancelled,
      userAction: false,
      onProgress,
    },
    {
      request: server.request,
      fetchBinary: server.fetchBinary,
      registerDeviceKey: async () => undefined,
      unwrapFileKey: async () => fileKey,
      rewrapFileKey: async () => {
        rewraps += 1;
        return [envelope];
      },
      cachedFileExists: async () => false,
      cache,
      ...overrides,
    },
  );
}

/** Flips a byte of the server's chunk `index`; returns the chunk as it was. */
function damage(index: number): Uint8Array {
  const chunks = server.files.get("f9")!.chunks;
  const good = chunks.get(index)!;
  const bad = new Uint8Array(good);
  bad[5] ^= 0xff;
  chunks.set(index, bad);
  return good;
}

const chunkGets = () => server.lines(/^GET \/files\/f9\/chunks/).map((l) => Number(l.split("/").pop()));
const same = async (blob: Blob | null, data: Uint8Array) =>
  blob !== null && Buffer.from(await blob.arrayBuffer()).equals(Buffer.from(data));
async function failure(promise: Promise<unknown>): Promise<string> {
  try {
    await promise;
  } catch (error) {
    return (error as Error).message;
  }
  return "ok";
}

beforeEach(() => {
  localStorage.clear();
  globalThis.indexedDB = new IDBFactory();
  server = new FakeFileServer("u-1");
  cache = new BlobCache();
  cache.setSession({ sessionId: auth.sessionId, userId: auth.user.id });
  rewraps = 0;
});

afterEach(() => {
  for (const t of getTransfers()) removeTransfer(t.id);
});

describe("downloading", () => {
  it("resumes a download cut at chunk 3 of 5 by fetching only chunks 3 and 4", async () => {
    const { data } = await serve(5);
    server.failures.set("GET /files/f9/chunks/3", 500);
    expect(await failure(run(data.length))).toBe("无法读取文件分片");
    expect(downloadSessions()).toMatchObject([{ id: "f9", transferred: Math.round((data.length * 3) / 5) }]);
    expect(getTransfers()).toMatchObject([
      { id: "download:f9", status: "失败", background: true, transferred: Math.round((data.length * 3) / 5) },
    ]);
    server.log.length = 0;
    const second = await run(data.length);
    expect(chunkGets()).toEqual([3, 4]);
    expect(await same(second.blob, data)).toBe(true);
    expect(downloadSessions()).toEqual([]);
    expect(await getCachedChunk("f9", 0)).toBeNull();
  });

  it("drops a tampered chunk from the cache so the next try fetches it afresh", async () => {
    const { data } = await serve(2);
    const good = damage(1);
    expect(await failure(run(data.length))).toBe("文件分片不完整，请让发送方重新发送");
    expect(await getCachedChunk("f9", 1)).toBeNull();
    expect(await getCachedChunk("f9", 0)).not.toBeNull();
    server.files.get("f9")!.chunks.set(1, good);
    server.log.length = 0;
    expect(await same((await run(data.length)).blob, data)).toBe(true);
    expect(chunkGets()).toEqual([1]);
  });

  it("on a digest mismatch forgets every cached chunk and the session, so the next try starts over", async () => {
    const { data } = await serve(2);
    const real = server.files.get("f9")!.blake3;
    server.files.get("f9")!.blake3 = base64UrlEncode(new Uint8Array(32));
    expect(await failure(run(data.length))).toBe("文件完整性校验失败");
    expect(await getCachedChunk("f9", 0)).toBeNull();
    expect(downloadSessions()).toEqual([]);
    server.files.get("f9")!.blake3 = real;
    server.log.length = 0;
    await run(data.length);
    expect(chunkGets()).toEqual([0, 1]);
  });

  it("re-wraps the key for the conversation's devices only on the owner's downloads", async () => {
    await serve(1, auth.user.id);
    await run(777);
    expect(rewraps).toBe(1);
    expect(server.log).toContain("POST /files/f9/envelopes");
    cache.clear();
    cache.setSession({ sessionId: "s-2", userId: auth.user.id });
    await serve(1, "u-1");
    await run(777, {}, () => false);
    expect(rewraps).toBe(1);
  });

  it("answers a second download from memory without a record or a request", async () => {
    const { data } = await serve(1);
    await run(data.length);
    server.log.length = 0;
    const spy = vi.fn();
    const again = await run(data.length, { cachedFileExists: spy });
    expect(await same(again.blob, data)).toBe(true);
    expect(server.log).toEqual([]);
    expect(spy).not.toHaveBeenCalled();
  });

  it("reads the shell's local copy in 4 MiB ranges without the network", async () => {
    const size = fileChunkSize + 10;
    const ranges: Array<[number, number]> = [];
    const result = await run(size, {
      cachedFileExists: async () => true,
      readDownloadedFile: async (_u, _f, start, end) => {
        ranges.push([start, end]);
        return new ArrayBuffer(end - start);
      },
    });
    expect(result.fromLocal).toBe(true);
    expect(ranges).toEqual([
      [0, fileChunkSize],
      [fileChunkSize, size],
    ]);
    expect(server.log).toEqual([]);
    expect(getTransfers()).toEqual([]);
  });

  it("ends a cancelled download as 已取消 with 下载已取消", async () => {
    const { data } = await serve(2);
    let cancel = false;
    const release = server.hold("GET /files/f9/chunks/1");
    const pending = run(data.length, {}, () => cancel);
    await vi.waitFor(() => expect(server.log).toContain("GET /files/f9/chunks/1"));
    cancel = true;
    release();
    expect(await failure(pending)).toBe("下载已取消");
    expect(getTransfers()).toMatchObject([{ status: "已取消" }]);
  });
});

describe("one chunk at a time", () => {
  it("fetches the next chunk only once the last one is in, and a cancel mid-chunk leaves the rest for the next try", async () => {
    const { data } = await serve(5);
    let cancel = false;
    const release = server.hold("GET /files/f9/chunks/1");
    const pending = run(data.length, {}, () => cancel);
    await vi.waitFor(() => expect(chunkGets()).toEqual([0, 1]));
    await new Promise((r) => setTimeout(r, 30));
    expect(chunkGets()).toEqual([0, 1]);
    cancel = true;
    release();
    expect(await failure(pending)).toBe("下载已取消");
    expect(chunkGets()).toEqual([0, 1]);
    server.log.length = 0;
    expect(await same((await run(data.length)).blob, data)).toBe(true);
    expect(chunkGets()).toEqual([2, 3, 4]);
  });

  it("a damaged chunk in the middle fails the run at it; the retry fetches it again and what the run had not fetched", async () => {
    const { data } = await serve(4);
    const good = damage(1);
    const progress: number[] = [];
    expect(
      await failure(
        run(
          data.length,
          {},
          () => false,
          (f) => progress.push(f),
        ),
      ),
    ).toBe("文件分片不完整，请让发送方重新发送");
    expect(progress).toEqual([0, 0.25]);
    // Chunk 2 was on its way while chunk 1 was opened; it stays cached.
    expect(chunkGets()).toEqual([0, 1, 2]);
    expect(downloadSessions()).toMatchObject([{ transferred: Math.round(data.length / 4) }]);
    server.files.get("f9")!.chunks.set(1, good);
    server.log.length = 0;
    expect(await same((await run(data.length)).blob, data)).toBe(true);
    expect(chunkGets()).toEqual([1, 3]);
  });
});

/** A chunk cache whose writes end only when the test lets them; it notes what was asked when. */
class GatedCache implements ChunkCache {
  readonly stored = new Map<number, Uint8Array>();
  readonly events: string[] = [];
  private readonly gates: Array<() => void> = [];
  writing = 0;
  mostWriting = 0;
  closed = false;
  async get(_id: string, index: number) {
    return this.stored.get(index) ?? null;
  }
  put(_id: string, index: number, data: Uint8Array) {
    this.events.push(`put ${index}`);
    this.writing += 1;
    this.mostWriting = Math.max(this.mostWriting, this.writing);
    return new Promise<void>((resolve) =>
      this.gates.push(() => {
        this.stored.set(index, data);
        this.writing -= 1;
        this.events.push(`stored ${index}`);
        resolve();
      }),
    );
  }
  /** Ends the oldest write under way, once there is one. */
  async release() {
    await vi.waitFor(() => expect(this.gates.length).toBeGreaterThan(0));
    this.gates.shift()!();
  }
  async delete(_id: string, index: number) {
    this.stored.delete(index);
  }
  async deleteAll() {
    this.stored.clear();
  }
  close() {
    this.closed = true;
  }
}

describe("the chunk cache beside the fetches", () => {
  it("writes one chunk at a time, fetches no further than one chunk past the write, and counts a chunk only once it is stored", async () => {
    const { data } = await serve(4);
    const gated = new GatedCache();
    const pending = run(data.length, { openChunkCache: async () => gated });
    const stored = () => downloadSessions()[0]?.transferred;
    const chunkPart = (n: number) => Math.round((data.length * n) / 4);
    for (let i = 0; i < 4; i += 1) {
      // Chunk i is being written: the next chunk may be on its way, the one after it not yet.
      await vi.waitFor(() => expect(gated.events).toContain(`put ${i}`));
      await vi.waitFor(() => expect(chunkGets()).toEqual([...Array(Math.min(4, i + 2)).keys()]));
      await new Promise((r) => setTimeout(r, 20));
      expect(chunkGets()).toHaveLength(Math.min(4, i + 2));
      expect(stored()).toBe(chunkPart(i));
      await gated.release();
      // A finished download forgets its session.
      if (i < 3) await vi.waitFor(() => expect(stored()).toBe(chunkPart(i + 1)));
    }
    expect(await same((await pending).blob, data)).toBe(true);
    expect(gated.mostWriting).toBe(1);
    expect(gated.closed).toBe(true);
  });

  it("a run cut while a write is under way ends after it, and the next run takes that chunk from the cache", async () => {
    const { data } = await serve(3);
    const gated = new GatedCache();
    server.failures.set("GET /files/f9/chunks/2", 500);
    const pending = run(data.length, { openChunkCache: async () => gated });
    let ended = false;
    void pending.catch(() => (ended = true));
    await gated.release();
    await vi.waitFor(() => expect(chunkGets()).toEqual([0, 1, 2]));
    await new Promise((r) => setTimeout(r, 20));
    // The failed fetch must not end the run while chunk 1 is still being written.
    expect(ended).toBe(false);
    await gated.release();
    expect(await failure(pending)).toBe("无法读取文件分片");
    expect(downloadSessions()).toMatchObject([{ transferred: Math.round((data.length * 2) / 3) }]);
    server.log.length = 0;
    const reader: ChunkCache = {
      get: (id, i) => gated.get(id, i),
      put: async () => undefined,
      delete: async () => undefined,
      deleteAll: async () => undefined,
      close: () => undefined,
    };
    const again = await run(data.length, { openChunkCache: async () => reader });
    expect(chunkGets()).toEqual([2]);
    expect(await same(again.blob, data)).toBe(true);
  });
});

describe("sizes the server declares", () => {
  it.each([
    [0, 1],
    [1, 1],
    [fileChunkSize, 1],
    [fileChunkSize + 1, 2],
    [3 * fileChunkSize, 3],
  ])("a file of %i bytes travels in %i chunks", (size, chunks) => {
    expect(chunkCountFor(size)).toBe(chunks);
  });

  const metadataGets = () => server.lines(/^GET \/files\/f9$/).length;

  it.each<[string, (file: { chunkCount: number; size: number }) => void, string | number, number | undefined, number]>([
    ["metadata that claims 96 chunks for 777 bytes", (f) => (f.chunkCount = 96), 777, undefined, 1],
    ["metadata that claims no chunk for 777 bytes", (f) => (f.chunkCount = 0), 777, undefined, 1],
    ["metadata whose size differs from the message's", (f) => (f.size = 5000), 777, undefined, 1],
    ["metadata whose chunk count is a text", (f) => (f.chunkCount = "1" as never), 777, undefined, 1],
    ["a message that claims 96 chunks for 1,000 bytes", () => undefined, 1000, 96, 0],
    ["a message that claims no chunk for an empty file", () => undefined, 0, 0, 0],
    ["a size that is not decimal", () => undefined, "1e3", undefined, 0],
    ["a negative size", () => undefined, "-1", undefined, 0],
    ["a size above the largest file", () => undefined, "1099511627777", undefined, 0],
  ])("refuses %s without fetching a chunk", async (_name, spoil, size, chunkCount, metadata) => {
    await serve(1);
    spoil(server.files.get("f9") as never);
    expect(await failure(run(size, {}, () => false, undefined, chunkCount))).toBe("文件加载失败");
    expect(chunkGets()).toEqual([]);
    expect(metadataGets()).toBe(metadata);
    expect(getTransfers()).toMatchObject([{ id: "download:f9", status: "失败" }]);
  });

  it("refuses a chunk whose plaintext runs past the declared size, and keeps it out of the cache", async () => {
    const { data } = await serve(2);
    server.files.get("f9")!.chunks.set(1, await encryptChunk(fileKey, prefix, 1, new Uint8Array(778)));
    expect(await failure(run(data.length))).toBe("文件分片不完整，请让发送方重新发送");
    expect(chunkGets()).toEqual([0, 1]);
    expect(await getCachedChunk("f9", 1)).toBeNull();
  });

  it("stops reading a chunk body as soon as it passes what a chunk may hold", async () => {
    const { data } = await serve(1);
    let pulled = 0;
    const endless = () =>
      new Response(
        new ReadableStream<Uint8Array>({
          pull(controller) {
            pulled += 65_536;
            controller.enqueue(new Uint8Array(65_536));
          },
        }),
      );
    expect(await failure(run(data.length, { fetchBinary: async () => endless() }))).toBe(
      "文件分片不完整，请让发送方重新发送",
    );
    // What a chunk of 777 bytes may take, plus the one piece that showed it was too long and what the stream
    // had queued.
    expect(pulled).toBeLessThanOrEqual(4 * 65_536);
  });
});

/** The shell's store of parts as it behaves: writes at an offset up to the part's end, cutting what lay beyond. */
class FakeStore implements StoredPartBridge {
  part: Uint8Array | null = null;
  copy: { name: string; bytes: Uint8Array } | null = null;
  appends: number[] = [];
  partSize = async () => this.part?.length ?? 0;
  appendPart = async (_u: string, _f: string, offset: number, bytes: Uint8Array) => {
    this.appends.push(offset);
    const before = offset === 0 ? new Uint8Array(0) : this.part;
    if (!before || before.length < offset) throw new Error("文件写入位置无效");
    const next = new Uint8Array(offset + bytes.length);
    next.set(before.subarray(0, offset));
    next.set(bytes, offset);
    this.part = next;
    return next.length;
  };
  finishPart = async (_u: string, file: { filename: string }, size: number) => {
    if (this.part?.length !== size) throw new Error("文件保存失败，请重试");
    this.copy = { name: file.filename, bytes: this.part };
    this.part = null;
  };
  discardPart = async () => {
    this.part = null;
  };
}

describe("downloading a file above the page's memory cap", () => {
  let store: FakeStore;
  const big = (overrides: Partial<DownloadDeps> = {}, cancelled?: () => boolean) =>
    run(server.files.get("f9")!.size, { memoryCap: fileChunkSize, parts: store, ...overrides }, cancelled);
  beforeEach(() => {
    store = new FakeStore();
  });

  it("writes each chunk into the store at its offset and keeps nothing in memory", async () => {
    const { data } = await serve(3);
    const result = await big();
    expect(result).toEqual({ blob: null, fromLocal: true });
    expect(store.appends).toEqual([0, fileChunkSize, 2 * fileChunkSize]);
    expect(store.copy?.name).toBe("big.bin");
    expect(Buffer.from(store.copy!.bytes).equals(Buffer.from(data))).toBe(true);
    expect(store.part).toBeNull();
    expect(cache.get(cache.capture({ sessionId: auth.sessionId, userId: auth.user.id }), "f9")).toBeNull();
  });

  it("resumes after a cut at chunk 3 of 5 by appending from chunk 3's offset", async () => {
    const { data } = await serve(5);
    server.failures.set("GET /files/f9/chunks/3", 500);
    expect(await failure(big())).toBe("无法读取文件分片");
    expect(store.part?.length).toBe(3 * fileChunkSize);
    server.failures.clear();
    server.log.length = 0;
    store.appends = [];
    await big();
    expect(chunkGets()).toEqual([3, 4]);
    expect(store.appends).toEqual([3 * fileChunkSize, 4 * fileChunkSize]);
    expect(Buffer.from(store.copy!.bytes).equals(Buffer.from(data))).toBe(true);
  });

  it("removes the part when the whole file's digest does not match", async () => {
    await serve(3);
    server.files.get("f9")!.blake3 = base64UrlEncode(new Uint8Array(32));
    expect(await failure(big())).toBe("文件完整性校验失败");
    expect(store.part).toBeNull();
    expect(store.copy).toBeNull();
  });

  it("removes the part when the user cancels", async () => {
    await serve(3);
    let cancel = false;
    const release = server.hold("GET /files/f9/chunks/2");
    const pending = big({}, () => cancel);
    await vi.waitFor(() => expect(store.part?.length).toBe(2 * fileChunkSize), { timeout: 20_000 });
    cancel = true;
    release();
    expect(await failure(pending)).toBe("下载已取消");
    expect(store.part).toBeNull();
    expect(store.copy).toBeNull();
  });

  it("answers from an existing local copy without reading it into memory", async () => {
    await serve(3);
    const reads = vi.fn();
    expect(await big({ cachedFileExists: async () => true, readDownloadedFile: reads })).toEqual({
      blob: null,
      fromLocal: true,
    });
    expect(reads).not.toHaveBeenCalled();
    expect(server.log).toEqual([]);
  });
});

vi.setConfig({ testTimeout: 30_000 });
