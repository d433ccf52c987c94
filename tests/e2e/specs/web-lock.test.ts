// The PIN app lock in the real program: the shortcut locks at once and the PIN unlocks; the idle
// lock engages after its minute with the window focused and waits while an upload is paused; the
// locked flag outlives a reload of the page but never reaches a new sign-in.
import assert from "node:assert/strict";
import { pbkdf2Sync } from "node:crypto";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { Key } from "selenium-webdriver";
import { AppSession, deadline, skipUnlessBuilt, sleep, startApp, waitFor } from "../lib/harness.ts";
import {
  DEMO,
  MAIN_TITLE,
  chatShellMounted,
  deviceKeyRegistered,
  openConversation,
  pasteFiles,
  screenshot,
  signIn,
  startPageServer,
  typeInto,
  userId,
  visibleWindow,
  waitForLoginReady,
  waitForScript,
  waitForSelector,
  xdotool,
  type TestServer,
} from "../lib/web.ts";

const skip = skipUnlessBuilt();
const PIN = "2468";

const locked = (app: AppSession) =>
  app.exec<boolean>("return !!document.querySelector('section.password-lock-screen')");
const flag = (app: AppSession, id: string) =>
  app.exec<string | null>("return sessionStorage.getItem('velmio:password-lock-state:' + arguments[0])", id);

async function unlockWith(app: AppSession, pin: string): Promise<void> {
  await typeInto(app, 'input[aria-label="解锁 PIN"]', pin);
  await (await waitForSelector(app, '.password-lock-unlock button[type="submit"]')).click();
}

/** Turns on the switch labelled `label` and waits until it shows as on. */
async function switchOn(app: AppSession, label: string): Promise<void> {
  const selector = `button[aria-label="${label}"]`;
  await (await waitForSelector(app, selector)).click();
  await waitForScript(
    app,
    `${label} on`,
    "return document.querySelector(arguments[0]).getAttribute('aria-checked') === 'true'",
    10000,
    selector,
  );
}

describe("front end: PIN app lock", { skip }, () => {
  let server: TestServer;
  let app: AppSession;
  let window = "";
  let dir = "";
  let aId = "";

  before(async () => {
    server = await startPageServer();
    app = await startApp();
    window = (await waitFor("the main window", () => visibleWindow(MAIN_TITLE), 20000)) ?? "";
    // B signs in once first, so that this device holds B's file key and A can send B a file.
    await signIn(app, DEMO.b);
    await waitFor(
      "B's conversations",
      async () => (await app.exec<number>("return document.querySelectorAll('.sidebar-conversation-row').length")) > 0,
      30000,
    );
    await deviceKeyRegistered(server, "B");
    await app.driver.navigate().refresh();
    await app.waitForGlobal("__VELMIO_IPC__");
    await waitForLoginReady(app);
    aId = await userId(server, DEMO.a.account);
    await signIn(app, DEMO.a);
    await waitFor(
      "A's conversations",
      async () => (await app.exec<number>("return document.querySelectorAll('.sidebar-conversation-row').length")) > 0,
      20000,
    );
    dir = mkdtempSync(join(tmpdir(), "velmio-e2e-lock-"));
  });

  after(async () => {
    await app?.stop();
    await server?.close();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  test("the PIN is set in the settings dialog's 密码锁定, with one idle minute and the shortcut on", async (t) => {
    if (!(await chatShellMounted(app))) return t.skip("chat screen not mounted");
    await (await waitForSelector(app, 'button[aria-label="设置"]')).click();
    const entry = await waitFor("the 密码锁定 entry", async () => {
      for (const b of await app.driver.findElements({ css: ".settings-action" }))
        if ((await b.getText()).includes("密码锁定")) return b;
      return undefined;
    });
    await entry.click();
    await waitForSelector(app, ".password-lock-modal");
    const pins = await app.driver.findElements({ css: '.password-lock-fields input[type="password"]' });
    await pins[0].sendKeys(PIN);
    await pins[1].sendKeys(PIN);
    await switchOn(app, "开启密码锁定");
    await (await waitForSelector(app, ".auto-delete-setting-slider")).sendKeys(Key.HOME);
    await waitForScript(
      app,
      "one minute",
      "return document.querySelector('.auto-delete-setting-heading').textContent.includes('1 分钟后')",
      5000,
    );
    await switchOn(app, "启用立即锁定快捷键");
    if (window) await screenshot(window, "lock-settings");
    const stored = JSON.parse(
      await app.exec<string>("return localStorage.getItem(arguments[0])", `velmio:password-lock:${aId}`),
    ) as Record<string, unknown>;
    assert.deepEqual([stored.enabled, stored.minutes, stored.digits, stored.shortcutEnabled], [true, 1, 4, true]);
    assert.equal(stored.hash, pbkdf2Sync(PIN, String(stored.salt), 210_000, 32, "sha256").toString("hex"));
    await app.driver.actions().sendKeys(Key.ESCAPE).perform();
    await app.driver.actions().sendKeys(Key.ESCAPE).perform();
    await waitForScript(
      app,
      "the dialogs closed",
      "return !document.querySelector('.password-lock-modal, .settings-profile-modal')",
      5000,
    );
  });

  test("Ctrl+Alt+L locks at once; a wrong PIN is refused and the right one unlocks", async (t) => {
    if (!(await chatShellMounted(app))) return t.skip("chat screen not mounted");
    if (window) await xdotool("windowactivate", "--sync", window).catch(() => undefined);
    await openConversation(app, DEMO.b.name);
    await (await waitForSelector(app, ".composer-input")).sendKeys(Key.chord(Key.CONTROL, Key.ALT, "l"));
    await waitFor("the lock screen", () => locked(app), 5000);
    assert.equal(await flag(app, aId), "locked");
    if (window) await screenshot(window, "lock-screen");
    await unlockWith(app, "1357");
    await waitForScript(
      app,
      "the wrong PIN's notice",
      "return document.querySelector('.password-lock-unlock .ui-notice')?.textContent === 'PIN 不正确，请重新输入'",
      10000,
    );
    assert.equal(await app.exec<string>("return document.querySelector('input[aria-label=\"解锁 PIN\"]').value"), "");
    await unlockWith(app, PIN);
    await waitFor(
      "the chat view",
      async () =>
        !(await locked(app)) && (await app.exec<boolean>("return !!document.querySelector('.composer-input')")),
      10000,
    );
    assert.equal(await flag(app, aId), null);
  });

  test(
    "a paused upload holds the idle lock back; after it ends the full minute locks the focused window",
    { timeout: deadline(330_000) },
    async (t) => {
      if (!(await chatShellMounted(app))) return t.skip("chat screen not mounted");
      await openConversation(app, DEMO.b.name);
      const file = join(dir, "big.bin");
      writeFileSync(file, Buffer.alloc(64 * 1024 * 1024, 7));
      await pasteFiles(app, dir, [file]);
      await waitForScript(
        app,
        "the attachment chip",
        "return document.querySelectorAll('.composer-attachment').length === 1",
        20000,
      );
      await (await waitForSelector(app, ".send-button")).click();
      await waitFor(
        "the upload paused",
        () =>
          app.exec<boolean>(
            "const b = document.querySelector('.direct-progress button[aria-label=\"暂停\"]'); if (b) b.click(); return !!document.querySelector('.direct-progress button[aria-label=\"继续\"]');",
          ),
        20000,
        50,
      );

      await sleep(65_000);
      assert.ok(
        await app.exec<boolean>("return !!document.querySelector('.direct-progress button[aria-label=\"继续\"]')"),
        "the upload is still paused",
      );
      assert.equal(await locked(app), false, "locked while an upload was paused");
      await app.exec("document.querySelector('.direct-progress button[aria-label=\"终止\"]').click()");
      const ended = Date.now();
      // The minute counts from the upload's end, not from the last input before it: the lock comes no
      // sooner than that (a loaded machine may bring it later, so the deadline is generous).
      await waitFor("the idle lock", () => locked(app), 150_000, 250);
      const after = Date.now() - ended;
      assert.ok(after >= 59_000, `locked ${after} ms after the upload ended`);
    },
  );

  test("the locked flag outlives a reload of the page, but another user's sign-in starts unlocked", async (t) => {
    if (!(await chatShellMounted(app))) return t.skip("chat screen not mounted");
    assert.equal(await locked(app), true);
    await app.driver.navigate().refresh();
    await app.waitForGlobal("__VELMIO_IPC__");
    await waitForLoginReady(app);
    assert.equal(await flag(app, aId), "locked");
    await signIn(app, DEMO.b);
    await waitForSelector(app, ".chat-shell");
    assert.equal(await locked(app), false);
  });
});
