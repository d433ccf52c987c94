// Proof-of-work hashes per second in the program's web view against the same
// solver loop in Node: apps/desktop/web/core/pow.ts is bundled once, run in a
// page of velmio-desktop (through WebDriver) and in this process, on the same
// challenges. Prints both rates and their ratio (web view / Node).
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24" node --import tsx bench/pow/pow-web.mts
// Environment: VELMIO_BIN, DIFFICULTY (default 18), ROUNDS (default 6).
import { build } from "esbuild";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { startApp, velmioBin } from "../../tests/e2e/lib/harness.ts";
import { solvePow } from "../../apps/desktop/web/core/pow.ts";

const here = dirname(fileURLToPath(import.meta.url));
const difficulty = Number(process.env.DIFFICULTY ?? 18);
const rounds = Number(process.env.ROUNDS ?? 6);
const challenges = Array.from({ length: rounds }, (_, i) => ({
  challengeId: `c${i}`,
  algorithm: "sha256",
  payload: `bench-${i}`,
  difficulty,
}));

async function bundle(): Promise<string> {
  const out = await build({
    stdin: {
      contents: 'import { solvePow } from "./core/pow.ts"; globalThis.__benchSolvePow = solvePow;',
      resolveDir: join(here, "../../apps/desktop/web"),
      loader: "ts",
    },
    bundle: true,
    format: "iife",
    write: false,
    minify: true,
    define: { "import.meta.env": "{}" },
    logLevel: "silent",
  });
  return out.outputFiles[0].text;
}

async function inNode(): Promise<{ rate: number; nonces: number[] }> {
  const start = performance.now();
  const nonces: number[] = [];
  for (const c of challenges) nonces.push((await solvePow(c)).nonce);
  const hashes = nonces.reduce((s, n) => s + n + 1, 0);
  return { rate: hashes / ((performance.now() - start) / 1000), nonces };
}

const code = await bundle();
const app = await startApp({ bin: process.env.VELMIO_BIN ?? velmioBin });
try {
  await app.driver.manage().setTimeouts({ script: 600_000 });
  await app.exec(code);
  const web = await app.evalAsync<{ ms: number; nonces: number[] }>(
    `const [list] = args; const start = performance.now(); const nonces = [];
     for (const c of list) nonces.push((await window.__benchSolvePow(c)).nonce);
     return { ms: performance.now() - start, nonces };`,
    challenges,
  );
  const node = await inNode();
  if (web.nonces.join() !== node.nonces.join())
    throw new Error(`different solutions: ${web.nonces.join()} vs ${node.nonces.join()}`);
  const hashes = web.nonces.reduce((s, n) => s + n + 1, 0);
  const webRate = hashes / (web.ms / 1000);
  console.log(`difficulty ${difficulty}, ${rounds} challenges, ${hashes.toLocaleString("en")} digests`);
  console.log(`web view: ${Math.round(webRate).toLocaleString("en")} hashes/s`);
  console.log(`node:     ${Math.round(node.rate).toLocaleString("en")} hashes/s`);
  console.log(`ratio web view / node: ${(webRate / node.rate).toFixed(2)} (target >= 0.80)`);
} finally {
  await app.stop();
}
