// @vitest-environment jsdom
import "./chunkCache.testkit";
import { afterEach, describe, expect, it, vi } from "vitest";
import {
  BlobCache,
  deleteCachedChunks,
  downloadSessions,
  finishTransfer,
  getCachedChunk,
  getTransfers,
  PauseController,
  putCachedChunk,
  putTransfer,
  removeTransfer,
  saveDownloadSession,
  subscribeTransfers,
  updateTransfer,
  type TransferRecord,
} from "./transfers";

const record = (id: string, patch: Partial<TransferRecord> = {}): TransferRecord => ({
  id,
  conversationId: "c",
  filename: "a.bin",
  size: 10,
  transferred: 0,
  speed: 0,
  status: "下载中",
  outgoing: false,
  error: "",
  ...patch,
});

afterEach(() => {
  for (const r of getTransfers()) removeTransfer(r.id);
  vi.useRealTimers();
});

describe("transfer registry", () => {
  it("keeps insertion order on replace and hands out a new snapshot only on change", () => {
    putTransfer(record("a"));
    putTransfer(record("b"));
    const before = getTransfers();
    expect(getTransfers()).toBe(before);
    updateTransfer({ id: "a", transferred: 5 });
    expect(getTransfers()).not.toBe(before);
    expect(getTransfers().map((r) => [r.id, r.transferred])).toEqual([
      ["a", 5],
      ["b", 0],
    ]);
  });

  it.each([
    ["a failed persistent record stays", "失败" as const, true, 1],
    ["a failed download goes after 5 s", "失败" as const, false, 0],
    ["a finished record goes after 5 s", "已完成" as const, true, 0],
  ])("%s", (_name, status, persistent, left) => {
    vi.useFakeTimers();
    putTransfer(record("x", { persistent }));
    finishTransfer("x", status);
    vi.advanceTimersByTime(4_999);
    expect(getTransfers()).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(getTransfers()).toHaveLength(left);
  });

  it("cancels a pending removal when the id is put again; removing an unknown id notifies nobody", () => {
    vi.useFakeTimers();
    putTransfer(record("x"));
    finishTransfer("x", "已取消");
    putTransfer(record("x", { status: "下载中" }));
    vi.advanceTimersByTime(10_000);
    expect(getTransfers().map((r) => r.status)).toEqual(["下载中"]);
    const heard = vi.fn();
    const stop = subscribeTransfers(heard);
    removeTransfer("nobody");
    finishTransfer("nobody", "失败");
    expect(heard).not.toHaveBeenCalled();
    stop();
  });
});

describe("pause controller", () => {
  it("holds a waiter until resume, and rejects at once when the signal is aborted", async () => {
    const gate = new PauseController();
    gate.pause();
    let passed = false;
    const waiting = gate.wait().then(() => (passed = true));
    await Promise.resolve();
    expect(passed).toBe(false);
    gate.resume();
    await waiting;
    expect(gate.listeners.size).toBe(0);

    gate.pause();
    const abort = new AbortController();
    const aborted = gate.wait(abort.signal);
    abort.abort();
    await expect(aborted).rejects.toMatchObject({ name: "AbortError", message: "传输已终止" });
    expect(gate.listeners.size).toBe(0);
  });
});

describe("blob cache", () => {
  const session = { sessionId: "s", userId: "u" };
  const blob = (n: number) => new Blob([new Uint8Array(n)]);

  it("takes a blob of exactly the limit (evicting the rest) and refuses one byte more", () => {
    const cache = new BlobCache(100);
    cache.setSession(session);
    const lease = cache.capture(session);
    expect(cache.put(lease, "a", blob(40))).toBe(true);
    expect(cache.put(lease, "b", blob(100))).toBe(true);
    expect([...cache.entries.keys()]).toEqual(["b"]);
    expect(cache.put(lease, "c", blob(101))).toBe(false);
    expect(cache.bytes).toBe(100);
  });

  it("evicts the least recently used, counts a replaced id once", () => {
    const cache = new BlobCache(100);
    cache.setSession(session);
    const lease = cache.capture(session);
    cache.put(lease, "a", blob(40));
    cache.put(lease, "b", blob(40));
    cache.get(lease, "a");
    cache.put(lease, "b", blob(30));
    expect(cache.bytes).toBe(70);
    cache.put(lease, "c", blob(50));
    expect([...cache.entries.keys()]).toEqual(["b", "c"]);
  });

  it("refuses an old lease after a session change, even when the same session comes back", () => {
    const cache = new BlobCache(100);
    cache.setSession(session);
    const old = cache.capture(session);
    cache.put(old, "a", blob(1));
    cache.setSession({ sessionId: "t", userId: "u" });
    cache.setSession(session);
    expect(cache.get(old, "a")).toBeNull();
    expect(cache.put(old, "a", blob(1))).toBe(false);
    expect(cache.capture({ sessionId: "t", userId: "u" })).toBeNull();
  });
});

describe("resumable download state", () => {
  it("keeps one session per id and reads bad stored values as empty", () => {
    saveDownloadSession({ id: "f", conversationId: "c", filename: "a", size: 10, transferred: 2 });
    saveDownloadSession({ id: "f", conversationId: "c", filename: "a", size: 10, transferred: 6 });
    expect(downloadSessions()).toEqual([{ id: "f", conversationId: "c", filename: "a", size: 10, transferred: 6 }]);
    for (const bad of ["{", '{"a":1}', "null"]) {
      localStorage.setItem("velmio-file-download-sessions", bad);
      expect(downloadSessions()).toEqual([]);
    }
  });

  it("deletes the chunks of exactly one file id, not of ids it prefixes", async () => {
    await putCachedChunk("ab", 0, new Uint8Array([1]));
    await putCachedChunk("abc", 0, new Uint8Array([2]));
    await putCachedChunk("ab", 1, new Uint8Array([3]));
    await deleteCachedChunks("ab");
    expect(await getCachedChunk("ab", 0)).toBeNull();
    expect(await getCachedChunk("ab", 1)).toBeNull();
    expect(await getCachedChunk("abc", 0)).toEqual(new Uint8Array([2]));
  });

  it("reads a chunk stored as bytes inside the record, as earlier versions stored them", async () => {
    await putCachedChunk("other", 0, new Uint8Array([1]));
    const db = await new Promise<IDBDatabase>((resolve) => {
      const request = indexedDB.open("velmio-file-downloads", 1);
      request.onsuccess = () => resolve(request.result);
    });
    await new Promise((resolve) => {
      const tx = db.transaction("chunks", "readwrite");
      tx.objectStore("chunks").put({ id: "old", index: 0, data: new Uint8Array([7, 8]) });
      tx.oncomplete = resolve;
    });
    db.close();
    expect(await getCachedChunk("old", 0)).toEqual(new Uint8Array([7, 8]));
  });
});
