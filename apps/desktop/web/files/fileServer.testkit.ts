// An in-memory stand-in for the chat server's file endpoints, with a request log, for the upload
// and download tests. It speaks through the managers' injected request functions, not through fetch.
import { fileChunkSize } from "../core/deviceKeys";
import type { FileKeyEnvelope, FileRecord } from "../../../../libs/wire/records";

/** A file as the fake keeps it: the fields of its record that the tests read, its size as a number and its chunks. */
export interface FakeFile extends Pick<
  FileRecord,
  | "id"
  | "conversationId"
  | "ownerUserId"
  | "filename"
  | "mime"
  | "chunkCount"
  | "noncePrefix"
  | "keyEnvelopes"
  | "blake3"
> {
  size: number;
  chunks: Map<number, Uint8Array>;
}

export class FakeFileServer {
  readonly files = new Map<string, FakeFile>();
  readonly log: string[] = [];
  readonly messages: Array<Record<string, unknown>> = [];
  /** Lines ("PUT /files/f1/chunks/2") whose next request fails with the given status. */
  readonly failures = new Map<string, number>();
  /** Lines whose next request waits until the returned promise is resolved. */
  readonly holds = new Map<string, Promise<void>>();
  /** A chunk count the next init answers instead of the right one. */
  wrongChunkCount: number | null = null;
  private counter = 0;

  constructor(readonly userId = "u-1") {}

  private async gate(line: string): Promise<void> {
    this.log.push(line);
    const held = this.holds.get(line);
    if (held) {
      this.holds.delete(line);
      await held;
    }
  }

  private failure(line: string): number | null {
    const status = this.failures.get(line);
    if (status === undefined) return null;
    this.failures.delete(line);
    return status;
  }

  /** Holds the next request of `line` until the returned function is called. */
  hold(line: string): () => void {
    let release = () => undefined as void;
    this.holds.set(line, new Promise<void>((resolve) => (release = resolve)));
    return () => release();
  }

  request = async (path: string, options: { method?: string; body?: unknown } = {}): Promise<unknown> => {
    const method = options.method ?? "GET";
    const line = `${method} ${path}`;
    await this.gate(line);
    const status = this.failure(line);
    if (status !== null) throw Object.assign(new Error(`HTTP_${status}`), { status });
    const body = (options.body ?? {}) as Record<string, unknown>;
    let m: RegExpMatchArray | null;
    if (line === "POST /files/init") {
      this.counter += 1;
      const size = Number(body.size);
      const file: FakeFile = {
        id: `f${this.counter}`,
        conversationId: String(body.conversationId),
        ownerUserId: this.userId,
        filename: String(body.filename),
        size,
        mime: String(body.mime),
        chunkCount: this.wrongChunkCount ?? Math.ceil(size / fileChunkSize),
        noncePrefix: String(body.noncePrefix),
        keyEnvelopes: body.keyEnvelopes as FileKeyEnvelope[],
        chunks: new Map(),
        blake3: "",
      };
      this.wrongChunkCount = null;
      this.files.set(file.id, file);
      return { id: file.id, chunkCount: file.chunkCount };
    }
    if ((m = line.match(/^GET \/files\/([^/]+)\/upload-status$/))) {
      const file = this.files.get(m[1])!;
      return { missing: [...Array(file.chunkCount).keys()].filter((i) => !file.chunks.has(i)) };
    }
    if ((m = line.match(/^POST \/files\/([^/]+)\/complete$/))) {
      this.files.get(m[1])!.blake3 = String(body.blake3);
      return {};
    }
    if ((m = line.match(/^DELETE \/files\/([^/]+)$/))) {
      this.files.delete(m[1]);
      return null;
    }
    if (/^POST \/files\/[^/]+\/envelopes$/.test(line)) return { keyEnvelopes: body.keyEnvelopes };
    if ((m = line.match(/^GET \/files\/([^/]+)$/))) {
      const file = this.files.get(m[1]);
      if (!file) throw new Error("file_not_found");
      const { chunks: _chunks, ...meta } = file;
      return meta;
    }
    if ((m = line.match(/^POST \/conversations\/([^/]+)\/messages$/))) {
      const existing = this.messages.find((x) => x.clientMessageId === body.clientMessageId);
      const message = existing ?? { id: `m${this.messages.length + 1}`, conversationId: m[1], ...body };
      if (!existing) this.messages.push(message);
      return { message };
    }
    throw new Error(`unrouted ${line}`);
  };

  fetchBinary = async (path: string, init: RequestInit = {}): Promise<Response> => {
    const line = `${init.method ?? "GET"} ${path}`;
    await this.gate(line);
    if (init.signal?.aborted) throw new DOMException("aborted", "AbortError");
    const status = this.failure(line);
    if (status !== null) return new Response(null, { status });
    const m = path.match(/^\/files\/([^/]+)\/chunks\/(\d+)$/)!;
    const file = this.files.get(m[1]);
    if (!file) return new Response(null, { status: 404 });
    if (init.method === "PUT") {
      file.chunks.set(Number(m[2]), new Uint8Array(init.body as Uint8Array));
      return new Response(null, { status: 204 });
    }
    const chunk = file.chunks.get(Number(m[2]));
    return chunk
      ? new Response(chunk as Uint8Array<ArrayBuffer>, { status: 200 })
      : new Response(null, { status: 404 });
  };

  /** The request lines matching a pattern, e.g. /chunks/. */
  lines(pattern: RegExp): string[] {
    return this.log.filter((l) => pattern.test(l));
  }
}
