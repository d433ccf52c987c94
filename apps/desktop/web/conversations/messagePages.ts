import type { ChatMessage, Conversation } from "../core/records";
import { messagePage, messagesAround } from "../core/replies";
import { urlComponent } from "../core/text";
import { mergeMessage } from "./messageHelpers";
import { mergeMessages } from "./messageLists";
import { conversationPath, errorStatus, isAbortError } from "./paths";
import { markRecalledQuotes } from "./quotes";
import { seqAbove, seqAfter, seqPlus, seqValue } from "./seq";

export type PageKind = "initial" | "latest" | "older" | "newer";
export type SearchStatus = "idle" | "loading" | "complete" | "error";

export interface MessagePageState {
  items: ChatMessage[];
  ready: boolean;
  hasOlder: boolean;
  hasNewer: boolean;
  loading?: PageKind;
  error?: PageKind;
  requestedEntryId?: number;
  entryId?: number;
  pendingLive?: ChatMessage[];
}

export interface NotificationEntry {
  conversationId: string;
  id: number;
}

export const emptyPageState: MessagePageState = Object.freeze({
  items: [],
  ready: true,
  hasOlder: false,
  hasNewer: false,
});

export interface PageInputs {
  selected: string;
  conversations: Conversation[];
  searchQuery: string;
  userId: string;
  notificationEntry?: NotificationEntry | null;
}

/** A GET against the API; resolves to the parsed body. */
type PageRequest = (path: string, signal: AbortSignal) => Promise<unknown>;

export interface MessagePagesOptions {
  request: PageRequest;
  cache: (conversationId: string, messages: ChatMessage[]) => void;
  crawlDelayMs?: number;
  pageSize?: number;
  crawlPageSize?: number;
}

export interface PagesSnapshot {
  pages: Readonly<Record<string, MessagePageState>>;
  searchStatus: SearchStatus;
}

function lastSeq(items: ChatMessage[]): string {
  return items.length > 0 ? items[items.length - 1].seq : "0";
}

/**
 * One contiguous page of messages per opened conversation, and the history
 * search crawl. Plain state machine; the React hook subscribes to it.
 */
export class MessagePages {
  private readonly pages = new Map<string, MessagePageState>();
  private readonly inFlight = new Map<string, AbortController>();
  private readonly knownRecalled = new Map<string, ChatMessage>();
  private readonly handledEntries = new Set<number>();
  private readonly newerTried = new Map<string, string>();
  private inputs: PageInputs = { selected: "", conversations: [], searchQuery: "", userId: "" };
  private readonly listeners = new Set<() => void>();
  private snapshot: PagesSnapshot = { pages: {}, searchStatus: "idle" };
  private disposed = false;

  // search crawl
  private status: SearchStatus = "idle";
  private crawlQuery = "";
  private generation = 0;
  private crawlKey = "";
  private crawlAbort: AbortController | null = null;
  private crawlTimer: ReturnType<typeof setTimeout> | null = null;
  /** Highest seq fetched by the crawl per conversation, across queries. */
  readonly crawlCursors = new Map<string, string>();
  /** nextSeq at which a conversation's crawl ended short of it; not retried for the same nextSeq. */
  private readonly crawlStalled = new Map<string, string>();

  private readonly pageSize: number;
  private readonly crawlPageSize: number;
  private readonly crawlDelayMs: number;

  constructor(private readonly options: MessagePagesOptions) {
    this.pageSize = options.pageSize ?? 50;
    this.crawlPageSize = options.crawlPageSize ?? 200;
    this.crawlDelayMs = options.crawlDelayMs ?? 300;
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getSnapshot = (): PagesSnapshot => this.snapshot;

  state(conversationId: string): MessagePageState | undefined {
    return this.pages.get(conversationId);
  }

  current(): MessagePageState {
    return this.pages.get(this.inputs.selected) ?? emptyPageState;
  }

  get searchStatus(): SearchStatus {
    const q = this.inputs.searchQuery.trim();
    if (q !== "" && q !== this.crawlQuery) return "loading";
    return this.status;
  }

  private emit(): void {
    this.snapshot = { pages: Object.fromEntries(this.pages), searchStatus: this.searchStatus };
    for (const listener of this.listeners) listener();
  }

  private setPage(conversationId: string, next: MessagePageState): void {
    this.pages.set(conversationId, next);
    this.emit();
    queueMicrotask(() => this.evaluate());
  }

  private conversation(id: string): Conversation | undefined {
    return this.inputs.conversations.find((c) => c.id === id);
  }

  /** New inputs from the controller; runs the automatic loads and the crawl rules. */
  update(inputs: PageInputs): void {
    const previous = this.inputs;
    this.inputs = inputs;
    this.updateCrawl(previous);
    this.evaluate();
    this.emit();
  }

  private evaluate(): void {
    if (this.disposed) return;
    this.evaluatePages();
    this.maybeRecrawl();
  }

  private evaluatePages(): void {
    const { selected, notificationEntry } = this.inputs;
    const conversation = this.conversation(selected);
    if (
      notificationEntry &&
      notificationEntry.conversationId === selected &&
      conversation &&
      !this.handledEntries.has(notificationEntry.id)
    ) {
      this.handledEntries.add(notificationEntry.id);
      void this.load(selected, "initial", notificationEntry.id);
      return;
    }
    if (!conversation) return;
    const page = this.pages.get(selected);
    if (!page || (!page.ready && !page.loading && !page.error)) {
      void this.load(selected, "initial");
      return;
    }
    if (page.ready && !page.loading && !page.error && !page.hasNewer) {
      const next = String(conversation.nextSeq ?? "0");
      if (seqAbove(next, lastSeq(page.items)) && this.newerTried.get(selected) !== next) {
        // Messages reached the server's list without arriving live.
        this.newerTried.set(selected, next);
        this.pages.set(selected, { ...page, hasNewer: true });
        void this.load(selected, "newer");
      }
    }
  }

  async load(conversationId: string, kind: PageKind, entryId?: number): Promise<boolean> {
    const conversation = this.conversation(conversationId);
    if (!conversation || this.disposed) return false;
    const running = this.inFlight.get(conversationId);
    if (running) {
      if (kind !== "latest" && entryId === undefined) return false;
      running.abort();
    }
    const before = this.pages.get(conversationId) ?? { ...emptyPageState, ready: false };
    if (kind === "older" && !(before.ready && before.hasOlder)) return false;
    if (kind === "newer" && !(before.ready && before.hasNewer)) return false;

    const controller = new AbortController();
    this.inFlight.set(conversationId, controller);
    const starting: MessagePageState = { ...before, loading: kind, error: undefined };
    if (entryId !== undefined) {
      starting.ready = false;
      starting.requestedEntryId = entryId;
    }
    this.setPage(conversationId, starting);

    const signal = controller.signal;
    const get = async (query: string) =>
      messagePage(await this.options.request(conversationPath(conversationId, `/messages?${query}`), signal));
    const limit = `&limit=${this.pageSize}`;
    const userId = this.inputs.userId;
    const lastRead = conversation.lastReadSeq ?? "0";
    const next = conversation.nextSeq ?? "0";

    try {
      let fetched: ChatMessage[];
      let hasOlder = before.hasOlder;
      let hasNewer = before.hasNewer;
      const fromOthers = (list: ChatMessage[]) => list.some((m) => m.senderUserId !== userId);

      if (kind === "initial" && seqAbove(next, lastRead)) {
        let unread = await get(`afterSeq=${seqValue(lastRead)}${limit}`);
        let unreadPage = unread;
        while (userId && unread.hasMore && unread.messages.length > 0 && !fromOthers(unread.messages)) {
          if (signal.aborted) return false;
          unread = await get(`afterSeq=${seqValue(lastSeq(unread.messages))}${limit}`);
          unreadPage = unread;
        }
        if (!fromOthers(unreadPage.messages)) {
          const newest = await get(`beforeSeq=${seqPlus(next, 1)}${limit}`);
          fetched = newest.messages;
          hasOlder = newest.hasMore;
          hasNewer = false;
        } else {
          const first = unreadPage.messages.length > 0 ? unreadPage.messages[0].seq : seqPlus(lastRead, 1);
          const older = await get(`beforeSeq=${seqValue(first)}${limit}`);
          fetched = mergeMessages([...older.messages, ...unreadPage.messages]);
          hasOlder = older.hasMore;
          hasNewer = unreadPage.hasMore;
        }
      } else if (kind === "initial" || kind === "latest") {
        const newest = await get(`beforeSeq=${seqPlus(next, 1)}${limit}`);
        fetched = newest.messages;
        hasOlder = newest.hasMore;
        hasNewer = false;
      } else if (kind === "older") {
        const first = before.items.length > 0 ? before.items[0].seq : "0";
        const older = await get(`beforeSeq=${seqValue(first)}${limit}`);
        fetched = older.messages;
        hasOlder = older.hasMore;
      } else {
        const newer = await get(`afterSeq=${seqValue(lastSeq(before.items))}${limit}`);
        fetched = newer.messages;
        hasNewer = newer.hasMore;
      }
      if (signal.aborted || this.disposed) return false;

      fetched = fetched.map((m) => mergeMessage(this.knownRecalled.get(m.id), m));
      this.options.cache(conversationId, fetched);

      const now = this.pages.get(conversationId) ?? starting;
      let items: ChatMessage[];
      if (kind === "initial" || kind === "latest") {
        const heldById = new Map(now.items.map((m) => [m.id, m]));
        const base = fetched.map((m) => mergeMessage(heldById.get(m.id), m));
        const tail: ChatMessage[] = [];
        const pending = now.pendingLive ?? [];
        if (!hasNewer && !now.hasNewer) {
          const end = lastSeq(fetched);
          for (const m of [...now.items, ...pending]) if (seqAbove(m.seq, end)) tail.push(m);
        }
        const fetchedIds = new Set(fetched.map((m) => m.id));
        const recalledPending = pending.filter((m) => m.recalledAt && fetchedIds.has(m.id));
        items = mergeMessages([...base, ...tail, ...recalledPending]);
      } else {
        items = mergeMessages([...now.items, ...fetched]);
      }
      items = markRecalledQuotes(items, this.knownRecalled.keys());
      this.setPage(conversationId, {
        items,
        ready: true,
        hasOlder,
        hasNewer,
        requestedEntryId: now.requestedEntryId,
        entryId: entryId ?? now.entryId,
      });
      return true;
    } catch (error) {
      if (isAbortError(error, signal) || this.disposed) return false;
      const now = this.pages.get(conversationId) ?? starting;
      const failed: MessagePageState = { ...now, loading: undefined, error: kind };
      if (errorStatus(error) === 404) {
        failed.hasOlder = false;
        failed.hasNewer = false;
      }
      this.setPage(conversationId, failed);
      return false;
    } finally {
      if (this.inFlight.get(conversationId) === controller) this.inFlight.delete(conversationId);
    }
  }

  loadOlder = (): Promise<boolean> => this.load(this.inputs.selected, "older");
  loadNewer = (): Promise<boolean> => this.load(this.inputs.selected, "newer");

  retryPage = (): Promise<boolean> => {
    const selected = this.inputs.selected;
    const page = this.pages.get(selected);
    const kind = page?.error ?? "initial";
    return this.load(selected, kind, kind === "initial" ? page?.requestedEntryId : undefined);
  };

  async locate(conversationId: string, messageId: string): Promise<boolean> {
    this.inFlight.get(conversationId)?.abort();
    const controller = new AbortController();
    this.inFlight.set(conversationId, controller);
    const before = this.pages.get(conversationId) ?? { ...emptyPageState, ready: false };
    this.setPage(conversationId, { ...before, loading: "latest", error: undefined });
    try {
      const answer = messagesAround(
        await this.options.request(
          conversationPath(conversationId, `/messages?aroundMessageId=${urlComponent(messageId)}`),
          controller.signal,
        ),
      );
      if (controller.signal.aborted || this.disposed) return false;
      const target = answer.messages.find((m) => m.id === messageId);
      if (!target || target.recalledAt || this.knownRecalled.has(messageId)) {
        throw new Error("原消息已撤回或不可用");
      }
      const list = markRecalledQuotes(
        answer.messages.map((m) => mergeMessage(this.knownRecalled.get(m.id), m)),
        this.knownRecalled.keys(),
      );
      this.options.cache(conversationId, list);
      const now = this.pages.get(conversationId) ?? before;
      const end = lastSeq(list);
      this.setPage(conversationId, {
        items: list,
        ready: true,
        hasOlder: answer.hasOlder,
        hasNewer: answer.hasNewer || now.items.some((m) => seqAbove(m.seq, end)),
        requestedEntryId: now.requestedEntryId,
        entryId: now.entryId,
      });
      return true;
    } catch (error) {
      if (!isAbortError(error, controller.signal) && !this.disposed) {
        const now = this.pages.get(conversationId);
        if (now) this.setPage(conversationId, { ...now, loading: undefined });
      }
      if (isAbortError(error, controller.signal)) return false;
      throw error;
    } finally {
      if (this.inFlight.get(conversationId) === controller) this.inFlight.delete(conversationId);
    }
  }

  addLiveMessages(conversationId: string, messages: ChatMessage[]): void {
    for (const m of messages) if (m.recalledAt) this.knownRecalled.set(m.id, m);
    const page = this.pages.get(conversationId);
    if (!page) return;
    if (!page.ready) {
      this.setPage(conversationId, { ...page, pendingLive: mergeMessages([...(page.pendingLive ?? []), ...messages]) });
      return;
    }
    const recalledIds = [...this.knownRecalled.keys()];
    const held = markRecalledQuotes(page.items, recalledIds);
    const heldIds = new Set(held.map((m) => m.id));
    const incoming = mergeMessages(
      markRecalledQuotes(messages, recalledIds).filter((m) => !m.recalledAt || heldIds.has(m.id)),
    );
    let previous = seqValue(lastSeq(held));
    let contiguous = true;
    for (const m of incoming) {
      const seq = seqValue(m.seq);
      if (seq > previous + 1n) {
        contiguous = false;
        break;
      }
      previous = seq > previous ? seq : previous;
    }
    if (page.hasNewer || !contiguous) {
      const known = incoming.filter((m) => heldIds.has(m.id));
      this.setPage(conversationId, { ...page, hasNewer: true, items: mergeMessages([...held, ...known]) });
      return;
    }
    // Messages newer than every held one (a live message, as a rule) go after them as they are.
    const end = lastSeq(held);
    const appended =
      incoming.length > 0 &&
      (held.length === 0 || seqAfter(incoming[0].seq, end)) &&
      !incoming.some((m) => heldIds.has(m.id));
    const items = appended ? [...held, ...incoming] : mergeMessages([...held, ...incoming]);
    this.setPage(conversationId, { ...page, items });
  }

  // --- history search crawl ------------------------------------------------

  retrySearch = (): void => {
    this.generation += 1;
    this.updateCrawl(this.inputs);
    this.emit();
  };

  private stopCrawl(): void {
    this.crawlAbort?.abort();
    this.crawlAbort = null;
    if (this.crawlTimer !== null) clearTimeout(this.crawlTimer);
    this.crawlTimer = null;
  }

  private updateCrawl(_previous: PageInputs): void {
    const query = this.inputs.searchQuery;
    const key = JSON.stringify([query, this.inputs.conversations.map((c) => c.id).sort(), this.generation]);
    if (key === this.crawlKey) return;
    this.crawlKey = key;
    this.stopCrawl();
    const trimmed = query.trim();
    if (trimmed === "") {
      this.status = "idle";
      this.crawlQuery = "";
      return;
    }
    this.status = "loading";
    this.crawlQuery = trimmed;
    const abort = new AbortController();
    this.crawlAbort = abort;
    this.crawlTimer = setTimeout(() => {
      this.crawlTimer = null;
      void this.crawl(abort.signal);
    }, this.crawlDelayMs);
  }

  private maybeRecrawl(): void {
    if (this.inputs.searchQuery.trim() === "" || this.status !== "complete") return;
    const behind = this.inputs.conversations.some((c) => {
      const next = String(c.nextSeq ?? "0");
      return seqAbove(next, this.crawlCursors.get(c.id) ?? "0") && this.crawlStalled.get(c.id) !== next;
    });
    if (!behind) return;
    this.status = "loading";
    this.generation += 1;
    this.updateCrawl(this.inputs);
    this.emit();
  }

  private async crawl(signal: AbortSignal): Promise<void> {
    const queue = [...this.inputs.conversations];
    let failed = false;
    const worker = async () => {
      for (;;) {
        if (signal.aborted) return;
        const conversation = queue.shift();
        if (!conversation) return;
        const outcome = await this.crawlConversation(conversation, signal);
        if (outcome === "failed") failed = true;
      }
    };
    await Promise.all([worker(), worker()]);
    if (signal.aborted || this.disposed) return;
    this.status = failed ? "error" : "complete";
    this.emit();
    queueMicrotask(() => this.evaluate());
  }

  private async crawlConversation(
    conversation: Conversation,
    signal: AbortSignal,
  ): Promise<"done" | "failed" | "aborted"> {
    const next = String(conversation.nextSeq ?? "0");
    let cursor = this.crawlCursors.get(conversation.id) ?? "0";
    const fetchAfter = (seq: string) => {
      const request = this.options.request(
        conversationPath(conversation.id, `/messages?afterSeq=${seqValue(seq)}&limit=${this.crawlPageSize}`),
        signal,
      );
      // Awaited by the next turn of the loop; this only keeps a failure from going unhandled meanwhile.
      request.catch(() => undefined);
      return request;
    };
    try {
      let pending = seqAbove(next, cursor) ? fetchAfter(cursor) : null;
      while (pending) {
        const page = messagePage(await pending);
        pending = null;
        if (signal.aborted) return "aborted";
        if (page.messages.length > 0) cursor = lastSeq(page.messages);
        this.crawlCursors.set(conversation.id, cursor);
        // An empty page cannot move the cursor: asking again would repeat it.
        const more = page.hasMore && page.messages.length > 0 && seqAbove(next, cursor);
        // The next page is on its way while this one is cached.
        if (more) pending = fetchAfter(cursor);
        this.options.cache(conversation.id, page.messages);
      }
      if (seqAbove(next, cursor)) this.crawlStalled.set(conversation.id, next);
      return "done";
    } catch (error) {
      if (isAbortError(error, signal)) return "aborted";
      this.crawlStalled.set(conversation.id, next);
      return errorStatus(error) === 404 ? "done" : "failed";
    }
  }

  dispose(): void {
    this.disposed = true;
    for (const controller of this.inFlight.values()) controller.abort();
    this.inFlight.clear();
    this.stopCrawl();
    this.crawlKey = "";
  }

  /** Undoes `dispose`, for a controller that is started again (React's development double mount). */
  revive(): void {
    this.disposed = false;
  }
}
