// Encrypted, chunked, resumable uploads of files and voice messages, ending in the file message.
// Every upload shows to the rest of the page only as an outgoing record in the transfer registry;
// its resumable state lives in localStorage until the message is posted or the user cancels.
import { apiPath, apiRequest, randomUuid, type AuthSession } from "../core/api";
import { acquireBusy } from "../core/busy";
import * as deviceKeys from "../core/deviceKeys";
import { base64UrlDecode, base64UrlEncode } from "../core/deviceKeys";
import type { ChatMessage, FileKeyEnvelope } from "../core/records";
import { errorText } from "../core/errorText";
import { releaseSource, type FileSource } from "./shellFiles";
import { readRange, type SizedSource } from "./sources";
import { PauseController, quiet, removeTransfer, storedList, updateTransfer, type TransferStatus } from "./transfers";

const uploadSessionsKey = "velmio-file-upload-sessions";

const texts = {
  unfinished: "上传尚未完成，请继续上传",
  cancelled: "上传已取消",
  noSource: "请重新选择原文件",
  mismatch: "原文件内容不一致，请重新选择原文件",
  otherFile: "请选择内容相同的原文件以继续上传",
  chunkFailed: "分片上传失败",
  retryFailed: "无法继续上传，请重试",
  sendFailed: "文件发送失败，请重试",
} as const;

interface UploadInit {
  id: string;
  chunkCount: number;
  [key: string]: unknown;
}

export interface UploadSession {
  init: UploadInit;
  progressId: string;
  conversationId: string;
  clientMessageId: string;
  quoteMessageId?: string;
  voiceDurationMs?: number;
  completed?: boolean;
  digest?: string;
  ownerId: string;
  verifiedChunks: number;
  prefixDigest?: string;
  /** How many leading chunks the server has acknowledged (or already had): the progress a restored upload shows. */
  sentChunks?: number;
  filename: string;
  size: number;
  crypto: { noncePrefix: string; envelopes: FileKeyEnvelope[]; fileKey?: string };
}

interface KeyMaterial {
  fileKey: Uint8Array;
  noncePrefix: Uint8Array;
}

const sessionList = storedList<UploadSession>(uploadSessionsKey);

export function uploadSessions(): UploadSession[] {
  return sessionList.read();
}

/** The stored form: the fields in their order, never the file key. */
function stored(session: UploadSession): UploadSession {
  const out: Record<string, unknown> = {};
  const s = session as unknown as Record<string, unknown>;
  for (const key of [
    "init",
    "progressId",
    "conversationId",
    "clientMessageId",
    "quoteMessageId",
    "voiceDurationMs",
    "completed",
    "digest",
    "ownerId",
    "verifiedChunks",
    "prefixDigest",
    "sentChunks",
    "filename",
    "size",
  ]) {
    if (s[key] !== undefined) out[key] = s[key];
  }
  out.crypto = { noncePrefix: session.crypto.noncePrefix, envelopes: session.crypto.envelopes };
  return out as unknown as UploadSession;
}

function saveUploadSession(session: UploadSession): void {
  sessionList.write([...sessionList.read().filter((s) => s?.init?.id !== session.init.id), stored(session)]);
}

function removeUploadSession(fileId: string): void {
  sessionList.write(sessionList.read().filter((s) => s?.init?.id !== fileId));
}

/** What the manager needs from outside; tests replace parts of it. */
export interface UploadDeps {
  request(path: string, options?: { method?: string; body?: unknown; signal?: AbortSignal }): Promise<unknown>;
  fetchBinary(path: string, init: RequestInit): Promise<Response>;
  prepareFileEncryption(
    conversationId: string,
    deviceId: string,
  ): Promise<{ fileKey: Uint8Array; noncePrefix: Uint8Array; envelopes: FileKeyEnvelope[] }>;
  unwrapFileKey(descriptor: { keyEnvelopes?: FileKeyEnvelope[] }, deviceId: string): Promise<Uint8Array>;
  encryptChunk(fileKey: Uint8Array, noncePrefix: Uint8Array, index: number, plaintext: Uint8Array): Promise<Uint8Array>;
  createHasher(): Hasher;
  pickFile(): FilePick;
  now(): number;
}

export type Hasher = deviceKeys.StreamHasher;

/** An open file picker: `chosen` settles with the file or null; `cancel` closes it. */
export interface FilePick {
  chosen: Promise<File | null>;
  cancel: () => void;
}

/** The hidden single-file chooser. Ends on a choice, on `cancel`, or when the window regains focus without a choice. */
export function pickFileFromDocument(doc: Document = document, focusGraceMs = 1_000): FilePick {
  const input = doc.createElement("input");
  input.type = "file";
  input.style.display = "none";
  const release = acquireBusy();
  let settle: (file: File | null) => void = () => undefined;
  let focusTimer: ReturnType<typeof setTimeout> | undefined;
  const view = doc.defaultView;
  const chosen = new Promise<File | null>((resolve) => {
    settle = (file) => {
      settle = () => undefined;
      clearTimeout(focusTimer);
      view?.removeEventListener("focus", onFocus);
      input.remove();
      release();
      resolve(file);
    };
  });
  // Some choosers never send `cancel`: a window that has its focus back and no choice a second later ends the pick.
  const onFocus = () => {
    clearTimeout(focusTimer);
    focusTimer = setTimeout(() => settle(input.files?.[0] ?? null), focusGraceMs);
  };
  input.addEventListener("change", () => settle(input.files?.[0] ?? null));
  input.addEventListener("cancel", () => settle(null));
  view?.addEventListener("focus", onFocus);
  doc.body.append(input);
  input.click();
  return { chosen, cancel: () => settle(null) };
}

const defaultDeps = (): UploadDeps => ({
  request: (path, options) => apiRequest(path, options),
  fetchBinary: (path, init) => deviceKeys.fetchBinary(path, init),
  prepareFileEncryption: (c, d) => deviceKeys.prepareFileEncryption(c, d),
  unwrapFileKey: (descriptor, d) => deviceKeys.unwrapFileKey(descriptor, d),
  encryptChunk: (k, p, i, b) => deviceKeys.encryptChunk(k, p, i, b),
  createHasher: () => deviceKeys.createStreamHasher(),
  pickFile: () => pickFileFromDocument(),
  now: () => performance.now(),
});

interface UploadTask {
  id: string;
  conversationId: string;
  file?: FileSource;
  filename: string;
  size: number;
  clientMessageId: string;
  quoteMessageId?: string;
  voiceDurationMs?: number;
  session?: UploadSession;
  material?: KeyMaterial;
  cancelled: boolean;
  running: boolean;
  selecting: boolean;
  pause: PauseController;
  controller?: AbortController;
  cancelSelection?: () => void;
  transferred: number;
  speed: number;
}

class MismatchError extends Error {}

/** What a stored session shows as done: the acknowledged chunks (a record from before they were kept: all but the last hashed). */
function restoredBytes(session: UploadSession): number {
  const size = Number(session.size) || 0;
  if (session.digest || session.completed) return size;
  const chunks = Number(session.sentChunks ?? (session.verifiedChunks ?? 0) - 1) || 0;
  return Math.min(size, Math.max(0, chunks) * deviceKeys.fileChunkSize);
}

const asError = (error: unknown) => (error instanceof Error ? error : new Error(String(error)));

export class UploadManager {
  private readonly tasks = new Map<string, UploadTask>();
  private disposed = false;
  private readonly deps: UploadDeps;

  constructor(
    private readonly auth: AuthSession,
    private readonly onSent: (message: ChatMessage) => void,
    deps: Partial<UploadDeps> = {},
  ) {
    this.deps = { ...defaultDeps(), ...deps };
  }

  private publish(
    task: UploadTask,
    status: TransferStatus,
    error = "",
    transferred = task.transferred,
    speed = task.speed,
  ): void {
    task.transferred = transferred;
    task.speed = speed;
    updateTransfer({
      id: task.id,
      conversationId: task.conversationId,
      filename: task.filename,
      size: task.size,
      transferred,
      speed,
      outgoing: true,
      status: task.pause.paused && status !== "失败" ? "已暂停" : status,
      error,
      persistent: true,
      cancel: () => this.cancel(task),
      pause: () => {
        task.pause.pause();
        this.publish(task, "上传中");
      },
      resume: () => {
        task.pause.resume();
        if (task.running) this.publish(task, "上传中");
        else this.startRetry(task);
      },
      retry: () => this.startRetry(task),
    });
  }

  private startRetry(task: UploadTask): void {
    this.retry(task).catch((error: unknown) => {
      if (!this.disposed && !task.cancelled)
        this.publish(task, "失败", errorText(asError(error), texts.retryFailed, true));
    });
  }

  restore(): void {
    // Strip any plaintext file key that an older version left in a record, whoever's it is.
    const all = sessionList.read().filter((s) => s && typeof s === "object" && s.init && typeof s.init.id === "string");
    const legacyKeys = new Map<string, string>();
    for (const s of all) if (s.crypto?.fileKey) legacyKeys.set(s.init.id, s.crypto.fileKey);
    if (legacyKeys.size > 0) sessionList.write(all.map(stored));
    for (const session of all) {
      if (session.ownerId && session.ownerId !== this.auth.user.id) continue;
      if (this.tasks.has(session.progressId)) continue;
      if (!session.clientMessageId) session.clientMessageId = randomUuid();
      const task = this.newTask(
        session.progressId,
        session.conversationId,
        undefined,
        session.filename,
        session.size,
        session.clientMessageId,
      );
      task.quoteMessageId = session.quoteMessageId;
      task.voiceDurationMs = session.voiceDurationMs;
      task.session = {
        ...session,
        crypto: { noncePrefix: session.crypto?.noncePrefix ?? "", envelopes: session.crypto?.envelopes ?? [] },
      };
      const legacy = legacyKeys.get(session.init.id);
      if (legacy)
        task.material = {
          fileKey: base64UrlDecode(legacy),
          noncePrefix: base64UrlDecode(task.session.crypto.noncePrefix),
        };
      this.tasks.set(task.id, task);
      this.publish(task, "失败", texts.unfinished, restoredBytes(task.session));
    }
  }

  private newTask(
    id: string,
    conversationId: string,
    file: FileSource | undefined,
    filename: string,
    size: number,
    clientMessageId: string,
  ): UploadTask {
    return {
      id,
      conversationId,
      file,
      filename,
      size,
      clientMessageId,
      cancelled: false,
      running: false,
      selecting: false,
      pause: new PauseController(),
      transferred: 0,
      speed: 0,
    };
  }

  async enqueue(
    conversationId: string,
    sources: readonly FileSource[],
    quoteMessageId?: string,
    voiceDurationMs?: number,
  ): Promise<void> {
    const queue: UploadTask[] = [];
    sources.forEach((source, index) => {
      const task = this.newTask(
        `upload:${randomUuid()}`,
        conversationId,
        source,
        source.name ?? "",
        source.size,
        randomUuid(),
      );
      if (index === 0 && quoteMessageId) task.quoteMessageId = quoteMessageId;
      if (voiceDurationMs !== undefined) task.voiceDurationMs = voiceDurationMs;
      this.tasks.set(task.id, task);
      this.publish(task, "等待发送");
      queue.push(task);
    });
    for (const task of queue) {
      if (this.disposed) return;
      if (task.cancelled) continue;
      await this.run(task);
    }
  }

  private async checkpoint(task: UploadTask): Promise<void> {
    await task.pause.wait(task.controller?.signal);
    if (task.cancelled || this.disposed) throw new Error(texts.cancelled);
  }

  private save(task: UploadTask): void {
    if (task.session) saveUploadSession(task.session);
  }

  private async run(task: UploadTask): Promise<void> {
    if (task.running || task.cancelled || this.disposed) return;
    task.running = true;
    task.controller = new AbortController();
    const signal = task.controller.signal;
    const started = this.deps.now();
    try {
      this.publish(task, "上传中");
      await this.checkpoint(task);
      if (task.session?.digest && !task.session.completed) {
        await this.complete(task, signal);
      }
      if (!task.session?.completed) {
        const source = task.file;
        if (!source) throw new Error(texts.noSource);
        if (!task.session) await this.createSession(task, source);
        const session = task.session!;
        if (!task.material) {
          const fileKey = await this.deps.unwrapFileKey({ keyEnvelopes: session.crypto.envelopes }, this.auth.deviceId);
          task.material = { fileKey, noncePrefix: base64UrlDecode(session.crypto.noncePrefix) };
        }
        await this.checkpoint(task);
        const status = (await this.deps.request(apiPath`/files/${session.init.id}/upload-status`, { signal })) as {
          missing?: unknown;
        };
        const legacy = (session as Partial<UploadSession>).verifiedChunks === undefined && !session.digest;
        const missing = legacy
          ? null
          : new Set(
              (Array.isArray(status?.missing) ? status.missing : []).filter((i): i is number => typeof i === "number"),
            );
        const verified = session.verifiedChunks ?? 0;
        if (verified > 0 && session.prefixDigest) {
          const prefix = this.deps.createHasher();
          try {
            for (let i = 0; i < verified; i += 1) {
              await this.checkpoint(task);
              prefix.update(await this.readChunk(source, i));
            }
            if (base64UrlEncode(await prefix.digest()) !== session.prefixDigest)
              throw new MismatchError(texts.mismatch);
          } finally {
            prefix.close();
          }
        }
        await this.sendChunks(task, source, missing, started, signal);
        await this.complete(task, signal);
      }
      await this.checkpoint(task);
      const session = task.session!;
      const body: Record<string, unknown> = { clientMessageId: task.clientMessageId };
      if (task.quoteMessageId) body.quoteMessageId = task.quoteMessageId;
      body.fileId = session.init.id;
      if (task.voiceDurationMs !== undefined) body.voiceDurationMs = task.voiceDurationMs;
      const answer = (await this.deps.request(apiPath`/conversations/${task.conversationId}/messages`, {
        method: "POST",
        body,
        signal,
      })) as { message: ChatMessage };
      if (this.disposed || task.cancelled) return;
      this.onSent(answer.message);
      removeUploadSession(session.init.id);
      removeTransfer(task.id);
      releaseSource(task.file);
      this.tasks.delete(task.id);
    } catch (error) {
      this.failed(task, error);
    } finally {
      task.running = false;
      task.controller = undefined;
    }
  }

  private async readChunk(source: SizedSource, index: number): Promise<Uint8Array> {
    const start = index * deviceKeys.fileChunkSize;
    return readRange(source, start, Math.min(source.size, start + deviceKeys.fileChunkSize));
  }

  private async createSession(task: UploadTask, source: FileSource): Promise<void> {
    const material = await this.deps.prepareFileEncryption(task.conversationId, this.auth.deviceId);
    await this.checkpoint(task);
    // Not aborted by a cancel: the answer names the server's file, which the failure path then deletes.
    const init = (await this.deps.request("/files/init", {
      method: "POST",
      body: {
        conversationId: task.conversationId,
        filename: source.name ?? "",
        size: String(source.size),
        mime: source.type || "application/octet-stream",
        noncePrefix: base64UrlEncode(material.noncePrefix),
        encryptionVersion: 1,
        keyEnvelopes: material.envelopes,
      },
    })) as UploadInit;
    task.session = {
      init,
      progressId: task.id,
      conversationId: task.conversationId,
      clientMessageId: task.clientMessageId,
      quoteMessageId: task.quoteMessageId,
      voiceDurationMs: task.voiceDurationMs,
      ownerId: this.auth.user.id,
      verifiedChunks: 0,
      sentChunks: 0,
      filename: source.name ?? "",
      size: source.size,
      crypto: { noncePrefix: base64UrlEncode(material.noncePrefix), envelopes: material.envelopes },
    };
    task.material = { fileKey: material.fileKey, noncePrefix: material.noncePrefix };
    this.save(task);
    // The page only slices; a server that counts chunks differently would get a file it cannot assemble.
    if (init.chunkCount !== Math.ceil(source.size / deviceKeys.fileChunkSize)) {
      removeUploadSession(init.id);
      task.session = undefined;
      task.material = undefined;
      await this.deps.request(apiPath`/files/${init.id}`, { method: "DELETE" }).catch(() => undefined);
      throw new Error(texts.sendFailed);
    }
  }

  /**
   * The chunk loop. Chunks are read, hashed, encrypted and sent in file order, one PUT at a time:
   * a chunk's PUT leaves once the one before it is acknowledged. Meanwhile the next chunk is read
   * ahead, and hashed (in the hasher's worker) and encrypted while the PUT before it travels.
   * `verifiedChunks` grows before a chunk's ciphertext is sent, so the prefix check of a later
   * retry covers every chunk that ever left under this key; the progress only counts the chunks
   * the server has acknowledged.
   */
  private async sendChunks(
    task: UploadTask,
    source: FileSource,
    missing: Set<number> | null,
    started: number,
    signal: AbortSignal,
  ): Promise<void> {
    const session = task.session!;
    const material = task.material!;
    const verified = session.verifiedChunks ?? 0;
    const count = session.init.chunkCount;
    const hasher = this.deps.createHasher();
    const acknowledge = (index: number) => {
      if (task.cancelled || this.disposed) return;
      if (index + 1 > (session.sentChunks ?? 0)) {
        session.sentChunks = index + 1;
        this.save(task);
      }
      // A resumed run hashes its way past the chunks the server already has: the bar does not go back meanwhile.
      const transferred = Math.min((index + 1) * deviceKeys.fileChunkSize, task.size);
      if (transferred < task.transferred) return;
      this.publish(task, "上传中", "", transferred, transferred / Math.max(0.001, (this.deps.now() - started) / 1000));
    };
    // The one PUT on its way; it settles once the chunk is acknowledged.
    let sending: Promise<void> | undefined;
    let ahead: Promise<Uint8Array> | undefined;
    let sealing: Promise<Uint8Array> | undefined;
    try {
      for (let i = 0; i < count; i += 1) {
        await this.checkpoint(task);
        const plain = await (ahead ?? this.readChunk(source, i));
        ahead = i + 1 < count ? quiet(this.readChunk(source, i + 1)) : undefined;
        await this.checkpoint(task);
        hasher.update(plain);
        const send = missing === null || missing.has(i);
        // The ciphertext stays in the page until the prefix that covers it is saved.
        sealing = send ? quiet(this.deps.encryptChunk(material.fileKey, material.noncePrefix, i, plain)) : undefined;
        const running = base64UrlEncode(await hasher.prefixDigest());
        if (i + 1 === verified && session.prefixDigest && running !== session.prefixDigest)
          throw new MismatchError(texts.mismatch);
        if (i + 1 >= verified) {
          session.verifiedChunks = i + 1;
          session.prefixDigest = running;
          this.save(task);
        }
        const sealed = await sealing;
        await sending;
        if (!sealed) {
          acknowledge(i);
          continue;
        }
        await this.checkpoint(task);
        sending = quiet(
          this.deps
            .fetchBinary(apiPath`/files/${session.init.id}/chunks/${i}`, {
              method: "PUT",
              body: sealed as Uint8Array<ArrayBuffer>,
              headers: { "Content-Type": "application/octet-stream" },
              signal,
            })
            .then((answer) => {
              if (!answer.ok) throw new Error(texts.chunkFailed);
              acknowledge(i);
            }),
        );
      }
      await sending;
      session.digest = base64UrlEncode(await hasher.digest());
    } finally {
      hasher.close();
      // Nothing of this run may still be under way when it ends, or a retry would race it.
      await Promise.allSettled([sending, ahead, sealing]);
    }
    this.save(task);
  }

  private async complete(task: UploadTask, signal: AbortSignal): Promise<void> {
    const session = task.session!;
    await this.checkpoint(task);
    await this.deps.request(apiPath`/files/${session.init.id}/complete`, {
      method: "POST",
      body: { blake3: session.digest },
      signal,
    });
    session.completed = true;
    this.save(task);
  }

  private forgetSource(task: UploadTask): void {
    releaseSource(task.file);
    task.file = undefined;
  }

  private failed(task: UploadTask, raw: unknown): void {
    const error = asError(raw);
    if (error instanceof MismatchError || error.message.includes("文件内容已变化")) this.forgetSource(task);
    if (task.cancelled) {
      this.dropSession(task);
      this.forgetSource(task);
      this.tasks.delete(task.id);
      return;
    }
    if (this.disposed) return;
    this.publish(task, "失败", errorText(error, texts.sendFailed, true));
  }

  /** Removes the stored session and, for an upload the server has not completed, its file on the server. */
  private dropSession(task: UploadTask): void {
    const session = task.session;
    if (!session) return;
    task.session = undefined;
    removeUploadSession(session.init.id);
    if (!session.completed)
      void this.deps.request(apiPath`/files/${session.init.id}`, { method: "DELETE" }).catch(() => undefined);
  }

  private async retry(task: UploadTask): Promise<void> {
    if (task.running || task.selecting || task.cancelled || this.disposed) return;
    task.pause.resume();
    if (!task.file && !task.session?.completed && !task.session?.digest) {
      task.selecting = true;
      let picked: File | null;
      try {
        const pick = this.deps.pickFile();
        task.cancelSelection = pick.cancel;
        picked = await pick.chosen;
      } finally {
        task.selecting = false;
        task.cancelSelection = undefined;
      }
      if (!picked || task.cancelled || this.disposed) return;
      if (picked.name !== task.filename || picked.size !== task.size) {
        this.publish(task, "失败", texts.otherFile);
        return;
      }
      task.file = picked;
    }
    await this.run(task);
  }

  private cancel(task: UploadTask): void {
    task.cancelled = true;
    task.cancelSelection?.();
    task.controller?.abort();
    task.pause.resume();
    this.dropSession(task);
    removeTransfer(task.id);
    if (!task.running) {
      this.forgetSource(task);
      this.tasks.delete(task.id);
    }
  }

  dispose(): void {
    this.disposed = true;
    for (const task of this.tasks.values()) {
      task.cancelSelection?.();
      task.controller?.abort();
      task.pause.resume();
      releaseSource(task.file);
      removeTransfer(task.id);
    }
    this.tasks.clear();
  }
}
