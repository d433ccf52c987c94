// A file upload cut by killing the program and finished after the restart: the record asks to go
// on, 继续 asks for the file again through the real GTK chooser, only the chunks the server lacks
// are sent, and one message is posted.
//
// Under WebDriver the engine answers every page file chooser itself (with the files a test sent to
// an input, else with a cancel), so the real chooser only shows in a run without automation: the
// last start is a plain launch driven by the mouse and keyboard at the places the earlier, driven
// starts measured.
import assert from "node:assert/strict";
import { rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { By } from "selenium-webdriver";
import {
  AppSession,
  hasWindowManager,
  launch,
  makeDirs,
  MiB,
  run,
  skipUnlessBuilt,
  sleep,
  startApp,
  velmioBin,
  waitFor,
  xGeometry,
  xWindowsByName,
  type InstanceDirs,
  type Launched,
} from "../lib/harness.ts";
import { programPid } from "../lib/app.ts";
import {
  DEMO,
  apiLogin,
  chatShellMounted,
  dialogOpenedBy,
  directMessages,
  loginSelectors,
  openConversation,
  rowSelector,
  screenshot,
  serverRequests,
  signIn,
  startPageServer,
  MAIN_TITLE,
  type ApiUser,
  type TestServer,
  typePathIntoDialog,
} from "../lib/web.ts";

const skip = skipUnlessBuilt();
const CHUNKS = 12;

interface Point {
  x: number;
  y: number;
}

/** The centre of the first element matching `selector` (a CSS selector or a script expression), in page pixels. */
const centreOf = (app: AppSession, expression: string) =>
  app.exec<Point>(
    `const e = ${expression}; const r = e.getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2 };`,
  );

/** The main window, placed and sized the same at every start so page positions stay screen positions. */
async function placeMainWindow(): Promise<string> {
  const id = await waitFor("the main window", async () => (await xWindowsByName(MAIN_TITLE, true))[0], 30000);
  await run("xdotool", ["windowsize", id, "900", "700"]);
  await run("xdotool", ["windowmove", id, "0", "0"]);
  await sleep(500);
  return id;
}

async function clickAt(window: string, at: Point): Promise<void> {
  const frame = await xGeometry(window);
  await run("xdotool", ["mousemove", String(Math.round(frame.x + at.x)), String(Math.round(frame.y + at.y))]);
  await sleep(150);
  await run("xdotool", ["click", "1"]);
}

describe("front end: an upload survives the program being killed", { skip }, () => {
  let server: TestServer;
  let dirs: InstanceDirs;
  let app: AppSession | undefined;
  let plain: Launched | undefined;
  let reader: ApiUser;
  let wm = false;
  const file = { name: "report.bin", bytes: Buffer.alloc(0) };
  let path = "";

  const messages = async () =>
    (await directMessages<{ file: { filename: string } | null }>(server, reader, DEMO.a.account)).filter(
      (x) => x.file?.filename === file.name,
    );
  const chunkPuts = async () =>
    (await serverRequests(server))
      .filter((r) => r.method === "PUT" && /\/files\/[^/]+\/chunks\//.test(r.path) && r.status < 300)
      .map((r) => Number(r.path.split("/").pop()));

  before(async () => {
    server = await startPageServer();
    wm = await hasWindowManager();
    dirs = makeDirs();
    file.bytes = Buffer.alloc(CHUNKS * 4 * MiB - 1000);
    for (let i = 0; i < file.bytes.length; i += 4096) file.bytes.writeUInt32LE((i * 2654435761) >>> 0, i);
    path = join(dirs.root, file.name);
    writeFileSync(path, file.bytes);
    reader = await apiLogin(server, DEMO.b.account, DEMO.b.password);
    // A file goes only to members with a device key: B signs in once on a program of its own.
    const b = await startApp();
    try {
      await b.switchToLabel("main");
      await signIn(b, DEMO.b);
      await waitFor("B's chat screen", () => chatShellMounted(b), 20000);
      await waitFor(
        "B's device key",
        async () => (await serverRequests(server)).some((r) => r.path.startsWith("/devices") && r.method !== "GET"),
        20000,
      ).catch(() => sleep(3000));
    } finally {
      await b.stop();
    }
  });

  after(async () => {
    await app?.stop();
    plain?.proc.kill("SIGTERM");
    if (plain) await Promise.race([plain.exited, sleep(5000)]);
    await server?.close();
    if (dirs) rmSync(dirs.root, { recursive: true, force: true });
  });

  test("killed mid-upload, the file is asked for again through the chooser and only the missing chunks go", async (t) => {
    if (!wm) return t.skip("no window manager");
    // 1. Driven: sign in, pick the file (WebDriver's file input), send, and kill the program mid-upload.
    let a = await startApp({ dirs });
    app = a;
    await a.switchToLabel("main");
    await placeMainWindow();
    const login = {
      account: await centreOf(a, `document.querySelector('${loginSelectors.account}')`),
      password: await centreOf(a, `document.querySelector('${loginSelectors.password}')`),
    };
    await signIn(a, DEMO.a);
    await waitFor("the chat screen", () => chatShellMounted(a), 20000);
    const row = await centreOf(a, rowSelector(DEMO.b.name));
    await openConversation(a, DEMO.b.name);
    await serverRequests(server, true);
    await (await a.driver.findElement(By.css(".composer input[type=file]"))).sendKeys(path);
    await waitFor(
      "the attachment chip",
      () => a.exec<boolean>("return document.querySelectorAll('.composer-attachment').length === 1"),
      20000,
    );
    await (await a.driver.findElement(By.css(".send-button"))).click();
    // A fourth chunk goes only once the first is acknowledged, so the page has counted at least one.
    await waitFor("a few chunks on the server", async () => (await chunkPuts()).length >= 4, 120000, 20);
    process.kill(programPid(dirs, velmioBin), "SIGKILL");
    await a.stop();
    await sleep(1000);
    const sent = await chunkPuts();
    assert.ok(sent.length < CHUNKS, `the kill came after ${sent.length} of ${CHUNKS} chunks`);

    // 2. Driven again: the record asks to go on; note where its retry button is.
    a = await startApp({ dirs });
    app = a;
    await a.switchToLabel("main");
    let window = await placeMainWindow();
    await signIn(a, DEMO.a);
    await waitFor("the chat screen", () => chatShellMounted(a), 20000);
    await openConversation(a, DEMO.b.name);
    const text = () =>
      a.exec<string>("const e = document.querySelector('.direct-progress .file-error'); return e ? e.textContent : ''");
    await waitFor("the unfinished upload", async () => (await text()) === "上传尚未完成，请继续上传", 20000);
    // The record shows what the stored session says was acknowledged, not 0 %.
    const shown = await a.exec<{ percent: number; stored: number }>(
      `const bar = document.querySelector('.direct-progress [role=progressbar]');
       const [session] = JSON.parse(localStorage.getItem('velmio-file-upload-sessions') || '[]');
       return { percent: Number(bar && bar.getAttribute('aria-valuenow')), stored: session ? session.sentChunks : -1 };`,
    );
    assert.ok(shown.stored > 0 && shown.stored <= sent.length, `stored acknowledged chunks: ${shown.stored}`);
    assert.equal(shown.percent, Math.round(((shown.stored * 4 * MiB) / file.bytes.length) * 100));
    const retry = await centreOf(
      a,
      `document.querySelector('.direct-progress .file-transfer-overlay button[aria-label="重试"]')`,
    );
    await screenshot(window, "files-upload-unfinished");
    await a.stop();
    app = undefined;
    assert.equal((await messages()).length, 0);

    // 3. A plain start: sign in, open the conversation, 重试, and answer the real chooser.
    await serverRequests(server, true);
    plain = launch(velmioBin, [], dirs);
    window = await placeMainWindow();
    await sleep(2000);
    await clickAt(window, login.account);
    await run("xdotool", ["type", "--delay", "30", DEMO.a.account]);
    await clickAt(window, login.password);
    await run("xdotool", ["type", "--delay", "30", DEMO.a.password]);
    // The sign-in waits for its proof of work.
    await sleep(3000);
    await run("xdotool", ["key", "Return"]);
    await waitFor(
      "the sign-in",
      async () => (await serverRequests(server)).some((r) => r.path === "/conversations" && r.status === 200),
      30000,
    );
    await sleep(2000);
    await clickAt(window, row);
    await sleep(2000);
    await serverRequests(server, true);
    const dialog = await dialogOpenedBy(() => clickAt(window, retry));
    await screenshot(dialog, "files-retry-chooser");
    await typePathIntoDialog(path, "location");
    await waitFor("the message", async () => (await messages()).length > 0, 120000, 250);
    const resent = await chunkPuts();
    const missing = Array.from({ length: CHUNKS }, (_, i) => i).filter((i) => !sent.includes(i));
    assert.deepEqual(
      resent.sort((x, y) => x - y),
      missing,
    );
    await sleep(1000);
    assert.equal((await messages()).length, 1);
    await screenshot(window, "files-upload-finished");
  });
});
