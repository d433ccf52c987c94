import { sha256 } from "@noble/hashes/sha2.js";
import { useCallback, useEffect, useRef, useState } from "react";
import { leadingZeroBits, type PowChallenge } from "../../../../libs/wire/pow";
import { apiBaseUrl, credentialsFor, type PowSolution } from "./api";

export type { PowSolution } from "./api";

export type { PowChallenge } from "../../../../libs/wire/pow";

export type PowState = { status: "solving" } | { status: "ready"; solution: PowSolution } | { status: "error" };

/** A SHA-256 digest has 256 bits; anything above this would never finish on a page's thread. */
const MAX_POW_DIFFICULTY = 32;

const YIELD_EVERY = 8192;

export async function fetchPowChallenge(): Promise<PowChallenge> {
  const response = await fetch(apiBaseUrl + "/auth/pow/challenge", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: "{}",
    credentials: credentialsFor(),
  });
  if (!response.ok) throw new Error(`HTTP_${response.status}`);
  return (await response.json()) as PowChallenge;
}

/** The candidate message for one nonce: the prefix followed by the nonce's decimal digits. */
export function powCandidate(prefix: Uint8Array, nonce: number): Uint8Array {
  const digits = String(nonce);
  const out = new Uint8Array(prefix.length + digits.length);
  out.set(prefix, 0);
  for (let i = 0; i < digits.length; i += 1) out[prefix.length + i] = digits.charCodeAt(i);
  return out;
}

const DIGIT_0 = 0x30;
const DIGIT_9 = 0x39;

/** The candidates of successive nonces, counted up in decimal in one buffer instead of made anew for each. */
export class PowCandidates {
  private readonly buffer: Uint8Array;
  private readonly start: number;
  private digits: number;
  /** The candidate of the current nonce; valid until the next `advance`. */
  current: Uint8Array;

  constructor(prefix: Uint8Array, nonce = 0) {
    const first = powCandidate(prefix, nonce);
    // Room for the digits of Number.MAX_SAFE_INTEGER.
    this.buffer = new Uint8Array(prefix.length + 16);
    this.buffer.set(first);
    this.start = prefix.length;
    this.digits = first.length - prefix.length;
    this.current = this.buffer.subarray(0, first.length);
  }

  advance(): void {
    const b = this.buffer;
    let i = this.start + this.digits - 1;
    while (i >= this.start && b[i] === DIGIT_9) b[i--] = DIGIT_0;
    if (i >= this.start) {
      b[i] += 1;
      return;
    }
    // 9…9 + 1: one more digit, a 1 followed by zeros.
    this.digits += 1;
    b[this.start] = DIGIT_0 + 1;
    b[this.start + this.digits - 1] = DIGIT_0;
    this.current = b.subarray(0, this.start + this.digits);
  }
}

// The search yields to the page between rounds. A zero-delay timer that keeps
// re-arming itself is held back to 4 ms a time by the browser, which would
// idle the search for a third of the time; a message to a channel of our own
// comes back as the next task with no such delay.
let yieldChannel: MessageChannel | null = null;
const yielded: Array<() => void> = [];

function turn(): Promise<void> {
  return new Promise<void>((resolve) => {
    if (typeof MessageChannel !== "function") {
      setTimeout(resolve, 0);
      return;
    }
    if (!yieldChannel) {
      yieldChannel = new MessageChannel();
      yieldChannel.port1.onmessage = () => yielded.shift()?.();
      // Under Node a listening port would keep the process alive.
      (yieldChannel.port1 as MessagePort & { unref?: () => void }).unref?.();
    }
    yielded.push(resolve);
    yieldChannel.port2.postMessage(null);
  });
}

export interface SolveOptions {
  /** Checked at every yield; a false answer abandons the search with "pow_abandoned". */
  keepGoing?: () => boolean;
}

export async function solvePow(challenge: PowChallenge, options: SolveOptions = {}): Promise<PowSolution> {
  if (challenge.algorithm !== "sha256") throw new Error("unsupported_pow_algorithm");
  const difficulty = challenge.difficulty;
  if (!Number.isInteger(difficulty) || difficulty < 0 || difficulty > MAX_POW_DIFFICULTY) {
    throw new Error("invalid_pow_difficulty");
  }
  const candidates = new PowCandidates(new TextEncoder().encode(`${challenge.payload}:`));
  for (let nonce = 0; nonce <= Number.MAX_SAFE_INTEGER; nonce += 1, candidates.advance()) {
    if (leadingZeroBits(sha256(candidates.current)) >= difficulty) {
      return { challengeId: challenge.challengeId, nonce };
    }
    if ((nonce + 1) % YIELD_EVERY === 0) {
      await turn();
      if (options.keepGoing && !options.keepGoing()) throw new Error("pow_abandoned");
    }
  }
  throw new Error("pow_exhausted");
}

export interface PowDeps {
  fetchChallenge?: () => Promise<PowChallenge>;
  solve?: (challenge: PowChallenge, options: SolveOptions) => Promise<PowSolution>;
}

/**
 * Runs proof-of-work searches one after another: a newer run supersedes an older one, whose result is
 * dropped (and whose search stops at its next yield), so a late stale run can never replace a newer
 * state.
 */
export class PowRunner {
  private generation = 0;
  private readonly onState: (state: PowState) => void;
  private readonly deps: Required<PowDeps>;

  constructor(onState: (state: PowState) => void, deps: PowDeps = {}) {
    this.onState = onState;
    this.deps = { fetchChallenge: deps.fetchChallenge ?? fetchPowChallenge, solve: deps.solve ?? solvePow };
  }

  restart(): Promise<void> {
    const generation = ++this.generation;
    const current = () => generation === this.generation;
    this.onState({ status: "solving" });
    return (async () => {
      try {
        const challenge = await this.deps.fetchChallenge();
        if (!current()) return;
        const solution = await this.deps.solve(challenge, { keepGoing: current });
        if (current()) this.onState({ status: "ready", solution });
      } catch {
        if (current()) this.onState({ status: "error" });
      }
    })();
  }

  /** Drops whatever run is under way. */
  cancel(): void {
    this.generation += 1;
  }
}

/** The login form's proof-of-work state and its restart operation. */
export function usePow(): [PowState, () => void] {
  const [state, setState] = useState<PowState>({ status: "solving" });
  const runner = useRef<PowRunner | null>(null);
  if (runner.current === null) runner.current = new PowRunner(setState);
  useEffect(() => {
    const own = runner.current!;
    void own.restart();
    return () => own.cancel();
  }, []);
  const restart = useCallback(() => {
    void runner.current!.restart();
  }, []);
  return [state, restart];
}
