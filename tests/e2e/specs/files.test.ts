// The downloaded-file store and the clipboard commands on the real program:
// bytes through the IPC scheme, the X clipboard shared with other clients
// (xclip), and the native save dialog.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, rmSync, symlinkSync, unlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import { after, before, describe, it } from "node:test";
import { AppSession, makeDirs, run, skipUnlessBuilt, startApp, waitFor } from "../lib/harness.ts";
import { dialogOpenedBy, typePathIntoDialog } from "../lib/web.ts";

const skip = skipUnlessBuilt();

type Answer = { status: number; json?: unknown; bytes?: number[] };

/** Calls a command with a JSON object, or with raw bytes and headers. */
function call(app: AppSession, command: string, body: unknown, headers: Record<string, string> = {}): Promise<Answer> {
  return app.evalAsync<Answer>(
    `const [command, body, extra] = args;
     const raw = Array.isArray(body);
     const res = await fetch("ipc://localhost/" + command, {
       method: "POST",
       headers: { "content-type": raw ? "application/octet-stream" : "application/json",
                  "x-velmio-invoke-key": window.__VELMIO_IPC__.key, ...extra },
       body: raw ? new Uint8Array(body) : JSON.stringify(body),
     });
     const type = res.headers.get("content-type") || "";
     if (type.startsWith("application/json")) return { status: res.status, json: await res.json() };
     return { status: res.status, bytes: Array.from(new Uint8Array(await res.arrayBuffer())) };`,
    command,
    body,
    headers,
  );
}

/** Starts a call in the page and leaves it running; `collect` returns its answer. */
async function startCall(app: AppSession, id: string, command: string, body: unknown): Promise<void> {
  await app.exec(
    `const [id, command, body] = arguments;
     window.__filesPending = window.__filesPending || {};
     window.__filesPending[id] = fetch("ipc://localhost/" + command, {
       method: "POST",
       headers: { "content-type": "application/json", "x-velmio-invoke-key": window.__VELMIO_IPC__.key },
       body: JSON.stringify(body),
     }).then(async (r) => ({ status: r.status, json: await r.json() }));`,
    id,
    command,
    body,
  );
}
function collect(app: AppSession, id: string): Promise<Answer> {
  return app.evalAsync<Answer>(`return window.__filesPending[args[0]];`, id);
}

const sample = (n: number) => Array.from({ length: n }, (_, i) => (i * 31 + 7) & 0xff);

describe("downloaded files and clipboard", { skip }, () => {
  let app: AppSession;
  before(async () => (app = await startApp()));
  after(() => app?.stop());

  it("stores a download and reads it back in ranges", async () => {
    const bytes = sample(100000);
    const stored = await call(app, "store_downloaded_file", bytes, {
      "x-velmio-user": "u:1",
      "x-velmio-file": "f1",
      "x-velmio-filename": encodeURIComponent("报告.bin"),
    });
    assert.deepEqual(stored, { status: 200, json: null });
    const exists = await call(app, "cached_file_exists", { userId: "u:1", fileId: "f1" });
    assert.equal(exists.json, true);
    const part = await call(app, "read_downloaded_file", { userId: "u:1", fileId: "f1", start: 10, end: 5000 });
    assert.deepEqual(part.bytes, bytes.slice(10, 5000));
    const tooLong = await call(app, "read_downloaded_file", { userId: "u:1", fileId: "f1", start: 0, end: 4194305 });
    assert.deepEqual([tooLong.status, tooLong.json], [400, "文件读取范围无效"]);
    const onDisk = readFileSync(
      // The ':' of an id is written as '_' in the directory's name.
      join(app.dirs.data, "com.velmio.desktop", "attachments", "u_1", "f1", "content", "报告.bin"),
    );
    assert.deepEqual(Array.from(onDisk), bytes);
  });

  it("copies a file to the clipboard and reads it back through a handle", async () => {
    const bytes = sample(300000);
    const copied = await call(app, "copy_file_to_clipboard", bytes, {
      "x-velmio-filename": encodeURIComponent("图 1.png"),
    });
    assert.deepEqual(copied, { status: 200, json: null });
    const list = (await call(app, "clipboard_files", {})).json as {
      handle: string;
      name: string;
      size: number;
      error: null;
    }[];
    assert.equal(list.length, 1);
    assert.equal(list[0].name, "图 1.png");
    assert.equal(list[0].size, bytes.length);
    const back: number[] = [];
    for (let at = 0; at < bytes.length; at += 65536) {
      const r = await call(app, "read_attachment_range", {
        handle: list[0].handle,
        start: at,
        end: Math.min(bytes.length, at + 65536),
      });
      back.push(...(r.bytes ?? []));
    }
    assert.deepEqual(back, bytes);
    // Another application sees the file too.
    const { stdout } = await run("xclip", ["-selection", "clipboard", "-o", "-t", "text/uri-list"]);
    assert.match(stdout, /^file:\/\/.*%201\.png/);
  });

  it("round-trips clipboard text", async () => {
    const text = "言舟 Velmio 🎉\n第二行";
    assert.deepEqual(await call(app, "copy_text_to_clipboard", { text }), { status: 200, json: null });
    assert.deepEqual(await call(app, "clipboard_text", {}), { status: 200, json: text });
    const { stdout } = await run("xclip", ["-selection", "clipboard", "-o"]);
    assert.equal(stdout, text);
  });

  it("takes a file list from another application, refusing the folder", async () => {
    const dir = join(app.dirs.root, "outside");
    mkdirSync(join(dir, "a folder"), { recursive: true });
    writeFileSync(join(dir, "note.txt"), "outside bytes");
    const list =
      [pathToFileURL(join(dir, "note.txt")).href, pathToFileURL(join(dir, "a folder")).href].join("\r\n") + "\r\n";
    const listFile = join(dir, "list");
    writeFileSync(listFile, list);
    const xclip = spawn("xclip", ["-selection", "clipboard", "-t", "text/uri-list", "-i", listFile], {
      stdio: "ignore",
    });
    await new Promise((r) => xclip.once("exit", r));
    const files = await waitFor("the outside file list", async () => {
      const r = (await call(app, "clipboard_files", {})).json as {
        handle: string;
        name: string;
        error: string | null;
      }[];
      return r.length === 2 ? r : undefined;
    });
    assert.ok(/^\d+$/.test(files[0].handle));
    assert.equal(files[0].name, "note.txt");
    assert.equal(files[0].error, null);
    assert.deepEqual(files[1], {
      handle: "",
      name: "a folder",
      size: 0,
      modified: 0,
      error: "暂不支持发送文件夹，请先压缩为文件",
    });
    const r = await call(app, "read_attachment_range", { handle: files[0].handle, start: 0, end: 13 });
    assert.equal(Buffer.from(r.bytes ?? []).toString(), "outside bytes");
  });

  it("refuses names that display as other names or as nothing", async () => {
    for (const name of ["\u202Egpj.sh", "photo\u2067.exe\u2069.png", "\u200B", "\uFEFF\u200D"]) {
      const stored = await call(app, "store_downloaded_file", sample(4), {
        "x-velmio-user": "u1",
        "x-velmio-file": "shown-as",
        "x-velmio-filename": encodeURIComponent(name),
      });
      assert.deepEqual(stored, { status: 400, json: "文件名无效，无法复制此文件" }, JSON.stringify(name));
      const copied = await call(app, "copy_file_to_clipboard", sample(4), {
        "x-velmio-filename": encodeURIComponent(name),
      });
      assert.deepEqual(copied, { status: 400, json: "文件名无效，无法复制此文件" }, JSON.stringify(name));
    }
    const exists = await call(app, "cached_file_exists", { userId: "u1", fileId: "shown-as" });
    assert.equal(exists.json, false);
  });

  it("follows no link planted in the store, for reading or writing", async () => {
    const store = join(app.dirs.data, "com.velmio.desktop", "attachments");
    const outside = join(app.dirs.root, "outside");
    mkdirSync(join(outside, "f", "content"), { recursive: true });
    writeFileSync(join(outside, "secret.txt"), "outside bytes");
    writeFileSync(join(outside, "f", "filename"), "secret.txt");
    writeFileSync(join(outside, "f", "content", "secret.txt"), "outside bytes");
    const headers = (user: string, file: string) => ({
      "x-velmio-user": user,
      "x-velmio-file": file,
      "x-velmio-filename": "secret.txt",
    });

    // The content file swapped for a link to a file elsewhere.
    assert.equal((await call(app, "store_downloaded_file", sample(13), headers("u1", "linked"))).status, 200);
    const copy = join(store, "u1", "linked", "content", "secret.txt");
    unlinkSync(copy);
    symlinkSync(join(outside, "secret.txt"), copy);
    const read = await call(app, "read_downloaded_file", { userId: "u1", fileId: "linked", start: 0, end: 13 });
    assert.deepEqual(read, { status: 400, json: "本地文件已移动或删除，请重新下载" });
    // Storing again replaces the link; the file it pointed at stays as it was.
    assert.equal((await call(app, "store_downloaded_file", sample(13), headers("u1", "linked"))).status, 200);
    assert.equal(readFileSync(join(outside, "secret.txt"), "utf8"), "outside bytes");

    // A user directory that is a link to a directory elsewhere.
    symlinkSync(outside, join(store, "planted"));
    const through = await call(app, "read_downloaded_file", { userId: "planted", fileId: "f", start: 0, end: 13 });
    assert.deepEqual(through, { status: 400, json: "无法访问文件目录" });
    const written = await call(app, "store_downloaded_file", sample(5), headers("planted", "f"));
    assert.deepEqual(written, { status: 400, json: "无法访问文件目录" });
    assert.equal(readFileSync(join(outside, "f", "content", "secret.txt"), "utf8"), "outside bytes");
  });

  it("keeps one copy per file id and clears half-written files at the next start", async () => {
    const dirs = makeDirs();
    const store = join(dirs.data, "com.velmio.desktop", "attachments", "u1", "f");
    try {
      let second = await startApp({ dirs });
      try {
        for (const name of ["old.txt", "new.txt"]) {
          const stored = await call(second, "store_downloaded_file", sample(3), {
            "x-velmio-user": "u1",
            "x-velmio-file": "f",
            "x-velmio-filename": name,
          });
          assert.deepEqual(stored, { status: 200, json: null });
        }
      } finally {
        await second.stop();
      }
      assert.equal(existsSync(join(store, "content", "old.txt")), false);
      assert.equal(readFileSync(join(store, "filename"), "utf8"), "new.txt");
      // What a store killed half-way leaves behind.
      writeFileSync(join(store, "content", ".tmpAbC123"), "half");
      writeFileSync(join(store, ".tmpXyZ789"), "half a record");
      second = await startApp({ dirs });
      try {
        assert.equal(existsSync(join(store, "content", ".tmpAbC123")), false);
        assert.equal(existsSync(join(store, ".tmpXyZ789")), false);
        const read = await call(second, "read_downloaded_file", { userId: "u1", fileId: "f", start: 0, end: 3 });
        assert.deepEqual(read.bytes, sample(3));
      } finally {
        await second.stop();
      }
    } finally {
      rmSync(dirs.root, { recursive: true, force: true });
    }
  });

  it("answers other calls while the save dialog is open, and false when it is cancelled", async () => {
    await call(app, "store_downloaded_file", sample(10), {
      "x-velmio-user": "u1",
      "x-velmio-file": "save",
      "x-velmio-filename": "a.txt",
    });
    await dialogOpenedBy(() => startCall(app, "save", "save_downloaded_file", { userId: "u1", fileId: "save" }));
    // The UI thread keeps serving while the dialog is up.
    const exists = await call(app, "cached_file_exists", { userId: "u1", fileId: "save" });
    assert.equal(exists.json, true);
    const part = await call(app, "read_downloaded_file", { userId: "u1", fileId: "save", start: 0, end: 10 });
    assert.deepEqual(part.bytes, sample(10));
    await run("xdotool", ["key", "Escape"]);
    const answer = await collect(app, "save");
    assert.deepEqual(answer, { status: 200, json: false });
  });

  it("opens the save dialog in the desktop's download folder, then in the folder last saved to", async () => {
    const dirs = makeDirs();
    const downloads = join(dirs.root, "Downloads");
    const other = join(dirs.root, "elsewhere");
    for (const d of [join(dirs.root, "config"), downloads, other]) mkdirSync(d);
    writeFileSync(join(dirs.root, "config", "user-dirs.dirs"), `XDG_DOWNLOAD_DIR="${downloads}"\n`);
    const own = await startApp({ dirs, env: { XDG_CONFIG_HOME: join(dirs.root, "config") } });
    try {
      await call(own, "store_downloaded_file", sample(10), {
        "x-velmio-user": "u1",
        "x-velmio-file": "f",
        "x-velmio-filename": "a.txt",
      });
      const saveAsProposed = async (id: string, typed?: string) => {
        await dialogOpenedBy(() => startCall(own, id, "save_downloaded_file", { userId: "u1", fileId: "f" }));
        if (typed) await typePathIntoDialog(typed);
        else await run("xdotool", ["key", "Return"]);
        assert.deepEqual(await collect(own, id), { status: 200, json: true });
      };
      await saveAsProposed("first");
      assert.deepEqual([...readFileSync(join(downloads, "a.txt"))], sample(10));
      await saveAsProposed("typed", join(other, "b.txt"));
      await saveAsProposed("again");
      assert.deepEqual([...readFileSync(join(other, "a.txt"))], sample(10));
    } finally {
      await own.stop();
      rmSync(dirs.root, { recursive: true, force: true });
    }
  });

  it("refuses a save destination inside the store", async () => {
    const target = join(app.dirs.data, "com.velmio.desktop", "attachments", "u1", "save", "content", "inside.txt");
    await dialogOpenedBy(() => startCall(app, "inside", "save_downloaded_file", { userId: "u1", fileId: "save" }));
    await typePathIntoDialog(target);
    const answer = await collect(app, "inside");
    assert.deepEqual(answer, { status: 400, json: "保存路径无效" });
    assert.equal(existsSync(target), false);
  });
});
