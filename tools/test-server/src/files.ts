// Encrypted files of the test server: chunked uploads kept on disk in a temporary directory (one
// file per chunk, so no file is ever held whole in memory), their descriptors and key envelopes.
// The server never sees a file key; it only stores what the uploader sends.
import { randomUUID } from "node:crypto";
import { mkdtempSync, rmSync } from "node:fs";
import { mkdir, open, readFile, rm, stat, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { FileDescriptor, FileKeyEnvelope, FileRecord } from "../../../libs/wire/records.js";
import { FileBody } from "./fileBody.js";
import { HttpError } from "./httpError.js";

export const fileChunkSize = 4 * 1024 * 1024;
const maxFileSize = 2 ** 40;
const tagBytes = 16;
const maxEnvelopes = 256;

/** A file as the server keeps it: its record's fields, its size as a number and what has arrived. */
interface StoredFile extends Omit<FileRecord, "size" | "chunkSize" | "blake3"> {
  size: number;
  received: Set<number>;
  /** Set once the upload is complete. */
  blake3: string | null;
  /** Set once a message carries the file: from then on it is the conversation's, not the uploader's to delete. */
  posted: boolean;
}

export interface FileContext {
  /** Whether the user belongs to the conversation. */
  isMember(conversationId: string, userId: string): boolean;
}

const base64UrlPattern = /^[A-Za-z0-9_-]*$/;

function base64UrlLength(text: unknown): number {
  if (typeof text !== "string" || !base64UrlPattern.test(text) || text.length % 4 === 1) return -1;
  return Buffer.from(text, "base64url").length;
}

function parseEnvelopes(value: unknown): FileKeyEnvelope[] {
  if (!Array.isArray(value) || value.length === 0 || value.length > maxEnvelopes)
    throw new HttpError(400, "invalid_key_envelopes");
  return value.map((raw) => {
    const e = (raw ?? {}) as Record<string, unknown>;
    if (
      typeof e.deviceId !== "string" ||
      e.deviceId === "" ||
      e.deviceId.length > 160 ||
      base64UrlLength(e.ephemeralPublicKey) !== 32 ||
      base64UrlLength(e.wrappedKey) !== 48 ||
      base64UrlLength(e.nonce) !== 12
    ) {
      throw new HttpError(400, "invalid_key_envelopes");
    }
    return {
      deviceId: e.deviceId,
      ephemeralPublicKey: String(e.ephemeralPublicKey),
      wrappedKey: String(e.wrappedKey),
      nonce: String(e.nonce),
    };
  });
}

/** Plaintext length of chunk `index` of a file of `size` bytes. */
function plainChunkLength(size: number, index: number): number {
  return Math.min(fileChunkSize, size - index * fileChunkSize);
}

export class FileStore {
  readonly dir: string;
  private readonly files = new Map<string, StoredFile>();

  constructor(
    private readonly ctx: FileContext,
    private readonly now: () => number = Date.now,
  ) {
    this.dir = mkdtempSync(join(tmpdir(), "velmio-test-files-"));
  }

  private chunkPath(id: string, index: number): string {
    return join(this.dir, id, `${index}.chunk`);
  }

  /** The file when the user may read it (a member of its conversation); 404 otherwise. */
  private readable(id: string, userId: string): StoredFile {
    const file = this.files.get(id);
    if (!file || !this.ctx.isMember(file.conversationId, userId)) throw new HttpError(404, "file_not_found");
    return file;
  }

  /** The file when the user uploaded it; 404 for anyone else. */
  private owned(id: string, userId: string): StoredFile {
    const file = this.files.get(id);
    if (!file || file.ownerUserId !== userId) throw new HttpError(404, "file_not_found");
    return file;
  }

  async init(userId: string, body: unknown): Promise<FileRecord> {
    const b = (body ?? {}) as Record<string, unknown>;
    const conversationId = b.conversationId;
    if (typeof conversationId !== "string" || !this.ctx.isMember(conversationId, userId)) {
      throw new HttpError(404, "conversation_not_found");
    }
    const filename = typeof b.filename === "string" ? b.filename : "";
    // eslint-disable-next-line no-control-regex -- control characters are what this refuses
    if (filename.length > 1024 || /[\u0000-\u001f\u007f]/u.test(filename)) throw new HttpError(400, "invalid_filename");
    if (typeof b.size !== "string" || !/^[1-9]\d{0,12}$/.test(b.size) || Number(b.size) > maxFileSize) {
      throw new HttpError(400, "invalid_size");
    }
    const size = Number(b.size);
    const mime =
      typeof b.mime === "string" && b.mime !== "" && b.mime.length <= 200 ? b.mime : "application/octet-stream";
    if (base64UrlLength(b.noncePrefix) !== 8) throw new HttpError(400, "invalid_nonce_prefix");
    if (b.encryptionVersion !== 1) throw new HttpError(400, "unsupported_encryption_version");
    const keyEnvelopes = parseEnvelopes(b.keyEnvelopes);
    const file: StoredFile = {
      id: `file-${randomUUID()}`,
      conversationId,
      ownerUserId: userId,
      filename,
      size,
      mime,
      chunkCount: Math.ceil(size / fileChunkSize),
      noncePrefix: String(b.noncePrefix),
      encryptionVersion: 1,
      keyEnvelopes,
      received: new Set(),
      blake3: null,
      posted: false,
      createdAt: new Date(this.now()).toISOString(),
    };
    await mkdir(join(this.dir, file.id));
    this.files.set(file.id, file);
    return this.describe(file);
  }

  uploadStatus(userId: string, id: string): { missing: number[]; completed: boolean } {
    const file = this.owned(id, userId);
    const missing: number[] = [];
    for (let i = 0; i < file.chunkCount; i += 1) if (!file.received.has(i)) missing.push(i);
    return { missing, completed: file.blake3 !== null };
  }

  private chunkIndex(file: StoredFile, text: string): number {
    if (!/^\d{1,7}$/.test(text) || Number(text) >= file.chunkCount) throw new HttpError(400, "invalid_chunk_index");
    return Number(text);
  }

  async putChunk(userId: string, id: string, indexText: string, bytes: Uint8Array): Promise<void> {
    const file = this.owned(id, userId);
    if (file.blake3 !== null) throw new HttpError(409, "file_completed");
    const index = this.chunkIndex(file, indexText);
    if (bytes.length !== plainChunkLength(file.size, index) + tagBytes)
      throw new HttpError(400, "invalid_chunk_length");
    await writeFile(this.chunkPath(id, index), bytes);
    // The file may have been deleted while the chunk was written.
    if (this.files.get(id) !== file) {
      await rm(this.chunkPath(id, index), { force: true });
      throw new HttpError(404, "file_not_found");
    }
    file.received.add(index);
  }

  complete(userId: string, id: string, body: unknown): FileRecord {
    const file = this.owned(id, userId);
    const digest = (body as { blake3?: unknown } | null)?.blake3;
    if (base64UrlLength(digest) !== 32) throw new HttpError(400, "invalid_blake3");
    if (file.blake3 !== null) {
      if (file.blake3 !== digest) throw new HttpError(409, "file_completed");
      return this.describe(file);
    }
    if (file.received.size !== file.chunkCount) throw new HttpError(409, "chunks_missing");
    file.blake3 = String(digest);
    return this.describe(file);
  }

  async remove(userId: string, id: string): Promise<void> {
    if (this.owned(id, userId).posted) throw new HttpError(409, "file_in_use");
    this.files.delete(id);
    await rm(join(this.dir, id), { recursive: true, force: true });
  }

  metadata(userId: string, id: string): FileRecord {
    const file = this.readable(id, userId);
    if (file.blake3 === null) throw new HttpError(409, "file_incomplete");
    return this.describe(file);
  }

  /** The stored chunk as it arrived, read from its file as it is sent. */
  async chunk(userId: string, id: string, indexText: string): Promise<FileBody> {
    const file = this.readable(id, userId);
    if (file.blake3 === null) throw new HttpError(409, "file_incomplete");
    const handle = await open(this.chunkPath(id, this.chunkIndex(file, indexText)), "r");
    try {
      return new FileBody(handle, (await handle.stat()).size);
    } catch (error) {
      await handle.close();
      throw error;
    }
  }

  /** The owner adds envelopes for devices that joined later; an envelope for a known device replaces it. */
  addEnvelopes(userId: string, id: string, body: unknown): { keyEnvelopes: FileKeyEnvelope[] } {
    const file = this.owned(id, userId);
    const added = parseEnvelopes((body as { keyEnvelopes?: unknown } | null)?.keyEnvelopes);
    const byDevice = new Map(file.keyEnvelopes.map((e) => [e.deviceId, e]));
    for (const e of added) byDevice.set(e.deviceId, e);
    if (byDevice.size > maxEnvelopes) throw new HttpError(400, "invalid_key_envelopes");
    file.keyEnvelopes = [...byDevice.values()];
    return { keyEnvelopes: file.keyEnvelopes };
  }

  /** The descriptor of a completed file for a file message, or the error code that refuses it. */
  messageFile(
    userId: string,
    conversationId: string,
    id: unknown,
    voiceDurationMs: number,
  ): { file: FileDescriptor & FileRecord } | { error: string } {
    const file = typeof id === "string" ? this.files.get(id) : undefined;
    if (!file || file.ownerUserId !== userId) return { error: "file_not_found" };
    if (file.conversationId !== conversationId) return { error: "file_conversation_mismatch" };
    if (file.blake3 === null) return { error: "file_incomplete" };
    return { file: { ...this.describe(file), voiceDurationMs } };
  }

  /** A message now carries the file. */
  markPosted(id: string): void {
    const file = this.files.get(id);
    if (file) file.posted = true;
  }

  /** Test hook: flips one byte of a stored chunk. */
  async corruptChunk(id: string, index: number): Promise<boolean> {
    const path = this.chunkPath(id, index);
    try {
      await stat(path);
    } catch {
      return false;
    }
    const bytes = await readFile(path);
    bytes[0] = (bytes[0] ?? 0) ^ 0xff;
    await writeFile(path, bytes);
    return true;
  }

  private describe(file: StoredFile): FileRecord {
    return {
      id: file.id,
      conversationId: file.conversationId,
      ownerUserId: file.ownerUserId,
      filename: file.filename,
      size: String(file.size),
      mime: file.mime,
      chunkSize: fileChunkSize,
      chunkCount: file.chunkCount,
      noncePrefix: file.noncePrefix,
      blake3: file.blake3 ?? "",
      encryptionVersion: file.encryptionVersion,
      keyEnvelopes: file.keyEnvelopes,
      createdAt: file.createdAt,
    };
  }

  /** Removes the temporary directory and everything in it. */
  close(): void {
    this.files.clear();
    rmSync(this.dir, { recursive: true, force: true });
  }
}

interface FileRequest {
  userId: string | undefined;
  params: Record<string, string>;
  body: unknown;
  rawBody: Buffer;
}

interface FileRouter {
  add(
    method: string,
    pattern: string,
    handler: (request: FileRequest) => Promise<{ status: number; body?: unknown }>,
  ): void;
}

export function registerFileRoutes(router: FileRouter, store: FileStore): void {
  const route = (method: string, pattern: string, run: (userId: string, r: FileRequest) => unknown) =>
    router.add(method, pattern, async (request) => {
      if (!request.userId) return { status: 401, body: { error: "unauthorized" } };
      try {
        const body = await run(request.userId, request);
        return body === undefined ? { status: 204 } : { status: 200, body };
      } catch (error) {
        if (error instanceof HttpError) return { status: error.status, body: { error: error.code } };
        throw error;
      }
    });
  route("POST", "/files/init", (u, r) => store.init(u, r.body));
  route("GET", "/files/:id/upload-status", (u, r) => store.uploadStatus(u, r.params.id));
  route("PUT", "/files/:id/chunks/:index", (u, r) =>
    store.putChunk(u, r.params.id, r.params.index, r.rawBody).then(() => ({ ok: true })),
  );
  route("POST", "/files/:id/complete", (u, r) => store.complete(u, r.params.id, r.body));
  route("DELETE", "/files/:id", (u, r) => store.remove(u, r.params.id));
  route("GET", "/files/:id", (u, r) => store.metadata(u, r.params.id));
  route("GET", "/files/:id/chunks/:index", (u, r) => store.chunk(u, r.params.id, r.params.index));
  route("POST", "/files/:id/envelopes", (u, r) => store.addEnvelopes(u, r.params.id, r.body));
}
