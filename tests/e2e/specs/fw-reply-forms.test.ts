// Pre-written JSON text, uninitialised-at-birth buffers and handlers that
// throw, through the real transport of fw-test-app.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { AppSession, fwTestApp, skipUnlessBuilt } from "../lib/harness.ts";
import { fwCall, startFwTestApp } from "../lib/fw.ts";

const skip = skipUnlessBuilt(fwTestApp);

describe("reply forms and failing handlers", { skip }, () => {
  let app: AppSession;
  before(async () => (app = await startFwTestApp()));
  after(() => app?.stop());

  it("sends JSON text with its keys in the order written", async () => {
    const r = await fwCall(app, "json_text_reply");
    assert.equal(r.status, 200);
    assert.match(r.type, /^application\/json/);
    assert.deepEqual(Object.keys(r.value as object), ["zeta", "alpha", "mid"]);
    assert.deepEqual(r.value, { zeta: 1, alpha: "é", mid: [true, null] });
  });

  it("sends buffers as raw bytes", async () => {
    const r = await fwCall(app, "buffer_reply", { size: 4 * 1024 * 1024 });
    assert.equal(r.status, 200);
    assert.match(r.type, /^application\/octet-stream/);
    const bytes = r.value as number[];
    assert.equal(bytes.length, 4 * 1024 * 1024);
    assert.equal(bytes[1000003], 1000003 % 251);
    const empty = await fwCall(app, "buffer_reply", { size: 0 });
    assert.deepEqual(empty.value, []);
  });

  it("answers a throwing handler with the exception's text and keeps running", async () => {
    const r = await fwCall(app, "throw", { reason: "x" });
    assert.deepEqual([r.ok, r.status, r.value], [false, 400, "测试异常: x"]);
    const worker = await fwCall(app, "throw_on_worker");
    assert.equal(worker.ok, false);
    assert.equal(worker.status, 400);
    const still = await fwCall(app, "echo", { alive: true });
    assert.deepEqual(still.value, { alive: true });
  });
});
