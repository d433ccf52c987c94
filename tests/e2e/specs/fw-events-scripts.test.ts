// Events from the shell to page listeners, and the native-dialog and
// link-opener page scripts (refused by the permission table).
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { Key } from "selenium-webdriver";
import { AppSession, fwTestApp, skipUnlessBuilt, sleep, waitFor } from "../lib/harness.ts";
import { fwCall, startFwTestApp } from "../lib/fw.ts";

const skip = skipUnlessBuilt(fwTestApp);

type Delivered = { id: number; event: string; payload: unknown };

const listen = (app: AppSession, event: string) => app.evalAsync<number>(`return window.fwListen(args[0]);`, event);
const events = (app: AppSession) => app.exec<Delivered[]>("return window.fwEvents");
const clearEvents = (app: AppSession) => app.exec("window.fwEvents.length = 0");
const delivered = (app: AppSession, what: string) => waitFor(what, async () => (await events(app)).length > 0, 20000);
/** Waits until the page has recorded the answer `line` to one of its calls. */
const answered = (app: AppSession, line: string) =>
  waitFor(`the answer ${line}`, () => app.exec<boolean>("return window.sent.includes(arguments[0])", line), 20000);

describe("events", { skip }, () => {
  let app: AppSession;
  before(async () => (app = await startFwTestApp()));
  after(() => app?.stop());

  it("reaches only the listeners of that event in the target window", async () => {
    await app.switchToLabel("message-notifications");
    await app.waitForGlobal("fwReady");
    const notifId = await listen(app, "ping");
    await app.switchToLabel("main");
    await app.waitForGlobal("fwReady");
    const mainPing = await listen(app, "ping");
    const mainOther = await listen(app, "other");
    assert.equal(typeof mainPing, "number");

    await fwCall(app, "emit_to", { target: "main", event: "ping", payload: { n: 1, text: "言舟\u2028" } });
    await delivered(app, "the ping in the main window");
    assert.deepEqual(await events(app), [{ id: mainPing, event: "ping", payload: { n: 1, text: "言舟\u2028" } }]);
    await app.switchToLabel("message-notifications");
    assert.deepEqual(await events(app), [], "the other window's listener got nothing");

    await app.switchToLabel("main");
    await clearEvents(app);
    await fwCall(app, "emit_to", { target: "*", event: "ping", payload: [1, 2] });
    await delivered(app, "the ping in the main window");
    assert.deepEqual(await events(app), [{ id: mainPing, event: "ping", payload: [1, 2] }]);
    await app.switchToLabel("message-notifications");
    await delivered(app, "the ping in the notification window");
    assert.deepEqual(await events(app), [{ id: notifId, event: "ping", payload: [1, 2] }]);
    void mainOther;
  });

  it("stops after unlisten and after the page reloads", async () => {
    await app.switchToLabel("main");
    await clearEvents(app);
    const id = await listen(app, "bye");
    const r = await fwCall(app, "plugin:event|unlisten", { event: "bye", eventId: id });
    assert.deepEqual([r.ok, r.value], [true, null]);
    await fwCall(app, "emit_to", { target: "main", event: "bye", payload: 1 });
    await sleep(200);
    assert.deepEqual(await events(app), []);

    await listen(app, "again");
    await app.driver.navigate().refresh();
    await app.waitForGlobal("fwReady");
    // The new page registers its own listener with the same id as before.
    await app.exec(
      "window.__VELMIO_IPC__.handlers.set(1, (p, e) => window.fwEvents.push({ id: 1, event: e, payload: p }))",
    );
    await fwCall(app, "emit_to", { target: "main", event: "again", payload: 2 });
    await sleep(300);
    assert.deepEqual(await events(app), [], "registrations of the old page are gone");
  });

  it("rejects malformed listen arguments", async () => {
    await app.switchToLabel("main");
    const r = await fwCall(app, "plugin:event|listen", { event: "x" });
    assert.equal(r.status, 400);
    assert.match(String(r.value), /handler/);
  });
});

describe("dialog and opener page scripts", { skip }, () => {
  let app: AppSession;
  before(async () => {
    app = await startFwTestApp();
    // Record what the page scripts send through the transport.
    await app.exec(`window.sent = []; const f = window.fetch;
      window.fetch = (url, init) => { window.sent.push(decodeURIComponent(String(url).slice(16)));
        const p = f(url, init); p.then(async (r) => window.sent.push(r.status + " " + await r.clone().text())); return p; };`);
  });
  after(() => app?.stop());

  it("alert shows nothing and confirm is rejected by the permission table", async () => {
    await app.exec("alert('hello')");
    const rejection = await app.evalAsync<string>(
      "try { await confirm('sure?'); return 'resolved'; } catch (e) { return e; }",
    );
    assert.equal(rejection, "Command plugin:dialog|confirm not allowed by ACL");
    await answered(app, '400 "Command plugin:dialog|message not allowed by ACL"');
    const sent = await app.exec<string[]>("return window.sent");
    assert.ok(sent.includes("plugin:dialog|message"));
    assert.ok(sent.includes('400 "Command plugin:dialog|message not allowed by ACL"'));
  });

  it("a Ctrl-click or a _blank link opens nothing", async () => {
    const handles = (await app.driver.getAllWindowHandles()).length;
    const link = await app.driver.findElement({ id: "link-plain" });
    await app.driver.actions().keyDown(Key.CONTROL).click(link).keyUp(Key.CONTROL).perform();
    await app.driver.findElement({ id: "link-blank" }).click();
    await answered(app, '400 "Command plugin:opener|open_url not allowed by ACL"');
    const sent = await app.exec<string[]>("return window.sent");
    assert.ok(sent.filter((s) => s === "plugin:opener|open_url").length >= 1);
    assert.ok(sent.includes('400 "Command plugin:opener|open_url not allowed by ACL"'));
    assert.equal(await app.exec("return location.href"), "velmio://localhost/index.html");
    assert.equal((await app.driver.getAllWindowHandles()).length, handles);
  });
});
