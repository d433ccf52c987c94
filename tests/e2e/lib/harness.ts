// The end-to-end harness: starts WebKitWebDriver on a free loopback port,
// opens a session on one of our programs (each instance with its own data,
// cache and runtime directories), runs scripts in its pages, reads X11 window
// geometry, and tears everything down.
import { ChildProcess, execFile, spawn } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdtempSync, rmSync, existsSync, mkdirSync, chmodSync, readFileSync, readdirSync } from "node:fs";
import { rm } from "node:fs/promises";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join, resolve, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import { Builder, Capabilities, WebDriver } from "selenium-webdriver";

/** Runs a program to its end: resolves its output, rejects when it fails. */
export const run = promisify(execFile);
const here = dirname(fileURLToPath(import.meta.url));
export const repoRoot = resolve(here, "../../..");

/** The real program (VELMIO_BIN) and the framework's test program (FW_TEST_APP). */
export const velmioBin = process.env.VELMIO_BIN ?? join(repoRoot, "build/bin/velmio-desktop");
export const fwTestApp = process.env.FW_TEST_APP ?? join(repoRoot, "build/bin/fw-test-app");

/**
 * The reason to skip a spec when a program it needs (by default the real
 * program) is not built, or there is no display; else undefined. Under CI
 * nothing may be missing: it throws.
 */
export function skipUnlessBuilt(...bins: string[]): string | undefined {
  const missing = (bins.length ? bins : [velmioBin]).find((bin) => !existsSync(bin));
  const reason = missing
    ? `${missing} is not built`
    : process.env.DISPLAY
      ? undefined
      : "no X display (run through tests/e2e/run.sh)";
  if (reason && process.env.CI) throw new Error(`${reason}: under CI every end-to-end program must be there`);
  return reason;
}

export const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

/**
 * How many times longer than a release build the programs under test take (VELMIO_E2E_SLOWDOWN, default 1):
 * the sanitizer builds check every access of our own code, and their runs stretch every deadline by it.
 */
const slowdown = Math.max(1, Number(process.env.VELMIO_E2E_SLOWDOWN) || 1);
/** `ms`, a deadline for the program under test, stretched by its slowdown. */
export const deadline = (ms: number) => ms * slowdown;

export const MiB = 1024 * 1024;

/**
 * Deterministic bytes that differ from chunk to chunk. The function holds no outside names, so its source
 * (`patternBytes.toString()`) also builds the same bytes in a page.
 */
export function patternBytes(size: number, seed: number): Uint8Array {
  const b = new Uint8Array(size);
  for (let i = 0; i < size; i++) b[i] = (i * 131 + seed + (i >> 12)) & 255;
  return b;
}

/** The SHA-256 of `bytes` in hex. */
export const sha256Hex = (bytes: Uint8Array) => createHash("sha256").update(bytes).digest("hex");

/**
 * The least time any wait gives its condition. A test states what it waits for; on a machine with two
 * busy cores a window, a reply or a repaint can take many seconds, and that is not a fault the test is
 * after. How soon things happen is for the benchmarks.
 */
const LEAST_WAIT_MS = 30_000;

/**
 * Probes every `stepMs` until `probe` answers a value (not undefined, null or false) and answers it; fails
 * when none came within `timeoutMs` (at least {@link LEAST_WAIT_MS}, and stretched by the slowdown).
 */
export async function waitFor<T>(
  what: string,
  probe: () => Promise<T | undefined | null | false>,
  timeoutMs = 10000,
  stepMs = 100,
): Promise<T> {
  const end = Date.now() + deadline(Math.max(timeoutMs, LEAST_WAIT_MS));
  let last: unknown;
  while (Date.now() < end) {
    try {
      const v = await probe();
      if (v !== undefined && v !== null && v !== false) return v;
    } catch (e) {
      last = e;
    }
    await sleep(stepMs);
  }
  throw new Error(`timed out waiting for ${what}${last ? `: ${String(last)}` : ""}`);
}

/**
 * Waits until `read` gives a value (not null or undefined) and then the same value again on the next
 * look, `stepMs` later: a layout, a window or a log that has stopped moving. Returns that value.
 */
export async function settled<T>(
  what: string,
  read: () => Promise<T | null | undefined>,
  timeoutMs = 30000,
  stepMs = 200,
): Promise<T> {
  let last: string | undefined;
  return waitFor(
    what,
    async () => {
      const value = await read();
      const seen = JSON.stringify(value);
      const same = value !== null && value !== undefined && seen === last;
      last = seen;
      return same ? { value } : undefined;
    },
    timeoutMs,
    stepMs,
  ).then((found) => found.value);
}

export async function freePort(): Promise<number> {
  return new Promise((res, rej) => {
    const srv = createServer();
    srv.unref();
    srv.on("error", rej);
    srv.listen(0, "127.0.0.1", () => {
      const addr = srv.address();
      const port = typeof addr === "object" && addr ? addr.port : 0;
      srv.close(() => res(port));
    });
  });
}

/** Private per-instance directories. */
export interface InstanceDirs {
  root: string;
  data: string;
  cache: string;
  runtime: string;
  home: string;
}

export function makeDirs(prefix = "velmio-e2e-"): InstanceDirs {
  const root = mkdtempSync(join(tmpdir(), prefix));
  const dirs = {
    root,
    data: join(root, "data"),
    cache: join(root, "cache"),
    runtime: join(root, "run"),
    home: join(root, "home"),
  };
  for (const d of [dirs.data, dirs.cache, dirs.runtime, dirs.home]) mkdirSync(d, { recursive: true });
  chmodSync(dirs.runtime, 0o700);
  return dirs;
}

/** The XDG_DATA_HOME of a running process, or undefined. */
export function dataHomeOf(pid: number): string | undefined {
  try {
    const env = readFileSync(`/proc/${pid}/environ`, "latin1").split("\0");
    const entry = env.find((e) => e.startsWith("XDG_DATA_HOME="));
    return entry?.slice("XDG_DATA_HOME=".length);
  } catch {
    return undefined;
  }
}

/** The processes running with the data folder of `dirs` (the program and the engine processes it started). */
function instancePids(dirs: InstanceDirs): number[] {
  return readdirSync("/proc")
    .map(Number)
    .filter((pid) => pid > 0 && pid !== process.pid && dataHomeOf(pid) === dirs.data);
}

/**
 * Waits until no process runs with the data folder of `dirs`, ending with SIGKILL those still there
 * after `timeoutMs`: a web process can outlive its program for a while on a busy machine, writing
 * its shader cache into the folder while it ends.
 */
async function instanceGone(dirs: InstanceDirs, timeoutMs = 10000): Promise<void> {
  const end = Date.now() + deadline(timeoutMs);
  while (instancePids(dirs).length > 0 && Date.now() < end) await sleep(100);
  for (const pid of instancePids(dirs))
    try {
      process.kill(pid, "SIGKILL");
    } catch {
      /* gone meanwhile */
    }
  for (let i = 0; i < 20 && instancePids(dirs).length > 0; i++) await sleep(100);
}

/** The environment of an instance in `dirs`: `extra` over the defaults, where `undefined` removes a variable. */
export function instanceEnv(dirs: InstanceDirs, extra: Record<string, string | undefined> = {}): NodeJS.ProcessEnv {
  const env: NodeJS.ProcessEnv = {
    ...process.env,
    XDG_DATA_HOME: dirs.data,
    XDG_CACHE_HOME: dirs.cache,
    XDG_RUNTIME_DIR: dirs.runtime,
    WEBKIT_DISABLE_DMABUF_RENDERER: "1",
    ...extra,
  };
  for (const [key, value] of Object.entries(env)) if (value === undefined) delete env[key];
  return env;
}

export interface StartOptions {
  /** The program (default: the real one). */
  bin?: string;
  args?: string[];
  dirs?: InstanceDirs;
  /** Over the instance's environment; `undefined` removes a variable. */
  env?: Record<string, string | undefined>;
  /** Wait until the page defines this global (default: the bridge object). */
  readyGlobal?: string;
  /** Switch to the window of this bridge label once the page is ready. */
  label?: string;
  /** Given what the program and its engine processes write to standard error, as it comes. */
  stderr?: (text: string) => void;
}

/** One program instance under WebDriver. */
export class AppSession {
  constructor(
    readonly driver: WebDriver,
    readonly dirs: InstanceDirs,
    private readonly webdriver: ChildProcess,
    private readonly ownsDirs: boolean,
  ) {}

  /** Runs a synchronous script in the current page. */
  exec<T = unknown>(script: string, ...args: unknown[]): Promise<T> {
    return this.driver.executeScript<T>(script, ...args);
  }

  /** Runs an async function body in the page: `args` are its arguments, its result is returned. */
  async evalAsync<T = unknown>(body: string, ...args: unknown[]): Promise<T> {
    const script = `const done = arguments[arguments.length - 1];
      const args = Array.prototype.slice.call(arguments, 0, arguments.length - 1);
      (async (...args) => { ${body} })(...args).then((v) => done({ ok: v }), (e) => done({ err: typeof e === "string" ? e : String(e && e.message || e) }));`;
    const r = await this.driver.executeAsyncScript<{ ok?: T; err?: string }>(script, ...args);
    if (r && "err" in r && r.err !== undefined) throw new Error(r.err);
    return r.ok as T;
  }

  /**
   * Calls an IPC command from the current page through the transport, like
   * the page's own client: resolves {ok, status, value}.
   */
  invoke(
    command: string,
    args: unknown = {},
    key?: string,
  ): Promise<{ ok: boolean; status: number; value: unknown; failed?: string }> {
    return this.evalAsync(
      `const [command, callArgs, key] = args;
       try {
         const r = await fetch("ipc://localhost/" + encodeURIComponent(command), {
           method: "POST",
           headers: { "content-type": "application/json", "x-velmio-invoke-key": key ?? window.__VELMIO_IPC__.key },
           body: JSON.stringify(callArgs),
         });
         return { ok: r.ok, status: r.status, value: await r.json() };
       } catch (e) { return { ok: false, status: 0, value: null, failed: String(e) }; }`,
      command,
      args,
      key ?? null,
    );
  }

  /** Switches WebDriver to the window whose page has this bridge label. */
  async switchToLabel(label: string, timeoutMs = 10000): Promise<void> {
    await waitFor(
      `window ${label}`,
      async () => {
        for (const handle of await this.driver.getAllWindowHandles()) {
          await this.driver.switchTo().window(handle);
          const l = await this.exec<string | null>("return window.__VELMIO_IPC__ ? window.__VELMIO_IPC__.label : null");
          if (l === label) return true;
        }
        return false;
      },
      timeoutMs,
      200,
    );
  }

  async waitForGlobal(name: string, timeoutMs = 15000): Promise<void> {
    await waitFor(
      `page global ${name}`,
      () => this.exec<boolean>(`return typeof window[${JSON.stringify(name)}] !== "undefined"`),
      timeoutMs,
    );
  }

  async stop(): Promise<void> {
    try {
      await Promise.race([this.driver.quit(), sleep(5000)]);
    } catch {
      /* the program may already be gone */
    }
    this.webdriver.kill("SIGTERM");
    await Promise.race([new Promise((r) => this.webdriver.once("exit", r)), sleep(3000)]);
    if (this.webdriver.exitCode === null) this.webdriver.kill("SIGKILL");
    if (this.ownsDirs) await removeInstance(this.dirs);
  }
}

/** Starts WebKitWebDriver and a session on `bin` with --automation. */
export async function startApp(options: StartOptions = {}): Promise<AppSession> {
  const ownsDirs = !options.dirs;
  const dirs = options.dirs ?? makeDirs();
  const port = await freePort();
  const driverProc = spawn("WebKitWebDriver", [`--port=${port}`], {
    env: instanceEnv(dirs, options.env),
    stdio: ["ignore", "ignore", options.stderr ? "pipe" : process.env.E2E_VERBOSE ? "inherit" : "ignore"],
  });
  // The program inherits the driver's standard error, and its engine processes the program's.
  const onStderr = options.stderr;
  if (onStderr) driverProc.stderr?.on("data", (chunk: Buffer) => onStderr(chunk.toString()));
  await waitFor(
    "WebKitWebDriver",
    async () => {
      const r = await fetch(`http://127.0.0.1:${port}/status`).catch(() => undefined);
      return r?.ok;
    },
    10000,
  );
  const caps = new Capabilities();
  caps.set("browserName", "velmio-desktop");
  caps.set("webkitgtk:browserOptions", {
    binary: options.bin ?? velmioBin,
    args: ["--automation", ...(options.args ?? [])],
  });
  let driver: WebDriver;
  try {
    driver = await new Builder().usingServer(`http://127.0.0.1:${port}`).withCapabilities(caps).build();
  } catch (e) {
    driverProc.kill("SIGKILL");
    if (ownsDirs) rmSync(dirs.root, { recursive: true, force: true });
    throw e;
  }
  await driver.manage().setTimeouts({ script: deadline(30000) });
  const session = new AppSession(driver, dirs, driverProc, ownsDirs);
  await session.waitForGlobal(options.readyGlobal ?? "__VELMIO_IPC__");
  if (options.label) await session.switchToLabel(options.label);
  return session;
}

/**
 * Removes an instance's folders once its processes are gone. The engine's processes may still write
 * (their caches) for a while after the program ended, longer on a loaded machine, so a folder that filled
 * again under the removal is tried again. The retries wait on timers: a removal must never hold the event
 * loop, where other starts are being watched and timed (the synchronous removal's back-off of 25 tries
 * sleeps 65 s in all).
 */
export async function removeInstance(dirs: InstanceDirs): Promise<void> {
  await instanceGone(dirs);
  await rm(dirs.root, { recursive: true, force: true, maxRetries: 25, retryDelay: 200 });
}

type Stoppable = { stop(): Promise<unknown> } | { close(): Promise<unknown> };

/**
 * Stops sessions and closes servers in the order given, passing over what was
 * never started; each is tried even when an earlier one fails.
 */
export async function stopAll(...parts: Array<Stoppable | undefined>): Promise<void> {
  const failures: unknown[] = [];
  for (const part of parts) {
    if (!part) continue;
    try {
      await ("stop" in part ? part.stop() : part.close());
    } catch (e) {
      failures.push(e);
    }
  }
  if (failures.length) throw failures[0];
}

/** A program started directly (no WebDriver), e.g. a second launch. */
export interface Launched {
  proc: ChildProcess;
  exited: Promise<{ code: number | null; signal: NodeJS.Signals | null; ms: number }>;
  /** What the program wrote to standard error so far. */
  stderr: () => string;
}

/** Starts `bin` in `dirs`; `env` goes over the instance's environment (`undefined` removes a variable). */
export function launch(
  bin: string,
  args: string[],
  dirs: InstanceDirs,
  cwd?: string,
  env: Record<string, string | undefined> = {},
): Launched {
  const started = Date.now();
  const proc = spawn(bin, args, { env: instanceEnv(dirs, env), cwd, stdio: ["ignore", "ignore", "pipe"] });
  let stderr = "";
  proc.stderr.on("data", (chunk: Buffer) => (stderr = (stderr + chunk.toString()).slice(-16384)));
  const exited = new Promise<{ code: number | null; signal: NodeJS.Signals | null; ms: number }>((r) =>
    proc.once("exit", (code, signal) => r({ code, signal, ms: Date.now() - started })),
  );
  return { proc, exited, stderr: () => stderr };
}

/**
 * The hand-over socket of the instance running on `dirs`' data folder, as
 * its lock file names it; undefined while there is none.
 */
export function handoverSocket(dirs: InstanceDirs, identifier = "com.velmio.desktop"): string | undefined {
  try {
    const path = readFileSync(join(dirs.data, identifier, `${identifier}-si.lock`), "utf8");
    return path.startsWith("/") && existsSync(path) ? path : undefined;
  } catch {
    return undefined;
  }
}

// --- X11 windows -------------------------------------------------------------

export interface XGeometry {
  id: string;
  x: number;
  y: number;
  width: number;
  height: number;
  mapped: boolean;
}

async function xSearch(criteria: string[], onlyVisible: boolean): Promise<string[]> {
  try {
    const { stdout } = await run("xdotool", ["search", ...(onlyVisible ? ["--onlyvisible"] : []), ...criteria]);
    return stdout.split(/\s+/).filter(Boolean);
  } catch {
    return []; // xdotool exits 1 when nothing matches
  }
}

/** X window ids whose title matches `name` (a regular expression for xdotool). */
export const xWindowsByName = (name: string, onlyVisible = false) => xSearch(["--name", name], onlyVisible);

/** The X windows of process `pid` whose title matches `name`. */
export const xWindowsOfPid = (pid: number, name: string, onlyVisible = false) =>
  xSearch(["--all", "--pid", String(pid), "--name", name], onlyVisible);

export async function xGeometry(id: string): Promise<XGeometry> {
  const { stdout } = await run("xwininfo", ["-id", id]);
  const num = (label: string) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(stdout)?.[1] ?? NaN);
  return {
    id,
    x: num("Absolute upper-left X"),
    y: num("Absolute upper-left Y"),
    width: num("Width"),
    height: num("Height"),
    mapped: /Map State:\s+IsViewable/.test(stdout),
  };
}

export async function xProperty(id: string, property: string): Promise<string> {
  const { stdout } = await run("xprop", ["-id", id, property]);
  return stdout;
}

/** Whether a window manager is running (window-state tests need one). */
export async function hasWindowManager(): Promise<boolean> {
  try {
    const { stdout } = await run("xprop", ["-root", "_NET_SUPPORTING_WM_CHECK"]);
    return /window id/.test(stdout);
  } catch {
    return false;
  }
}
