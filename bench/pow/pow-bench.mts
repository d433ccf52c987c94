// Proof-of-work throughput: the page's solver (noble SHA-256, yielding every 8,192 candidates)
// against Node's native SHA-256. Run: npx tsx bench/pow/pow-bench.mts [difficulty]
import { createHash } from "node:crypto";
import { solvePow } from "../../apps/desktop/web/core/pow.ts";

const difficulty = Number(process.argv[2] ?? 16);
const rounds = 8;

async function page(): Promise<number> {
  let hashes = 0;
  const start = performance.now();
  for (let i = 0; i < rounds; i += 1) {
    const { nonce } = await solvePow({ challengeId: `c${i}`, algorithm: "sha256", payload: `bench-${i}`, difficulty });
    hashes += nonce + 1;
  }
  return hashes / ((performance.now() - start) / 1000);
}

function native(): number {
  const count = 200_000;
  const start = performance.now();
  for (let n = 0; n < count; n += 1) createHash("sha256").update(`bench-native:${n}`).digest();
  return count / ((performance.now() - start) / 1000);
}

const solver = await page();
const node = native();
console.log(`difficulty ${difficulty}, ${rounds} challenges`);
console.log(`page solver (noble, with yields): ${Math.round(solver).toLocaleString("en")} hashes/s`);
console.log(`node:crypto sha256:               ${Math.round(node).toLocaleString("en")} hashes/s`);
console.log(`expected solve time at this difficulty: ${((2 ** difficulty / solver) * 1000).toFixed(0)} ms`);
