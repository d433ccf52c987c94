// Hostile page calls against the real program: bodies nested 100,000 deep,
// 100 MB strings and names, long command names. Each gets a clear refusal,
// the program keeps answering, and other calls go on meanwhile.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { AppSession, deadline, MiB, skipUnlessBuilt, startApp } from "../lib/harness.ts";
import { pageCall, whileTicking } from "../lib/app.ts";

const skip = skipUnlessBuilt();
const TOO_DEEP = "the IPC request body is nested deeper than 64 levels";
const TOO_LARGE = "the IPC request body is larger than 16777216 bytes";

/** Posts a JSON body built in the page by `build` (a function body given `args`) to `command`. */
async function rawCall(
  app: AppSession,
  command: string,
  build: string,
  ...args: unknown[]
): Promise<{ status: number; value: unknown }> {
  return app.evalAsync(
    `const body = (() => { ${build} })();
     const r = await fetch("ipc://localhost/" + encodeURIComponent(args[0]), {
       method: "POST", headers: { "content-type": "application/json", "x-velmio-invoke-key": window.__VELMIO_IPC__.key }, body });
     const text = await r.text();
     let value = text;
     try { value = JSON.parse(text); } catch { /* kept as text */ }
     return { status: r.status, value };`,
    command,
    ...args,
  );
}

const nested = (key: string, depth: number) =>
  `const d = ${depth}; return '{"event":"e","' + ${JSON.stringify(key)} + '":' + "[".repeat(d) + "]".repeat(d) + "}";`;

describe("hostile IPC on the real program", { skip }, () => {
  let app: AppSession;
  before(async () => (app = await startApp({ label: "main" })));
  after(() => app?.stop());

  async function stillAnswers(): Promise<void> {
    const r = await pageCall(app, "get_device_name");
    assert.equal(r.status, 200);
    assert.match(String(r.resolved), /^Linux \(/);
  }

  it("refuses bodies nested 100,000 deep for the framework's commands and the shell's, and answers depth 63", async () => {
    for (const [command, key] of [
      ["plugin:event|listen", "handler"],
      ["plugin:event|unlisten", "eventId"],
      ["read_downloaded_file", "userId"],
    ]) {
      const deep = await rawCall(app, command, nested(key, 100000), command);
      assert.deepEqual(deep, { status: 400, value: TOO_DEEP }, command);
      await stillAnswers();
      // 62 arrays inside the body object: 63 levels, answered with the argument error.
      const ok = await rawCall(app, command, nested(key, 62), command);
      assert.equal(ok.status, 400, command);
      assert.match(
        String(ok.value),
        new RegExp(`^invalid args \`${key}\` for command \`${command.replace("|", "\\|")}\`: .*(array|sequence)`),
        command,
      );
      assert.ok(String(ok.value).length < 300, `${command}: the error copies the value`);
    }
  });

  it("refuses a 100 MB string argument and a 100 MB event name while other calls go on", async () => {
    /** Posts the body built beforehand to `command` while the page's other calls tick. */
    const post = (command: string) =>
      whileTicking<{ status: number; value: unknown }>(
        app,
        `const body = window.__hostileBody;
         const r = await fetch("ipc://localhost/" + encodeURIComponent(args[0]), {
           method: "POST", headers: { "content-type": "application/json", "x-velmio-invoke-key": window.__VELMIO_IPC__.key }, body });
         return { status: r.status, value: await r.json() };`,
        command,
      );
    for (const [command, build] of [
      ["copy_text_to_clipboard", `return JSON.stringify({ text: "x".repeat(100 * ${MiB}) });`],
      ["plugin:event|listen", `return JSON.stringify({ event: "e".repeat(100 * ${MiB}), handler: 1 });`],
    ]) {
      // Built and encoded beforehand, so that the time measured is the program's, not the page's.
      await app.evalAsync(`window.__hostileBody = new TextEncoder().encode((() => { ${build} })()); return null;`);
      // The engine carries the whole body to the program before any of it is read, and other calls
      // wait behind it; the first call with a body this long waits longest. So the body goes first to
      // a command the program refuses before reading a byte of it, and once more after the real call:
      // that call shows the engine's share under the machine's load of the moment.
      const refused = { status: 400, value: "Command no_such_command not allowed by ACL" };
      assert.deepEqual((await post("no_such_command")).result, refused);
      const { result, longestGapMs, ticks } = await post(command);
      const engine = await post("no_such_command");
      assert.deepEqual(engine.result, refused);
      await app.evalAsync("delete window.__hostileBody; return null;");
      assert.deepEqual(result, { status: 400, value: TOO_LARGE }, command);
      console.log(
        `# ${command} with 100 MB: longest wait of other calls ${longestGapMs} ms over ${ticks} calls` +
          ` (the engine's share: ${engine.longestGapMs} ms)`,
      );
      // Reading and parsing such a body on the UI thread held every call (and
      // both windows) for several seconds more than that.
      assert.ok(
        longestGapMs < 2 * engine.longestGapMs + deadline(1000),
        `${command}: other calls waited ${longestGapMs} ms, the engine's share ${engine.longestGapMs} ms`,
      );
      await stillAnswers();
    }
  });

  it("takes a raw body past the bound only for a command whose job is bytes", async () => {
    const send = (command: string, headers: Record<string, string>) =>
      app.evalAsync<{ status: number; value: unknown }>(
        `const [command, headers] = args;
         const bytes = new Uint8Array(20 * ${MiB});
         for (let i = 0; i < bytes.length; i += 4096) bytes[i] = (i / 4096) & 0xff;
         const r = await fetch("ipc://localhost/" + command, {
           method: "POST", headers: { "content-type": "application/octet-stream", "x-velmio-invoke-key": window.__VELMIO_IPC__.key, ...headers }, body: bytes });
         return { status: r.status, value: await r.json() };`,
        command,
        headers,
      );
    const stored = await send("store_downloaded_file", {
      "x-velmio-user": "u",
      "x-velmio-file": "big",
      "x-velmio-filename": "big.bin",
    });
    assert.deepEqual(stored, { status: 200, value: null });
    const tail = await pageCall(app, "read_downloaded_file", {
      userId: "u",
      fileId: "big",
      start: 20 * MiB - 4096,
      end: 20 * MiB - 4095,
    });
    assert.deepEqual(tail.resolved, [((20 * MiB - 4096) / 4096) & 0xff]);
    const other = await send("cached_file_exists", {});
    assert.deepEqual(other, { status: 400, value: TOO_LARGE });
    await stillAnswers();
  });

  it("refuses long event and command names with their texts", async () => {
    const name = await rawCall(
      app,
      "plugin:event|listen",
      `return JSON.stringify({ event: "e".repeat(${MiB}), handler: 3 });`,
      "plugin:event|listen",
    );
    assert.deepEqual(name, {
      status: 400,
      value: "invalid args `event` for command `plugin:event|listen`: the event name is longer than 256 bytes",
    });
    const command = await pageCall(app, "c".repeat(64 * 1024));
    assert.deepEqual([command.status, command.rejected], [400, "the IPC command name is longer than 256 bytes"]);
    await stillAnswers();
  });
});
