// Helpers for the end-to-end specs of the real program: calls made the way
// the page's own client makes them, finding an instance's X windows, running
// the program to its exit, and a private session bus with an optional
// gnome-keyring on it.
import { ChildProcess, spawn } from "node:child_process";
import { writeFileSync, mkdirSync, existsSync, readdirSync, readlinkSync, realpathSync } from "node:fs";
import { join } from "node:path";
import {
  AppSession,
  dataHomeOf,
  InstanceDirs,
  repoRoot,
  run,
  sleep,
  waitFor,
  xGeometry,
  XGeometry,
} from "./harness.ts";

/** The test-only LD_PRELOAD shim (tests/fixtures/preload). */
export const preloadShim = process.env.VELMIO_PRELOAD_SHIM ?? join(repoRoot, "build/lib/libvelmio-preload-shim.so");

export const MAIN_TITLE = "言舟 · Velmio";

/** How the page saw one call: resolved with a value, rejected with the shell's error, or failed as a fetch. */
export interface PageAnswer {
  status: number;
  type: string;
  resolved?: unknown;
  rejected?: unknown;
  /** The fetch itself failed (no answer at all). */
  failed?: string;
}

export interface CallOptions {
  /** Raw bytes as the body (content-type application/octet-stream). */
  bytes?: number[];
  headers?: Record<string, string>;
  /** An invoke key in place of the page's own. */
  key?: string;
}

/**
 * Calls a command from the current page exactly as the front end's client
 * does: JSON or raw bytes to ipc://localhost/<command> with the page's invoke
 * key; a 2xx answer resolves (bytes as an array of numbers), any other
 * rejects with the error text.
 */
export function pageCall(
  app: AppSession,
  command: string,
  args: unknown = {},
  options: CallOptions = {},
): Promise<PageAnswer> {
  return app.evalAsync<PageAnswer>(
    `const [command, callArgs, opts] = args;
     const raw = Array.isArray(opts.bytes);
     const headers = { "content-type": raw ? "application/octet-stream" : "application/json",
                       ...(opts.headers || {}),
                       "x-velmio-invoke-key": opts.key ?? window.__VELMIO_IPC__.key };
     let res;
     try {
       res = await fetch("ipc://localhost/" + encodeURIComponent(command), {
         method: "POST", headers, body: raw ? new Uint8Array(opts.bytes) : JSON.stringify(callArgs) });
     } catch (e) {
       return { status: 0, type: "", failed: String(e) };
     }
     const type = (res.headers.get("content-type") || "").toLowerCase();
     if (res.ok && type.startsWith("application/octet-stream"))
       return { status: res.status, type, resolved: Array.from(new Uint8Array(await res.arrayBuffer())) };
     const text = await res.text();
     let value = text;
     try { value = text === "" ? null : JSON.parse(text); } catch { /* kept as text */ }
     return res.ok ? { status: res.status, type, resolved: value } : { status: res.status, type, rejected: value };`,
    command,
    args,
    { bytes: options.bytes, headers: options.headers, key: options.key },
  );
}

/** The process id of `bin` running with the data directory of `dirs`. */
export function programPid(dirs: InstanceDirs, bin: string): number {
  const exe = realpathSync(bin);
  for (const entry of readdirSync("/proc")) {
    const pid = Number(entry);
    if (!pid) continue;
    try {
      if (readlinkSync(`/proc/${pid}/exe`) === exe && dataHomeOf(pid) === dirs.data) return pid;
    } catch {
      /* gone, or not ours to read */
    }
  }
  throw new Error(`no ${bin} runs with ${dirs.data}`);
}

/**
 * The X windows of the instance using `dirs` (the program's windows carry its
 * class name), optionally only those titled exactly `title` or only mapped ones.
 */
export async function instanceWindows(
  dirs: InstanceDirs,
  filter: { title?: string; onlyVisible?: boolean } = {},
): Promise<XGeometry[]> {
  let ids: string[];
  try {
    const { stdout } = await run("xdotool", [
      "search",
      ...(filter.onlyVisible ? ["--onlyvisible"] : []),
      "--class",
      "velmio",
    ]);
    ids = stdout.split(/\s+/).filter(Boolean);
  } catch {
    return []; // nothing matches
  }
  const out: XGeometry[] = [];
  for (const id of ids) {
    try {
      const { stdout } = await run("xprop", ["-id", id, "_NET_WM_PID"]);
      const pid = Number(/= (\d+)/.exec(stdout)?.[1]);
      if (!pid || dataHomeOf(pid) !== dirs.data) continue;
      if (filter.title !== undefined && (await windowTitle(id)) !== filter.title) continue;
      out.push(await xGeometry(id));
    } catch {
      /* the window went away meanwhile */
    }
  }
  return out;
}

/** A window's title as UTF-8 text. */
export async function windowTitle(id: string): Promise<string> {
  const { stdout } = await run("xdotool", ["getwindowname", id]);
  return stdout.replace(/\n$/, "");
}

/** The instance's mapped main window. */
export async function mainWindow(dirs: InstanceDirs, timeoutMs = 20000): Promise<XGeometry> {
  return waitFor(
    "the main window",
    async () => (await instanceWindows(dirs, { title: MAIN_TITLE })).find((w) => w.mapped),
    timeoutMs,
    200,
  );
}

/** Runs a program directly and collects its exit code and standard error. */
export function runToExit(
  cmd: string,
  args: string[],
  env: NodeJS.ProcessEnv,
  timeoutMs = 30000,
): Promise<{ code: number | null; signal: NodeJS.Signals | null; stderr: string }> {
  return new Promise((resolve) => {
    const proc = spawn(cmd, args, { env, stdio: ["ignore", "ignore", "pipe"] });
    let stderr = "";
    proc.stderr.on("data", (c: Buffer) => (stderr += c.toString()));
    const timer = setTimeout(() => proc.kill("SIGKILL"), timeoutMs);
    proc.once("exit", (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, stderr });
    });
  });
}

/** A process started in the background whose standard error is collected. */
export class Background {
  stderr = "";
  readonly exited: Promise<number | null>;
  constructor(readonly proc: ChildProcess) {
    proc.stderr?.on("data", (c: Buffer) => (this.stderr += c.toString()));
    this.exited = new Promise((r) => proc.once("exit", (code) => r(code)));
  }

  async stop(): Promise<void> {
    if (this.proc.exitCode !== null || this.proc.signalCode !== null) return;
    this.proc.kill("SIGTERM");
    const gone = await Promise.race([this.exited.then(() => true), sleep(3000).then(() => false)]);
    if (!gone) this.proc.kill("SIGKILL");
  }
}

/**
 * A session bus of our own with no activatable services, so that nothing
 * (a secret store in particular) is started behind the test's back.
 */
export class PrivateBus {
  address = "";
  private daemon?: Background;

  constructor(private readonly dir: string) {}

  async start(): Promise<void> {
    const services = join(this.dir, "bus-services");
    mkdirSync(services, { recursive: true });
    const config = join(this.dir, "bus.conf");
    writeFileSync(
      config,
      `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=${this.dir}</listen>
  <servicedir>${services}</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
`,
    );
    const proc = spawn("dbus-daemon", [`--config-file=${config}`, "--nofork", "--print-address=1"], {
      stdio: ["ignore", "pipe", "pipe"],
    });
    this.daemon = new Background(proc);
    let out = "";
    proc.stdout.on("data", (c: Buffer) => (out += c.toString()));
    this.address = await waitFor(
      "the private bus",
      async () => (out.includes("\n") ? out.split("\n")[0].trim() : undefined),
      5000,
      50,
    );
  }

  /** Whether `name` is owned on this bus. */
  async hasName(name: string): Promise<boolean> {
    const { stdout } = await run(
      "gdbus",
      [
        "call",
        "--session",
        "--dest",
        "org.freedesktop.DBus",
        "--object-path",
        "/org/freedesktop/DBus",
        "--method",
        "org.freedesktop.DBus.ListNames",
      ],
      { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: this.address } },
    );
    return stdout.includes(`'${name}'`);
  }

  env(): Record<string, string> {
    return { DBUS_SESSION_BUS_ADDRESS: this.address, NO_AT_BRIDGE: "1" };
  }

  stop(): Promise<void> {
    return this.daemon?.stop() ?? Promise.resolve();
  }
}

/**
 * gnome-keyring's secret service on `bus`, its login keyring unlocked with
 * an empty password, keeping its files in the instance's directories.
 */
export async function startKeyring(bus: PrivateBus, dirs: InstanceDirs): Promise<Background> {
  const proc = spawn("gnome-keyring-daemon", ["--unlock", "--components=secrets", "--foreground"], {
    env: { ...process.env, ...bus.env(), XDG_DATA_HOME: dirs.data, XDG_RUNTIME_DIR: dirs.runtime, HOME: dirs.home },
    stdio: ["pipe", "ignore", "pipe"],
  });
  proc.stdin.end("\n"); // an empty password line
  const keyring = new Background(proc);
  // Ready once the unlocked login keyring is the default collection.
  await waitFor(
    "the secret service's default collection",
    async () => {
      if (!(await bus.hasName("org.freedesktop.secrets"))) return false;
      const { stdout } = await run(
        "gdbus",
        [
          "call",
          "--session",
          "--dest",
          "org.freedesktop.secrets",
          "--object-path",
          "/org/freedesktop/secrets",
          "--method",
          "org.freedesktop.Secret.Service.ReadAlias",
          "default",
        ],
        { env: { ...process.env, ...bus.env() } },
      );
      return /collection\/login/.test(stdout);
    },
    10000,
    100,
  ).catch(async (e) => {
    await keyring.stop();
    throw new Error(`${String(e)}; gnome-keyring said: ${keyring.stderr}`);
  });
  return keyring;
}

export const hasKeyringDaemon = () =>
  ["/usr/bin/gnome-keyring-daemon", "/usr/local/bin/gnome-keyring-daemon"].some((p) => existsSync(p));

/** The stand-in Secret Service (tests/fixtures/secret-service-standin). */
const secretStandinBin = process.env.SECRET_STANDIN_BIN ?? join(repoRoot, "build/bin/secret-service-standin");

/** Starts the stand-in Secret Service on `bus` with `args` (--locked, --delay-ms=N). */
export async function startSecretStandin(bus: PrivateBus, args: string[] = []): Promise<Background> {
  const proc = spawn(secretStandinBin, args, {
    env: { ...process.env, ...bus.env() },
    stdio: ["ignore", "pipe", "pipe"],
  });
  const standin = new Background(proc);
  let out = "";
  proc.stdout.on("data", (c: Buffer) => (out += c.toString()));
  await waitFor("the stand-in secret service", async () => out.includes("ready"), 5000, 50).catch(async (e) => {
    await standin.stop();
    throw new Error(`${String(e)}; the stand-in said: ${standin.stderr}`);
  });
  return standin;
}

/**
 * Runs `body` (an async function body in the page, given `args`) while the
 * page calls `get_device_name` every 20 ms; answers the longest time between
 * two answered calls while the body ran, in milliseconds, with the body's
 * own result.
 */
export async function whileTicking<T>(
  app: AppSession,
  body: string,
  ...args: unknown[]
): Promise<{ result: T; longestGapMs: number; ticks: number }> {
  return app.evalAsync(
    `const key = window.__VELMIO_IPC__.key;
     const answered = [];
     let running = true;
     const tick = async () => {
       while (running) {
         await fetch("ipc://localhost/get_device_name", { method: "POST", headers: { "content-type": "application/json", "x-velmio-invoke-key": key }, body: "{}" });
         answered.push(performance.now());
         await new Promise((r) => setTimeout(r, 20));
       }
     };
     const ticking = tick();
     await new Promise((r) => setTimeout(r, 100));
     const start = performance.now();
     const result = await (async (...args) => { ${body} })(...args[0]);
     const end = performance.now();
     running = false;
     await ticking;
     const times = [start, ...answered.filter((t) => t > start && t < end), end];
     let longest = 0;
     for (let i = 1; i < times.length; i++) longest = Math.max(longest, times[i] - times[i - 1]);
     return { result, longestGapMs: Math.round(longest), ticks: times.length - 2 };`,
    args,
  );
}
