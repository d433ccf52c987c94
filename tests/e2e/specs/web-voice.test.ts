// Voice messages between two instances of the real program with the engine's fake microphone:
// A records 2 s in the composer, previews and sends it; the MP3 goes through the encrypted upload;
// B plays it to the end, and starting a second voice stops the first. No request leaves for a
// host other than the page's own origin and the chat server while recording.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { AppSession, skipUnlessBuilt, stopAll, waitFor } from "../lib/harness.ts";
import { recordAndSend } from "../lib/voice.ts";
import {
  DEMO,
  apiLogin,
  directMessages,
  openConversation,
  quoteAndReply,
  screenshot,
  startPageServer,
  startSignedInPair,
  type ApiUser,
  type TestServer,
} from "../lib/web.ts";

const skip = skipUnlessBuilt();

type VoiceMessage = { file: { id: string; mime: string; filename: string; voiceDurationMs: number } | null };

async function voiceMessages(server: TestServer, reader: ApiUser): Promise<VoiceMessage[]> {
  const messages = await directMessages<VoiceMessage>(server, reader, DEMO.a.account);
  return messages.filter((x) => x.file && x.file.voiceDurationMs > 0);
}

const bubbleStates = (app: AppSession) =>
  app.exec<string[]>(
    "return [...document.querySelectorAll('.message-list .voice-bubble')].map(b => [...b.classList].find(c => /^voice-(idle|loading|playing|error)$/.test(c)).slice(6))",
  );

describe("front end: voice messages", { skip }, () => {
  let server: TestServer;
  let a: AppSession;
  let b: AppSession;
  let bWindow = "";
  let shell = false;
  let reader: ApiUser;

  before(async () => {
    server = await startPageServer();
    ({ a, b, bWindow, shell } = await startSignedInPair({ VELMIO_TEST_MOCK_CAPTURE: "1" }));
    reader = await apiLogin(server, DEMO.b.account, DEMO.b.password);
  });

  after(() => stopAll(a, b, server));

  test("A records 2 s and sends it as an MP3 voice message, with no request to another host", async (t) => {
    if (!shell) return t.skip("chat screen not mounted");
    await openConversation(a, DEMO.b.name);
    // Every address the page loads from from now on: resource timing, and images given a source.
    await a.exec(`window.__requested = [];
      new PerformanceObserver((list) => { for (const e of list.getEntries()) window.__requested.push(e.name); }).observe({ type: "resource", buffered: false });
      const d = Object.getOwnPropertyDescriptor(HTMLImageElement.prototype, "src");
      Object.defineProperty(HTMLImageElement.prototype, "src", { configurable: true, get: d.get, set(v) { window.__requested.push(String(v)); d.set.call(this, v); } });
      document.addEventListener("securitypolicyviolation", (e) => window.__requested.push(e.blockedURI));`);
    const longest = await recordAndSend(a);
    const [voice] = await waitFor(
      "the voice message on the server",
      async () => {
        const list = await voiceMessages(server, reader);
        return list.length === 1 ? list : undefined;
      },
      60000,
      250,
    );
    assert.equal(voice.file!.mime, "audio/mpeg");
    assert.match(voice.file!.filename, /^语音-\d+\.mp3$/);
    // The recording was held 2.1 s; what it took the page to stop it may add to that, never more.
    const duration = voice.file!.voiceDurationMs;
    assert.ok(duration >= 1_700 && duration <= longest + 400, `duration ${duration}, held at most ${longest} ms`);

    const requested = await a.exec<string[]>("return window.__requested");
    const page = await a.exec<string>("return location.href");
    const origin = (u: string) => {
      const url = new URL(u, page);
      return `${url.protocol}//${url.host}`;
    };
    const allowed = new Set([origin(page), origin(server.apiBase)]);
    const foreign = requested.filter((u) => !/^(blob|data|ipc):/.test(u) && !allowed.has(origin(u)));
    assert.ok(
      requested.some((u) => origin(u) === origin(server.apiBase)),
      "the upload's requests were seen",
    );
    assert.deepEqual(foreign, []);
  });

  test("B plays it to the end; a second voice stops the first", async (t) => {
    if (!shell) return t.skip("chat screen not mounted");
    await recordAndSend(a);
    await waitFor(
      "two voice messages on the server",
      async () => (await voiceMessages(server, reader)).length === 2,
      60000,
      250,
    );
    await openConversation(b, DEMO.a.name);
    await waitFor("two voice bubbles", async () => (await bubbleStates(b)).length === 2, 30000);
    await b.exec("document.querySelectorAll('.message-list .voice-bubble')[0].click()");
    await waitFor("the first playing", async () => (await bubbleStates(b))[0] === "playing", 30000);
    if (bWindow) await screenshot(bWindow, "voice-playing");
    // The audio reaches its end by itself: the bubble returns to idle without a click.
    await waitFor("the first ended", async () => (await bubbleStates(b))[0] === "idle", 15000);

    await b.exec("document.querySelectorAll('.message-list .voice-bubble')[0].click()");
    await waitFor("the first playing again", async () => (await bubbleStates(b))[0] === "playing", 30000);
    await b.exec("document.querySelectorAll('.message-list .voice-bubble')[1].click()");
    await waitFor(
      "the second playing, the first stopped",
      async () => {
        const states = await bubbleStates(b);
        return states[0] === "idle" && states[1] === "playing";
      },
      30000,
    );
  });

  test("B quotes the first voice message and the quote gives its length", async (t) => {
    if (!shell) return t.skip("chat screen not mounted");
    const [first] = await voiceMessages(server, reader);
    const quote = await quoteAndReply(b, "document.querySelectorAll('.message-list .voice-bubble')[0]", "听到了");
    assert.equal(quote, `${DEMO.a.name}[语音] ${Math.ceil(first.file!.voiceDurationMs / 1000)}秒`);
    if (bWindow) await screenshot(bWindow, "voice-quoted");
  });
});
