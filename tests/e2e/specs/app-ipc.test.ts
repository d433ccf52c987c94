// IPC on the real program: both windows' pages call through the real
// transport and receive each reply form; refusals, forged keys and argument
// errors reach the page as the framework's texts.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { AppSession, skipUnlessBuilt, startApp } from "../lib/harness.ts";
import { pageCall } from "../lib/app.ts";

const skip = skipUnlessBuilt();
const NOTIFICATIONS = "message-notifications";
const DEVICE = "e2e-设备 1";

const sample = (n: number) => Array.from({ length: n }, (_, i) => (i * 13 + 5) & 0xff);

describe("IPC on the real program", { skip }, () => {
  let app: AppSession;
  before(async () => (app = await startApp({ env: { COMPUTERNAME: DEVICE } })));
  after(() => app?.stop());

  describe("from main", () => {
    before(() => app.switchToLabel("main"));

    it("answers null, JSON and bytes", async () => {
      const nul = await pageCall(app, "copy_text_to_clipboard", { text: "言舟 IPC" });
      assert.equal(nul.status, 200);
      assert.match(nul.type, /^application\/json/);
      assert.equal(nul.resolved, null);

      const name = await pageCall(app, "get_device_name");
      assert.deepEqual([name.status, name.resolved], [200, `Linux (${DEVICE})`]);

      const bytes = sample(70000);
      const stored = await pageCall(
        app,
        "store_downloaded_file",
        {},
        {
          bytes,
          headers: {
            "x-velmio-user": "u-ipc",
            "x-velmio-file": "f-ipc",
            "x-velmio-filename": encodeURIComponent("数据.bin"),
          },
        },
      );
      assert.deepEqual([stored.status, stored.resolved], [200, null]);
      const read = await pageCall(app, "read_downloaded_file", {
        userId: "u-ipc",
        fileId: "f-ipc",
        start: 100,
        end: 65636,
      });
      assert.equal(read.status, 200);
      assert.match(read.type, /^application\/octet-stream/);
      assert.deepEqual(read.resolved, bytes.slice(100, 65636));
    });

    it("moves a large file's bytes through the page's call channel both ways", async () => {
      const r = await app.evalAsync<{ channel: boolean; stored: number; status: number; size: number; same: boolean }>(`
        const key = window.__VELMIO_IPC__.key;
        const body = new Uint8Array(6 * 1024 * 1024 + 7);
        for (let i = 0; i < body.length; i++) body[i] = (i * 31 + (i >> 12)) & 255;
        const stored = await fetch("ipc://localhost/store_downloaded_file", { method: "POST", body, headers: {
          "content-type": "application/octet-stream", "x-velmio-invoke-key": key,
          "x-velmio-user": "u-ipc", "x-velmio-file": "f-big", "x-velmio-filename": "big.bin" } });
        const start = 1024 * 1024 + 3, end = start + 4 * 1024 * 1024;
        const read = await fetch("ipc://localhost/read_downloaded_file", { method: "POST",
          headers: { "content-type": "application/json", "x-velmio-invoke-key": key },
          body: JSON.stringify({ userId: "u-ipc", fileId: "f-big", start, end }) });
        const back = new Uint8Array(await read.arrayBuffer());
        const want = body.subarray(start, end);
        let same = back.length === want.length;
        for (let i = 0; same && i < want.length; i++) same = back[i] === want[i];
        return { channel: !/native code/.test(String(window.fetch)) && window.__velmioIpcChannel === undefined,
          stored: stored.status, status: read.status, size: back.length, same };`);
      assert.deepEqual(r, { channel: true, stored: 200, status: 200, size: 4 * 1024 * 1024, same: true });
    });

    it("caches records read from the request text and answers bad records with the reader's text, writing nothing", async () => {
      const record = (id: string, seq: number, text: string, messageJson: string | null) => ({
        id,
        conversationId: "c-ipc-cache",
        senderUserId: "u1",
        seq,
        text,
        acceptedAt: "2024-01-01T00:00:00Z",
        messageJson,
      });
      const refused = await pageCall(app, "cache_messages", {
        messages: [record("a", 1, "x", null), { ...record("b", 2, "y", null), seq: 1.5 }],
      });
      assert.deepEqual(
        [refused.status, refused.rejected],
        [400, "invalid args `messages` for command `cache_messages`: invalid type: floating point `1.5`, expected i64"],
      );
      assert.deepEqual((await pageCall(app, "cached_messages", { conversationId: "c-ipc-cache" })).resolved, []);

      const records = [
        record("m2", 2, '😀 "引号" \\ \n\u0001', '{"text":"内嵌 \\"JSON\\""}'),
        record("m1", 1, "第一条", null),
      ];
      const stored = await pageCall(app, "cache_messages", { messages: records, extra: { ignored: [1, 2] } });
      assert.deepEqual([stored.status, stored.resolved], [200, null]);
      const read = await pageCall(app, "cached_messages", { conversationId: "c-ipc-cache" });
      assert.equal(read.status, 200);
      assert.deepEqual(read.resolved, [records[1], records[0]]);
    });

    it("rejects commands main is not granted with the ACL text", async () => {
      for (const command of [
        "message_notifications",
        "set_notification_hovered",
        "plugin:window|set_title",
        "plugin:event|emit",
        "Get_device_name",
        "no_such_command",
      ]) {
        const r = await pageCall(app, command, { hovered: true, title: "x", event: "e" });
        assert.deepEqual([r.status, r.rejected], [400, `Command ${command} not allowed by ACL`], command);
      }
    });

    it("drops a call with a forged or empty invoke key without running it", async () => {
      const before = await pageCall(app, "copy_text_to_clipboard", { text: "保持不变" });
      assert.equal(before.resolved, null);
      for (const key of ["0".repeat(64), ""]) {
        const forged = await pageCall(app, "copy_text_to_clipboard", { text: "伪造" }, { key });
        assert.equal(forged.status, 0, `key ${JSON.stringify(key)} was answered`);
        assert.ok(forged.failed);
      }
      const now = await pageCall(app, "clipboard_text");
      assert.equal(now.resolved, "保持不变");
    });

    it("hands argument errors to the page with the framework's texts", async () => {
      const negative = await pageCall(app, "read_downloaded_file", {
        userId: "u-ipc",
        fileId: "f-ipc",
        start: -1,
        end: 10,
      });
      assert.equal(negative.status, 400);
      assert.match(String(negative.rejected), /^invalid args `start` for command `read_downloaded_file`: .+/);
      const fraction = await pageCall(app, "read_downloaded_file", {
        userId: "u-ipc",
        fileId: "f-ipc",
        start: 0,
        end: 1.5,
      });
      assert.match(String(fraction.rejected), /^invalid args `end` for command `read_downloaded_file`: .+/);
      // The first failing argument is the answer; later ones are not looked at.
      const missing = await pageCall(app, "read_downloaded_file", { fileId: "f-ipc", start: -1 });
      assert.equal(
        missing.rejected,
        "invalid args `userId` for command `read_downloaded_file`: command read_downloaded_file missing required key userId",
      );
      const raw = await pageCall(app, "cached_file_exists", {}, { bytes: [1, 2, 3] });
      assert.equal(
        raw.rejected,
        "invalid args `userId` for command `cached_file_exists`: command cached_file_exists expected a value for key userId but the IPC call used a bytes payload",
      );
      const wrongType = await pageCall(app, "save_identity_key", { secret: 43, public: "x" });
      assert.match(String(wrongType.rejected), /^invalid args `secret` for command `save_identity_key`: .+/);
    });
  });

  describe(`from ${NOTIFICATIONS}`, () => {
    before(() => app.switchToLabel(NOTIFICATIONS));
    after(() => app.switchToLabel("main"));

    it("answers its own commands with JSON and null", async () => {
      const cards = await pageCall(app, "message_notifications");
      assert.deepEqual([cards.status, cards.resolved], [200, []]);
      const hovered = await pageCall(app, "set_notification_hovered", { hovered: false });
      assert.deepEqual([hovered.status, hovered.resolved], [200, null]);
    });

    it("rejects the main window's commands with the ACL text", async () => {
      for (const command of [
        "cache_messages",
        "get_device_name",
        "load_identity_key",
        "save_identity_key",
        "plugin:window|close",
      ]) {
        const r = await pageCall(app, command, { messages: [], secret: "a".repeat(43), public: "b".repeat(43) });
        assert.deepEqual([r.status, r.rejected], [400, `Command ${command} not allowed by ACL`], command);
      }
    });

    it("drops a forged key here too", async () => {
      const forged = await pageCall(app, "message_notifications", {}, { key: "f".repeat(64) });
      assert.equal(forged.status, 0);
      assert.ok(forged.failed);
    });
  });
});
