// What the real program keeps on disk is the user's alone, whatever the
// file-creation mask it was started with: the application's data and cache
// folders (the web engine's included) and the message cache after a first
// sign-in; and files put on the clipboard stay staged after the clipboard
// lets them go, until a start finds them a day old.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { lstatSync, mkdirSync, readFileSync, readdirSync, rmSync, utimesSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { pageCall } from "../lib/app.ts";
import { AppSession, makeDirs, run, skipUnlessBuilt, startApp, waitFor, type InstanceDirs } from "../lib/harness.ts";
import { DEMO, signIn, startPageServer, type TestServer } from "../lib/web.ts";

const skip = skipUnlessBuilt();
const APP = "com.velmio.desktop";

/** Every folder below `root` (itself included) not 0700 and every file not 0600, as "mode path". */
function widerThanPrivate(root: string): string[] {
  const out: string[] = [];
  const visit = (path: string) => {
    const st = lstatSync(path);
    const mode = st.mode & 0o777;
    if (st.isDirectory()) {
      if (mode !== 0o700) out.push(`${mode.toString(8)} ${path}`);
      for (const name of readdirSync(path)) visit(join(path, name));
    } else if (st.isFile() && mode !== 0o600) {
      out.push(`${mode.toString(8)} ${path}`);
    }
  };
  visit(root);
  return out;
}

const stagingFolders = (dirs: InstanceDirs) => {
  try {
    return readdirSync(join(dirs.cache, APP, "clipboard"));
  } catch {
    return [];
  }
};

const copyFile = (app: AppSession, name: string, text: string) =>
  pageCall(app, "copy_file_to_clipboard", undefined, {
    bytes: [...Buffer.from(text)],
    headers: { "x-velmio-filename": encodeURIComponent(name) },
  });

describe("private data on the real program", { skip }, () => {
  let server: TestServer;
  let dirs: InstanceDirs;
  let app: AppSession | undefined;
  let mask = 0;

  before(async () => {
    // As a new user starts it: the usual mask, and a data folder an older
    // version left readable by everyone.
    mask = process.umask(0o022);
    server = await startPageServer();
    dirs = makeDirs();
    mkdirSync(join(dirs.data, APP), { mode: 0o755 });
  });
  after(async () => {
    await app?.stop();
    await server?.close();
    process.umask(mask);
    rmSync(dirs.root, { recursive: true, force: true });
  });

  test("the data and cache folders and everything in them are private after start and after a first sign-in", async () => {
    app = await startApp({ dirs });
    const roots = [join(dirs.data, APP), join(dirs.cache, APP)];
    for (const root of roots) assert.deepEqual(widerThanPrivate(root), [], root);
    await signIn(app, DEMO.a);
    // The page stores what it keeps (local storage, the message cache) shortly after.
    await waitFor(
      "the message cache's journal",
      async () => readdirSync(join(dirs.data, APP)).some((n) => n.endsWith("-wal")),
      15000,
    );
    const listing = readdirSync(join(dirs.data, APP));
    for (const name of ["messages.sqlite3", "messages.sqlite3-wal", "messages.sqlite3-shm"])
      assert.ok(listing.includes(name), `${name} in ${listing.join()}`);
    for (const root of roots) assert.deepEqual(widerThanPrivate(root), [], root);
  });

  test("a staged clipboard file outlives the clipboard's offer of it; staging a day old goes at the next start", async () => {
    assert.ok(app);
    assert.equal((await copyFile(app, "一.txt", "first")).status, 200);
    const [staged] = stagingFolders(dirs);
    assert.ok(staged);
    const file = join(dirs.cache, APP, "clipboard", staged, "一.txt");
    // A second client takes the clipboard, as a clipboard manager does.
    const { stdout } = await run("xclip", ["-o", "-selection", "clipboard", "-t", "text/uri-list"]);
    assert.match(stdout, /%E4%B8%80\.txt/);
    await new Promise<void>((resolve, reject) => {
      const owner = spawn("xclip", ["-i", "-selection", "clipboard"], { stdio: ["pipe", "ignore", "ignore"] });
      owner.once("error", reject);
      owner.stdin.end("another program's text", () => resolve());
    });
    await waitFor("the other owner", async () => {
      const r = await run("xclip", ["-o", "-selection", "clipboard"]).catch(() => ({ stdout: "" }));
      return r.stdout === "another program's text";
    });
    assert.equal(readFileSync(file, "utf8"), "first");

    await app.stop();
    app = undefined;
    // A staging folder of a day ago, and one of a run a little earlier.
    const clipboard = join(dirs.cache, APP, "clipboard");
    for (const [name, hours] of [
      ["file-old000", 25],
      ["file-recent", 2],
    ] as const) {
      mkdirSync(join(clipboard, name), { recursive: true });
      writeFileSync(join(clipboard, name, "三.txt"), "left over");
      const then = new Date(Date.now() - hours * 3600 * 1000);
      utimesSync(join(clipboard, name), then, then);
    }
    app = await startApp({ dirs });
    await waitFor("the old staging removed", async () => !stagingFolders(dirs).includes("file-old000"), 10000);
    assert.deepEqual(stagingFolders(dirs).sort(), [staged, "file-recent"].sort());
    assert.equal(readFileSync(file, "utf8"), "first");
  });
});
