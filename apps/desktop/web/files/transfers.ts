// Page-wide state of file transfers: the registry of records every upload and download publishes,
// the pause gate, the memory cache of decrypted files, and the resumable-download state (sessions in
// localStorage, encrypted chunks in IndexedDB).
import { registerSessionHooks } from "../core/session";
import type { TransferSource } from "../core/appLock";

export type TransferStatus = "等待发送" | "上传中" | "下载中" | "已暂停" | "失败" | "已完成" | "已取消";

export interface TransferRecord {
  id: string;
  conversationId: string;
  filename: string;
  size: number;
  transferred: number;
  speed: number;
  status: TransferStatus;
  outgoing: boolean;
  background?: boolean;
  error: string;
  persistent?: boolean;
  cancel?: () => void;
  pause?: () => void;
  resume?: () => void;
  retry?: () => void;
}

const lingerMs = 5_000;
const records = new Map<string, TransferRecord>();
const removals = new Map<string, ReturnType<typeof setTimeout>>();
const callbacks = new Set<() => void>();
let snapshot: readonly TransferRecord[] = [];

function changed(): void {
  snapshot = [...records.values()];
  for (const callback of [...callbacks]) callback();
}

function cancelRemoval(id: string): void {
  const timer = removals.get(id);
  if (timer !== undefined) {
    clearTimeout(timer);
    removals.delete(id);
  }
}

export function getTransfers(): readonly TransferRecord[] {
  return snapshot;
}

/** The transfer store as the PIN lock reads it. */
export const transferSource: TransferSource = {
  current: () => getTransfers(),
  subscribe: (listener) => subscribeTransfers(listener),
};

export function subscribeTransfers(callback: () => void): () => void {
  const entry = () => callback();
  callbacks.add(entry);
  return () => {
    callbacks.delete(entry);
  };
}

export function putTransfer(record: TransferRecord): void {
  cancelRemoval(record.id);
  records.set(record.id, record);
  changed();
}

export function updateTransfer(patch: Partial<TransferRecord> & { id: string }): void {
  const previous = records.get(patch.id);
  putTransfer((previous ? { ...previous, ...patch } : patch) as TransferRecord);
}

export function finishTransfer(id: string, status: TransferStatus, extra: Partial<TransferRecord> = {}): void {
  const previous = records.get(id);
  if (!previous) return;
  const record = { ...previous, ...extra, status };
  putTransfer(record);
  if (status === "失败" && record.persistent) return;
  removals.set(
    id,
    setTimeout(() => {
      removals.delete(id);
      records.delete(id);
      changed();
    }, lingerMs),
  );
}

export function removeTransfer(id: string): void {
  cancelRemoval(id);
  if (records.delete(id)) changed();
}

/** The same promise, its rejection marked as handled: a transfer step started ahead, awaited later or dropped with its run. */
export function quiet<T>(promise: Promise<T>): Promise<T> {
  promise.catch(() => undefined);
  return promise;
}

// ---------------------------------------------------------------------------
// Pause gate.

export class PauseController {
  paused = false;
  readonly listeners = new Set<() => void>();

  pause(): void {
    this.paused = true;
  }

  resume(): void {
    this.paused = false;
    for (const listener of [...this.listeners]) listener();
  }

  async wait(signal?: AbortSignal): Promise<void> {
    while (this.paused && !signal?.aborted) {
      await new Promise<void>((resolve) => {
        const wake = () => {
          this.listeners.delete(wake);
          signal?.removeEventListener("abort", wake);
          resolve();
        };
        this.listeners.add(wake);
        signal?.addEventListener("abort", wake);
      });
    }
    if (signal?.aborted) throw new DOMException("传输已终止", "AbortError");
  }
}

// ---------------------------------------------------------------------------
// Decrypted files in memory, tied to one signed-in session.

export interface BlobLease {
  sessionId: string;
  userId: string;
}

const blobCacheLimit = 134_217_728;

export class BlobCache {
  lease: BlobLease | null = null;
  readonly entries = new Map<string, Blob>();
  bytes = 0;

  constructor(readonly limit: number = blobCacheLimit) {}

  private same(session: BlobLease | null): boolean {
    return (
      !!session && !!this.lease && session.sessionId === this.lease.sessionId && session.userId === this.lease.userId
    );
  }

  setSession(session: BlobLease | null): void {
    if (session && this.same(session)) return;
    this.clear();
    if (session) this.lease = { sessionId: session.sessionId, userId: session.userId };
  }

  clear(): void {
    this.lease = null;
    this.entries.clear();
    this.bytes = 0;
  }

  capture(session: BlobLease): BlobLease | null {
    return this.same(session) ? this.lease : null;
  }

  get(lease: BlobLease | null, id: string): Blob | null {
    if (!lease || lease !== this.lease) return null;
    const blob = this.entries.get(id);
    if (!blob) return null;
    this.entries.delete(id);
    this.entries.set(id, blob);
    return blob;
  }

  put(lease: BlobLease | null, id: string, blob: Blob): boolean {
    if (!lease || lease !== this.lease || blob.size > this.limit) return false;
    const previous = this.entries.get(id);
    if (previous) {
      this.entries.delete(id);
      this.bytes -= previous.size;
    }
    for (const [key, entry] of this.entries) {
      if (this.bytes + blob.size <= this.limit) break;
      this.entries.delete(key);
      this.bytes -= entry.size;
    }
    this.entries.set(id, blob);
    this.bytes += blob.size;
    return true;
  }
}

export const blobCache = new BlobCache();
registerSessionHooks({ setSession: (lease) => blobCache.setSession(lease), clear: () => blobCache.clear() });

// ---------------------------------------------------------------------------
// Unfinished network downloads.

export interface DownloadSession {
  id: string;
  conversationId: string;
  filename: string;
  size: number;
  transferred: number;
}

const downloadSessionsKey = "velmio-file-download-sessions";

/** A JSON array kept under one localStorage key: unreadable values read as empty, failed writes are ignored. */
export function storedList<T>(key: string): { read(): T[]; write(list: T[]): void } {
  return {
    read: () => {
      try {
        const value = JSON.parse(localStorage.getItem(key) ?? "[]") as unknown;
        return Array.isArray(value) ? (value as T[]) : [];
      } catch {
        return [];
      }
    },
    write: (list) => {
      try {
        localStorage.setItem(key, JSON.stringify(list));
      } catch {
        // Storage full or unavailable: the transfer goes on without its resumable record.
      }
    },
  };
}

const downloadList = storedList<DownloadSession>(downloadSessionsKey);

export function downloadSessions(): DownloadSession[] {
  return downloadList.read();
}

export function saveDownloadSession(session: DownloadSession): void {
  downloadList.write([...downloadList.read().filter((s) => s?.id !== session.id), session]);
}

export function removeDownloadSession(id: string): void {
  downloadList.write(downloadList.read().filter((s) => s?.id !== id));
}

// ---------------------------------------------------------------------------
// Encrypted chunks of unfinished downloads, in IndexedDB.

const chunkDbName = "velmio-file-downloads";
const chunkStore = "chunks";

function openChunkDb(): Promise<IDBDatabase | null> {
  return new Promise((resolve) => {
    let request: IDBOpenDBRequest;
    try {
      if (typeof indexedDB === "undefined") return resolve(null);
      request = indexedDB.open(chunkDbName, 1);
    } catch {
      return resolve(null);
    }
    request.onupgradeneeded = () => {
      if (!request.result.objectStoreNames.contains(chunkStore))
        request.result.createObjectStore(chunkStore, { keyPath: ["id", "index"] });
    };
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => resolve(null);
    request.onblocked = () => resolve(null);
  });
}

/** Runs one transaction on the chunk store of `db`; resolves with `result` when it completes, `fallback` on any failure. */
function withChunks<T>(
  db: IDBDatabase,
  mode: IDBTransactionMode,
  fallback: T,
  run: (store: IDBObjectStore, done: (value: T) => void) => void,
): Promise<T> {
  return new Promise<T>((resolve) => {
    let result = fallback;
    try {
      const tx = db.transaction(chunkStore, mode);
      tx.oncomplete = () => resolve(result);
      tx.onerror = () => resolve(fallback);
      tx.onabort = () => resolve(fallback);
      run(tx.objectStore(chunkStore), (value) => {
        result = value;
      });
    } catch {
      resolve(fallback);
    }
  });
}

/** The bytes of a stored chunk value, or null for anything else. */
async function chunkBytes(data: unknown): Promise<Uint8Array | null> {
  try {
    // Checked by shape, not by class: stored values may come back from another realm.
    if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
    if (Object.prototype.toString.call(data) === "[object ArrayBuffer]") return new Uint8Array(data as ArrayBuffer);
    if (data && typeof (data as Blob).arrayBuffer === "function")
      return new Uint8Array(await (data as Blob).arrayBuffer());
  } catch {
    // An unreadable entry counts as a chunk that is not cached.
  }
  return null;
}

/**
 * The chunk cache on one open connection: a download keeps it for its whole run instead of opening
 * the database for every chunk. Without a database every read finds nothing and every write does
 * nothing; each operation is one transaction and resolves once it has completed (or failed).
 */
export interface ChunkCache {
  get(id: string, index: number): Promise<Uint8Array | null>;
  /**
   * Stores the chunk's bytes as a `Blob`: the engine writes those to a file of their own, several
   * times faster than bytes inside the record (which also make deleting them slow).
   */
  put(id: string, index: number, data: Uint8Array): Promise<void>;
  delete(id: string, index: number): Promise<void>;
  /** Deletes every cached chunk of exactly this file id (a key range over [id, index]). */
  deleteAll(id: string): Promise<void>;
  close(): void;
}

export async function openChunkCache(): Promise<ChunkCache> {
  const db = await openChunkDb();
  if (db) db.onversionchange = () => db.close();
  const run = <T>(
    mode: IDBTransactionMode,
    fallback: T,
    body: (store: IDBObjectStore, done: (value: T) => void) => void,
  ) => (db ? withChunks(db, mode, fallback, body) : Promise.resolve(fallback));
  return {
    get: async (id, index) =>
      chunkBytes(
        await run<unknown>("readonly", null, (store, done) => {
          const request = store.get([id, index]);
          request.onsuccess = () => done((request.result as { data?: unknown } | undefined)?.data ?? null);
        }),
      ),
    put: (id, index, data) => {
      const bytes = new Blob([data as Uint8Array<ArrayBuffer>]);
      return run("readwrite", undefined, (store) => {
        store.put({ id, index, data: bytes });
      });
    },
    delete: (id, index) =>
      run("readwrite", undefined, (store) => {
        store.delete([id, index]);
      }),
    deleteAll: (id) =>
      run("readwrite", undefined, (store) => {
        store.delete(IDBKeyRange.bound([id, -Infinity], [id, Infinity]));
      }),
    close: () => db?.close(),
  };
}

/** One operation on a connection of its own. */
async function once<T>(operation: (cache: ChunkCache) => Promise<T>): Promise<T> {
  const cache = await openChunkCache();
  try {
    return await operation(cache);
  } finally {
    cache.close();
  }
}

export const getCachedChunk = (id: string, index: number) => once((cache) => cache.get(id, index));
export const putCachedChunk = (id: string, index: number, data: Uint8Array) =>
  once((cache) => cache.put(id, index, data));
export const deleteCachedChunks = (id: string) => once((cache) => cache.deleteAll(id));
