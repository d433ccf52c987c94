// Many starts of the real program on a machine kept busy: launch pairs 0 to
// 100 ms apart (each pair on a data folder of its own; every other pair's
// second launch with a runtime folder of its own) and single starts. Every
// start must show its main window or hand over and exit with 0 within the
// deadline, with one instance per data folder. Not part of the default
// suite: run it by hand,
//
//   E2E_FILTER='stress/launch-stress.test.ts' tests/e2e/run.sh
//
// STRESS_PAIRS (default 100), STRESS_SINGLES (100), STRESS_LOAD (busy loops,
// default twice the cores this process may run on), STRESS_CONCURRENCY (starts at a time, 2),
// STRESS_DEADLINE_MS (30000), STRESS_ARGS (the program's arguments, split at
// blanks, e.g. "--automation"). Prints the counts and the start times, and
// writes them to test-artifacts/launch-stress.txt.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawn, ChildProcess, execFile } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { availableParallelism } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";
import { repoRoot, skipUnlessBuilt, velmioBin } from "../lib/harness.ts";
import { StartResult, launchPair, singleStart } from "../lib/launchPairs.ts";

const number = (name: string, fallback: number) => Number(process.env[name] ?? fallback);
const PAIRS = number("STRESS_PAIRS", 100);
const SINGLES = number("STRESS_SINGLES", 100);
const LOAD = number("STRESS_LOAD", 2 * availableParallelism());
const CONCURRENCY = number("STRESS_CONCURRENCY", 2);
const DEADLINE_MS = number("STRESS_DEADLINE_MS", 30000);
const ARGS = (process.env.STRESS_ARGS ?? "").split(/\s+/).filter(Boolean);

const busy: ChildProcess[] = [];
const stopLoad = () => {
  for (const p of busy.splice(0)) if (p.exitCode === null) p.kill("SIGKILL");
};
process.on("exit", stopLoad);

before(() => {
  for (let i = 0; i < LOAD; ++i) busy.push(spawn("sh", ["-c", "while :; do :; done"], { stdio: "ignore" }));
});
after(stopLoad);

type Run = { kind: "pair"; gap: number; otherRuntime: boolean } | { kind: "single" };

function plan(): Run[] {
  const pairs: Run[] = Array.from({ length: PAIRS }, (_, i) => ({
    kind: "pair",
    gap: PAIRS > 1 ? Math.round((i * 100) / (PAIRS - 1)) : 0,
    otherRuntime: i % 2 === 1,
  }));
  const singles: Run[] = Array.from({ length: SINGLES }, () => ({ kind: "single" }));
  // Pairs and single starts alternate, so that each meets the same load.
  const runs: Run[] = [];
  for (let i = 0; i < Math.max(PAIRS, SINGLES); ++i) {
    if (i < PAIRS) runs.push(pairs[i]);
    if (i < SINGLES) runs.push(singles[i]);
  }
  return runs;
}

function spread(values: number[]): string {
  if (!values.length) return "none";
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q: number) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return `median ${at(0.5)} ms, p95 ${at(0.95)} ms, max ${sorted[sorted.length - 1]} ms (n=${sorted.length})`;
}

/** Prints the threads' stacks of launches of ours that hung. */
async function printStacks(pids: number[]): Promise<void> {
  const run = promisify(execFile);
  for (const pid of pids) {
    const { stdout, stderr } = await run("gdb", ["-p", String(pid), "-batch", "-ex", "thread apply all bt"], {
      maxBuffer: 64 * 1024 * 1024,
    }).catch((e: { stdout?: string; stderr?: string }) => ({ stdout: e.stdout ?? "", stderr: e.stderr ?? "" }));
    const frames = stdout.split("\n").filter((l) => /^(#|Thread )/.test(l));
    console.error(`--- stacks of ${pid}\n${frames.length ? frames.join("\n") : stdout + stderr}`);
  }
}

test(
  "starts on a loaded machine never hang and leave one instance per data folder",
  { skip: skipUnlessBuilt(), timeout: 4 * 60 * 60 * 1000 },
  async () => {
    const runs = plan();
    const results: Array<{ run: Run; result: StartResult }> = [];
    let next = 0;
    const started = Date.now();
    await Promise.all(
      Array.from({ length: CONCURRENCY }, async () => {
        while (next < runs.length) {
          const run = runs[next++];
          const result =
            run.kind === "pair"
              ? await launchPair({
                  gap: run.gap,
                  otherRuntime: run.otherRuntime,
                  deadlineMs: DEADLINE_MS,
                  args: ARGS,
                  onHang: printStacks,
                })
              : await singleStart(DEADLINE_MS, ARGS, printStacks);
          if (result.failure) console.error(`${JSON.stringify(run)}: ${result.failure}`);
          results.push({ run, result });
        }
      }),
    );
    const pairs = results.filter((r) => r.run.kind === "pair");
    const singles = results.filter((r) => r.run.kind === "single");
    const twoRuntimes = pairs.filter((r) => r.run.kind === "pair" && r.run.otherRuntime);
    const failures = results.filter((r) => r.result.failure);
    const ok = (rs: typeof results) => rs.filter((r) => !r.result.failure).length;
    const summary = [
      `${velmioBin} ${ARGS.join(" ")}`,
      `load: ${LOAD} busy loops on ${availableParallelism()} cores; ${CONCURRENCY} starts at a time; deadline ${DEADLINE_MS} ms`,
      `launch pairs: ${ok(pairs)} of ${pairs.length} left one instance (${ok(twoRuntimes)} of ${twoRuntimes.length} with two runtime folders)`,
      `single starts: ${ok(singles)} of ${singles.length} showed their window`,
      `pairs, second launch to its exit after the hand-over: ${spread(pairs.flatMap((r) => r.result.handoverMs ?? []))}`,
      `pairs, first launch to the main window: ${spread(pairs.flatMap((r) => r.result.windowMs ?? []))}`,
      `single starts, launch to the main window: ${spread(singles.flatMap((r) => r.result.windowMs ?? []))}`,
      `wall time: ${Math.round((Date.now() - started) / 1000)} s`,
      ...failures.map((f) => `FAILED ${JSON.stringify(f.run)}: ${f.result.failure}`),
    ].join("\n");
    console.log(summary);
    mkdirSync(join(repoRoot, "test-artifacts"), { recursive: true });
    writeFileSync(join(repoRoot, "test-artifacts", "launch-stress.txt"), summary + "\n");
    assert.deepEqual(
      failures.map((f) => f.result.failure),
      [],
    );
  },
);
