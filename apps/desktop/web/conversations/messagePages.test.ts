import { afterEach, describe, expect, it, vi } from "vitest";
import type { ChatMessage, Conversation } from "../core/records";
import { MessagePages, type PageInputs } from "./messagePages";
import { conv, msg } from "../core/fixtures.testkit";

/** An in-memory message server answering the paging queries. */
class FakeServer {
  readonly data = new Map<string, ChatMessage[]>();
  readonly log: string[] = [];
  failures = new Map<string, number>();
  gate: Promise<void> | null = null;

  add(conversationId: string, from: number, to: number, sender: (seq: number) => string = () => "other"): void {
    const list = this.data.get(conversationId) ?? [];
    for (let s = from; s <= to; s += 1)
      list.push(msg(s, { conversationId, id: `${conversationId}-${s}`, senderUserId: sender(s) }));
    this.data.set(conversationId, list);
  }

  request = async (path: string, signal: AbortSignal): Promise<unknown> => {
    this.log.push(path);
    if (this.gate) await this.gate;
    if (signal.aborted) throw Object.assign(new Error("aborted"), { name: "AbortError" });
    const url = new URL(path, "http://x");
    const id = decodeURIComponent(url.pathname.split("/")[2]);
    const status = this.failures.get(id);
    if (status) throw Object.assign(new Error(`HTTP_${status}`), { status });
    const list = this.data.get(id) ?? [];
    const q = url.searchParams;
    const limit = Number(q.get("limit") ?? 50);
    if (q.has("aroundMessageId")) {
      const i = list.findIndex((m) => m.id === q.get("aroundMessageId"));
      if (i < 0) throw Object.assign(new Error("message_not_found"), { status: 404 });
      const from = Math.max(0, i - 2);
      const to = Math.min(list.length, i + 3);
      return { messages: list.slice(from, to), hasOlder: from > 0, hasNewer: to < list.length };
    }
    if (q.has("afterSeq")) {
      const after = BigInt(q.get("afterSeq")!);
      const newer = list.filter((m) => BigInt(m.seq) > after);
      return { messages: newer.slice(0, limit), hasMore: newer.length > limit };
    }
    const before = BigInt(q.get("beforeSeq")!);
    const older = list.filter((m) => BigInt(m.seq) < before);
    return { messages: older.slice(Math.max(0, older.length - limit)), hasMore: older.length > limit };
  };
}

function setup(server: FakeServer, inputs: Partial<PageInputs> = {}) {
  const cached: ChatMessage[] = [];
  const pages = new MessagePages({ request: server.request, cache: (_c, m) => cached.push(...m), crawlDelayMs: 300 });
  const all: PageInputs = {
    selected: "",
    conversations: [],
    searchQuery: "",
    userId: "me",
    notificationEntry: null,
    ...inputs,
  };
  return { pages, cached, inputs: all };
}

/** Pages over `server` that list `conversations`, none of them open. */
function listing(server: FakeServer, ...conversations: Conversation[]) {
  const env = setup(server);
  env.pages.update({ selected: "", conversations, searchQuery: "", userId: "me" });
  return env;
}

const settle = () => new Promise((r) => setTimeout(r, 0));
const seqs = (list: ChatMessage[]) => list.map((m) => Number(m.seq));
afterEach(() => vi.useRealTimers());

describe("first page", () => {
  it("opens at the unread point: 50 before and 50 from it", async () => {
    const server = new FakeServer();
    server.add("c1", 1, 200, (s) => (s === 125 ? "other" : "me"));
    const { pages } = listing(server, conv("c1", { lastReadSeq: "120", nextSeq: "130" }));
    expect(await pages.load("c1", "initial")).toBe(true);
    const s = pages.state("c1")!;
    expect(seqs(s.items)[0]).toBe(71);
    expect(seqs(s.items).at(-1)).toBe(170);
    expect(s.hasNewer).toBe(true);
    expect(s.hasOlder).toBe(true);
    expect(server.log).toEqual([
      "/conversations/c1/messages?afterSeq=120&limit=50",
      "/conversations/c1/messages?beforeSeq=121&limit=50",
    ]);
  });

  it("skips pages of own unread messages, then shows the newest page", async () => {
    const server = new FakeServer();
    server.add("c1", 1, 230, () => "me");
    const { pages } = listing(server, conv("c1", { lastReadSeq: "120", nextSeq: "230" }));
    await pages.load("c1", "initial");
    const s = pages.state("c1")!;
    expect(seqs(s.items)).toEqual(Array.from({ length: 50 }, (_, i) => 181 + i));
    expect(s.hasNewer).toBe(false);
    expect(server.log.at(-1)).toBe("/conversations/c1/messages?beforeSeq=231&limit=50");
    expect(server.log.filter((p) => p.includes("afterSeq")).length).toBe(3);
  });

  it("an empty unread page that says hasMore ends the skipping", async () => {
    const server = new FakeServer();
    server.add("c1", 1, 10);
    const original = server.request;
    server.request = async (path, signal) =>
      path.includes("afterSeq") ? (server.log.push(path), { messages: [], hasMore: true }) : original(path, signal);
    const { pages } = listing(server, conv("c1", { lastReadSeq: "5", nextSeq: "10" }));
    expect(await pages.load("c1", "initial")).toBe(true);
    expect(server.log.filter((p) => p.includes("afterSeq")).length).toBe(1);
  });

  it("a 404 shows the error, clears paging; retry repeats initial", async () => {
    const server = new FakeServer();
    server.failures.set("c1", 404);
    const { pages } = setup(server);
    pages.update({ selected: "c1", conversations: [conv("c1", { nextSeq: "3" })], searchQuery: "", userId: "me" });
    await settle();
    await settle();
    const s = pages.state("c1")!;
    expect(s).toMatchObject({ error: "initial", hasOlder: false, hasNewer: false });
    expect(s.loading).toBeUndefined();
    server.failures.clear();
    server.add("c1", 1, 3);
    expect(await pages.retryPage()).toBe(true);
    expect(seqs(pages.state("c1")!.items)).toEqual([1, 2, 3]);
  });

  it("percent-encodes the conversation id in the path", async () => {
    const server = new FakeServer();
    server.add("a/b?c", 1, 1);
    const { pages } = listing(server, conv("a/b?c", { lastReadSeq: "1", nextSeq: "1" }));
    await pages.load("a/b?c", "initial");
    expect(server.log[0]).toBe("/conversations/a%2Fb%3Fc/messages?beforeSeq=2&limit=50");
  });
});

describe("older, newer and concurrency", () => {
  it("older while initial is in flight returns false and sends nothing", async () => {
    const server = new FakeServer();
    server.add("c1", 1, 100);
    let open!: () => void;
    server.gate = new Promise((r) => (open = r));
    const { pages } = listing(server, conv("c1", { lastReadSeq: "100", nextSeq: "100" }));
    const first = pages.load("c1", "initial");
    expect(await pages.load("c1", "older")).toBe(false);
    expect(server.log.length).toBe(1);
    open();
    server.gate = null;
    expect(await first).toBe(true);
    expect(await pages.load("c1", "older")).toBe(true);
    expect(seqs(pages.state("c1")!.items)[0]).toBe(1);
    expect(pages.state("c1")!.hasOlder).toBe(false);
  });

  it("locate aborts a running request; its answer is never applied", async () => {
    const server = new FakeServer();
    server.add("c1", 1, 100);
    const { pages } = setup(server);
    pages.update({ selected: "", conversations: [conv("c1", { nextSeq: "100" })], searchQuery: "", userId: "me" });
    let open!: () => void;
    server.gate = new Promise((r) => (open = r));
    const initial = pages.load("c1", "initial");
    const located = pages.locate("c1", "c1-10");
    open();
    server.gate = null;
    expect(await initial).toBe(false);
    expect(await located).toBe(true);
    expect(seqs(pages.state("c1")!.items)).toEqual([8, 9, 10, 11, 12]);
    expect(pages.state("c1")!.hasNewer).toBe(true);
  });

  it("locate of a recalled or missing message fails with the user text", async () => {
    const server = new FakeServer();
    server.add("c1", 1, 5);
    server.data.get("c1")![2] = { ...server.data.get("c1")![2], recalledAt: "t" };
    const { pages } = setup(server);
    pages.update({ selected: "", conversations: [conv("c1", { nextSeq: "5" })], searchQuery: "", userId: "me" });
    await expect(pages.locate("c1", "c1-3")).rejects.toThrow("原消息已撤回或不可用");
    await expect(pages.locate("c1", "nope")).rejects.toThrow("message_not_found");
  });
});

describe("newer rows on the server", () => {
  it("a polled nextSeq past the page's last row loads the newer rows once, without the socket", async () => {
    const server = new FakeServer();
    server.add("c1", 1, 10);
    const { pages } = setup(server);
    const list = (nextSeq: string) => [conv("c1", { lastReadSeq: "10", nextSeq })];
    pages.update({ selected: "c1", conversations: list("10"), searchQuery: "", userId: "me" });
    await settle();
    await settle();
    expect(seqs(pages.state("c1")!.items).at(-1)).toBe(10);
    const loaded = server.log.length;
    // Two messages reach the server; only the polled list tells of them.
    server.add("c1", 11, 12);
    pages.update({ selected: "c1", conversations: list("12"), searchQuery: "", userId: "me" });
    expect(pages.state("c1")!.hasNewer).toBe(true);
    await settle();
    await settle();
    expect(server.log.slice(loaded)).toEqual(["/conversations/c1/messages?afterSeq=10&limit=50"]);
    expect(seqs(pages.state("c1")!.items).slice(-2)).toEqual([11, 12]);
    expect(pages.state("c1")!.hasNewer).toBe(false);
    // The same list again asks for nothing more.
    pages.update({ selected: "c1", conversations: list("12"), searchQuery: "", userId: "me" });
    await settle();
    expect(server.log.length).toBe(loaded + 1);
  });
});

describe("live messages", () => {
  async function readyAt40() {
    const server = new FakeServer();
    server.add("c1", 1, 40);
    const { pages } = listing(server, conv("c1", { lastReadSeq: "40", nextSeq: "40" }));
    await pages.load("c1", "initial");
    return pages;
  }
  it.each([
    ["seq 41 continues the page", [msg(41)], false, 41],
    ["seq 42 leaves a gap: hasNewer, not added", [msg(42)], true, 40],
    ["41 and 42 together are contiguous", [msg(42), msg(41)], false, 42],
  ])("%s", async (_n, live, hasNewer, last) => {
    const pages = await readyAt40();
    pages.addLiveMessages(
      "c1",
      live.map((m) => ({ ...m, id: `c1-${m.seq}` })),
    );
    const s = pages.state("c1")!;
    expect(s.hasNewer).toBe(hasNewer);
    expect(seqs(s.items).at(-1)).toBe(last);
  });

  it("a recall outside the page adds nothing, but a later fetch shows it recalled", async () => {
    const server = new FakeServer();
    server.add("c1", 1, 100);
    const { pages } = listing(server, conv("c1", { lastReadSeq: "100", nextSeq: "100" }));
    await pages.load("c1", "initial");
    pages.addLiveMessages("c1", [{ ...msg(3), id: "c1-3", recalledAt: "t", text: null }]);
    expect(seqs(pages.state("c1")!.items)[0]).toBe(51);
    expect(pages.state("c1")!.hasNewer).toBe(false);
    await pages.load("c1", "older");
    expect(pages.state("c1")!.items.find((m) => m.id === "c1-3")?.recalledAt).toBe("t");
  });

  it("live messages before the page is ready survive the first page", async () => {
    const server = new FakeServer();
    server.add("c1", 1, 10);
    let open!: () => void;
    server.gate = new Promise((r) => (open = r));
    const { pages } = setup(server);
    pages.update({ selected: "", conversations: [conv("c1", { nextSeq: "10" })], searchQuery: "", userId: "me" });
    const load = pages.load("c1", "initial");
    pages.addLiveMessages("c1", [{ ...msg(11), id: "c1-11" }]);
    open();
    server.gate = null;
    await load;
    expect(seqs(pages.state("c1")!.items).at(-1)).toBe(11);
  });
});

describe("history search crawl", () => {
  it("debounces keystrokes into one crawl, two at a time, and re-crawls only what is new", async () => {
    vi.useFakeTimers();
    const server = new FakeServer();
    server.add("a", 1, 450);
    server.add("b", 1, 3);
    server.add("c", 1, 1);
    const { pages, inputs } = setup(server);
    const conversations = [conv("a", { nextSeq: "450" }), conv("b", { nextSeq: "3" }), conv("c", { nextSeq: "1" })];
    for (const q of ["h", "he", "hel", "hell", "hello"]) {
      pages.update({ ...inputs, conversations, searchQuery: q });
      expect(pages.searchStatus).toBe("loading");
      await vi.advanceTimersByTimeAsync(100);
    }
    expect(server.log.length).toBe(0);
    await vi.advanceTimersByTimeAsync(300);
    vi.useRealTimers();
    await settle();
    expect(pages.searchStatus).toBe("complete");
    expect(server.log.filter((p) => p.startsWith("/conversations/a/")).length).toBe(3);
    expect(server.log.filter((p) => p.startsWith("/conversations/b/")).length).toBe(1);
    expect(pages.crawlCursors.get("a")).toBe("450");

    server.log.length = 0;
    server.add("b", 4, 5);
    pages.update({
      ...inputs,
      searchQuery: "hello",
      conversations: [conversations[0], conv("b", { nextSeq: "5" }), conversations[2]],
    });
    expect(pages.searchStatus).toBe("loading");
    await new Promise((r) => setTimeout(r, 350));
    await settle();
    expect(server.log).toEqual(["/conversations/b/messages?afterSeq=3&limit=200"]);
    expect(pages.searchStatus).toBe("complete");
  });

  it("waits 300 ms after the last keystroke by default", async () => {
    vi.useFakeTimers();
    const server = new FakeServer();
    server.add("a", 1, 3);
    const pages = new MessagePages({ request: server.request, cache: () => undefined });
    const inputs = { selected: "", conversations: [conv("a", { nextSeq: "3" })], userId: "me" };
    pages.update({ ...inputs, searchQuery: "h" });
    await vi.advanceTimersByTimeAsync(200);
    pages.update({ ...inputs, searchQuery: "hi" });
    await vi.advanceTimersByTimeAsync(299);
    expect(server.log).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(server.log).toEqual(["/conversations/a/messages?afterSeq=0&limit=200"]);
  });

  it.each([
    ["a 500 and a 404 end in error", [500, 404], "error"],
    ["only a 404 ends complete", [404], "complete"],
  ])("%s", async (_n, statuses, status) => {
    const server = new FakeServer();
    const conversations = statuses.map((s, i) => {
      server.failures.set(`x${i}`, s);
      return conv(`x${i}`, { nextSeq: "2" });
    });
    server.add("ok", 1, 2);
    const { pages, inputs } = setup(server);
    pages.update({ ...inputs, conversations: [...conversations, conv("ok", { nextSeq: "2" })], searchQuery: "q" });
    await new Promise((r) => setTimeout(r, 350));
    await settle();
    expect(pages.searchStatus).toBe(status);
    expect(pages.crawlCursors.get("ok")).toBe("2");
  });

  it("an empty crawl page that says hasMore ends that conversation, once", async () => {
    const server = new FakeServer();
    server.request = async (path) => (server.log.push(path), { messages: [], hasMore: true });
    const { pages, inputs } = setup(server);
    pages.update({ ...inputs, conversations: [conv("a", { nextSeq: "9" })], searchQuery: "q" });
    await new Promise((r) => setTimeout(r, 350));
    await settle();
    expect(pages.searchStatus).toBe("complete");
    pages.update({ ...inputs, conversations: [conv("a", { nextSeq: "9" })], searchQuery: "q" });
    await new Promise((r) => setTimeout(r, 350));
    expect(server.log.length).toBe(1);
  });
});
