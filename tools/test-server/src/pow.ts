// Single-use proof-of-work challenges: SHA-256 of "<payload>:<nonce>" with enough leading zero bits.
import { createHash, randomBytes, randomUUID } from "node:crypto";
import { leadingZeroBits, type PowChallenge } from "../../../libs/wire/pow.js";

export function powDigest(payload: string, nonce: number): Buffer {
  return createHash("sha256").update(`${payload}:${nonce}`, "utf8").digest();
}

/** Finds a nonce for a challenge (tests and tools only). */
export function solve(challenge: Pick<PowChallenge, "payload" | "difficulty">): number {
  for (let nonce = 0; ; nonce += 1) {
    if (leadingZeroBits(powDigest(challenge.payload, nonce)) >= challenge.difficulty) return nonce;
  }
}

export class PowIssuer {
  difficulty: number;
  readonly ttlMs: number;
  private readonly now: () => number;
  private readonly open = new Map<string, { challenge: PowChallenge; expiresAt: number }>();

  constructor(difficulty: number, ttlMs = 120_000, now: () => number = Date.now) {
    this.difficulty = difficulty;
    this.ttlMs = ttlMs;
    this.now = now;
  }

  issue(): PowChallenge {
    this.sweep();
    const challenge: PowChallenge = {
      challengeId: randomUUID(),
      algorithm: "sha256",
      payload: randomBytes(16).toString("hex"),
      difficulty: this.difficulty,
    };
    this.open.set(challenge.challengeId, { challenge, expiresAt: this.now() + this.ttlMs });
    return challenge;
  }

  /** Checks a solution and spends its challenge, whatever the outcome. */
  verify(solution: unknown): boolean {
    if (!solution || typeof solution !== "object") return false;
    const { challengeId, nonce } = solution as { challengeId?: unknown; nonce?: unknown };
    if (typeof challengeId !== "string" || typeof nonce !== "number" || !Number.isSafeInteger(nonce) || nonce < 0)
      return false;
    const entry = this.open.get(challengeId);
    if (!entry) return false;
    this.open.delete(challengeId);
    if (entry.expiresAt <= this.now()) return false;
    return leadingZeroBits(powDigest(entry.challenge.payload, nonce)) >= entry.challenge.difficulty;
  }

  private sweep(): void {
    const now = this.now();
    for (const [id, entry] of this.open) if (entry.expiresAt <= now) this.open.delete(id);
  }
}
