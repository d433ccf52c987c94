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
  settled,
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
  deviceKeyRegistered,
  chatShellMounted,
  dialogOpenedBy,
  directMessages,
  loginSelectors,
  openConversation,
  rowSelector,
  screenshot,
  serverQuiet,
  serverRequests,
  signIn,
  startPageServer,
  MAIN_TITLE,
  type ApiUser,
  type TestServer,
  typeInto,
  typePathIntoDialog,
  waitForLoginReady,
} from "../lib/web.ts";

const skip = skipUnlessBuilt();
const CHUNKS = 12;

interface Box {
  x: number;
  y: number;
  width: number;
  height: number;
}

const centre = (box: Box) => ({ x: box.x + box.width / 2, y: box.y + box.height / 2 });

/**
 * The box of the element `expression` (a script expression) in page pixels, once it is there and the
 * page has laid it out: the same box in two reads in a row.
 */
const settledBox = (app: AppSession, what: string, expression: string) =>
  settled(what, () =>
    app.exec<Box | null>(
      `const e = ${expression};
       if (!e) return null;
       const r = e.getBoundingClientRect();
       return r.width > 0 && r.height > 0 ? { x: r.left, y: r.top, width: r.width, height: r.height } : null;`,
    ),
  );

const SIZE = { width: 900, height: 700 };

/**
 * The main window, placed and sized the same at every start so that page positions stay screen
 * positions: once X reports the size and the place no longer moves, and, for a driven start, once
 * the page has taken the new size.
 */
async function placeMainWindow(app?: AppSession): Promise<string> {
  const id = await waitFor("the main window", async () => (await xWindowsByName(MAIN_TITLE, true))[0], 60000);
  await run("xdotool", ["windowsize", id, String(SIZE.width), String(SIZE.height)]);
  await run("xdotool", ["windowmove", id, "0", "0"]);
  await settled("the main window at its size and place", async () => {
    const g = await xGeometry(id);
    return g.width === SIZE.width && g.height === SIZE.height ? g : null;
  });
  if (app)
    await waitFor(
      "the page at the window's size",
      () =>
        app.exec<boolean>(
          "return window.innerWidth === arguments[0] && window.innerHeight === arguments[1]",
          SIZE.width,
          SIZE.height,
        ),
      30000,
    );
  return id;
}

/** Moves the pointer to (x, y) on the screen, once X has it there. */
async function pointerTo(x: number, y: number): Promise<void> {
  await run("xdotool", ["mousemove", String(x), String(y)]);
  await waitFor(`the pointer at ${x},${y}`, async () => {
    const { stdout } = await run("xdotool", ["getmouselocation"]);
    return stdout.startsWith(`x:${x} y:${y} `);
  });
}

/** Moves the pointer off the window, so that no hover shows in what is compared. */
const pointerAway = () => pointerTo(1270, 1010);

/** What X shows of `box` in `window`, as RGB bytes. */
async function pixels(window: string, box: Box): Promise<Buffer> {
  const crop = `${Math.round(box.width)}x${Math.round(box.height)}+${Math.round(box.x)}+${Math.round(box.y)}`;
  const { stdout } = await run("import", ["-window", window, "-crop", crop, "-depth", "8", "rgb:-"], {
    encoding: "buffer",
    maxBuffer: 16 * MiB,
  });
  return stdout;
}

/** The share of the bytes of `a` that differ from those of `b` (as long) by more than 40. */
function differingShare(a: Buffer, b: Buffer): number {
  let differing = 0;
  for (let i = 0; i < a.length; i++) if (Math.abs(a[i] - b[i]) > 40) differing++;
  return differing / a.length;
}

/**
 * Waits until `box` of `window` shows what it showed in a driven start (`seen`): a start without
 * automation has no page to ask, so the screen says when the page is ready. A blinking caret may
 * differ; a focus ring, a missing glyph, another view or none differs in many more bytes. While it
 * does not show, `again` (what brings it about) runs once more every 10 s.
 */
async function showsAgain(
  window: string,
  box: Box,
  seen: Buffer,
  what: string,
  options: { timeoutMs?: number; again?: () => Promise<void> } = {},
): Promise<void> {
  let asked = Date.now();
  await waitFor(
    what,
    async () => {
      const now = await pixels(window, box);
      if (now.length === seen.length && differingShare(now, seen) < 0.01) return true;
      // What brings it about may not have reached the page (a click on a loaded machine): again,
      // now and then.
      if (options.again && Date.now() - asked > 10000) {
        await options.again();
        asked = Date.now();
      }
      return false;
    },
    options.timeoutMs ?? 60000,
    250,
  );
}

/**
 * What X shows of `box`, the page's element `selector`, once the element's (and its parents') style
 * changes have run to their end; with `focus`, after the element takes the focus.
 */
async function steadyLook(app: AppSession, window: string, selector: string, box: Box, focus = false): Promise<Buffer> {
  await app.evalAsync(
    `const [selector, focus] = args;
     const e = document.querySelector(selector);
     if (focus) e.focus();
     const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
     await frames();
     const near = (t) => t && (t === e || t.contains(e));
     await Promise.all(document.getAnimations()
       .filter((a) => near(a.effect && a.effect.target) && a.effect.getComputedTiming().endTime !== Infinity)
       .map((a) => a.finished));
     await frames();`,
    selector,
    focus,
  );
  return pixels(window, box);
}

async function clickAt(window: string, box: Box): Promise<void> {
  const frame = await xGeometry(window);
  const at = centre(box);
  await pointerTo(Math.round(frame.x + at.x), Math.round(frame.y + at.y));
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
      await deviceKeyRegistered(server, "B");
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
    let window = await placeMainWindow(a);
    await waitForLoginReady(a);
    // Where the login form is, and what it shows once ready, for the start without automation.
    const login = {
      account: await settledBox(a, "the account field", `document.querySelector('${loginSelectors.account}')`),
      password: await settledBox(a, "the password field", `document.querySelector('${loginSelectors.password}')`),
      ready: await settledBox(a, "the solved challenge", `document.querySelector('${loginSelectors.powReady}')`),
    };
    await pointerAway();
    const looks = {
      ready: await pixels(window, login.ready),
      accountFocused: await steadyLook(a, window, loginSelectors.account, login.account, true),
      passwordFocused: await steadyLook(a, window, loginSelectors.password, login.password, true),
      accountTyped: Buffer.alloc(0) as Buffer,
      passwordTyped: Buffer.alloc(0) as Buffer,
    };
    await typeInto(a, loginSelectors.account, DEMO.a.account);
    await typeInto(a, loginSelectors.password, DEMO.a.password);
    await pointerAway();
    looks.accountTyped = await steadyLook(a, window, loginSelectors.account, login.account);
    looks.passwordTyped = await steadyLook(a, window, loginSelectors.password, login.password);
    await (await a.driver.findElement(By.css(loginSelectors.submit))).click();
    await waitFor("the chat screen", () => chatShellMounted(a), 30000);
    const row = await settledBox(a, "B's row", rowSelector(DEMO.b.name));
    await openConversation(a, DEMO.b.name);
    await serverRequests(server, true);
    await (await a.driver.findElement(By.css(".composer input[type=file]"))).sendKeys(path);
    await waitFor(
      "the attachment chip",
      () => a.exec<boolean>("return document.querySelectorAll('.composer-attachment').length === 1"),
      30000,
    );
    await (await a.driver.findElement(By.css(".send-button"))).click();
    // A chunk goes only once the one before it is acknowledged, so the page has counted at least two.
    await waitFor("a few chunks on the server", async () => (await chunkPuts()).length >= 3, 120000, 20);
    process.kill(programPid(dirs, velmioBin), "SIGKILL");
    await a.stop();
    // A chunk the program sent whole before it died may still be read.
    await serverQuiet(server, "the server to answer what the killed program sent");
    const sent = await chunkPuts();
    assert.ok(sent.length < CHUNKS, `the kill came after ${sent.length} of ${CHUNKS} chunks`);

    // 2. Driven again: the record asks to go on; note where its retry button is.
    a = await startApp({ dirs });
    app = a;
    await a.switchToLabel("main");
    window = await placeMainWindow(a);
    await signIn(a, DEMO.a);
    await waitFor("the chat screen", () => chatShellMounted(a), 30000);
    await openConversation(a, DEMO.b.name);
    const text = () =>
      a.exec<string>("const e = document.querySelector('.direct-progress .file-error'); return e ? e.textContent : ''");
    await waitFor("the unfinished upload", async () => (await text()) === "上传尚未完成，请继续上传", 30000);
    // The record shows what the stored session says was acknowledged, not 0 %.
    const shown = await a.exec<{ percent: number; stored: number }>(
      `const bar = document.querySelector('.direct-progress [role=progressbar]');
       const [session] = JSON.parse(localStorage.getItem('velmio-file-upload-sessions') || '[]');
       return { percent: Number(bar && bar.getAttribute('aria-valuenow')), stored: session ? session.sentChunks : -1 };`,
    );
    assert.ok(shown.stored > 0 && shown.stored <= sent.length, `stored acknowledged chunks: ${shown.stored}`);
    assert.equal(shown.percent, Math.round(((shown.stored * 4 * MiB) / file.bytes.length) * 100));
    const retry = await settledBox(
      a,
      "the retry button",
      `document.querySelector('.direct-progress .file-transfer-overlay button[aria-label="重试"]')`,
    );
    await pointerAway();
    const retryShown = await pixels(window, retry);
    await screenshot(window, "files-upload-unfinished");
    await a.stop();
    app = undefined;
    assert.equal((await messages()).length, 0);

    // 3. A plain start: sign in, open the conversation, 重试, and answer the real chooser.
    await serverRequests(server, true);
    plain = launch(velmioBin, [], dirs);
    window = await placeMainWindow();
    await showsAgain(window, login.ready, looks.ready, "the login form with its solved challenge");
    // Keys typed before a field has the focus are lost: each field is typed into once it shows
    // the focus, and the form is sent once both show what the driven start typed.
    const focusField = async (field: Box, look: Buffer, what: string) => {
      const click = async () => {
        await clickAt(window, field);
        await pointerAway();
      };
      await click();
      await showsAgain(window, field, look, what, { again: click }).catch(async (e: unknown) => {
        await screenshot(window, "files-restart-field-not-focused");
        throw e;
      });
    };
    await focusField(login.account, looks.accountFocused, "the account field with the focus");
    await run("xdotool", ["type", "--delay", "30", DEMO.a.account]);
    await focusField(login.password, looks.passwordFocused, "the password field with the focus");
    await run("xdotool", ["type", "--delay", "30", DEMO.a.password]);
    await showsAgain(window, login.account, looks.accountTyped, "the account typed in full");
    await showsAgain(window, login.password, looks.passwordTyped, "the password typed in full");
    await run("xdotool", ["key", "Return"]);
    await waitFor(
      "the sign-in",
      async () => (await serverRequests(server)).some((r) => r.path === "/conversations" && r.status === 200),
      60000,
    ).catch(async (e: unknown) => {
      await screenshot(window, "files-restart-sign-in-failed");
      throw e;
    });
    // The list may still be filling when the first click lands: click B's row again until the
    // conversation shows the upload's retry button.
    await waitFor(
      "the conversation with the unfinished upload",
      async () => {
        await clickAt(window, row);
        return showsAgain(window, retry, retryShown, "the retry button", { timeoutMs: 5000 }).then(
          () => true,
          () => false,
        );
      },
      90000,
      0,
    );
    await serverRequests(server, true);
    const dialog = await dialogOpenedBy(() => clickAt(window, retry), 60000);
    await screenshot(dialog, "files-retry-chooser");
    await typePathIntoDialog(path, "location");
    await waitFor("the message", async () => (await messages()).length > 0, 120000, 250);
    const resent = await chunkPuts();
    const missing = Array.from({ length: CHUNKS }, (_, i) => i).filter((i) => !sent.includes(i));
    assert.deepEqual(
      resent.sort((x, y) => x - y),
      missing,
    );
    // No second message follows: a moment's grace, which can only let a late one slip by.
    await sleep(1000);
    assert.equal((await messages()).length, 1);
    await screenshot(window, "files-upload-finished");
  });
});
