// Encrypted files between two instances of the real program: A pastes files from the real X
// clipboard and sends them; B gets them live, sees the picture, resumes a cut download from the
// chunk where it stopped, recovers from a damaged cached chunk, and saves a file through the real
// save dialog with the bytes A sent.
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { Key } from "selenium-webdriver";
import { AppSession, MiB, patternBytes, run, sha256Hex, skipUnlessBuilt, stopAll, waitFor } from "../lib/harness.ts";
import {
  DEMO,
  DEMO_GROUP,
  apiLogin,
  control,
  directMessages,
  fileAlertOf,
  fileCard,
  fileCardOf,
  openConversation,
  pasteFiles,
  pickFileMenuItem,
  quoteAndReply,
  saveThroughDialog,
  screenshot,
  serverRequests,
  startPageServer,
  startSignedInPair,
  waitForSelector,
  type ApiUser,
  type SignedInPair,
  type TestServer,
} from "../lib/web.ts";

const skip = skipUnlessBuilt();

/** Clicks the overlay button `label` of the card of `filename`. */
const overlayButton = (app: AppSession, filename: string, label: string) =>
  app.exec<boolean>(
    `const c = ${fileCardOf(filename)};
     const b = c && c.closest('.file-transfer-card').querySelector('.file-transfer-overlay button[aria-label="' + arguments[0] + '"]');
     if (b) b.click(); return !!b;`,
    label,
  );

/** Saves the file of `filename` through its menu's 另存为 and the real save dialog to `target`. */
async function saveFromMenu(app: AppSession, filename: string, target: string, size: number): Promise<void> {
  await saveThroughDialog(() => pickFileMenuItem(app, filename, "另存为"), target);
  await waitFor("the saved file", async () => existsSync(target) && readFileSync(target).length === size, 60000);
}

describe("front end: encrypted files between two users", { skip }, () => {
  let server: TestServer;
  let a: AppSession;
  let b: AppSession;
  let bWindow = "";
  let pair: SignedInPair;
  let shell = false;
  let reader: ApiUser;
  let dir = "";
  const files = {
    big: { name: "big.bin", bytes: patternBytes(9 * MiB, 1) },
    png: { name: "pic.png", bytes: Buffer.alloc(0) },
    pdf: {
      name: "doc.pdf",
      bytes: Buffer.from("%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n"),
    },
  };
  const ids: Record<string, string> = {};

  before(async () => {
    server = await startPageServer();
    pair = await startSignedInPair();
    ({ a, b, bWindow, shell } = pair);
    dir = mkdtempSync(join(tmpdir(), "velmio-e2e-files-"));
    // A real picture padded to exactly 20 MiB (5 chunks): decoders stop at its end.
    await run("convert", ["-size", "96x64", "gradient:#0078d4-#ffcc00", join(dir, "small.png")]);
    const png = readFileSync(join(dir, "small.png"));
    files.png.bytes = Buffer.concat([png, Buffer.alloc(20 * MiB - png.length)]);
    for (const f of Object.values(files)) writeFileSync(join(dir, f.name), f.bytes);
    reader = await apiLogin(server, DEMO.b.account, DEMO.b.password);
  });

  after(async () => {
    await stopAll(a, b, server);
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  test("A pastes three files from the X clipboard and sends them; B gets them live", async (t) => {
    if (!shell) return t.skip("chat screen not mounted");
    await openConversation(a, DEMO.b.name);
    await pasteFiles(
      a,
      dir,
      Object.values(files).map((f) => join(dir, f.name)),
    );
    await waitFor(
      "three attachment chips",
      () => a.exec<boolean>("return document.querySelectorAll('.composer-attachment').length === 3"),
      20000,
    );
    assert.ok(
      await a.exec<boolean>("return !!document.querySelector('.composer-attachment img')"),
      "the picture has a preview chip",
    );
    await (await waitForSelector(a, ".send-button")).click();
    // Uploads go on in the background; away from the conversation A does not fetch its own files back.
    await waitFor(
      "A's upload rows",
      () => a.exec<boolean>("return document.querySelectorAll('.direct-progress').length > 0"),
      10000,
    );
    if (pair.aWindow) await screenshot(pair.aWindow, "files-uploading");
    await openConversation(a, DEMO_GROUP);

    type Sent = { file: { id: string; filename: string } | null };
    await waitFor(
      "three file messages on the server",
      async () => {
        for (const m of await directMessages<Sent>(server, reader, DEMO.a.account))
          if (m.file) ids[m.file.filename] = m.file.id;
        return Object.keys(ids).length === 3;
      },
      120000,
      250,
    );
    const puts = (await serverRequests(server)).filter(
      (r) => r.method === "PUT" && r.path.startsWith(`/files/${ids[files.big.name]}/chunks/`),
    );
    assert.deepEqual(
      puts.map((r) => r.path.split("/").pop()),
      ["0", "1", "2"],
    );
  });

  test("B's picture, cut at chunk 3 of 5, resumes from that chunk and shows", async (t) => {
    if (!shell) return t.skip("chat screen not mounted");
    const png = ids[files.png.name];
    await serverRequests(server, true);
    await control(server, "fail-next", { status: 500, path: `/files/${png}/chunks/3` });
    await openConversation(b, DEMO.a.name);
    await fileCard(b, files.png.name);
    const chunkGets = async () =>
      (await serverRequests(server))
        .filter((r) => r.method === "GET" && r.path.startsWith(`/files/${png}/chunks/`))
        .map((r) => `${r.path.split("/").pop()}:${r.status}`);
    await waitFor("the cut", async () => (await chunkGets()).includes("3:500"), 60000);
    // Whether the view shows the cut or tries again by itself, nothing before chunk 3 is fetched twice.
    if (
      !(await waitFor(
        "the picture",
        () =>
          b.exec<boolean>(
            "const i = document.querySelector('.message-list .file-card-image'); return !!i && i.complete && i.naturalWidth === 96",
          ),
        5000,
      ).catch(() => false))
    ) {
      assert.equal(await fileAlertOf(b, files.png.name), "无法读取文件分片");
      assert.ok(await overlayButton(b, files.png.name, "重试"));
      await waitFor(
        "the picture",
        () =>
          b.exec<boolean>(
            "const i = document.querySelector('.message-list .file-card-image'); return !!i && i.complete && i.naturalWidth === 96",
          ),
        60000,
      );
    }
    assert.deepEqual(await chunkGets(), ["0:200", "1:200", "2:200", "3:500", "3:200", "4:200"]);
    if (bWindow) await screenshot(bWindow, "files-received");
  });

  test("a damaged cached chunk fails once with its text, and the next try succeeds", async (t) => {
    if (!shell) return t.skip("chat screen not mounted");
    const big = ids[files.big.name];
    await control(server, "fail-next", { status: 500, path: `/files/${big}/chunks/1` });
    await b.exec("arguments[0].click()", await fileCard(b, files.big.name));
    await waitFor("the cut download", async () => (await fileAlertOf(b, files.big.name)) === "无法读取文件分片", 60000);
    // Flip a byte of chunk 0 where the page keeps it between tries.
    await b.evalAsync(
      `const db = await new Promise((ok, no) => { const r = indexedDB.open("velmio-file-downloads", 1); r.onsuccess = () => ok(r.result); r.onerror = no; });
       const store = () => db.transaction("chunks", "readwrite").objectStore("chunks");
       const entry = await new Promise((ok) => { const r = store().get([args[0], 0]); r.onsuccess = () => ok(r.result); });
       const bytes = new Uint8Array(await entry.data.arrayBuffer());
       bytes[100] ^= 0xff;
       entry.data = new Blob([bytes]);
       await new Promise((ok) => { const r = store().put(entry); r.onsuccess = ok; });
       db.close();`,
      big,
    );
    assert.ok(await overlayButton(b, files.big.name, "重试"));
    await waitFor(
      "the damaged-chunk text",
      async () => (await fileAlertOf(b, files.big.name)) === "文件分片不完整，请让发送方重新发送",
      60000,
    );
  });

  test("the next try of the damaged file, a save through the real dialog, gives A's bytes", async (t) => {
    if (!shell) return t.skip("chat screen not mounted");
    const target = join(dir, "saved.bin");
    await saveFromMenu(b, files.big.name, target, files.big.bytes.length);
    assert.equal(sha256Hex(readFileSync(target)), sha256Hex(files.big.bytes));
  });

  test("B quotes A's PDF and the quote names it", async (t) => {
    if (!shell) return t.skip("chat screen not mounted");
    // The picture's preview may still be open from the tests above: Esc closes it, as a user would.
    await waitFor(
      "no dialog open",
      async () => {
        if (!(await b.exec<boolean>("return !!document.querySelector('dialog[open]')"))) return true;
        await b.driver.actions().sendKeys(Key.ESCAPE).perform();
        return false;
      },
      20000,
      1000,
    );
    const quote = await quoteAndReply(b, fileCardOf(files.pdf.name), "收到这份文件");
    assert.equal(quote, `${DEMO.a.name}[文件] ${files.pdf.name}`);
    if (bWindow) await screenshot(bWindow, "files-quoted");
  });
});
