// The LAN transfer against a WebRTC implementation no one here wrote: headless
// Chromium, with its own RTCPeerConnection, runs the page's chat client
// modules and LAN engine (built for the browser) as a second user, and the
// real program, signed in as the first user, sends and receives through its
// LAN panel. Both sign in to the demo chat server, announce themselves on the
// LAN and signal through its socket relay; nothing passes through this
// process but the clicks. Only inside a loopback-only network namespace
// (tests/e2e/run.sh makes one): Chromium reaches for outside hosts otherwise.
import assert from "node:assert/strict";
import { ChildProcess, spawn } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { createServer, Server } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { Builder, Capabilities, WebDriver } from "selenium-webdriver";
import { browserLanDevices, startBrowserClient } from "../lib/browserClient.ts";
import {
  AppSession,
  freePort,
  patternBytes,
  sha256Hex,
  skipUnlessBuilt,
  startApp,
  stopAll,
  waitFor,
} from "../lib/harness.ts";
import { act, listed, openPanel, PATTERN, sendFiles, taskOf, type TaskCard } from "../lib/lanPanel.ts";
import { LanPage, lanRecords, type LanRecord } from "../lib/lanPages.ts";
import { DEMO, saveThroughDialog, signIn, startPageServer, type TestServer } from "../lib/web.ts";

const chromium = "/usr/bin/chromium";
const chromedriver = "/usr/bin/chromedriver";

function skipReason(): string | undefined {
  const built = skipUnlessBuilt();
  if (built) return built;
  const missing = [chromium, chromedriver].find((bin) => !existsSync(bin));
  const reason = missing
    ? `${missing} is not installed (scripts/install-deps.sh)`
    : process.env.VELMIO_E2E_LOOPBACK_ONLY === "1"
      ? undefined
      : "not inside a loopback-only network namespace (run through tests/e2e/run.sh)";
  if (reason && process.env.CI) throw new Error(`${reason}: under CI the browser interop must run`);
  return reason;
}
const skip = skipReason();

const asyncBody = (body: string) => `const done = arguments[arguments.length - 1];
  (async () => { ${body} })().then((v) => done({ ok: v }), (e) => done({ err: String(e && e.message || e) }));`;

async function runIn<T>(driver: WebDriver, body: string): Promise<T> {
  const r = await driver.executeAsyncScript<{ ok?: T; err?: string }>(asyncBody(body));
  if (r.err !== undefined) throw new Error(r.err);
  return r.ok as T;
}

/** Sixteen full chunks and a short one. */
const SIZE = 16 * 65536 + 1234;

describe("the LAN transfer between the program and Chromium through the chat server", { skip }, () => {
  let server: TestServer;
  let app: AppSession;
  let chromeDriver: ChildProcess;
  let browser: WebDriver;
  let page: Server;
  let profile: string;
  let dir: string;
  let chrome: LanPage;
  let programDevice: string;

  before(async () => {
    server = await startPageServer();
    dir = mkdtempSync(join(tmpdir(), "velmio-e2e-lan-chromium-"));
    app = await startApp({ env: { VELMIO_LAN_ICE_ADDRESSES: "127.0.0.1" } });
    await signIn(app, DEMO.a);

    // Chromium loads a blank page of ours from a loopback origin (a secure context).
    page = createServer((_, res) => res.end("<!doctype html><title>peer</title>"));
    const pagePort = await freePort();
    await new Promise<void>((r) => page.listen(pagePort, "127.0.0.1", r));
    const driverPort = await freePort();
    chromeDriver = spawn(chromedriver, [`--port=${driverPort}`], { stdio: "ignore" });
    await waitFor(
      "chromedriver",
      async () => (await fetch(`http://127.0.0.1:${driverPort}/status`).catch(() => undefined))?.ok,
    );
    profile = mkdtempSync(join(tmpdir(), "velmio-chromium-"));
    const caps = new Capabilities();
    caps.set("browserName", "chrome");
    caps.set("goog:chromeOptions", {
      binary: chromium,
      args: [
        "--headless=new",
        "--no-sandbox",
        "--disable-gpu",
        "--no-first-run",
        `--user-data-dir=${profile}`,
        // Loopback candidates, with plain addresses rather than mDNS names
        // (which the media permission grants).
        "--allow-loopback-in-peer-connection",
        "--use-fake-ui-for-media-stream",
        "--use-fake-device-for-media-stream",
      ],
    });
    browser = await new Builder().usingServer(`http://127.0.0.1:${driverPort}`).withCapabilities(caps).build();
    await browser.manage().setTimeouts({ script: 30000 });
    await browser.get(`http://127.0.0.1:${pagePort}/`);
    const run = <T>(body: string) => runIn<T>(browser, body);
    await run(`(await navigator.mediaDevices.getUserMedia({ audio: true })).getTracks().forEach((t) => t.stop());`);
    chrome = await startBrowserClient(run, server.apiBase, DEMO.b, "Chromium");

    // Each lists the other, as the server sees them.
    await openPanel(app);
    await waitFor("Chromium listed in the program", async () => (await listed(app)).includes(`${DEMO.b.name} · WEB`));
    programDevice = await waitFor(
      "the program listed to Chromium",
      async () => (await browserLanDevices(chrome)).find((d) => d.displayName === DEMO.a.name)?.deviceId,
    );
  });

  after(async () => {
    await browser?.quit().catch(() => undefined);
    chromeDriver?.kill("SIGTERM");
    page?.close();
    await stopAll(app, server);
    for (const d of [profile, dir]) if (d) rmSync(d, { recursive: true, force: true });
  });

  const chromeRecord = async (name: string) => (await lanRecords(chrome)).find((r) => r.filename === name);

  /** Waits until both sides have finished `name` and `done` holds of Chromium's record and the program's card. */
  const bothFinished = (name: string, done: (r: LanRecord, card: TaskCard) => boolean) =>
    waitFor(
      "the transfer to complete on both sides",
      async () => {
        const r = await chromeRecord(name);
        if (r?.status === "失败") throw new Error(`failed in Chromium: ${r.error}`);
        const card = await taskOf(app, name);
        if (card?.error) throw new Error(`failed in the program: ${card.error}`);
        return r?.status === "已完成" && !!card && done(r, card);
      },
      30000,
    );

  it("moves a file from the program to Chromium", async () => {
    const file = { name: "to-chromium.bin", size: SIZE, seed: 1 };
    await sendFiles(app, DEMO.b.name, [file]);
    await waitFor("the offer in Chromium", async () => !!(await chromeRecord(file.name))?.canAccept, 20000);
    await chrome.run(
      `window.__lan.engine.getLanTransfers().find((r) => r.filename === ${JSON.stringify(file.name)}).accept();`,
    );
    await bothFinished(file.name, (r, card) => r.canSave && card.meta.startsWith("已完成"));
    const saved = await chrome.run<string>(`window.__lan.saved = null;
      window.__lan.engine.getLanTransfers().find((r) => r.filename === ${JSON.stringify(file.name)}).save();
      const s = window.__lan.saved;
      if (!s || s.name !== ${JSON.stringify(file.name)}) throw new Error("nothing saved");
      return [...new Uint8Array(await crypto.subtle.digest("SHA-256", await s.file.arrayBuffer()))]
        .map((x) => x.toString(16).padStart(2, "0")).join("");`);
    assert.equal(saved, sha256Hex(patternBytes(file.size, file.seed)));
  });

  it("moves a file from Chromium to the program", async () => {
    const file = { name: "from-chromium.bin", size: SIZE, seed: 2 };
    await chrome.run(`const pattern = ${PATTERN};
      const file = new File([pattern(${file.size}, ${file.seed})], ${JSON.stringify(file.name)});
      await window.__lan.engine.sendLanFile(file, ${JSON.stringify(programDevice)});`);
    await waitFor("the offer in the program", () => act(app, file.name, "接收"), 20000);
    await bothFinished(file.name, (_, card) => card.actions.includes("保存到本机"));
    const target = join(dir, "from-chromium.bin");
    await saveThroughDialog(async () => assert.ok(await act(app, file.name, "保存到本机")), target);
    await waitFor("the file saved", async () => existsSync(target) && statSync(target).size === file.size, 30000);
    assert.equal(sha256Hex(readFileSync(target)), sha256Hex(patternBytes(file.size, file.seed)));
  });
});
