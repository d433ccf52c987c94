// History search crawl throughput against plain fetches of the same pages,
// two conversations at a time as the crawl goes (the floor), on the local
// demo server with CONVERSATIONS group conversations of MESSAGES messages
// each. The crawl is the conversations
// code's own (MessagePages inside ChatEngine, the app's apiRequest and its
// message cache; the shell's cache_messages call answers at once), started
// the way the search box starts it.
//   node --import tsx bench/crawl/crawl.mts
// Environment: CONVERSATIONS (default 20), MESSAGES (default 2000), ROUNDS (alternated pairs, default 5).
import { fork } from "node:child_process";
import { fileURLToPath } from "node:url";
import { apiBaseUrl, apiRequest, setAccessToken } from "../../apps/desktop/web/core/api.ts";
import { ChatEngine, type ChatServices } from "../../apps/desktop/web/conversations/chatEngine.ts";
import { cacheMergedPage, setCacheSender } from "../../apps/desktop/web/conversations/localMessageStore.ts";
import { MessagePages } from "../../apps/desktop/web/conversations/messagePages.ts";
import { offlineChatServices } from "../../apps/desktop/web/conversations/offlineServices.testkit.ts";
import type { Conversation } from "../../apps/desktop/web/core/records.ts";

const conversations = Number(process.env.CONVERSATIONS ?? 20);
const perConversation = Number(process.env.MESSAGES ?? 2000);
const rounds = Number(process.env.ROUNDS ?? 5);
const crawlPath = /\/messages\?afterSeq=\d+&limit=\d+$/;

const median = (xs: number[]) => [...xs].sort((x, y) => x - y)[Math.floor(xs.length / 2)];

interface Run {
  ms: number;
  messages: number;
  requests: number;
}

/** Counts what the crawl fetched and when its first page was asked for. */
function meter() {
  const m = { start: 0, requests: 0, messages: 0, inFlight: 0 };
  const wrap = async (path: string, signal?: AbortSignal): Promise<unknown> => {
    const crawl = crawlPath.test(path);
    if (crawl && m.requests++ === 0) m.start = performance.now();
    m.inFlight++;
    try {
      const body = await apiRequest(path, signal ? { signal } : {});
      if (crawl) m.messages += ((body as { messages?: unknown[] }).messages ?? []).length;
      return body;
    } finally {
      m.inFlight--;
    }
  };
  /** Resolves once no request has been in flight for 100 ms (the engine's start-up loads are done). */
  const quiet = async () => {
    for (let since = performance.now(); performance.now() - since < 100;) {
      await new Promise((r) => setTimeout(r, 10));
      if (m.inFlight > 0) since = performance.now();
    }
  };
  return { m, wrap, quiet };
}

function until(check: () => boolean, subscribe: (l: () => void) => () => void, timeoutMs = 600_000): Promise<number> {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("the crawl did not finish")), timeoutMs);
    const stop = subscribe(() => {
      if (!check()) return;
      clearTimeout(timer);
      stop();
      resolve(performance.now());
    });
  });
}

/** The search crawl as the signed-in app runs it: ChatEngine, its pages and its message cache. */
async function crawlInEngine(userId: string, cache: ChatServices["cacheMergedPage"] = cacheMergedPage): Promise<Run> {
  const { m, wrap, quiet } = meter();
  const services = offlineChatServices(
    (path, options = {}) =>
      options.method && options.method !== "GET" ? apiRequest(path, options) : wrap(path, options.signal),
    { cacheMergedPage: cache },
  );
  const engine = new ChatEngine(userId, services);
  engine.start();
  try {
    await until(() => engine.getState().conversations.length >= conversations, engine.subscribe, 20_000);
    // The user searches once the app has loaded: its start-up requests (recalls of every conversation)
    // are not part of the crawl.
    await quiet();
    const done = until(
      () => engine.pages.searchStatus === "complete" || engine.pages.searchStatus === "error",
      engine.pages.subscribe,
    );
    engine.setSearchQuery("会议");
    const end = await done;
    if (engine.pages.searchStatus !== "complete") throw new Error("the crawl ended in error");
    return { ms: end - m.start, messages: m.messages, requests: m.requests };
  } finally {
    engine.stop();
  }
}

/** The same crawl without the message cache: what the paging alone costs. */
async function crawlPagesOnly(list: Conversation[], userId: string): Promise<Run> {
  const { m, wrap } = meter();
  const pages = new MessagePages({ request: wrap, cache: () => undefined, crawlDelayMs: 0 });
  const done = until(() => pages.searchStatus === "complete" || pages.searchStatus === "error", pages.subscribe);
  pages.update({ selected: "", conversations: list, searchQuery: "会议", userId });
  const end = await done;
  pages.dispose();
  return { ms: end - m.start, messages: m.messages, requests: m.requests };
}

/** Conversations fetched at once, by the crawl and by its floor alike. */
const WORKERS = 2;

/**
 * The floor: each conversation's pages one after another with fetch and JSON.parse, `WORKERS`
 * conversations at a time (each worker takes the next conversation from one queue), as the crawl
 * fetches.
 */
async function floor(list: Conversation[], base: string, token: string, pageSize: number): Promise<Run> {
  const start = performance.now();
  let messages = 0;
  let requests = 0;
  const queue = [...list];
  const worker = async () => {
    for (let c = queue.shift(); c; c = queue.shift()) {
      let cursor = "0";
      for (;;) {
        const r = await fetch(
          `${base}/conversations/${encodeURIComponent(c.id)}/messages?afterSeq=${cursor}&limit=${pageSize}`,
          { headers: { authorization: `Bearer ${token}` } },
        );
        const page = JSON.parse(await r.text()) as { messages: Array<{ seq: string }>; hasMore: boolean };
        requests++;
        messages += page.messages.length;
        if (page.messages.length === 0 || !page.hasMore) break;
        cursor = page.messages[page.messages.length - 1].seq;
      }
    }
  };
  await Promise.all(Array.from({ length: WORKERS }, worker));
  return { ms: performance.now() - start, messages, requests };
}

const sizes = Array.from({ length: conversations }, (_, i) => ({ name: `检索 ${i + 1}`, count: perConversation }));
// The server runs in a process of its own and takes a free port; the page
// code's requests to its built-in API base are sent there.
const serverProcess = fork(fileURLToPath(new URL("./server-process.mts", import.meta.url)), [JSON.stringify(sizes)], {
  execArgv: ["--import", "tsx"],
});
const served = await new Promise<{ apiBase: string; token: string; userId: string }>((resolve, reject) => {
  serverProcess.once("message", (m) => resolve(m as { apiBase: string; token: string; userId: string }));
  serverProcess.once("error", reject);
  serverProcess.once("exit", (code) => reject(new Error(`the server ended (${code})`)));
});
const pageFetch = globalThis.fetch;
globalThis.fetch = (input, init) =>
  pageFetch(
    typeof input === "string" && input.startsWith(apiBaseUrl) ? served.apiBase + input.slice(apiBaseUrl.length) : input,
    init,
  );
try {
  const user = served;
  setAccessToken(user.token);
  setCacheSender(async () => null);
  const all = (await apiRequest<{ conversations: Conversation[] }>("/conversations")).conversations;
  // The engine crawls every conversation of the user: the demo ones are small and count too.
  const expected = all.reduce((s, c) => s + Number(c.nextSeq), 0);
  const runs = { floor: [] as number[], engine: [] as number[], noStore: [] as number[], pages: [] as number[] };
  const floorAll = () => floor(all, served.apiBase, user.token, 200);
  await floorAll(); // warm up the server and the connection pool
  const ratios: number[] = [];
  for (let r = 0; r < rounds; r++) {
    // Alternated: floor then crawl, then crawl then floor, so that drift lands on both sides.
    let f: Run, e: Run;
    if (r % 2 === 0) {
      f = await floorAll();
      e = await crawlInEngine(user.userId);
    } else {
      e = await crawlInEngine(user.userId);
      f = await floorAll();
    }
    ratios.push(f.ms / e.ms);
    const n = await crawlInEngine(user.userId, async () => null);
    const p = await crawlPagesOnly(all, user.userId);
    for (const [name, run] of [
      ["floor", f],
      ["engine crawl", e],
      ["engine crawl without the cache store", n],
      ["pages-only crawl", p],
    ] as const) {
      if (run.messages !== expected) throw new Error(`${name} fetched ${run.messages} messages, expected ${expected}`);
    }
    runs.floor.push(f.ms);
    runs.engine.push(e.ms);
    runs.noStore.push(n.ms);
    runs.pages.push(p.ms);
    console.log(
      `round ${r + 1}: floor ${f.ms.toFixed(0)} ms, crawl ${e.ms.toFixed(0)} ms (${e.requests} pages), ` +
        `without cache store ${n.ms.toFixed(0)} ms, pages only ${p.ms.toFixed(0)} ms`,
    );
  }
  const rate = (ms: number) => expected / (ms / 1000);
  const fmt = (ms: number) => `${Math.round(rate(ms)).toLocaleString("en")} messages/s (${ms.toFixed(0)} ms)`;
  const [f, e, n, p] = [median(runs.floor), median(runs.engine), median(runs.noStore), median(runs.pages)];
  console.log(
    `${all.length} conversations, ${expected.toLocaleString("en")} messages (${conversations} × ${perConversation} seeded), medians of ${rounds}`,
  );
  console.log(`floor (fetch, ${WORKERS} at a time): ${fmt(f)}`);
  console.log(`search crawl (as the app):    ${fmt(e)}`);
  console.log(`  breakdown: engine, cacheMessages a no-op: ${fmt(n)}`);
  console.log(`  breakdown: MessagePages alone, no cache:   ${fmt(p)}`);
  console.log(
    `ratio crawl / floor (throughput, per pair): ${median(ratios).toFixed(2)} [${Math.min(...ratios).toFixed(2)}, ${Math.max(...ratios).toFixed(2)}], ${rounds} pairs (target >= 0.90)`,
  );
} finally {
  serverProcess.disconnect();
}
