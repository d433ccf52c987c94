// The IPC transport of the framework, driven through fw-test-app.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { AppSession, fwTestApp, skipUnlessBuilt, sleep, waitFor } from "../lib/harness.ts";
import { fwCall, startFwTestApp, type FwCallResult } from "../lib/fw.ts";

const skip = skipUnlessBuilt(fwTestApp);

async function callBytes(app: AppSession, command: string, bytes: number[]): Promise<FwCallResult> {
  return app.evalAsync<FwCallResult>(
    `const [c, b] = args; return window.fwCall(c, new Uint8Array(b));`,
    command,
    bytes,
  );
}

async function handledLog(app: AppSession): Promise<string[]> {
  return (await fwCall(app, "handled_log")).value as string[];
}

describe("IPC transport", { skip }, () => {
  let app: AppSession;
  before(async () => (app = await startFwTestApp()));
  after(() => app?.stop());

  it("defines the frozen bridge with a 64-hex key and the window label", async () => {
    const bridge = await app.exec<{ key: string; label: string; frozen: boolean; map: boolean; writable: boolean }>(`
      const b = window.__VELMIO_IPC__;
      const d = Object.getOwnPropertyDescriptor(window, "__VELMIO_IPC__");
      return { key: b.key, label: b.label, frozen: Object.isFrozen(b), map: b.handlers instanceof Map, writable: !!d.writable };`);
    assert.match(bridge.key, /^[0-9a-f]{64}$/);
    assert.equal(bridge.label, "main");
    assert.ok(bridge.frozen);
    assert.ok(bridge.map);
    assert.equal(bridge.writable, false);
  });

  for (const label of ["main", "message-notifications"]) {
    describe(`reply forms from ${label}`, () => {
      before(async () => {
        await app.switchToLabel(label);
        await app.waitForGlobal("fwReady");
      });

      it("answers null, JSON, bytes and errors", async () => {
        const nul = await fwCall(app, "null_reply");
        assert.deepEqual([nul.ok, nul.status, nul.value], [true, 200, null]);
        assert.match(nul.type, /^application\/json/);

        const json = await fwCall(app, "echo", {
          text: "言舟 · Velmio",
          n: 18446744073709551615n.toString(),
          list: [1, 2],
        });
        assert.equal(json.status, 200);
        assert.deepEqual(json.value, { text: "言舟 · Velmio", n: "18446744073709551615", list: [1, 2] });

        const bytes = await fwCall(app, "bytes_reply", { size: 300 });
        assert.equal(bytes.status, 200);
        assert.match(bytes.type, /^application\/octet-stream/);
        assert.equal((bytes.value as number[]).length, 300);
        assert.equal((bytes.value as number[])[260], 260 % 251);

        const raw = await callBytes(app, "bytes_reply", [0, 1, 2, 255]);
        assert.deepEqual(raw.value, [255, 2, 1, 0]);

        const fail = await fwCall(app, "fail", { reason: "x" });
        assert.deepEqual([fail.ok, fail.status, fail.value], [false, 400, "测试错误: x"]);
      });

      it("names the calling window from the web view, not from the page", async () => {
        const who = await fwCall(
          app,
          "whoami",
          { label: "main", window: "main" },
          { headers: { "x-test-one": "1", "X-Test-Two": "two" } },
        );
        assert.deepEqual(who.value, {
          label,
          bodyKind: "json",
          headers: { "x-test-one": "1", "x-test-two": "two" },
          grants: 1,
        });
        const raw = await callBytes(app, "whoami", [1]);
        assert.equal((raw.value as { bodyKind: string }).bodyKind, "bytes");
      });

      it("refuses what the table does not grant and answers unknown names", async () => {
        const refused = label === "main" ? "denied_for_main" : "window_info";
        const r = await fwCall(app, refused);
        assert.deepEqual([r.status, r.value], [400, `Command ${refused} not allowed by ACL`]);
        const unknown = await fwCall(app, "no_such_command");
        assert.equal(unknown.value, "Command no_such_command not allowed by ACL");
        const notFound = await fwCall(app, "unhandled_but_allowed");
        assert.equal(notFound.value, "Command unhandled_but_allowed not found");
        const cased = await fwCall(app, "Echo");
        assert.equal(cased.value, "Command Echo not allowed by ACL");
      });
    });
  }

  describe("from main", () => {
    before(async () => {
      await app.switchToLabel("main");
    });

    it("answers an allowed framework name without a handler as not found", async () => {
      const r = await fwCall(app, "plugin:window|set_title", { title: "x" });
      assert.equal(r.value, "Command plugin:window|set_title not found");
    });

    it("drops a call with a forged or missing key before any handler runs", async () => {
      const before = (await handledLog(app)).length;
      const forged = await fwCall(app, "echo", { a: 1 }, { key: "0".repeat(64) });
      const missing = await fwCall(app, "echo", { a: 1 }, { noKey: true });
      assert.equal(forged.status, 0, "the fetch itself fails");
      assert.ok(forged.failed);
      assert.ok(missing.failed);
      const log = await handledLog(app);
      assert.equal(log.length, before + 1, "only handled_log itself ran");
    });

    it("answers unparsable JSON with an error and does not run the handler", async () => {
      const before = (await handledLog(app)).length;
      const r = await app.evalAsync<{ status: number; value: unknown }>(`
        const res = await fetch("ipc://localhost/echo", { method: "POST",
          headers: { "content-type": "application/json", "x-velmio-invoke-key": window.__VELMIO_IPC__.key }, body: "{not json" });
        return { status: res.status, value: await res.json() };`);
      assert.equal(r.status, 400);
      assert.equal(typeof r.value, "string");
      assert.equal((await handledLog(app)).length, before + 1);
    });

    it("keeps an async command pending while other calls are answered", async () => {
      await app.exec(
        `window.pendingResult = undefined; window.fwCall("pending").then((r) => { window.pendingResult = r; });`,
      );
      await sleep(300);
      const other = await fwCall(app, "echo", { still: "answered" });
      assert.deepEqual(other.value, { still: "answered" });
      assert.equal(await app.exec("return window.pendingResult === undefined"), true);
      const released = await fwCall(app, "release_pending");
      assert.equal(released.value, 1);
      const pending = await waitFor("the pending answer", () =>
        app.exec<FwCallResult | null>("return window.pendingResult || null"),
      );
      assert.equal(pending.value, "released");
    });

    it("answers from a worker thread on the UI thread", async () => {
      const r = await fwCall(app, "blocking");
      assert.deepEqual(r.value, { offUiThread: true });
    });

    it("carries a 4 MiB bytes body and reply intact", async () => {
      const r = await app.evalAsync<{ status: number; length: number; good: boolean }>(`
        const n = 4 * 1024 * 1024;
        const b = new Uint8Array(n);
        for (let i = 0; i < n; i++) b[i] = (i * 7) & 255;
        const res = await fetch("ipc://localhost/bytes_reply", { method: "POST",
          headers: { "content-type": "application/octet-stream", "x-velmio-invoke-key": window.__VELMIO_IPC__.key }, body: b });
        const out = new Uint8Array(await res.arrayBuffer());
        let good = out.length === n;
        for (let i = 0; good && i < n; i += 4099) good = out[n - 1 - i] === ((i * 7) & 255);
        return { status: res.status, length: out.length, good };`);
      assert.deepEqual(r, { status: 200, length: 4 * 1024 * 1024, good: true });
    });

    it("never lets a page of another origin into the window, not even one WebDriver loads", async () => {
      const key = await app.exec<string>("return window.__VELMIO_IPC__.key");
      await app.exec("window.__stays = true");
      // The load is refused, so it never finishes: WebDriver gives up on it.
      await app.driver.manage().setTimeouts({ pageLoad: 5000 });
      try {
        await assert.rejects(app.driver.get("data:text/html,<p>elsewhere</p>"));
      } finally {
        await app.driver.manage().setTimeouts({ pageLoad: 300_000 });
      }
      assert.deepEqual(
        await app.exec("return { href: location.href, stays: window.__stays, key: window.__VELMIO_IPC__.key }"),
        { href: "velmio://localhost/index.html", stays: true, key },
      );
      const r = await app.invoke("echo", { v: 1 });
      assert.equal(r.ok, true, "the page's own bridge still works");
    });
  });
});
