// Proof-of-work hashes per second of the login's solver in a page of the program
// against the bare engine: apps/desktop/web/core/pow.ts is bundled once and
// run in a page of velmio-desktop (through WebDriver) and in a static page of
// webkit-floor (the bare GTK + WebKitGTK program, same engine, same renderer
// settings), with Node beside them for information. Each round gives the three
// the same challenges, in alternated order (program, floor, Node; then Node,
// floor, program; ...). Prints the rates and the ratios program / floor (the
// figure) and program / Node, median [min, max] over the rounds.
//   bench/run-web.sh bench/pow/pow-web.mts
// Environment: VELMIO_BIN, FLOOR_BIN, DIFFICULTY (default 18), ROUNDS (default 6),
// CHALLENGES (a round, default 2).
import { build } from "esbuild";
import { spawn } from "node:child_process";
import { createServer, type IncomingMessage, type ServerResponse } from "node:http";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { type AddressInfo } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { instanceEnv, makeDirs, startApp, velmioBin } from "../../tests/e2e/lib/harness.ts";
import { engineEnv } from "../lib/engine.mjs";
import { floorBin } from "../lib/floor.ts";
import { solvePow } from "../../apps/desktop/web/core/pow.ts";

const here = dirname(fileURLToPath(import.meta.url));
const difficulty = Number(process.env.DIFFICULTY ?? 18);
const rounds = Number(process.env.ROUNDS ?? 6);
const perRound = Number(process.env.CHALLENGES ?? 2);

interface Challenge {
  challengeId: string;
  algorithm: string;
  payload: string;
  difficulty: number;
}
interface Solved {
  ms: number;
  nonces: number[];
}

const challengesOf = (round: number): Challenge[] =>
  Array.from({ length: perRound }, (_, i) => ({
    challengeId: `c${round}-${i}`,
    algorithm: "sha256",
    payload: `bench-${round}-${i}`,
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

/** The solving loop every side runs, as the text of an async function of the challenges. */
const SOLVE = `async (list) => {
  const start = performance.now(); const nonces = [];
  for (const c of list) nonces.push((await globalThis.__benchSolvePow(c)).nonce);
  return { ms: performance.now() - start, nonces };
}`;

/**
 * The floor's page asks this process for work and posts back what it solved: `solve` hands it one
 * round's challenges and resolves with its answer.
 */
async function floorChannel() {
  let job: Challenge[] | null = null;
  let waiting: ((r: Solved) => void) | null = null;
  let polling: ServerResponse | null = null;
  const send = (res: ServerResponse, body: unknown) => {
    res.writeHead(200, { "content-type": "application/json", "access-control-allow-origin": "*" });
    res.end(JSON.stringify(body));
  };
  const hand = () => {
    if (job && polling) {
      send(polling, { challenges: job });
      polling = null;
      job = null;
    }
  };
  const readBody = (req: IncomingMessage) =>
    new Promise<string>((ok) => {
      let text = "";
      req.setEncoding("utf8");
      req.on("data", (d: string) => (text += d));
      req.on("end", () => ok(text));
    });
  const server = createServer((req, res) => {
    if (req.url === "/job") {
      polling = res;
      // The page asks again after an empty answer: no request stays open long enough to time out.
      const timer = setTimeout(() => {
        if (polling === res) {
          polling = null;
          send(res, { wait: true });
        }
      }, 5000);
      res.once("close", () => clearTimeout(timer));
      hand();
    } else if (req.url === "/result") {
      void readBody(req).then((text) => {
        send(res, {});
        const done = waiting;
        waiting = null;
        done?.(JSON.parse(text) as Solved);
      });
    } else {
      res.writeHead(404).end();
    }
  });
  await new Promise<void>((ok) => server.listen(0, "127.0.0.1", ok));
  const base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  return {
    base,
    solve(list: Challenge[]): Promise<Solved> {
      return new Promise((ok) => {
        waiting = ok;
        job = list;
        hand();
      });
    },
    close: () =>
      new Promise<void>((ok) => {
        server.close(() => ok());
        server.closeAllConnections();
      }),
  };
}

const median = (xs: number[]) => {
  const v = [...xs].sort((a, b) => a - b);
  return v.length % 2 ? v[(v.length - 1) / 2] : (v[v.length / 2 - 1] + v[v.length / 2]) / 2;
};

const code = await bundle();
const channel = await floorChannel();
const page = mkdtempSync(join(tmpdir(), "velmio-pow-floor-"));
writeFileSync(join(page, "pow.js"), code);
writeFileSync(
  join(page, "index.html"),
  `<!doctype html><meta charset=utf-8><title>pow floor</title><script src="pow.js"></script><script>
   (async () => {
     const solve = ${SOLVE};
     for (;;) {
       const job = await (await fetch(${JSON.stringify(channel.base)} + "/job")).json();
       if (!job.challenges) continue;
       const solved = await solve(job.challenges);
       await fetch(${JSON.stringify(channel.base)} + "/result", { method: "POST", body: JSON.stringify(solved) });
     }
   })();
   </script>`,
);
const floorDirs = makeDirs("velmio-pow-");
const floor = spawn(floorBin, [page], { env: instanceEnv(floorDirs, engineEnv()), stdio: "ignore" });
const floorExit = new Promise<never>((_, no) =>
  floor.once("exit", (c) => no(new Error(`webkit-floor ended (${c}) before the rounds were done`))),
);
floorExit.catch(() => undefined); // its end after the rounds is no failure
const app = await startApp({ bin: process.env.VELMIO_BIN ?? velmioBin, env: engineEnv() });
try {
  await app.driver.manage().setTimeouts({ script: 600_000 });
  await app.exec(code);
  const sides: Record<string, (list: Challenge[]) => Promise<Solved>> = {
    program: (list) => app.evalAsync<Solved>(`return (${SOLVE})(args[0]);`, list),
    floor: (list) => Promise.race([channel.solve(list), floorExit]),
    node: async (list) => {
      const start = performance.now();
      const nonces: number[] = [];
      for (const c of list) nonces.push((await solvePow(c)).nonce);
      return { ms: performance.now() - start, nonces };
    },
  };
  const order = ["program", "floor", "node"];
  // One untimed round of each warms the pages' and Node's compilers up.
  for (const side of order) await sides[side](challengesOf(-1));
  const rates: Record<string, number[]> = { program: [], floor: [], node: [] };
  let digests = 0;
  for (let r = 0; r < rounds; r++) {
    const list = challengesOf(r);
    const got: Record<string, Solved> = {};
    for (const side of r % 2 === 0 ? order : [...order].reverse()) got[side] = await sides[side](list);
    for (const side of order)
      if (got[side].nonces.join() !== got.node.nonces.join())
        throw new Error(`${side} solved differently: ${got[side].nonces.join()} vs ${got.node.nonces.join()}`);
    const hashes = got.node.nonces.reduce((s, n) => s + n + 1, 0);
    digests += hashes;
    for (const side of order) rates[side].push(hashes / (got[side].ms / 1000));
    console.log(
      `round ${r + 1}: ${order.map((s) => `${s} ${Math.round(rates[s][r]).toLocaleString("en")}`).join(", ")} hashes/s`,
    );
  }
  const ratio = (a: number[], b: number[]) => {
    const x = a.map((v, i) => v / b[i]);
    return `${median(x).toFixed(2)} [${Math.min(...x).toFixed(2)}, ${Math.max(...x).toFixed(2)}]`;
  };
  const rate = (side: string) => `${Math.round(median(rates[side])).toLocaleString("en")} hashes/s`;
  console.log(
    `\ndifficulty ${difficulty}, ${rounds} alternated rounds of ${perRound} challenges, ${digests.toLocaleString("en")} digests a side`,
  );
  console.log(`program page:            ${rate("program")}`);
  console.log(`bare engine (floor):     ${rate("floor")}`);
  console.log(`node (for information):  ${rate("node")}`);
  console.log(`ratio program / floor: ${ratio(rates.program, rates.floor)} (target >= 0.80)`);
  console.log(`ratio program / node:  ${ratio(rates.program, rates.node)}`);
} finally {
  await app.stop();
  floor.kill("SIGTERM");
  await channel.close();
  rmSync(page, { recursive: true, force: true });
  rmSync(floorDirs.root, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
}
