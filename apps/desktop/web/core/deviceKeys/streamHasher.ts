// The whole-file BLAKE3 hashers of transfers. Their bytes are hashed in the page's hashing worker,
// so that the page's thread stays free for the request in flight; the worker starts with the first
// transfer and stays, so that its compiled hashing code stays warm. Where there are no workers, or
// the worker does not start, the bytes are hashed on the page's thread.
import { createBlake3, type Blake3Hasher } from "./fileCrypto";
import { startHashWorker } from "./hashWorker";

export interface StreamHasher {
  /** Appends bytes, in order; the caller must not change them afterwards. */
  update(bytes: Uint8Array): void;
  /** The 32-byte digest of everything appended so far, while hashing goes on. */
  prefixDigest(): Promise<Uint8Array>;
  /** The 32-byte digest of everything appended; the hasher is finished afterwards. */
  digest(): Promise<Uint8Array>;
  /** Ends the hasher, also after `digest`; digests still awaited reject. */
  close(): void;
}

/** What the page asks the worker, for one of its hashers (`stream`). */
export type HashRequest =
  | { kind: "update"; stream: number; bytes: Uint8Array }
  | { kind: "digest"; stream: number; id: number; final: boolean }
  | { kind: "close"; stream: number };

export type HashAnswer =
  | { kind: "ready" }
  | { kind: "digest"; stream: number; id: number; digest: Uint8Array }
  | { kind: "error"; stream: number; message: string };

const FINISHED_TEXT = "the hasher is finished";
const STOPPED_TEXT = "the hashing worker stopped";

/** The worker's side: an incremental hasher per stream, fed by the requests in their order. */
export function hashService(answer: (message: HashAnswer) => void): (request: HashRequest) => void {
  // A stream's hasher comes with its first request and goes with its final digest or its close;
  // the page sends nothing for a stream after either.
  const hashers = new Map<number, Blake3Hasher>();
  return (request) => {
    const { stream } = request;
    if (request.kind === "close") {
      hashers.delete(stream);
      return;
    }
    try {
      let hasher = hashers.get(stream);
      if (!hasher) hashers.set(stream, (hasher = createBlake3()));
      if (request.kind === "update") {
        hasher.update(request.bytes);
        return;
      }
      if (request.final) hashers.delete(stream);
      answer({
        kind: "digest",
        stream,
        id: request.id,
        digest: request.final ? hasher.digest() : hasher.clone().digest(),
      });
    } catch (error) {
      hashers.delete(stream);
      answer({ kind: "error", stream, message: error instanceof Error ? error.message : String(error) });
    }
  };
}

function pageThreadHasher(): StreamHasher {
  let hasher: Blake3Hasher | null = createBlake3();
  const live = () => {
    if (!hasher) throw new Error(FINISHED_TEXT);
    return hasher;
  };
  return {
    update: (bytes) => void live().update(bytes),
    prefixDigest: async () => live().clone().digest(),
    digest: async () => {
      const digest = live().digest();
      hasher = null;
      return digest;
    },
    close: () => {
      hasher = null;
    },
  };
}

interface Waiter {
  resolve(digest: Uint8Array): void;
  reject(error: Error): void;
}

/** One hasher's end of the worker. */
class WorkerStream implements StreamHasher {
  private readonly waiting = new Map<number, Waiter>();
  // What was asked before the worker said it runs: a worker that fails to start hands it to a
  // hasher on the page's thread, so nothing is lost.
  private early: HashRequest[] | null;
  private local: StreamHasher | null = null;
  private ended: Error | null = null;
  private nextId = 0;

  constructor(
    private readonly link: WorkerLink,
    readonly id: number,
  ) {
    this.early = link.running ? null : [];
  }

  private send(request: HashRequest): void {
    if (this.ended) throw this.ended;
    this.early?.push(request);
    this.link.post(request);
  }

  private ask(final: boolean): Promise<Uint8Array> {
    if (this.local) return final ? this.local.digest() : this.local.prefixDigest();
    if (this.ended) return Promise.reject(this.ended);
    const id = this.nextId++;
    const digest = new Promise<Uint8Array>((resolve, reject) => this.waiting.set(id, { resolve, reject }));
    this.send({ kind: "digest", stream: this.id, id, final });
    if (final) {
      this.ended = new Error(FINISHED_TEXT);
      void digest.then(
        () => this.link.forget(this),
        () => undefined,
      );
    }
    return digest;
  }

  update(bytes: Uint8Array): void {
    if (this.local) return this.local.update(bytes);
    // A view into a larger buffer would send the whole buffer along.
    const own = bytes.byteLength === bytes.buffer.byteLength ? bytes : bytes.slice();
    this.send({ kind: "update", stream: this.id, bytes: own });
  }

  prefixDigest(): Promise<Uint8Array> {
    return this.ask(false);
  }

  digest(): Promise<Uint8Array> {
    return this.ask(true);
  }

  close(): void {
    this.local?.close();
    if (!this.ended && !this.local) this.link.post({ kind: "close", stream: this.id });
    this.stop(new Error(FINISHED_TEXT));
  }

  /** The worker runs: what was kept for a fallback can go. */
  running(): void {
    this.early = null;
  }

  answered(answer: HashAnswer): void {
    if (answer.kind === "error") return this.stop(new Error(answer.message));
    if (answer.kind !== "digest") return;
    const waiter = this.waiting.get(answer.id);
    this.waiting.delete(answer.id);
    waiter?.resolve(answer.digest);
  }

  /** The worker did not start: the page's thread hashes what was asked, and all that follows. */
  takeOver(): void {
    const requests = this.early ?? [];
    this.early = null;
    const local = pageThreadHasher();
    this.local = local;
    for (const request of requests) {
      if (request.kind === "update") local.update(request.bytes);
      if (request.kind !== "digest") continue;
      const waiter = this.waiting.get(request.id);
      this.waiting.delete(request.id);
      const digest = request.final ? local.digest() : local.prefixDigest();
      if (waiter)
        digest.then(
          (value) => waiter.resolve(value),
          (error: Error) => waiter.reject(error),
        );
    }
  }

  stop(error: Error): void {
    this.ended ??= error;
    this.early = null;
    this.link.forget(this);
    for (const waiter of this.waiting.values()) waiter.reject(error);
    this.waiting.clear();
  }
}

/** The page's hashing worker and the hashers it serves. */
class WorkerLink {
  running = false;
  failed = false;
  private readonly streams = new Map<number, WorkerStream>();
  private nextStream = 0;

  constructor(
    private readonly worker: Worker,
    private readonly onFailure: (link: WorkerLink) => void,
  ) {
    const failed = () => this.fail();
    worker.onerror = (event) => {
      event.preventDefault();
      failed();
    };
    worker.onmessageerror = failed;
    worker.onmessage = (event: MessageEvent<HashAnswer>) => {
      const answer = event.data;
      if (answer.kind === "ready") {
        this.running = true;
        for (const stream of this.streams.values()) stream.running();
      } else this.streams.get(answer.stream)?.answered(answer);
    };
  }

  open(): StreamHasher {
    const stream = new WorkerStream(this, this.nextStream++);
    this.streams.set(stream.id, stream);
    return stream;
  }

  post(request: HashRequest): void {
    this.worker.postMessage(request);
  }

  forget(stream: WorkerStream): void {
    this.streams.delete(stream.id);
  }

  private fail(): void {
    if (this.failed) return;
    this.failed = true;
    this.worker.terminate();
    this.onFailure(this);
    const streams = [...this.streams.values()];
    this.streams.clear();
    for (const stream of streams) {
      if (this.running) stream.stop(new Error(STOPPED_TEXT));
      else stream.takeOver();
    }
  }
}

/**
 * Makes hashers that share one worker from `start` (started with the first of them); with no
 * `start`, or when the worker cannot start, they hash on the page's thread. A worker that stops
 * while it runs fails the hashers it had, and the next hasher starts a new one.
 */
export function hasherSource(start: (() => Worker) | null): () => StreamHasher {
  let link: WorkerLink | null = null;
  let unavailable = !start;
  return () => {
    if (unavailable) return pageThreadHasher();
    if (!link) {
      try {
        link = new WorkerLink(start!(), (gone) => {
          if (link === gone) link = null;
          if (!gone.running) unavailable = true;
        });
      } catch {
        unavailable = true;
        return pageThreadHasher();
      }
    }
    return link.open();
  };
}

/** A hasher for one transfer, in the page's hashing worker where there can be one. */
export const createStreamHasher = hasherSource(typeof Worker === "undefined" ? null : startHashWorker);
