// The login's proof of work: a nonce whose SHA-256 of "<payload>:<nonce>" starts with `difficulty`
// zero bits. The page searches for it, the test server issues and checks it.

export interface PowChallenge {
  challengeId: string;
  algorithm: string;
  payload: string;
  difficulty: number;
}

export function leadingZeroBits(digest: Uint8Array): number {
  let bits = 0;
  for (const byte of digest) {
    if (byte === 0) {
      bits += 8;
      continue;
    }
    return bits + Math.clz32(byte) - 24;
  }
  return bits;
}
