import { sha256 } from "@noble/hashes/sha2.js";
import { describe, expect, it, vi } from "vitest";
import { leadingZeroBits } from "../../../../libs/wire/pow";
import { PowCandidates, PowRunner, powCandidate, solvePow, type PowChallenge, type PowState } from "./pow";

const challenge = (over: Partial<PowChallenge> = {}): PowChallenge => ({
  challengeId: "c1",
  algorithm: "sha256",
  payload: "abc",
  difficulty: 8,
  ...over,
});
const text = (bytes: Uint8Array) => new TextDecoder().decode(bytes);
const hex = (bytes: Uint8Array) => Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");

describe("leadingZeroBits", () => {
  it.each([
    [[0x00, 0x1f], 11],
    [[0x80], 0],
    [[0x01], 7],
    [[0x00, 0x00, 0x40], 17],
    [new Array(32).fill(0), 256],
    [[], 0],
  ])("%j has %i leading zero bits", (bytes, bits) => {
    expect(leadingZeroBits(new Uint8Array(bytes))).toBe(bits);
  });
});

describe("solvePow", () => {
  it("builds candidates as prefix then unpadded decimal nonce", () => {
    const prefix = new TextEncoder().encode("载荷:");
    expect(text(powCandidate(prefix, 10))).toBe("载荷:10");
    expect(text(powCandidate(prefix, 0))).toBe("载荷:0");
  });

  it.each([0, 8, 98, 999_998, 123_456_789, Number.MAX_SAFE_INTEGER - 3])(
    "counts candidates up in place from %i, across every carry, as the nonce's own digits",
    (start) => {
      const prefix = new TextEncoder().encode("载荷:");
      const counted = new PowCandidates(prefix, start);
      for (let nonce = start; nonce <= Math.min(start + 3, Number.MAX_SAFE_INTEGER); nonce++, counted.advance()) {
        expect(text(counted.current)).toBe(text(powCandidate(prefix, nonce)));
      }
    },
  );

  it("uses SHA-256 of the candidate (known digest)", () => {
    expect(hex(sha256(new TextEncoder().encode("abc")))).toBe(
      "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
    );
  });

  it("difficulty 0 is solved by nonce 0", async () => {
    await expect(solvePow(challenge({ difficulty: 0 }))).resolves.toEqual({ challengeId: "c1", nonce: 0 });
  });

  it("returns the first nonce whose digest has enough zero bits", async () => {
    const found = await solvePow(challenge({ difficulty: 12 }));
    const prefix = new TextEncoder().encode("abc:");
    expect(leadingZeroBits(sha256(powCandidate(prefix, found.nonce)))).toBeGreaterThanOrEqual(12);
    for (let n = 0; n < found.nonce; n += 1) {
      expect(leadingZeroBits(sha256(powCandidate(prefix, n)))).toBeLessThan(12);
    }
  });

  it("rejects another algorithm", async () => {
    await expect(solvePow(challenge({ algorithm: "sha1" }))).rejects.toThrow("unsupported_pow_algorithm");
  });

  it.each([33, 256, 1.5, -1, Number.NaN, Number.POSITIVE_INFINITY, "8" as unknown as number])(
    "rejects the difficulty %s instead of searching forever",
    async (difficulty) => {
      await expect(solvePow(challenge({ difficulty }))).rejects.toThrow("invalid_pow_difficulty");
    },
  );

  it("gives the event loop a turn and stops when no longer wanted", async () => {
    let checks = 0;
    const run = solvePow(challenge({ difficulty: 32 }), { keepGoing: () => ++checks < 2 });
    await expect(run).rejects.toThrow("pow_abandoned");
    expect(checks).toBe(2);
  });
});

describe("PowRunner", () => {
  function deferred<T>() {
    let resolve!: (v: T) => void;
    let reject!: (e: unknown) => void;
    const promise = new Promise<T>((res, rej) => {
      resolve = res;
      reject = rej;
    });
    return { promise, resolve, reject };
  }

  it("a stale run that finishes last never overwrites the newer result", async () => {
    const states: PowState[] = [];
    const solves = [
      deferred<{ challengeId: string; nonce: number }>(),
      deferred<{ challengeId: string; nonce: number }>(),
    ];
    let i = 0;
    const runner = new PowRunner((s) => states.push(s), {
      fetchChallenge: async () => challenge(),
      solve: () => solves[i++].promise,
    });
    const first = runner.restart();
    await vi.waitFor(() => expect(i).toBe(1));
    const second = runner.restart();
    await vi.waitFor(() => expect(i).toBe(2));
    solves[1].resolve({ challengeId: "new", nonce: 2 });
    await second;
    solves[0].resolve({ challengeId: "old", nonce: 1 });
    await first;
    expect(states.at(-1)).toEqual({ status: "ready", solution: { challengeId: "new", nonce: 2 } });
    expect(states.filter((s) => s.status === "ready")).toHaveLength(1);
  });

  it.each([
    ["a failed fetch", () => Promise.reject(new Error("HTTP_500")), undefined],
    ["an unsupported algorithm", async () => challenge({ algorithm: "md5" }), undefined],
  ])("%s ends in the error state", async (_name, fetchChallenge) => {
    const states: PowState[] = [];
    const runner = new PowRunner((s) => states.push(s), { fetchChallenge });
    await runner.restart();
    expect(states).toEqual([{ status: "solving" }, { status: "error" }]);
  });
});
