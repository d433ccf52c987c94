// The real program against a server that sends what a broken or hostile chat server could: a
// message page whose file descriptors are malformed, files that declare a size their chunk count
// does not match, and records the message cache cannot store as they came. The server's own
// answers are replaced path by path (the test server's bad-reply control) with pages built from
// its real ones.
import assert from "node:assert/strict";
import { readFileSync, readdirSync } from "node:fs";
import { after, before, describe, test } from "node:test";
import { pageCall, programPid } from "../lib/app.ts";
import { AppSession, MiB, skipUnlessBuilt, startApp, velmioBin, waitFor } from "../lib/harness.ts";
import {
  DEMO,
  DEMO_GROUP,
  MAIN_TITLE,
  apiCall,
  apiLogin,
  apiSend,
  chatShellMounted,
  control,
  fileAlertOf,
  fileCard,
  screenshot,
  serverRequests,
  signIn,
  startPageServer,
  visibleWindow,
  waitForSelector,
  type ApiUser,
  type TestServer,
} from "../lib/web.ts";

const skip = skipUnlessBuilt();

type Message = Record<string, unknown> & { id: string; seq: string };

const answerWith = (server: TestServer, path: string, body: unknown) =>
  control(server, "bad-reply", { path, text: JSON.stringify(body) });
const mendAll = (server: TestServer) => control(server, "bad-reply", {});

const messagesPath = (conversationId: string) => `/conversations/${encodeURIComponent(conversationId)}/messages`;

/** A file message of `sender` in `conversationId`, shaped as the server sends one, with `file` as given. */
function fileMessage(base: Message, id: string, seq: number, file: unknown): Message {
  return {
    ...base,
    id,
    clientMessageId: `c-${id}`,
    seq: String(seq),
    payloadKind: "FILE",
    text: null,
    file,
    quote: null,
  };
}

const descriptor = (conversationId: string, over: Record<string, unknown>) => ({
  id: "f-hostile",
  conversationId,
  filename: "图.png",
  size: "1000",
  mime: "image/png",
  chunkSize: 4 * MiB,
  chunkCount: 1,
  blake3: "",
  noncePrefix: "AAAAAAAAAAA",
  encryptionVersion: 1,
  voiceDurationMs: 0,
  keyEnvelopes: [],
  ...over,
});

/** The open list's rows: id, and the row's alert text ("" when none). */
const listRows = (app: AppSession) =>
  app.exec<string[][]>(
    "return [...document.querySelectorAll('.message-list [data-message-id]')].map(r => [r.getAttribute('data-message-id'), (r.getAttribute('role') === 'alert' ? r : r.querySelector('[role=alert]'))?.textContent ?? ''])",
  );

const sidebarRowCount = (app: AppSession) =>
  app.exec<number>("return document.querySelectorAll('.sidebar-conversation-row').length");

async function openRow(app: AppSession, conversationId: string): Promise<void> {
  await app.exec(
    "[...document.querySelectorAll('.sidebar-conversation-row')].find(r => r.getAttribute('data-conversation-id') === arguments[0]).click()",
    conversationId,
  );
  await waitForSelector(app, ".composer-input");
}

/**
 * The resident memory, in bytes, of the program with every process it started, and of its web
 * process alone.
 */
function treeRss(root: number): { tree: number; web: number } {
  const parents = new Map<number, number>();
  for (const entry of readdirSync("/proc")) {
    const pid = Number(entry);
    if (!pid) continue;
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, "latin1");
      parents.set(pid, Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]));
    } catch {
      /* gone */
    }
  }
  let total = 0;
  let web = 0;
  for (const pid of parents.keys()) {
    let p: number | undefined = pid;
    while (p && p !== root) p = parents.get(p);
    if (p !== root) continue;
    try {
      const status = readFileSync(`/proc/${pid}/status`, "latin1");
      const rss = /VmRSS:\s+(\d+) kB/.exec(status);
      const bytes = rss ? Number(rss[1]) * 1024 : 0;
      total += bytes;
      if (/^Name:\s+WebKitWebProces/m.test(status)) web += bytes;
    } catch {
      /* gone */
    }
  }
  return { tree: total, web };
}

describe("front end: a faulty or hostile server's data", { skip }, () => {
  let server: TestServer;
  let app: AppSession;
  let mainId: string;
  let b: ApiUser;
  let direct: string;
  let group: string;

  before(async () => {
    server = await startPageServer();
    app = await startApp();
    mainId = await waitFor("the main window", () => visibleWindow(MAIN_TITLE), 20000);
    await signIn(app, DEMO.a);
    b = await apiLogin(server, DEMO.b.account, DEMO.b.password);
    const listed = await apiCall<{ conversations: Array<{ id: string; kind: string; group?: { name: string } }> }>(
      server,
      b,
      "/conversations",
    );
    direct = listed.conversations.find((c) => c.kind === "DIRECT")!.id;
    group = listed.conversations.find((c) => c.group?.name === DEMO_GROUP)!.id;
  });
  after(async () => {
    await app?.stop();
    await server?.close();
  });

  /** A new page, signed in again: no conversation is held, so opening one loads its newest page. */
  const freshPage = async () => {
    await app.driver.navigate().refresh();
    await app.waitForGlobal("__VELMIO_IPC__");
    await signIn(app, DEMO.a);
    await waitFor("the sidebar's rows", async () => (await sidebarRowCount(app)) > 0, 20000);
  };

  /** The conversation's newest page as the server has it, for B. */
  const realPage = async (conversationId: string) =>
    (await apiCall<{ messages: Message[]; hasMore: boolean }>(server, b, `${messagesPath(conversationId)}?limit=50`))
      .messages;

  test("malformed file descriptors show their failure text in their own rows; the list and the sidebar stay", async (t) => {
    if (!(await chatShellMounted(app))) return t.skip("needs the signed-in chat screen");
    for (const text of ["第一条", "第二条", "第三条"]) await apiSend(server, b, direct, text);
    const real = await realPage(direct);
    const last = real.at(-1)!;
    const seq = Number(last.seq);
    const bad = [
      fileMessage(last, "hostile-no-mime", seq + 1, { ...descriptor(direct, {}), mime: undefined }),
      fileMessage(last, "hostile-number-mime", seq + 2, descriptor(direct, { mime: 7 })),
      fileMessage(last, "hostile-text-file", seq + 3, "图.png"),
    ];
    // The bad rows sit between good ones: the server's own, and one more text after them.
    const page = [...real, ...bad, { ...last, id: "hostile-after", clientMessageId: "c-after", seq: String(seq + 4) }];
    await answerWith(server, messagesPath(direct), { messages: page, hasMore: false });
    const sidebarBefore = await sidebarRowCount(app);

    await openRow(app, direct);
    const rows = await waitFor(
      "every row of the page",
      async () => {
        const r = await listRows(app);
        return r.some(([id]) => id === "hostile-after") ? r : undefined;
      },
      20000,
    );
    assert.deepEqual(
      rows.filter(([id]) => id.startsWith("hostile-")),
      [
        ["hostile-no-mime", "文件加载失败"],
        ["hostile-number-mime", "文件加载失败"],
        ["hostile-text-file", "文件加载失败"],
        ["hostile-after", ""],
      ],
    );
    assert.ok(
      real.every((m) => rows.some(([id, alert]) => id === m.id && alert === "")),
      "the good rows are drawn",
    );
    assert.equal(await sidebarRowCount(app), sidebarBefore, "the sidebar kept its rows");
    assert.ok(await app.exec<boolean>("return !!document.querySelector('.composer-input')"), "the composer stays");
    await screenshot(mainId, "hostile-row-fault");

    // The window goes on: another conversation opens, and this one again with the same rows.
    await openRow(app, group);
    await waitFor("the group's history", async () => (await listRows(app)).length > 0, 15000);
    await openRow(app, direct);
    await waitFor(
      "the bad rows again",
      async () => (await listRows(app)).filter(([, alert]) => alert === "文件加载失败").length === 3,
      15000,
    );
    await mendAll(server);
  });

  test("a throw while one dialog draws becomes a notice, and the window stays usable", async (t) => {
    if (!(await chatShellMounted(app))) return t.skip("needs the signed-in chat screen");
    // Two contacts, so that the create-group dialog sorts them as it draws, and a sort that throws.
    const contact = (id: string, displayName: string, accountNumber: string) => ({
      id,
      displayName,
      accountNumber,
      avatarId: 2,
      online: false,
    });
    await answerWith(server, "/contacts", {
      contacts: [contact("u-x", "甲", "20001"), contact("u-y", "乙", "20002")],
    });
    await app.exec(
      "window.__savedCompare = Object.getOwnPropertyDescriptor(Intl.Collator.prototype, 'compare'); Object.defineProperty(Intl.Collator.prototype, 'compare', { configurable: true, get() { return () => { throw new Error('collation broke'); }; } });",
    );
    try {
      await (await waitForSelector(app, 'button[aria-label="创建群聊"]')).click();
      const notice = await waitFor(
        "the dialog's failure notice",
        () =>
          app.exec<string | null>(
            "const d = [...document.querySelectorAll('dialog[open]')].find(e => e.textContent.includes('窗口内容显示失败')); return d ? d.textContent : null",
          ),
        15000,
      );
      assert.match(notice, /窗口内容显示失败，请关闭后重试/);
      await screenshot(mainId, "hostile-dialog-fault");
      await app.exec(
        "[...document.querySelectorAll('dialog[open] button')].find(e => e.textContent.trim() === '知道了').click()",
      );
      await waitFor(
        "the notice closed",
        () => app.exec<boolean>("return document.querySelectorAll('dialog[open]').length === 0"),
        10000,
      );
    } finally {
      await app.exec("Object.defineProperty(Intl.Collator.prototype, 'compare', window.__savedCompare)");
      await mendAll(server);
    }
    // The rest works: the settings open, and the same dialog draws once the fault is gone.
    await (await waitForSelector(app, 'button[aria-label="设置"]')).click();
    await waitFor(
      "the settings dialog",
      () => app.exec<boolean>("return !!document.querySelector('dialog[open]')"),
      10000,
    );
    await app.exec("document.querySelector('dialog[open] button[aria-label^=\"关闭\"]').click()");
    await waitFor(
      "the settings closed",
      () => app.exec<boolean>("return document.querySelectorAll('dialog[open]').length === 0"),
      10000,
    );
    assert.ok((await sidebarRowCount(app)) > 0, "the sidebar stays");
  });

  test("files whose chunk count does not match their size are refused before any chunk is fetched", async (t) => {
    if (!(await chatShellMounted(app))) return t.skip("needs the signed-in chat screen");
    const real = await realPage(group);
    const last = real.at(-1)!;
    const seq = Number(last.seq);
    // One declares 1,000 bytes in 96 chunks itself; the other says one chunk, and its metadata says 96.
    const claims = descriptor(group, { id: "f-claims-96", filename: "声称.png", chunkCount: 96 });
    const meta = descriptor(group, { id: "f-meta-96", filename: "元数据.png" });
    await answerWith(server, messagesPath(group), {
      messages: [
        ...real,
        fileMessage(last, "hostile-f1", seq + 1, claims),
        fileMessage(last, "hostile-f2", seq + 2, meta),
      ],
      hasMore: false,
    });
    await answerWith(server, "/files/f-meta-96", {
      ...meta,
      chunkCount: 96,
      ownerUserId: b.userId,
      createdAt: last.acceptedAt,
    });
    await freshPage();
    const pid = programPid(app.dirs, velmioBin);
    const before = treeRss(pid);
    await serverRequests(server, true);

    await openRow(app, group);
    for (const name of ["声称.png", "元数据.png"]) {
      await fileCard(app, name);
      await waitFor(
        `the failure text of ${name}`,
        async () => (await fileAlertOf(app, name)) === "文件加载失败",
        20000,
      );
    }
    await screenshot(mainId, "hostile-size-refused");
    const log = await serverRequests(server);
    assert.deepEqual(
      log.filter((r) => /^\/files\/[^/]+\/chunks\//.test(r.path)),
      [],
      "no chunk was requested",
    );
    assert.ok(
      log.some((r) => r.method === "GET" && r.path === "/files/f-meta-96"),
      "the metadata of the second was read",
    );
    assert.ok(!log.some((r) => r.path === "/files/f-claims-96"), "the first was refused before its metadata");
    const after = treeRss(pid);
    const mib = (n: number) => `${(n / MiB).toFixed(1)} MiB`;
    t.diagnostic(
      `resident memory before → after: web process ${mib(before.web)} → ${mib(after.web)} (${mib(after.web - before.web)}), ` +
        `program tree ${mib(before.tree)} → ${mib(after.tree)} (${mib(after.tree - before.tree)})`,
    );
    await mendAll(server);
  });

  test("a page with a lone surrogate or a seq past the cache's column still caches the rest", async (t) => {
    if (!(await chatShellMounted(app))) return t.skip("needs the signed-in chat screen");
    const real = await realPage(direct);
    const last = real.at(-1)!;
    const cached = async (conversationId: string) =>
      ((await pageCall(app, "cached_messages", { conversationId })).resolved as Array<{ id: string; text: string }>) ??
      [];
    // Fresh ids and seqs far above the server's, so that no (conversation, seq) is taken.
    const page = (prefix: string, count: number, spoil: (m: Message, i: number) => Message) =>
      Array.from({ length: count }, (_, i) =>
        spoil(
          {
            ...last,
            id: `${prefix}-${i}`,
            clientMessageId: `c-${prefix}-${i}`,
            seq: String(100_000 + i),
            text: `${prefix} ${i}`,
          },
          i,
        ),
      );
    const surrogate = page("cache-text", 8, (m, i) => (i === 3 ? { ...m, text: "坏\ud800字" } : m));
    const bigSeq = page("cache-seq", 7, (m, i) =>
      i === 2 ? { ...m, seq: "9223372036854775808" } : { ...m, seq: String(200_000 + i) },
    );

    for (const [name, conversationId, prefix, messages, stored] of [
      ["a lone surrogate in one text", direct, "cache-text-", surrogate, 8],
      ["a seq of 2^63 in one record", group, "cache-seq-", bigSeq.map((m) => ({ ...m, conversationId: group })), 6],
    ] as const) {
      await answerWith(server, messagesPath(conversationId), { messages, hasMore: false });
      await freshPage();
      await openRow(app, conversationId);
      const ids = await waitFor(
        `the cached page with ${name}`,
        async () => {
          const rows = (await cached(conversationId)).filter((r) => r.id.startsWith(prefix));
          return rows.length >= stored ? rows : undefined;
        },
        20000,
      );
      assert.equal(ids.length, stored, `${name}: ${ids.map((r) => r.id).join()}`);
      t.diagnostic(`${name}: ${ids.length} of ${messages.length} records cached`);
    }
    const mended = (await cached(direct)).find((r) => r.id === "cache-text-3");
    assert.equal(mended?.text, "坏\ufffd字", "the lone surrogate is stored as U+FFFD");
    const notStored = (await cached(group)).some((r) => r.id === "cache-seq-2");
    assert.equal(notStored, false, "the record past the column is left out");
    await mendAll(server);
  });
});
