// Sequence numbers travel as decimal strings and may exceed 2^53, so every
// comparison goes through BigInt. A missing or malformed value counts as 0.

export type SeqLike = string | number | bigint | null | undefined;

export function seqValue(seq: SeqLike): bigint {
  if (seq === null || seq === undefined) return 0n;
  if (typeof seq === "bigint") return seq < 0n ? 0n : seq;
  if (typeof seq === "number") return Number.isSafeInteger(seq) && seq > 0 ? BigInt(seq) : 0n;
  if (!/^\d+$/.test(seq)) return 0n;
  return BigInt(seq);
}

export function compareSeq(a: SeqLike, b: SeqLike): number {
  const x = seqValue(a);
  const y = seqValue(b);
  return x < y ? -1 : x > y ? 1 : 0;
}

export function seqAbove(a: SeqLike, b: SeqLike): boolean {
  return seqValue(a) > seqValue(b);
}

export function maxSeq(a: SeqLike, b: SeqLike): string {
  return seqValue(a) >= seqValue(b) ? seqValue(a).toString() : seqValue(b).toString();
}

export function seqPlus(seq: SeqLike, n: number): string {
  return (seqValue(seq) + BigInt(n)).toString();
}

const canonical = /^(?:0|[1-9][0-9]*)$/;

/** Whether `a` comes after `b`, as `seqAbove`, without making big integers for the usual decimal texts. */
export function seqAfter(a: SeqLike, b: SeqLike): boolean {
  if (typeof a === "string" && typeof b === "string" && canonical.test(a) && canonical.test(b)) {
    return a.length !== b.length ? a.length > b.length : a > b;
  }
  return seqAbove(a, b);
}

/** The seq as a JS number when that is exact (below 10^15), else null. */
export function smallSeq(seq: SeqLike): number | null {
  if (typeof seq === "string") return seq.length < 16 && canonical.test(seq) ? Number(seq) : null;
  const v = seqValue(seq);
  return v < 1_000_000_000_000_000n ? Number(v) : null;
}
