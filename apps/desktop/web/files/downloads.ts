// The download pipeline of one attachment: the memory cache, the shell's local copy, or the server's
// encrypted chunks (resumable through the chunk cache), decrypted and checked against the digest.
import { apiPath, apiRequest, type AuthSession } from "../core/api";
import * as deviceKeys from "../core/deviceKeys";
import { base64UrlDecode, base64UrlEncode } from "../core/deviceKeys";
import type { FileKeyEnvelope } from "../core/records";
import { cachedFileExists, readDownloadedFile, storedParts, type StoredPartBridge } from "./shellFiles";
import type { Hasher } from "./uploads";
import {
  blobCache,
  downloadSessions,
  finishTransfer,
  openChunkCache,
  quiet,
  removeDownloadSession,
  removeTransfer,
  saveDownloadSession,
  updateTransfer,
  type BlobCache,
  type ChunkCache,
  type PauseController,
} from "./transfers";

export const downloadTexts = {
  cancelled: "下载已取消",
  noConversation: "文件会话信息缺失，请让发送方重新发送",
  chunkUnreadable: "无法读取文件分片",
  chunkBroken: "文件分片不完整，请让发送方重新发送",
  digest: "文件完整性校验失败",
  fallback: "文件加载失败",
} as const;

interface DownloadFile {
  id: string;
  conversationId: string;
  filename: string;
  /** Decimal text. */
  size: string;
  mime: string;
  /** What the message's descriptor says, when it says it. */
  chunkCount?: number;
}

interface FileMetadata {
  conversationId?: string;
  ownerUserId?: string;
  /** Decimal text, when the server repeats it. */
  size?: unknown;
  chunkCount: unknown;
  noncePrefix: string;
  blake3: string;
  mime?: string;
  keyEnvelopes?: FileKeyEnvelope[];
}

export interface DownloadDeps {
  request(path: string, options?: { method?: string; body?: unknown; signal?: AbortSignal }): Promise<unknown>;
  fetchBinary(path: string, init: RequestInit): Promise<Response>;
  registerDeviceKey(): Promise<unknown>;
  unwrapFileKey(descriptor: { keyEnvelopes?: FileKeyEnvelope[] }, deviceId: string): Promise<Uint8Array>;
  rewrapFileKey(conversationId: string, fileKey: Uint8Array): Promise<FileKeyEnvelope[]>;
  decryptChunk(
    fileKey: Uint8Array,
    noncePrefix: Uint8Array,
    index: number,
    ciphertext: Uint8Array,
  ): Promise<Uint8Array>;
  createHasher(): Hasher;
  cachedFileExists(userId: string, fileId: string): Promise<boolean>;
  readDownloadedFile(userId: string, fileId: string, start: number, end: number): Promise<ArrayBuffer>;
  cache: BlobCache;
  /** Files larger than this go to the shell's store chunk by chunk instead of page memory. */
  memoryCap: number;
  parts: StoredPartBridge;
  openChunkCache(): Promise<ChunkCache>;
  now(): number;
}

/** The most a download holds in page memory: 256 MiB. */
const pageMemoryCap = 268_435_456;

const defaultDownloadDeps = (): DownloadDeps => ({
  request: (path, options) => apiRequest(path, options),
  fetchBinary: (path, init) => deviceKeys.fetchBinary(path, init),
  registerDeviceKey: () => deviceKeys.registerDeviceKey(),
  unwrapFileKey: (descriptor, d) => deviceKeys.unwrapFileKey(descriptor, d),
  rewrapFileKey: (c, k) => deviceKeys.rewrapFileKey(c, k),
  decryptChunk: (k, p, i, b) => deviceKeys.decryptChunk(k, p, i, b),
  createHasher: () => deviceKeys.createStreamHasher(),
  cachedFileExists,
  readDownloadedFile,
  cache: blobCache,
  memoryCap: pageMemoryCap,
  parts: storedParts,
  openChunkCache,
  now: () => performance.now(),
});

export interface DownloadRequest {
  file: DownloadFile;
  auth: AuthSession;
  pause: PauseController;
  signal: AbortSignal;
  /** The view's cancelled flag, read at every checkpoint. */
  cancelled: () => boolean;
  userAction: boolean;
  onProgress: (fraction: number) => void;
}

export interface DownloadResult {
  /** Null for a file above the memory cap: its bytes are only in the shell's store. */
  blob: Blob | null;
  fromLocal: boolean;
}

const rangeBytes = 4_194_304;

const nextTask = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

/** The declared size as a number, or null when it is no size a file can have. */
function declaredSize(size: unknown): number | null {
  if (typeof size !== "string" || !/^\d{1,16}$/.test(size)) return null;
  const n = Number(size);
  return n <= deviceKeys.maxFileSize ? n : null;
}

/** How many chunks a file of `size` bytes travels in; an empty file still has its one (empty) chunk. */
export function chunkCountFor(size: number): number {
  return size === 0 ? 1 : Math.ceil(size / deviceKeys.fileChunkSize);
}

/**
 * The most plaintext chunk `index` of a file may hold: a whole chunk, or what is left of the
 * declared size after the chunks before it.
 */
function chunkLimit(size: number, index: number): number {
  return Math.max(0, Math.min(deviceKeys.fileChunkSize, size - index * deviceKeys.fileChunkSize));
}

/** The GCM tag after each chunk's ciphertext. */
const chunkTagBytes = 16;

/**
 * A response body of at most `limit` bytes, or null as soon as it shows itself longer. The body is
 * read as it comes, so a server that sends more than it may (or a small compressed body that
 * unpacks to much more) is not read to its end.
 */
async function boundedBody(response: Response, limit: number): Promise<Uint8Array | null> {
  if (!response.body) {
    const whole = new Uint8Array(await response.arrayBuffer());
    return whole.length > limit ? null : whole;
  }
  const reader = response.body.getReader();
  const parts: Uint8Array[] = [];
  let total = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    total += value.length;
    if (total > limit) {
      await reader.cancel().catch(() => undefined);
      return null;
    }
    parts.push(value);
  }
  if (parts.length === 1) return parts[0];
  const bytes = new Uint8Array(total);
  let at = 0;
  for (const part of parts) {
    bytes.set(part, at);
    at += part.length;
  }
  return bytes;
}

export async function downloadAttachment(
  request: DownloadRequest,
  overrides: Partial<DownloadDeps> = {},
): Promise<DownloadResult> {
  const deps = { ...defaultDownloadDeps(), ...overrides };
  const { file, auth, pause, signal, onProgress } = request;
  const lease = deps.cache.capture({ sessionId: auth.sessionId, userId: auth.user.id });
  const hit = deps.cache.get(lease, file.id);
  if (hit) {
    onProgress(1);
    return { blob: hit, fromLocal: false };
  }
  const recordId = `download:${file.id}`;
  const declared = declaredSize(file.size);
  const size = declared ?? 0;
  const streamed = size > deps.memoryCap;
  const userId = auth.user.id;
  const cancelled = () => request.cancelled() || signal.aborted;
  const checkpoint = async () => {
    await pause.wait(signal).catch(() => undefined);
    if (cancelled()) throw new Error(downloadTexts.cancelled);
  };
  updateTransfer({
    id: recordId,
    conversationId: file.conversationId ?? "",
    filename: file.filename,
    size,
    transferred: 0,
    speed: 0,
    status: "下载中",
    outgoing: false,
    background: !request.userAction,
    error: "",
  });
  const started = deps.now();
  let partBroken = false;
  // One connection to the chunk cache for the whole run, opened with the network part.
  let chunkCache: ChunkCache | null = null;
  // The one chunk-cache write under way; every delete of cached chunks, and the end of the run, waits for it.
  let writing: Promise<void> = Promise.resolve();
  // The progress of the chunks, reported in order once each is both stored and handled.
  let reported: Promise<void> = Promise.resolve();
  const settled = async () => void (await Promise.allSettled([writing, reported]));
  try {
    // Every memory bound below trusts the declared size, so a descriptor that does not add up is not fetched.
    if (declared === null || (file.chunkCount !== undefined && file.chunkCount !== chunkCountFor(size)))
      throw new Error(downloadTexts.fallback);
    if (await deps.cachedFileExists(userId, file.id).catch(() => false)) {
      if (streamed) {
        removeTransfer(recordId);
        onProgress(1);
        return { blob: null, fromLocal: true };
      }
      const parts: ArrayBuffer[] = [];
      for (let start = 0; start < size; start += rangeBytes) {
        await checkpoint();
        parts.push(await deps.readDownloadedFile(userId, file.id, start, Math.min(size, start + rangeBytes)));
        onProgress(Math.min(1, (start + rangeBytes) / size));
      }
      await checkpoint();
      const blob = new Blob(parts, { type: file.mime });
      deps.cache.put(lease, file.id, blob);
      removeTransfer(recordId);
      return { blob, fromLocal: true };
    }

    onProgress(0);
    const session = {
      id: file.id,
      conversationId: file.conversationId ?? "",
      filename: file.filename,
      size,
      transferred: 0,
    };
    // Chunks are only cached by a download that has a session: without an earlier one there are none to read.
    const resumable = downloadSessions().some((s) => s?.id === file.id);
    saveDownloadSession(session);
    await deps.registerDeviceKey();
    const meta = (await deps.request(apiPath`/files/${file.id}`, { signal })) as FileMetadata;
    if (!meta?.conversationId) throw new Error(downloadTexts.noConversation);
    const metaSize = typeof meta.size === "number" ? String(meta.size) : meta.size;
    if (meta.chunkCount !== chunkCountFor(size) || (metaSize !== undefined && metaSize !== file.size))
      throw new Error(downloadTexts.fallback);
    const fileKey = await deps.unwrapFileKey(meta, auth.deviceId);
    if (meta.ownerUserId === auth.user.id) {
      try {
        const keyEnvelopes = await deps.rewrapFileKey(meta.conversationId, fileKey);
        await deps.request(apiPath`/files/${file.id}/envelopes`, { method: "POST", body: { keyEnvelopes } });
      } catch {
        // Other devices get their envelopes on a later download.
      }
    }
    const noncePrefix = base64UrlDecode(meta.noncePrefix);
    const plain: Blob[] = [];
    const count = chunkCountFor(size);
    const cache = (chunkCache = await deps.openChunkCache());
    // A large file is written to the store as it comes; an earlier attempt's part is kept
    // up to where it got, and its chunks are only hashed again.
    const written = streamed ? await deps.parts.partSize(userId, file.id).catch(() => 0) : 0;
    // One chunk's ciphertext, from the cache or the server, and the write that stores a fetched one.
    const fetchChunk = async (i: number): Promise<{ sealed: Uint8Array; stored: Promise<void> }> => {
      await checkpoint();
      const sealedLimit = chunkLimit(size, i) + chunkTagBytes;
      const cached = resumable ? await cache.get(file.id, i) : null;
      if (cached && cached.length <= sealedLimit) return { sealed: cached, stored: Promise.resolve() };
      await checkpoint();
      const response = await deps.fetchBinary(apiPath`/files/${file.id}/chunks/${i}`, { signal });
      if (!response.ok) throw new Error(downloadTexts.chunkUnreadable);
      const sealed = await boundedBody(response, sealedLimit);
      if (!sealed) throw new Error(downloadTexts.chunkBroken);
      // One cache write at a time, each holding its chunk: the chunk after this one is not requested
      // before the write before this one has ended. The write starts once that request has left.
      await writing;
      const stored = nextTask().then(() => cache.put(file.id, i, sealed));
      writing = stored;
      return { sealed, stored };
    };
    const openChunk = async (i: number, sealed: Uint8Array, stored: Promise<void>): Promise<Uint8Array> => {
      try {
        return await deps.decryptChunk(fileKey, noncePrefix, i, sealed);
      } catch {
        // A damaged chunk must not stay cached, or every retry would fail on it again.
        await stored;
        await cache.delete(file.id, i);
        throw new Error(downloadTexts.chunkBroken);
      }
    };
    const finished = (i: number) => {
      onProgress((i + 1) / count);
      const transferred = Math.min(size, Math.round((size * (i + 1)) / count));
      saveDownloadSession({ ...session, transferred });
      updateTransfer({
        id: recordId,
        transferred,
        status: "下载中",
        speed: transferred / Math.max(0.001, (deps.now() - started) / 1000),
      });
    };
    // Chunks are fetched strictly one after another, each as soon as the one before it is in. Beside
    // the next fetch go the chunk's one cache write, its decryption, its hashing (in the hasher's
    // worker) and, for a large file, its write into the store. A chunk counts as done (its progress,
    // the stored session) only once it is in the cache and, for a large file, in the store: what a
    // restarted program resumes from never claims more than is there.
    const hasher = deps.createHasher();
    let digest = "";
    let offset = 0;
    let next: Promise<{ sealed: Uint8Array; stored: Promise<void> }> | undefined =
      count > 0 ? quiet(fetchChunk(0)) : undefined;
    // The store's write of the previous chunk, going on while this one is opened.
    let appending: Promise<void> = Promise.resolve();
    try {
      for (let i = 0; i < count; i += 1) {
        const { sealed, stored } = await next!;
        next = i + 1 < count ? quiet(fetchChunk(i + 1)) : undefined;
        const opened = await openChunk(i, sealed, stored);
        if (cancelled()) throw new Error(downloadTexts.cancelled);
        // Checked on the ciphertext already; the plaintext must not take the total past the size either.
        if (offset + opened.length > size || opened.length > chunkLimit(size, i))
          throw new Error(downloadTexts.chunkBroken);
        hasher.update(opened);
        if (!streamed) plain.push(new Blob([opened as Uint8Array<ArrayBuffer>]));
        else {
          await appending;
          const at = offset;
          appending =
            at + opened.length > written
              ? quiet(
                  deps.parts.appendPart(userId, file.id, at, opened as Uint8Array<ArrayBuffer>).then(
                    () => undefined,
                    (error: unknown) => {
                      // The shell has dropped the part; the next attempt starts it again.
                      partBroken = true;
                      throw error;
                    },
                  ),
                )
              : Promise.resolve();
        }
        const done = Promise.all([stored, appending]);
        reported = quiet(reported.then(() => done).then(() => finished(i)));
        offset += opened.length;
      }
      await appending;
      await reported;
      digest = base64UrlEncode(await hasher.digest());
    } finally {
      hasher.close();
      await Promise.allSettled([appending, next]);
    }
    await checkpoint();
    if (digest !== meta.blake3) {
      // Start the next attempt from the server, not from the chunks that gave this file.
      await settled();
      await cache.deleteAll(file.id);
      removeDownloadSession(file.id);
      partBroken = true;
      throw new Error(downloadTexts.digest);
    }
    if (cancelled()) throw new Error(downloadTexts.cancelled);
    if (streamed) {
      await deps.parts.finishPart(userId, { id: file.id, filename: file.filename }, offset).catch((error: unknown) => {
        partBroken = true;
        throw error;
      });
      finishTransfer(recordId, "已完成");
      removeTransfer(recordId);
      await settled();
      await cache.deleteAll(file.id);
      removeDownloadSession(file.id);
      return { blob: null, fromLocal: true };
    }
    const blob = new Blob(plain, { type: meta.mime || file.mime });
    deps.cache.put(lease, file.id, blob);
    finishTransfer(recordId, "已完成");
    removeTransfer(recordId);
    await settled();
    await cache.deleteAll(file.id);
    removeDownloadSession(file.id);
    return { blob, fromLocal: false };
  } catch (error) {
    await settled();
    // A cancelled download leaves nothing behind in the store; a broken one starts again next time.
    if (streamed && (partBroken || request.cancelled()))
      await deps.parts.discardPart(userId, file.id).catch(() => undefined);
    finishTransfer(recordId, request.cancelled() ? "已取消" : "失败");
    throw error;
  } finally {
    chunkCache?.close();
  }
}
