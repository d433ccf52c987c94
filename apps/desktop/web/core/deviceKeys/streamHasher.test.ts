import { describe, expect, it } from "vitest";
import { hasherSource, hashService, type HashAnswer, type HashRequest, type StreamHasher } from "./streamHasher";

// The published BLAKE3 digests of the bytes 0, 1, ..., 250 repeated, 1024 and 1025 bytes long.
const PREFIX_1024 = "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7";
const WHOLE_1025 = "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444";
const input = Uint8Array.from({ length: 1025 }, (_, i) => i % 251);
const hex = (bytes: Uint8Array) => Buffer.from(bytes).toString("hex");
const later = (run: () => void) => setTimeout(run, 0);

/** A worker as the page sees one: messages cross as copies, one task later; `fails` names how it goes wrong. */
class FakeWorker {
  onmessage: ((event: MessageEvent<HashAnswer>) => void) | null = null;
  onerror: ((event: ErrorEvent) => void) | null = null;
  onmessageerror: (() => void) | null = null;
  terminated = false;
  requests: HashRequest[] = [];
  private readonly handle = hashService((answer) => this.answer(answer));

  constructor(readonly fails: "never" | "to start" | "after starting" = "never") {
    later(() => {
      if (fails === "to start") this.onerror?.({ preventDefault: () => undefined } as ErrorEvent);
      else this.answer({ kind: "ready" });
    });
  }

  private answer(answer: HashAnswer): void {
    const copy = structuredClone(answer);
    later(() => !this.terminated && this.onmessage?.({ data: copy } as MessageEvent<HashAnswer>));
  }

  postMessage(request: HashRequest): void {
    const copy = structuredClone(request);
    this.requests.push(copy);
    later(() => {
      if (this.terminated || this.fails === "to start") return;
      if (this.fails === "after starting" && copy.kind === "digest")
        return this.onerror?.({ preventDefault: () => undefined } as ErrorEvent);
      this.handle(copy);
    });
  }

  terminate(): void {
    this.terminated = true;
  }
}

/** 1024 bytes in uneven pieces, the prefix digest, the last byte, the final digest. */
async function hashInPieces(hasher: StreamHasher): Promise<[string, string]> {
  for (let start = 0, step = 1; start < 1024; start += step, step = step * 3 + 1)
    hasher.update(input.subarray(start, Math.min(1024, start + step)));
  const prefix = hasher.prefixDigest();
  hasher.update(input.subarray(1024));
  return [hex(await prefix), hex(await hasher.digest())];
}

/** Hashers that share the workers the test makes (all of them, in order). */
function fakeSource(fails: FakeWorker["fails"] = "never") {
  const workers: FakeWorker[] = [];
  const next = hasherSource(() => {
    const worker = new FakeWorker(fails);
    workers.push(worker);
    return worker as unknown as Worker;
  });
  return { next, workers };
}

const tick = () => new Promise((r) => setTimeout(r, 5));

describe("the transfers' hashers", () => {
  it.each([
    ["on the page's thread", null],
    ["in a worker", "never"],
    ["in a worker that fails to start", "to start"],
  ] as const)("give the published prefix and whole-file digests %s", async (_name, fails) => {
    const next = fails ? fakeSource(fails).next : hasherSource(null);
    const hasher = next();
    expect(await hashInPieces(hasher)).toEqual([PREFIX_1024, WHOLE_1025]);
    await expect(hasher.digest()).rejects.toThrow("finished");
  });

  it("share one worker, each its own digest, side by side", async () => {
    const { next, workers } = fakeSource();
    const [a, b] = [next(), next()];
    a.update(input.subarray(0, 1024));
    b.update(input);
    const digests = Promise.all([a.digest(), b.digest()]);
    expect((await digests).map(hex)).toEqual([PREFIX_1024, WHOLE_1025]);
    expect(await hashInPieces(next())).toEqual([PREFIX_1024, WHOLE_1025]);
    expect(workers).toHaveLength(1);
  });

  it("hash on the page's thread from the first failed start on", async () => {
    const { next, workers } = fakeSource("to start");
    const first = next();
    const running = hashInPieces(first);
    await tick();
    expect(await hashInPieces(next())).toEqual([PREFIX_1024, WHOLE_1025]);
    expect(await running).toEqual([PREFIX_1024, WHOLE_1025]);
    expect(workers).toHaveLength(1);
    expect(workers[0].terminated).toBe(true);
  });

  it("sends a view's own bytes, not the whole buffer behind it", async () => {
    const { next, workers } = fakeSource();
    const hasher = next();
    hasher.update(input.subarray(0, 1024).subarray(0, 1000));
    await hasher.digest();
    const sent = workers[0].requests[0] as { bytes: Uint8Array };
    expect(sent.bytes.buffer.byteLength).toBe(1000);
  });

  it("fail every digest once a running worker stops, and the next hasher starts another worker", async () => {
    const { next, workers } = fakeSource("after starting");
    const hasher = next();
    hasher.update(input);
    await tick();
    await expect(hasher.prefixDigest()).rejects.toThrow("stopped");
    expect(() => hasher.update(input)).toThrow("stopped");
    expect(workers[0].terminated).toBe(true);
    next();
    expect(workers).toHaveLength(2);
  });

  it("rejects a digest still awaited when the hasher is closed, and frees its state in the worker", async () => {
    const { next, workers } = fakeSource();
    const hasher = next();
    hasher.update(input);
    const pending = hasher.prefixDigest();
    hasher.close();
    await expect(pending).rejects.toThrow("finished");
    expect(workers[0].requests.at(-1)).toEqual({ kind: "close", stream: 0 });
  });

  it("falls back to the page's thread when the worker cannot be made", async () => {
    const next = hasherSource(() => {
      throw new DOMException("refused by the policy", "SecurityError");
    });
    expect(await hashInPieces(next())).toEqual([PREFIX_1024, WHOLE_1025]);
  });
});
