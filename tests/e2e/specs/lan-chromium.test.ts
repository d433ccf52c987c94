// Our native data channel against a WebRTC implementation no one here wrote:
// headless Chromium with its own RTCPeerConnection, and the real program's
// page on the shell's peer connections (the page adapter, as the app bundles
// it). The same little peer script runs on both sides; this process relays
// their offers, answers and candidates. Only inside a loopback-only network
// namespace (tests/e2e/run.sh makes one): Chromium reaches for outside hosts
// otherwise.
import assert from "node:assert/strict";
import { ChildProcess, spawn } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { createServer, Server } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { build } from "esbuild";
import { Builder, Capabilities, WebDriver } from "selenium-webdriver";
import { LanPage, lanRecords, relaySignals, relayUntil as relayEngines, startLanEngine } from "../lib/lanPages.ts";
import { AppSession, freePort, repoRoot, skipUnlessBuilt, startApp, waitFor } from "../lib/harness.ts";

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

// Written against the standard interface only. `makePeer` is the side's own
// connection factory; signals wait in `out` for the relay.
const peerScript = `(() => {
  const out = [];
  const state = { open: false, closed: false, received: [], errors: [], states: [] };
  let pc = null, channel = null, queued = [];
  const fnv = (bytes) => { let h = 0x811c9dc5; for (const b of bytes) h = Math.imul(h ^ b, 0x01000193) >>> 0; return h; };
  const wire = (ch) => {
    channel = ch;
    ch.binaryType = "arraybuffer";
    ch.onopen = () => { state.open = true; };
    ch.onclose = () => { state.closed = true; };
    ch.onerror = (e) => state.errors.push(String(e && (e.error || e.message) || "channel error"));
    ch.onmessage = (e) => state.received.push(typeof e.data === "string" ? { text: e.data }
      : { size: e.data.byteLength, hash: fnv(new Uint8Array(e.data)) });
  };
  const flush = async () => { for (const c of queued.splice(0)) await pc.addIceCandidate(c); };
  window.__peer = {
    out, state,
    async start(offerer) {
      pc = window.__makePeer();
      pc.onconnectionstatechange = () => state.states.push(pc.connectionState);
      pc.onicecandidate = (e) => { if (e.candidate && e.candidate.candidate) out.push({ kind: "candidate", candidate: e.candidate.toJSON() }); };
      if (!offerer) { pc.ondatachannel = (e) => wire(e.channel); return; }
      wire(pc.createDataChannel("velmio-lan-v1", { ordered: true }));
      const offer = await pc.createOffer();
      await pc.setLocalDescription(offer);
      out.push({ kind: "offer", sdp: offer.sdp });
    },
    async deliver(m) {
      try {
        if (m.kind === "offer") {
          await pc.setRemoteDescription({ type: "offer", sdp: m.sdp });
          await flush();
          const answer = await pc.createAnswer();
          await pc.setLocalDescription(answer);
          out.push({ kind: "answer", sdp: answer.sdp });
        } else if (m.kind === "answer") {
          await pc.setRemoteDescription({ type: "answer", sdp: m.sdp });
          await flush();
        } else if (pc.remoteDescription) await pc.addIceCandidate(m.candidate);
        else queued.push(m.candidate);
      } catch (e) { state.errors.push(m.kind + ": " + String(e && e.message || e)); }
    },
    send(seed) {
      channel.send(new Uint8Array(65536).map((_, i) => (i * 31 + seed + (i >> 8)) & 255));
      channel.send("sent " + seed);
    },
    close() { pc.close(); },
  };
})();`;

function expectedHash(seed: number): number {
  let h = 0x811c9dc5;
  for (let i = 0; i < 65536; i++) h = Math.imul(h ^ ((i * 31 + seed + (i >> 8)) & 255), 0x01000193) >>> 0;
  return h;
}

interface PeerState {
  open: boolean;
  closed: boolean;
  received: ({ text: string } | { size: number; hash: number })[];
  errors: string[];
}

const asyncBody = (body: string) => `const done = arguments[arguments.length - 1];
  (async () => { ${body} })().then((v) => done({ ok: v }), (e) => done({ err: String(e && e.message || e) }));`;

async function runIn<T>(driver: WebDriver, body: string): Promise<T> {
  const r = await driver.executeAsyncScript<{ ok?: T; err?: string }>(asyncBody(body));
  if (r.err !== undefined) throw new Error(r.err);
  return r.ok as T;
}

/** Relays the peer scripts' signals until `done` holds. */
const relayUntil = (a: LanPage, b: LanPage, done: () => Promise<boolean>, what: string) =>
  relaySignals<unknown>(
    a,
    b,
    {
      outbox: "window.__peer.out",
      deliver: (_, to, s) => to.run(`await window.__peer.deliver(${JSON.stringify(s)});`),
    },
    done,
    what,
    30000,
  );

const stateOf = (side: LanPage) => side.run<PeerState>("return window.__peer.state;");

async function exchange(offerer: LanPage, answerer: LanPage): Promise<void> {
  for (const [side, offers] of [
    [offerer, true],
    [answerer, false],
  ] as const)
    await side.run(`${peerScript}; await window.__peer.start(${offers});`);
  await relayUntil(
    offerer,
    answerer,
    async () => (await stateOf(offerer)).open && (await stateOf(answerer)).open,
    `${offerer.deviceId} → ${answerer.deviceId} channels open`,
  );
  await offerer.run("window.__peer.send(1);");
  await answerer.run("window.__peer.send(2);");
  for (const [side, seed] of [
    [answerer, 1],
    [offerer, 2],
  ] as const) {
    const s = await waitFor(`${side.deviceId} receives`, async () => {
      const st = await stateOf(side);
      return st.received.length >= 2 ? st : undefined;
    });
    assert.deepEqual(s.received, [{ size: 65536, hash: expectedHash(seed) }, { text: `sent ${seed}` }], side.deviceId);
    assert.deepEqual(s.errors, [], side.deviceId);
  }
  await offerer.run("window.__peer.close();");
  await waitFor(`${answerer.deviceId} sees the close`, async () => (await stateOf(answerer)).closed, 30000).catch(
    async (e) => {
      throw new Error(`${String(e)}: ${JSON.stringify(await stateOf(answerer))}`);
    },
  );
}

describe("the native data channel against Chromium's", { skip }, () => {
  let app: AppSession;
  let chromeDriver: ChildProcess;
  let browser: WebDriver;
  let page: Server;
  let profile: string;
  let native: LanPage;
  let chrome: LanPage;

  before(async () => {
    // The page adapter as the app bundles it, put into the program's page.
    const bundle = await build({
      entryPoints: [join(repoRoot, "apps/desktop/web/core/lan/nativePeer.ts")],
      bundle: true,
      format: "iife",
      globalName: "__nativePeer",
      write: false,
      logLevel: "silent",
    });
    const adapter = bundle.outputFiles[0].text;
    app = await startApp({ env: { VELMIO_LAN_ICE_ADDRESSES: "127.0.0.1" }, label: "main" });
    native = {
      deviceId: "native",
      run: (body) => app.evalAsync(body),
    };
    await app.exec(`${adapter}; window.__makePeer = () => new __nativePeer.NativePeerConnection({ iceServers: [] });`);

    // Chromium loads a page of ours from a loopback origin (a secure context).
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
    chrome = { deviceId: "chromium", run: (body) => runIn(browser, body) };
    await chrome.run(`(await navigator.mediaDevices.getUserMedia({ audio: true })).getTracks().forEach((t) => t.stop());
      window.__makePeer = () => new RTCPeerConnection({ iceServers: [] });`);
  });

  after(async () => {
    await browser?.quit().catch(() => undefined);
    chromeDriver?.kill("SIGTERM");
    page?.close();
    await app?.stop();
    if (profile) rmSync(profile, { recursive: true, force: true });
  });

  it("connects when the program offers, carries 65,536 bytes each way and closes", async () => {
    await exchange(native, chrome);
  });

  it("connects when Chromium offers, carries 65,536 bytes each way and closes", async () => {
    await exchange(chrome, native);
  });

  describe("the page's LAN engine on both sides", () => {
    let program: LanPage;
    let browserPage: LanPage;
    before(async () => {
      program = { deviceId: "device-program", run: (body) => app.evalAsync(body) };
      browserPage = { deviceId: "device-chromium", run: (body) => runIn(browser, body) };
      for (const p of [program, browserPage]) await startLanEngine(p);
    });

    // Sends a file of `size` bytes; answers the SHA-256 of what the receiver saved and of what was sent.
    async function sendFile(from: LanPage, to: LanPage, size: number, seed: number): Promise<[string, string]> {
      const name = `from-${from.deviceId}-${seed}.bin`;
      const digest = `async (blob) => [...new Uint8Array(await crypto.subtle.digest("SHA-256", await blob.arrayBuffer()))]
        .map((x) => x.toString(16).padStart(2, "0")).join("")`;
      const sent = await from.run<string>(`const b = new Uint8Array(${size});
        for (let i = 0; i < b.length; i++) b[i] = (i * 131 + ${seed} + (i >> 12)) & 255;
        const file = new File([b], ${JSON.stringify(name)});
        await window.__lan.engine.sendLanFile(file, ${JSON.stringify(to.deviceId)});
        return (${digest})(file);`);
      const record = async (page: LanPage) => (await lanRecords(page)).find((r) => r.filename === name);
      await relayEngines(from, to, async () => !!(await record(to))?.canAccept, `the offer of ${name}`);
      await to.run(
        `window.__lan.engine.getLanTransfers().find((r) => r.filename === ${JSON.stringify(name)}).accept();`,
      );
      await relayEngines(
        from,
        to,
        async () => {
          const [a, b] = [await record(from), await record(to)];
          for (const r of [a, b]) if (r?.status === "失败") throw new Error(`${name} failed: ${r.error}`);
          return a?.status === "已完成" && b?.status === "已完成" && b.canSave;
        },
        `${name} to complete on both sides`,
      );
      const saved = await to.run<string>(`window.__lan.saved = null;
        window.__lan.engine.getLanTransfers().find((r) => r.filename === ${JSON.stringify(name)}).save();
        if (!window.__lan.saved || window.__lan.saved.name !== ${JSON.stringify(name)}) throw new Error("nothing saved");
        return (${digest})(window.__lan.saved.file);`);
      return [saved, sent];
    }

    // Four full chunks and a short one.
    const size = 4 * 65536 + 1234;

    it("moves a file from the program to Chromium", async () => {
      const [saved, sent] = await sendFile(program, browserPage, size, 1);
      assert.equal(saved, sent);
    });

    it("moves a file from Chromium to the program", async () => {
      const [saved, sent] = await sendFile(browserPage, program, size, 2);
      assert.equal(saved, sent);
    });
  });
});
