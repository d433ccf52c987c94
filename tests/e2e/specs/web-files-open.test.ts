// Files between two instances of the real program, from a file manager's drag to B's desktop: A picks
// a file through the chooser and drags files from another program's window onto the composer, and
// sends them; B opens one with its default application (a stand-in that records what it was given),
// is refused opening a script and offered 另存为 / 打开文件所在目录 instead, saves a file through the
// real save dialog with A's bytes, shows files in the file manager (a stand-in on the session bus
// that records ShowItems), and is told 无法打开文件所在目录 once nothing takes a reveal.
import assert from "node:assert/strict";
import { spawn, type ChildProcess } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import { after, before, describe, test } from "node:test";
import { By } from "selenium-webdriver";
import {
  AppSession,
  MiB,
  patternBytes,
  repoRoot,
  run,
  sha256Hex,
  skipUnlessBuilt,
  sleep,
  stopAll,
  velmioBin,
  waitFor,
  xGeometry,
  xWindowsByName,
} from "../lib/harness.ts";
import {
  DEMO,
  apiLogin,
  directMessages,
  fileAlertOf,
  fileCardOf,
  openConversation,
  pickFileMenuItem,
  saveThroughDialog,
  screenshot,
  serverRequests,
  startPageServer,
  startSignedInPair,
  waitForSelector,
  xdotool,
  type ApiUser,
  type TestServer,
} from "../lib/web.ts";

const dragSourceBin = join(repoRoot, "build/bin/file-drag-source");
const fileManagerBin = join(repoRoot, "build/bin/file-manager-standin");
const skip = skipUnlessBuilt(velmioBin, dragSourceBin, fileManagerBin);

/** A program that prints a first line "ready" and then its records; `lines` collects them. */
function startRecorder(bin: string, args: string[]): Promise<{ proc: ChildProcess; lines: string[] }> {
  const proc = spawn(bin, args, { stdio: ["ignore", "pipe", "ignore"] });
  const lines: string[] = [];
  let rest = "";
  return new Promise((resolve, reject) => {
    proc.once("exit", (code) => reject(new Error(`${bin} ended (${code})`)));
    proc.stdout.on("data", (chunk: Buffer) => {
      rest += chunk.toString();
      const parts = rest.split("\n");
      rest = parts.pop() ?? "";
      for (const line of parts) {
        if (line === "ready") resolve({ proc, lines });
        else lines.push(line);
      }
    });
  });
}

/** File name → file id of the files in `user`'s direct conversation with `account`. */
async function sentFiles(server: TestServer, user: ApiUser, account: string): Promise<Record<string, string>> {
  const messages = await directMessages<{ file: { id: string; filename: string } | null }>(server, user, account);
  return Object.fromEntries(messages.flatMap((m) => (m.file ? [[m.file.filename, m.file.id]] : [])));
}

/** Labels of the buttons offered beside a refused open of `filename`. */
const refusedActions = (app: AppSession, filename: string) =>
  app.exec<string[]>(
    `const c = ${fileCardOf(filename)}; const box = c && c.closest('.file-message'); const s = box && box.querySelector('.file-refused-actions');
     return s ? [...s.querySelectorAll('button')].map(b => b.textContent.trim()) : [];`,
  );

/**
 * Drags with the pointer from (x0, y0) to (x1, y1) in small steps, as a hand does; `hovering` runs while the
 * drag rests on the target, before the drop.
 */
async function dragPointer(
  x0: number,
  y0: number,
  x1: number,
  y1: number,
  hovering: () => Promise<void>,
): Promise<void> {
  await xdotool("mousemove", String(x0), String(y0));
  await sleep(200);
  await xdotool("mousedown", "1");
  const steps = 20;
  for (let i = 1; i <= steps; i += 1) {
    const x = Math.round(x0 + ((x1 - x0) * i) / steps);
    const y = Math.round(y0 + ((y1 - y0) * i) / steps);
    await xdotool("mousemove", String(x), String(y));
    await sleep(40);
  }
  // A few moves on the target, so it sees the drag over it before the drop.
  for (const d of [1, -1, 0]) {
    await xdotool("mousemove", String(x1 + d), String(y1));
    await sleep(150);
  }
  await hovering();
  await xdotool("mouseup", "1");
}

describe("front end: files dropped from a file manager; B opens, is refused, saves and reveals", { skip }, () => {
  let server: TestServer;
  let pair: Awaited<ReturnType<typeof startSignedInPair>>;
  let a: AppSession;
  let b: AppSession;
  let reader: ApiUser;
  let fileManager: Awaited<ReturnType<typeof startRecorder>> | undefined;
  let wm = false;
  let dir = "";
  const openLog = () => (existsSync(join(dir, "opened.log")) ? readFileSync(join(dir, "opened.log"), "utf8") : "");
  const files = {
    pdf: {
      name: "报告.pdf",
      bytes: Buffer.from("%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n"),
    },
    script: { name: "run.sh", bytes: Buffer.alloc(0) },
    big: { name: "big.bin", bytes: patternBytes(9 * MiB, 7) },
  };
  const ids: Record<string, string> = {};

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), "velmio-e2e-open-"));
    // Received content that would leave a mark if it ever ran.
    files.script.bytes = Buffer.from(`#!/bin/sh\ntouch ${join(dir, "script-ran")}\n`);
    for (const f of Object.values(files)) writeFileSync(join(dir, f.name), f.bytes);
    mkdirSync(join(dir, "a folder"));
    // The default application of PDFs and shell scripts: a stand-in that writes down what it was given.
    const apps = join(dir, "share/applications");
    mkdirSync(apps, { recursive: true });
    const recorder = join(dir, "record-open");
    writeFileSync(recorder, `#!/bin/sh\nprintf '%s\\n' "$@" >> '${join(dir, "opened.log")}'\n`);
    chmodSync(recorder, 0o755);
    writeFileSync(
      join(apps, "velmio-test-opener.desktop"),
      `[Desktop Entry]\nType=Application\nName=Test opener\nExec=${recorder} %f\nMimeType=application/pdf;application/x-shellscript;\n`,
    );
    writeFileSync(
      join(apps, "mimeapps.list"),
      "[Default Applications]\napplication/pdf=velmio-test-opener.desktop\napplication/x-shellscript=velmio-test-opener.desktop\n",
    );
    fileManager = await startRecorder(fileManagerBin, []);
    server = await startPageServer();
    pair = await startSignedInPair({ XDG_DATA_DIRS: `${join(dir, "share")}:/usr/local/share:/usr/share` });
    ({ a, b, wm } = pair);
    reader = await apiLogin(server, DEMO.b.account, DEMO.b.password);
  });

  after(async () => {
    fileManager?.proc.kill();
    await stopAll(a, b, server);
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  test("A picks a file through the chooser and drags files and a folder onto the composer: the folder is refused, the files are sent", async (t) => {
    if (!pair.shell) return t.skip("chat screen not mounted");
    if (!wm) return t.skip("the drag needs a window manager to place the windows");
    await openConversation(a, DEMO.b.name);
    await xdotool("windowactivate", "--sync", pair.aWindow).catch(() => undefined);
    await xdotool("windowraise", pair.aWindow).catch(() => undefined);
    // Under WebDriver the engine answers the page's chooser itself, with the files sent to its input.
    await (await a.driver.findElement(By.css(".composer input[type=file]"))).sendKeys(join(dir, files.pdf.name));
    await waitFor(
      "the picked file's chip",
      () => a.exec<boolean>("return document.querySelectorAll('.composer-attachment').length === 1"),
      20000,
    );
    const paths = [files.script.name, files.big.name, "a folder"].map((n) => join(dir, n));
    const source = spawn(dragSourceBin, ["1000", "40", ...paths], { stdio: ["ignore", "pipe", "ignore"] });
    try {
      await new Promise<void>((resolve, reject) => {
        source.once("exit", () => reject(new Error("the drag source ended")));
        source.stdout.on("data", (c: Buffer) => c.toString().includes("ready") && resolve());
      });
      const sourceWindow = await waitFor(
        "the drag source's window",
        async () => (await xWindowsByName("^file-drag-source$", true))[0],
      );
      await xdotool("windowmove", "--sync", sourceWindow, "1000", "40").catch(() => undefined);
      const from = await xGeometry(sourceWindow);
      const win = await xGeometry(pair.aWindow);
      const box = await a.exec<{ x: number; y: number }>(
        "const r = document.querySelector('.composer-input').getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2 }",
      );
      await dragPointer(
        from.x + Math.round(from.width / 2),
        from.y + Math.round(from.height / 2),
        win.x + Math.round(box.x),
        win.y + Math.round(box.y),
        async () => {
          await waitFor("the composer's drop outline", () =>
            a.exec<boolean>("return !!document.querySelector('form.composer.composer-dragging')"),
          );
          await screenshot(pair.aWindow, "files-drag-over");
        },
      );
      await waitFor(
        "three attachment chips",
        () => a.exec<boolean>("return document.querySelectorAll('.composer-attachment').length === 3"),
        20000,
      );
    } finally {
      source.kill();
    }
    assert.equal(
      await a.exec<string>("return document.querySelector('.composer-notice')?.textContent ?? ''"),
      "暂不支持发送文件夹，请先压缩为文件",
    );
    await screenshot(pair.aWindow, "files-dropped");
    await (await waitForSelector(a, ".send-button")).click();

    const sent = () => sentFiles(server, reader, DEMO.a.account);
    await waitFor("three file messages on the server", async () => Object.keys(await sent()).length === 3, 120000, 250);
    Object.assign(ids, await sent());
    // The 9 MiB file went up as its three chunks, each once.
    const chunkPaths = (await serverRequests(server)).flatMap((r) => (r.method === "PUT" ? [r.path] : []));
    const prefix = `/files/${ids[files.big.name]}/chunks/`;
    assert.deepEqual(
      chunkPaths.filter((p) => p.startsWith(prefix)),
      [0, 1, 2].map((i) => prefix + i),
    );
  });

  test("B opens the PDF with its default application, given the program's own copy of A's bytes", async (t) => {
    if (!ids[files.pdf.name]) return t.skip("nothing was sent");
    // B's window on top, so that its pictures show all of it.
    await xdotool("windowactivate", "--sync", pair.bWindow).catch(() => undefined);
    await openConversation(b, DEMO.a.name);
    await pickFileMenuItem(b, files.pdf.name, "打开");
    const opened = await waitFor("the opener's record", async () => openLog().split("\n").filter(Boolean)[0], 30000);
    assert.ok(opened.startsWith(b.dirs.data), `the copy lies in B's data: ${opened}`);
    assert.ok(opened.endsWith(files.pdf.name), opened);
    assert.equal(sha256Hex(readFileSync(opened)), sha256Hex(files.pdf.bytes));
  });

  test("B's open of the script is refused with the shell's text, offers save and reveal, and runs nothing", async (t) => {
    if (!ids[files.script.name]) return t.skip("nothing was sent");
    await pickFileMenuItem(b, files.script.name, "打开");
    await waitFor(
      "the refusal",
      async () => (await fileAlertOf(b, files.script.name)) === "无法打开文件，请使用另存为后选择应用",
      30000,
    );
    assert.deepEqual(await refusedActions(b, files.script.name), ["另存为", "打开文件所在目录"]);
    if (pair.bWindow) await screenshot(pair.bWindow, "files-open-refused");
    await sleep(1000);
    assert.ok(!openLog().includes(files.script.name), "the script went to no application");
    assert.ok(!existsSync(join(dir, "script-ran")), "the script did not run");

    // 打开文件所在目录 beside the refusal shows the program's copy in the file manager.
    await b.exec(
      `const box = ${fileCardOf(files.script.name)}.closest('.file-message');
       [...box.querySelectorAll('.file-refused-actions button')].find(e => e.textContent.includes('打开文件所在目录')).click()`,
    );
    const shown = await waitFor("ShowItems of the script", async () =>
      fileManager!.lines.find((l) => l.startsWith("ShowItems ") && l.endsWith(encodeURIComponent(files.script.name))),
    );
    assert.ok(shown.startsWith(`ShowItems ${pathToFileURL(b.dirs.data).href}`), shown);
  });

  test("B saves the 9 MiB file through the real save dialog with A's bytes, then reveals the saved copy", async (t) => {
    if (!ids[files.big.name]) return t.skip("nothing was sent");
    const target = join(dir, "saved", "big copy.bin");
    mkdirSync(join(dir, "saved"));
    await saveThroughDialog(() => pickFileMenuItem(b, files.big.name, "另存为"), target);
    await waitFor(
      "the saved file",
      async () => existsSync(target) && readFileSync(target).length === files.big.bytes.length,
      60000,
    );
    assert.equal(sha256Hex(readFileSync(target)), sha256Hex(files.big.bytes));

    await pickFileMenuItem(b, files.big.name, "打开文件所在目录");
    await waitFor("ShowItems of the saved copy", async () =>
      fileManager!.lines.includes(`ShowItems ${pathToFileURL(target).href}`),
    );
    await waitFor(
      "the menu to close",
      () => b.exec<boolean>("return !document.querySelector('[role=menuitem]')"),
      5000,
    ).catch(() => undefined);
    if (pair.bWindow) await screenshot(pair.bWindow, "files-saved-revealed");
  });

  test("with the file manager gone and no program for folders, B's reveal says 无法打开文件所在目录", async (t) => {
    if (!ids[files.pdf.name]) return t.skip("nothing was sent");
    const folders = await run("gio", ["mime", "inode/directory"]);
    if (/Default application/.test(folders.stdout)) return t.skip("this machine has a program for folders");
    const manager = fileManager!;
    manager.proc.kill();
    await waitFor(
      "the file manager gone",
      async () => manager.proc.exitCode !== null || manager.proc.signalCode !== null,
    );
    const before = manager.lines.length;
    await pickFileMenuItem(b, files.pdf.name, "打开文件所在目录");
    await waitFor(
      "the reveal's failure",
      async () => (await fileAlertOf(b, files.pdf.name)) === "无法打开文件所在目录",
      30000,
    );
    assert.equal(manager.lines.length, before, "nothing reached a file manager");
    await waitFor(
      "the menu to close",
      () => b.exec<boolean>("return !document.querySelector('[role=menuitem]')"),
      5000,
    ).catch(() => undefined);
    if (pair.bWindow) await screenshot(pair.bWindow, "files-reveal-failed");
  });
});
