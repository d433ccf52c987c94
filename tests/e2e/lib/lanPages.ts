// The page's LAN engine put into pages of the program that do not run it
// themselves (for a benchmark of the transfer alone), with this process as
// the relay of their signals: each engine's socket keeps what it sends in
// `window.__lan.out`, and the relay hands it to the other engine with the
// sender's device id filled in, as the chat server does.
import { build } from "esbuild";
import { join } from "node:path";
import { deadline, repoRoot, sleep } from "./harness.ts";

/** Runs an async function body in a page and answers its result. */
export interface LanPage {
  deviceId: string;
  run<T>(body: string): Promise<T>;
}

let bundled: Promise<string> | undefined;

/** The engine and the native peer adapter, built from the page's sources into one script. */
function lanEngineBundle(): Promise<string> {
  bundled ??= build({
    stdin: {
      contents: `export { LanEngine, browserLanDeps } from "./lanEngine.ts";
                 export { NativePeerConnection } from "./nativePeer.ts";`,
      resolveDir: join(repoRoot, "apps/desktop/web/core/lan"),
      loader: "ts",
    },
    bundle: true,
    format: "iife",
    globalName: "__velmioLan",
    write: false,
    logLevel: "silent",
  }).then((r) => r.outputFiles[0].text);
  return bundled;
}

/**
 * Starts an engine in the page, visible: the browser's own peer connection
 * where the page has one, else the shell's. A saved file is kept as `window.__lan.saved`.
 */
export async function startLanEngine(page: LanPage): Promise<void> {
  const bundle = await lanEngineBundle();
  await page.run(`${bundle};
    const { LanEngine, browserLanDeps, NativePeerConnection } = __velmioLan;
    const deps = browserLanDeps();
    if (!deps.createPeerConnection) deps.createPeerConnection = (config) => new NativePeerConnection(config);
    const lan = { out: [], saved: null };
    deps.download = (file, name) => { lan.saved = { file, name }; };
    lan.engine = new LanEngine(deps);
    window.__lan = lan;
    lan.engine.attachLanSocket({ webRtcSignal: (s) => lan.out.push(s) });
    lan.engine.setLanVisible(true);`);
}

/**
 * Relays the two engines' signals until `done` holds (or throws after `timeoutMs`), looking every
 * `pollMs`: each look runs scripts in both pages, so a long wait with nothing to relay looks seldom.
 */
export async function relayUntil(
  a: LanPage,
  b: LanPage,
  done: () => Promise<boolean>,
  what: string,
  timeoutMs = 60000,
  pollMs = 10,
): Promise<void> {
  const end = Date.now() + deadline(timeoutMs);
  while (!(await done())) {
    if (Date.now() > end) throw new Error(`timed out: ${what}`);
    for (const [from, to] of [
      [a, b],
      [b, a],
    ] as const) {
      const signals = await from.run<Record<string, string>[]>("return window.__lan.out.splice(0);");
      for (const s of signals) {
        if (s.kind === "presence" || s.targetDeviceId !== to.deviceId) continue;
        const signal = { ...s, senderDeviceId: from.deviceId };
        await to.run(`window.__lan.engine.handleLanSignal(${JSON.stringify(signal)});`);
      }
    }
    await sleep(pollMs);
  }
}

export interface LanRecord {
  id: string;
  filename: string;
  size: number;
  transferred: number;
  status: string;
  error?: string;
  canAccept: boolean;
  canSave: boolean;
}

export const lanRecords = (page: LanPage) =>
  page.run<LanRecord[]>(
    `return window.__lan.engine.getLanTransfers().map((r) => ({ id: r.id, filename: r.filename, size: r.size,
       transferred: r.transferred, status: r.status, error: r.error, canAccept: !!r.accept, canSave: !!r.save }));`,
  );
