// Starts of the real program, alone or two close together on one data
// folder, checked for their behaviour: every start reaches its main window or
// hands over and exits with 0, and one instance runs per data folder.
import { mkdirSync, chmodSync } from "node:fs";
import { join } from "node:path";
import {
  InstanceDirs,
  Launched,
  deadline,
  launch,
  makeDirs,
  removeInstance,
  sleep,
  velmioBin,
  xWindowsOfPid,
} from "./harness.ts";

const MAIN_TITLE = "Velmio$"; // "言舟 · Velmio"

export interface StartResult {
  /** What went wrong, or undefined when the start behaved. */
  failure?: string;
  /** From the (first) launch to the running instance's main window. */
  windowMs?: number;
  /** From the second launch to its exit after the hand-over (pairs only). */
  handoverMs?: number;
}

export interface PairOptions {
  /** Milliseconds between the two launches. */
  gap: number;
  /** The second launch gets a runtime folder of its own (same data folder). */
  otherRuntime?: boolean;
  /** How long a start may take to show its window or hand over. */
  deadlineMs?: number;
  /** The program's arguments. */
  args?: string[];
  /** Called with the launches that are still running and show no window at the deadline, before they are stopped. */
  onHang?: (pids: number[]) => Promise<void>;
}

const hasMainWindow = async (l: Launched) =>
  l.proc.pid !== undefined && (await xWindowsOfPid(l.proc.pid, MAIN_TITLE, true)).length > 0;

async function stopAndClean(launches: Launched[], dirs: InstanceDirs): Promise<void> {
  for (const l of launches) l.proc.kill("SIGTERM");
  await Promise.all(launches.map((l) => Promise.race([l.exited, sleep(5000)])));
  for (const l of launches) l.proc.kill("SIGKILL");
  await Promise.all(launches.map((l) => l.exited));
  // The engine's own processes may still be writing their cache for a moment,
  // longer on a loaded machine: a folder they still write to is left in /tmp.
  try {
    await removeInstance(dirs);
  } catch (e) {
    console.error(`left ${dirs.root}: ${String(e)}`);
  }
}

/**
 * Two launches on one data folder, `gap` ms apart: one of them must show its
 * main window and keep running while the other exits with 0.
 */
export async function launchPair(options: PairOptions): Promise<StartResult> {
  const end = Date.now() + deadline(options.deadlineMs ?? 30000);
  const dirs = makeDirs();
  const env: Record<string, string> = {};
  if (options.otherRuntime) {
    env.XDG_RUNTIME_DIR = join(dirs.root, "run-2");
    mkdirSync(env.XDG_RUNTIME_DIR);
    chmodSync(env.XDG_RUNTIME_DIR, 0o700);
  }
  const started = Date.now();
  const first = launch(velmioBin, options.args ?? [], dirs);
  await sleep(options.gap);
  const second = launch(velmioBin, options.args ?? [], dirs, undefined, env);
  const both = [first, second];
  const exits: Array<{ code: number | null; signal: NodeJS.Signals | null; ms: number } | undefined> = [
    undefined,
    undefined,
  ];
  both.forEach((l, i) => void l.exited.then((e) => (exits[i] = e)));
  const state = () =>
    exits
      .map((e, i) => (e ? `launch ${i + 1} ended with ${e.code ?? e.signal} after ${e.ms} ms` : `launch ${i + 1} runs`))
      .join(", ");
  try {
    while (true) {
      const ended = exits.flatMap((e, i) => (e ? [i] : []));
      if (ended.length === 2) return { failure: `both launches ended (${state()})` };
      if (ended.length === 1) {
        const gone = ended[0];
        if (exits[gone]!.code !== 0) return { failure: state() };
        const survivor = both[1 - gone];
        if (await hasMainWindow(survivor)) {
          // Still one running instance once the window is there.
          await sleep(300);
          if (exits[1 - gone]) return { failure: `both launches ended (${state()})` };
          return {
            windowMs: Date.now() - started,
            handoverMs: exits[gone]!.ms,
          };
        }
      }
      if (Date.now() > end) {
        const running = exits.map((e) => !e);
        const windows = await Promise.all(both.map(hasMainWindow));
        const hung = both.filter((_, i) => running[i] && !windows[i]).flatMap((l) => l.proc.pid ?? []);
        if (hung.length) await options.onHang?.(hung);
        const errors = both.map((l, i) => `standard error of launch ${i + 1}:\n${l.stderr()}`).join("\n");
        return {
          failure: `no hand-over within the deadline: ${state()}; main windows: ${windows.map(String).join(", ")}\n${errors}`,
        };
      }
      await sleep(100);
    }
  } finally {
    await stopAndClean(both, dirs);
  }
}

/** One launch on a data folder of its own: it must show its main window and keep running. */
export async function singleStart(
  deadlineMs = 30000,
  args: string[] = [],
  onHang?: (pids: number[]) => Promise<void>,
): Promise<StartResult> {
  const dirs = makeDirs();
  const started = Date.now();
  const app = launch(velmioBin, args, dirs);
  let exit: { code: number | null } | undefined;
  void app.exited.then((e) => (exit = e));
  try {
    while (true) {
      if (exit) return { failure: `the launch ended with ${exit.code}` };
      if (await hasMainWindow(app)) return { windowMs: Date.now() - started };
      if (Date.now() - started > deadline(deadlineMs)) {
        if (app.proc.pid !== undefined) await onHang?.([app.proc.pid]);
        return { failure: "no main window within the deadline" };
      }
      await sleep(100);
    }
  } finally {
    await stopAndClean([app], dirs);
  }
}
