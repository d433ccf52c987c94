import type { AppEvent } from "../core/socket";
import type { ChatMessage, ContactRequest, Conversation, MessageQuote } from "../core/records";
import {
  acceptedRequest,
  contactRequestList,
  conversationList,
  messagePage,
  messageReply,
  readCursorReply,
} from "../core/replies";
import {
  applyLiveMessage,
  applyProfileUpdate,
  applyReceipt,
  mergeConversationList,
  sameJson,
  sidebarOrder,
} from "./conversationList";
import { isDuplicateLive, liveUnreadCount, lockedNotificationTitle, SeenIds, shouldNotify } from "./liveMessages";
import {
  addDeletedMessage,
  clearMemoryMessages,
  deletionKey,
  loadDeletedMessages,
  previewAfterDeletion,
  withoutDeleted,
  type KeyValueStorage,
} from "./localMessageStore";
import { errorText } from "../core/errorText";
import { canRecall, toRecalled } from "./messageHelpers";
import { countUnread, mergePage, preferConversation, type MergedPage } from "./messageLists";
import { MessagePages, type NotificationEntry } from "./messagePages";
import { contactRequestPath, conversationPath, isAbortError } from "./paths";
import { buildQuote, isSameRetry, type PendingSend } from "./quotes";
import { seqAbove, seqValue, maxSeq } from "./seq";

// How the chat engine keeps the signed-in user's chat
//
// The engine holds one `ChatState` and the operations on it, free of React:
// the controller hook renders from `getState()`, and tells it at each render
// whether the user can see the conversation (`setViewActive`: not locked and
// no dialog over it). Every change goes through `set`, which tells the
// listeners and, when the conversations, the selection, the search or the
// notification entry changed, hands them on to `pages` (`MessagePages`: the
// rows shown for each opened conversation, and the history search).
//
// Lifecycle. `start` revives the pages, reads the local deletions, starts
// the device-key step, loads everything (the conversations and contact
// requests, then the recalls of every conversation), opens the socket and
// polls the conversation list every `conversationPollMs`. `stop` undoes it
// all and drops the page-wide message copy, which belongs to this user; the
// loads and socket events that come after `stop` are dropped (`mounted`).
//
// Connection. The engine is offline until the socket reports
// "authenticated": then it is online, forgets the read backoffs, sends the
// pending read cursors, loads everything again and lends the socket to the
// LAN transfers; while online a timer sends pending read cursors every
// `readFlushMs`. "disconnected" makes it offline and reconnecting (the
// socket retries by itself) and takes the socket from the LAN side.
//
// Two copies of each conversation. `conversations` is the list as shown:
// each poll is folded into it so that sequence numbers never go back and a
// newer preview outlives a stale answer, and live messages, receipts and
// profile changes patch it. `readSnapshots` is the server snapshot the
// unread counts start from: of two, the one read furthest (or, read as far,
// the one with more messages). A count is the snapshot's own plus the held
// messages of others above both of its marks, so a live message counts at
// once and a stale poll does not bring back what was read.
//
// Messages. `messageMap` holds every message the engine has of a
// conversation (pages, live messages, recalls, preview repairs), one per id
// in sequence order; each merge also goes to the message cache. What comes
// outside a page load (`merge`: live, sent, recalled and uploaded messages)
// goes to the pages too, so that an open conversation shows it. A live
// message is a duplicate when it was seen live before, is held already or is
// not above the read mark; the user gets a notification for a message of
// someone else that is no duplicate, unless its conversation is selected
// while the user is looking at it (view active, window focused). A message of
// an unknown conversation, and every recall, reloads the list. A recall of a
// held message turns it into its recalled form and keeps the text of an own
// text message for re-editing; of one not held, fetches the conversation's
// recalls.
//
// Read cursors. The message list reports the newest message read (`markRead`,
// ignored while locked or while the view is not active). The engine raises
// the conversation's pending cursor and sends it: one request per
// conversation at a time, sent again when the cursor moved on meanwhile, and
// none when the conversation is read that far already. After a failure that
// conversation waits `readBackoffMs` before the next try (a later `markRead`
// or the timer).
//
// Sending. One send per conversation at a time, none while attachments are
// still being checked or while offline. The text goes first, under a
// client message id that a retry of the same text and quote reuses, so the
// server keeps one message however often it is tried; the attachments then go
// to the upload manager. A failure becomes the composer's notice; a text that
// failed stays in the draft for the retry. Quote drafts and re-edits are kept
// per conversation, the texts of recalled messages per message, and a quote
// whose original was recalled blocks the send.
//
// Local deletions are kept in storage per user. When a conversation's newest
// message is deleted, older pages are loaded until one holds a message still
// shown, so that the sidebar can preview it.

export const conversationPollMs = 5_000;
const readFlushMs = 5_000;
const readBackoffMs = 5_000;
const highlightMs = 1_800;

interface RequestOptions {
  method?: string;
  body?: unknown;
  signal?: AbortSignal;
}
type ApiCall = (path: string, options?: RequestOptions) => Promise<unknown>;

export interface SocketPort {
  start(): void;
  stop(): void;
}

export interface LanPort {
  attach(socket: SocketPort | null): void;
  handleSignal(signal: Extract<AppEvent, { type: "webrtc" }>["signal"]): void;
  reset(): void;
}

export interface NotificationPort {
  notify(notification: { id: string; conversationId: string; title: string; body: string; unreadCount: number }): void;
  title(conversation: Conversation | undefined): string;
  body(message: ChatMessage): string;
}

export interface DraftState {
  text: string;
  attachments: unknown[];
  checking: number;
}

/** The composer drafts per conversation (text, attachments being prepared, the notice line). */
export interface DraftPort {
  get(conversationId: string): DraftState;
  setText(conversationId: string, text: string): void;
  setNotice(conversationId: string, notice: string): void;
  take(conversationId: string): { text: string; attachments: unknown[] };
}

export interface UploadPort {
  /** Starts uploading; the promise settles when every file has been sent or has failed. */
  enqueue(
    conversationId: string,
    sources: unknown[],
    options: { quoteMessageId?: string; voiceDurationMs?: number },
  ): Promise<unknown> | undefined;
  dispose?(): void;
}

/** What the message list and composer let the controller do to the view. */
export interface ViewPort {
  scrollToLatest(smooth: boolean): void | Promise<void>;
  focusMessage(messageId: string): void;
  focusComposer(): void;
  resetComposerHeight(): void;
  reEditInput(): void;
  nextFrame(run: () => void): void;
}

export interface ChatServices {
  request: ApiCall;
  createSocket(receive: (event: AppEvent) => void): SocketPort;
  /** Writes a page merged into a conversation's held list (`mergePage`) to the message cache. */
  cacheMergedPage(conversationId: string, merged: MergedPage): Promise<unknown>;
  randomUuid(): string;
  storage: KeyValueStorage;
  drafts: DraftPort;
  now?: () => number;
  /** True when the document is visible and has the keyboard focus. */
  documentFocused?: () => boolean;
  isLocked?: () => boolean;
  notifications?: NotificationPort;
  lan?: LanPort;
  deviceKeys?: () => Promise<unknown>;
  uploads?: UploadPort;
  view?: ViewPort;
  busy?: () => () => void;
  log?: (text: string, error: unknown) => void;
}

interface ReEditState {
  messageId: string;
  previousText: string;
}

export interface ChatState {
  conversations: Conversation[];
  readSnapshots: Record<string, Conversation>;
  messageMap: Record<string, ChatMessage[]>;
  contactRequests: ContactRequest[];
  selected: string;
  notificationEntry: NotificationEntry | null;
  searchQuery: string;
  deletedMessages: ReadonlySet<string>;
  online: boolean;
  reconnecting: boolean;
  sending: ReadonlySet<string>;
  textSubmitting: ReadonlySet<string>;
  quoteDrafts: Record<string, MessageQuote>;
  reEditStates: Record<string, ReEditState>;
  recalledDrafts: Record<string, string>;
  highlightedMessage: string;
  /** Counts the server's word that the contacts changed (a request answered, a contact's presence). */
  contactsRevision: number;
}

const initialState = (): ChatState => ({
  conversations: [],
  readSnapshots: {},
  messageMap: {},
  contactRequests: [],
  selected: "",
  notificationEntry: null,
  searchQuery: "",
  deletedMessages: new Set(),
  online: false,
  reconnecting: false,
  sending: new Set(),
  textSubmitting: new Set(),
  quoteDrafts: {},
  reEditStates: {},
  recalledDrafts: {},
  highlightedMessage: "",
  contactsRevision: 0,
});

function without<T>(record: Record<string, T>, key: string): Record<string, T> {
  if (!(key in record)) return record;
  const next = { ...record };
  delete next[key];
  return next;
}

/**
 * The signed-in user's chat state and the operations on it, free of React:
 * the hook subscribes to it and tells it whether the view is active.
 */
export class ChatEngine {
  private state: ChatState = initialState();
  private readonly listeners = new Set<() => void>();
  private socket: SocketPort | null = null;
  private pollTimer: ReturnType<typeof setInterval> | null = null;
  private readTimer: ReturnType<typeof setInterval> | null = null;
  private highlightTimer: ReturnType<typeof setTimeout> | null = null;
  private readonly previewRuns = new Map<string, { messageId: string; abort: AbortController }>();
  private previewDeletions: ReadonlySet<string> | null = null;
  private mounted = false;
  private viewActive = true;
  private readonly seen = new SeenIds();
  private nextEntryId = 0;

  readonly pendingSends = new Map<string, PendingSend>();
  readonly pendingReadCursors = new Map<string, string>();
  private readonly readFlushing = new Set<string>();
  private readonly readBackoff = new Map<string, number>();
  private readonly sendingConversations = new Set<string>();
  readonly pages: MessagePages;

  constructor(
    readonly userId: string,
    private readonly services: ChatServices,
  ) {
    this.pages = new MessagePages({
      request: (path, signal) => services.request(path, { signal }),
      cache: (conversationId, messages) => this.cacheAndMerge(conversationId, messages),
    });
  }

  // --- state plumbing ------------------------------------------------------

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getState = (): ChatState => this.state;

  private set(patch: Partial<ChatState>): void {
    this.state = { ...this.state, ...patch };
    for (const listener of this.listeners) listener();
    if ("conversations" in patch || "selected" in patch || "searchQuery" in patch || "notificationEntry" in patch) {
      this.syncPages();
    }
    if ("conversations" in patch || "deletedMessages" in patch) this.refreshDeletedPreviews();
  }

  private syncPages(): void {
    if (!this.mounted) return;
    this.pages.update({
      selected: this.state.selected,
      conversations: this.state.conversations,
      searchQuery: this.state.searchQuery,
      userId: this.userId,
      notificationEntry: this.state.notificationEntry,
    });
  }

  private now(): number {
    return this.services.now?.() ?? Date.now();
  }

  private log(text: string, error: unknown): void {
    (this.services.log ?? ((t, e) => console.warn(t, e)))(text, error);
  }

  private isLocked(): boolean {
    return this.services.isLocked?.() ?? false;
  }

  setViewActive(active: boolean): void {
    this.viewActive = active;
  }

  // --- lifecycle -----------------------------------------------------------

  start(): void {
    if (this.mounted) return;
    this.mounted = true;
    this.pages.revive();
    this.loadDeleted();
    if (this.services.deviceKeys) void this.services.deviceKeys().catch(() => undefined);
    void this.refreshAll().catch(() => undefined);
    const socket = this.services.createSocket((event) => this.handleEvent(event));
    this.socket = socket;
    this.services.lan?.attach(socket);
    socket.start();
    this.pollTimer = setInterval(() => {
      void this.loadConversations().catch(() => undefined);
    }, conversationPollMs);
    this.syncPages();
  }

  stop(): void {
    if (!this.mounted) return;
    this.mounted = false;
    const socket = this.socket;
    this.socket = null;
    this.services.lan?.attach(null);
    this.services.lan?.reset();
    socket?.stop();
    this.setOnline(false, this.state.reconnecting);
    if (this.pollTimer !== null) clearInterval(this.pollTimer);
    this.pollTimer = null;
    this.services.uploads?.dispose?.();
    if (this.highlightTimer !== null) clearTimeout(this.highlightTimer);
    for (const run of this.previewRuns.values()) run.abort.abort();
    this.previewRuns.clear();
    this.previewDeletions = null;
    this.pages.dispose();
    // The page-wide message copy belongs to the signed-in user: drop it.
    clearMemoryMessages();
  }

  private setOnline(online: boolean, reconnecting: boolean): void {
    this.set({ online, reconnecting });
    if (online && this.mounted && this.readTimer === null) {
      this.readTimer = setInterval(() => this.flushAllReadCursors(), readFlushMs);
    } else if (!online && this.readTimer !== null) {
      clearInterval(this.readTimer);
      this.readTimer = null;
    }
  }

  // --- loading -------------------------------------------------------------

  async loadConversations(): Promise<Conversation[]> {
    const list = conversationList(await this.services.request("/conversations"));
    if (!this.mounted) return list;
    // A poll that brings nothing new changes no state: nothing re-renders.
    const held = this.state.readSnapshots;
    const readSnapshots: Record<string, Conversation> = {};
    let snapshotsChanged = Object.keys(held).length !== list.length;
    for (const c of list) {
      const previous = held[c.id];
      const next = preferConversation(previous, c);
      readSnapshots[c.id] = previous && sameJson(previous, next) ? previous : next;
      if (readSnapshots[c.id] !== previous) snapshotsChanged = true;
    }
    const conversations = mergeConversationList(this.state.conversations, list);
    const patch: Partial<ChatState> = {};
    if (snapshotsChanged) patch.readSnapshots = readSnapshots;
    if (conversations !== this.state.conversations) patch.conversations = conversations;
    if (patch.readSnapshots || patch.conversations) this.set(patch);
    return list;
  }

  async loadContactRequests(): Promise<void> {
    const incoming = contactRequestList(await this.services.request("/contact-requests"));
    if (this.mounted) this.set({ contactRequests: incoming });
  }

  async refreshAll(): Promise<void> {
    const [list] = await Promise.all([this.loadConversations(), this.loadContactRequests()]);
    await this.syncRecalls(list.map((c) => c.id));
  }

  reload = async (): Promise<void> => {
    await this.loadConversations();
  };

  async syncRecalls(conversationIds: string[]): Promise<void> {
    await Promise.all(
      conversationIds.map(async (id) => {
        let afterSeq = "0";
        for (;;) {
          const { messages, hasMore } = messagePage(
            await this.services.request(conversationPath(id, `/recalls?afterSeq=${seqValue(afterSeq)}`)),
          );
          if (!this.mounted) return;
          if (messages.length > 0) this.merge(id, messages);
          // An empty page gives no new cursor: asking again would only repeat it.
          if (!hasMore || messages.length === 0) return;
          afterSeq = messages[messages.length - 1].seq;
        }
      }),
    );
  }

  // --- merging -------------------------------------------------------------

  cacheAndMerge(conversationId: string, messages: ChatMessage[]): void {
    if (messages.length === 0) return;
    // One merge serves the held list and the cache's records.
    const merged = mergePage(this.state.messageMap[conversationId] ?? [], messages);
    void this.services.cacheMergedPage(conversationId, merged).catch(() => undefined);
    this.set({ messageMap: { ...this.state.messageMap, [conversationId]: merged.list } });
  }

  merge = (conversationId: string, messages: ChatMessage[]): void => {
    this.cacheAndMerge(conversationId, messages);
    this.pages.addLiveMessages(conversationId, messages);
  };

  // --- socket events -------------------------------------------------------

  handleEvent(event: AppEvent): void {
    if (!this.mounted) return;
    switch (event.type) {
      case "authenticated":
        this.setOnline(true, false);
        this.readBackoff.clear();
        this.flushAllReadCursors();
        void this.refreshAll().catch(() => undefined);
        this.services.lan?.attach(this.socket);
        return;
      case "disconnected":
        this.setOnline(false, true);
        this.services.lan?.attach(null);
        return;
      case "webrtc":
        this.services.lan?.handleSignal(event.signal);
        return;
      case "profileUpdated":
        this.set({ conversations: applyProfileUpdate(this.state.conversations, event) });
        return;
      case "messageRecalled":
        this.handleRecall(event.conversationId, event.messageId, event.recalledAt);
        return;
      case "receipt":
        this.set({ conversations: applyReceipt(this.state.conversations, event) });
        return;
      case "contactsChanged":
        this.set({ contactsRevision: this.state.contactsRevision + 1 });
        void this.refreshAll().catch(() => undefined);
        return;
      case "message":
        this.handleLiveMessage(event.message);
        return;
      default:
        return;
    }
  }

  private handleRecall(conversationId: string, messageId: string, recalledAt: string): void {
    const held = (this.state.messageMap[conversationId] ?? []).find((m) => m.id === messageId);
    if (held) {
      if (held.senderUserId === this.userId && held.text !== null && held.text !== undefined && !held.file) {
        this.set({ recalledDrafts: { ...this.state.recalledDrafts, [messageId]: held.text } });
      }
      this.merge(conversationId, [toRecalled(held, recalledAt)]);
    } else {
      void this.syncRecalls([conversationId]).catch(() => undefined);
    }
    void this.reload().catch(() => undefined);
  }

  /** True when the user is looking at the chat view right now. */
  focused(): boolean {
    return this.viewActive && !this.isLocked() && (this.services.documentFocused?.() ?? false);
  }

  handleLiveMessage(message: ChatMessage): void {
    const conversationId = message.conversationId;
    const conversation = this.state.conversations.find((c) => c.id === conversationId);
    const held = this.state.messageMap[conversationId] ?? [];
    const duplicate = isDuplicateLive({ message, conversation, held, seen: this.seen });
    this.seen.add(message.id);
    const notifications = this.services.notifications;
    if (notifications && shouldNotify(message, this.userId, this.state.selected, this.focused(), duplicate)) {
      notifications.notify({
        id: message.id,
        conversationId,
        // While locked the bridge shows only the count in the body (the hide flag holds then), and the
        // title names no sender or group either.
        title: this.isLocked() ? lockedNotificationTitle : notifications.title(conversation),
        body: notifications.body(message),
        unreadCount: liveUnreadCount(
          this.state.readSnapshots[conversationId] ?? conversation,
          held,
          message,
          this.userId,
        ),
      });
    }
    this.merge(conversationId, [message]);
    if (conversation) {
      this.set({
        conversations: this.state.conversations.map((c) =>
          c.id === conversationId ? applyLiveMessage(c, message) : c,
        ),
      });
    } else {
      void this.reload().catch(() => undefined);
    }
  }

  hasSeenLive(id: string): boolean {
    return this.seen.has(id);
  }

  // --- selection and requests ----------------------------------------------

  setSelected = (selected: string): void => {
    const entry = this.state.notificationEntry;
    this.set({ selected, notificationEntry: entry && entry.conversationId !== selected ? null : entry });
  };

  setSearchQuery = (searchQuery: string): void => this.set({ searchQuery });

  openFromNotification(conversationId: string): void {
    this.nextEntryId += 1;
    this.set({
      searchQuery: "",
      selected: conversationId,
      notificationEntry: { conversationId, id: this.nextEntryId },
    });
  }

  respondToRequest = async (requestId: string, accept: boolean): Promise<void> => {
    const body = await this.services.request(contactRequestPath(requestId, accept ? "accept" : "decline"), {
      method: "POST",
    });
    const opened = accept ? acceptedRequest(body).conversationId : undefined;
    this.set({ contactRequests: this.state.contactRequests.filter((r) => r.id !== requestId) });
    if (opened !== undefined && opened !== "") {
      await this.reload();
      this.setSelected(opened);
    } else {
      this.setSelected("");
    }
  };

  // --- derived ---------------------------------------------------------------

  unreadCounts(): Record<string, number> {
    const out: Record<string, number> = {};
    for (const c of this.state.conversations) {
      out[c.id] = countUnread(this.state.readSnapshots[c.id] ?? c, this.state.messageMap[c.id] ?? [], this.userId);
    }
    return out;
  }

  visibleConversations(): Conversation[] {
    const shown = withoutDeleted(this.state.messageMap, this.state.deletedMessages);
    const previews = this.state.conversations.map((c) =>
      previewAfterDeletion(c, this.state.messageMap[c.id] ?? [], this.state.deletedMessages),
    );
    return sidebarOrder({ conversations: previews, searchQuery: this.state.searchQuery, messages: shown });
  }

  /** The quote the selected conversation's next send carries, marked when its original was recalled. */
  quoteDraft(): MessageQuote | null {
    const c = this.state.selected;
    const quote = this.state.quoteDrafts[c];
    if (!quote) return null;
    const original = (this.state.messageMap[c] ?? []).find((m) => m.id === quote.messageId);
    if (original?.recalledAt) return { ...quote, recalled: true, summary: "原消息已撤回，请取消引用后发送" };
    return quote;
  }

  // --- local deletions -------------------------------------------------------

  loadDeleted(): void {
    try {
      this.set({ deletedMessages: loadDeletedMessages(this.userId, this.services.storage) });
    } catch (error) {
      this.log("读取本地消息删除记录失败", error);
    }
  }

  deleteMessage = (message: ChatMessage): void => {
    try {
      this.set({
        deletedMessages: addDeletedMessage(this.userId, message.conversationId, message.id, this.services.storage),
      });
    } catch {
      throw new Error("删除失败：无法保存本地记录，请检查本地存储后重试");
    }
  };

  /**
   * Loads older rows behind a locally deleted newest message so the sidebar can
   * preview the newest one still shown. Runs once per newest message of a
   * conversation (the poll's fresh list starts nothing new) and again for all
   * after a change of the deletions.
   */
  private refreshDeletedPreviews(): void {
    if (!this.mounted) return;
    const deleted = this.state.deletedMessages;
    const deletionsChanged = deleted !== this.previewDeletions;
    this.previewDeletions = deleted;
    const wanted = new Map<string, { conversationId: string; id: string; seq: string }>();
    for (const c of this.state.conversations) {
      const last = c.lastMessage;
      if (last && deleted.has(deletionKey(c.id, last.id)))
        wanted.set(c.id, { conversationId: c.id, id: last.id, seq: String(last.seq) });
    }
    for (const [id, run] of this.previewRuns) {
      if (deletionsChanged || wanted.get(id)?.id !== run.messageId) {
        run.abort.abort();
        this.previewRuns.delete(id);
      }
    }
    for (const last of wanted.values()) {
      if (this.previewRuns.has(last.conversationId)) continue;
      const abort = new AbortController();
      this.previewRuns.set(last.conversationId, { messageId: last.id, abort });
      void this.repairPreview(last.conversationId, last.seq, deleted, abort.signal);
    }
  }

  private async repairPreview(
    conversationId: string,
    newestSeq: string,
    deleted: ReadonlySet<string>,
    signal: AbortSignal,
  ): Promise<void> {
    let bound = newestSeq;
    try {
      while (!signal.aborted) {
        const { messages, hasMore } = messagePage(
          await this.services.request(
            conversationPath(conversationId, `/messages?beforeSeq=${seqValue(bound)}&limit=50`),
            {
              signal,
            },
          ),
        );
        if (signal.aborted) return;
        this.cacheAndMerge(conversationId, messages);
        if (messages.length === 0 || !hasMore) return;
        if (messages.some((m) => !deleted.has(deletionKey(conversationId, m.id)))) return;
        let smallest = bound;
        for (const m of messages) if (seqValue(m.seq) < seqValue(smallest)) smallest = m.seq;
        if (!(seqValue(smallest) < seqValue(bound))) return;
        bound = smallest;
      }
    } catch (error) {
      if (!isAbortError(error, signal)) this.log("加载本地删除后的会话预览失败", error);
    }
  }

  // --- sending ---------------------------------------------------------------

  private notice(conversationId: string, text: string): void {
    this.services.drafts.setNotice(conversationId, text);
  }

  send = async (event?: { preventDefault(): void }): Promise<void> => {
    event?.preventDefault();
    const c = this.state.selected;
    const drafts = this.services.drafts;
    if (c === "" || c.startsWith("request:")) return;
    const d = drafts.get(c);
    if (d.checking > 0 || this.sendingConversations.has(c)) return;
    if (d.text.trim() === "" && d.attachments.length === 0) return;
    if (!this.state.online) {
      this.notice(c, "当前未连接到服务器，请稍后重试");
      return;
    }
    if (this.quoteDraft()?.recalled) {
      this.notice(c, "原消息已撤回，请取消引用后发送");
      return;
    }
    const text = d.text.trim();
    const quote = this.state.quoteDrafts[c];
    const quoteId = quote?.messageId;
    const previous = this.pendingSends.get(c);
    const record: PendingSend = isSameRetry(previous, text, quoteId)
      ? previous!
      : { text, clientMessageId: this.services.randomUuid(), quoteMessageId: quoteId };
    if (text !== "") this.pendingSends.set(c, record);

    this.sendingConversations.add(c);
    const release = this.services.busy?.() ?? (() => undefined);
    this.set({
      sending: new Set(this.sendingConversations),
      textSubmitting: new Set([...this.state.textSubmitting, c]),
    });
    const view = this.services.view;
    try {
      if (text !== "") {
        const body: Record<string, unknown> = { clientMessageId: record.clientMessageId, text };
        if (quoteId !== undefined) body.quoteMessageId = quoteId;
        const sent = messageReply(
          await this.services.request(conversationPath(c, "/messages"), { method: "POST", body }),
        );
        this.merge(c, [sent]);
        // The notice of an earlier failed try is no longer true.
        this.notice(c, "");
        if (this.state.selected === c) await this.scrollToLatest();
        this.pendingSends.delete(c);
        if (this.state.quoteDrafts[c] === quote) this.set({ quoteDrafts: without(this.state.quoteDrafts, c) });
      }
      const taken = drafts.take(c);
      const reEdit = this.state.reEditStates[c];
      if (reEdit) {
        drafts.setText(c, reEdit.previousText);
        this.set({
          reEditStates: without(this.state.reEditStates, c),
          recalledDrafts: without(this.state.recalledDrafts, reEdit.messageId),
        });
      }
      if (this.state.selected === c) view?.resetComposerHeight();
      this.set({ textSubmitting: this.withoutId(this.state.textSubmitting, c) });
      if (taken.attachments.length > 0) {
        if (this.state.selected === c) await this.scrollToLatest();
        const uploads = this.services.uploads;
        if (!uploads) throw new Error("消息发送失败，请重试");
        const pending = uploads.enqueue(
          c,
          taken.attachments,
          text === "" && quoteId ? { quoteMessageId: quoteId } : {},
        );
        if (text === "" && pending && this.state.quoteDrafts[c] === quote) {
          this.set({ quoteDrafts: without(this.state.quoteDrafts, c) });
        }
        await pending;
      }
    } catch (error) {
      this.notice(c, errorText(error, "消息发送失败，请重试"));
    } finally {
      this.sendingConversations.delete(c);
      release();
      this.set({
        textSubmitting: this.withoutId(this.state.textSubmitting, c),
        sending: new Set(this.sendingConversations),
      });
    }
  };

  private withoutId(set: ReadonlySet<string>, id: string): ReadonlySet<string> {
    if (!set.has(id)) return set;
    const next = new Set(set);
    next.delete(id);
    return next;
  }

  sendVoice = ({ file, durationMs }: { file: unknown; durationMs: number }): void => {
    const c = this.state.selected;
    const uploads = this.services.uploads;
    if (!this.state.online || c === "" || this.isLocked() || !uploads) {
      throw new Error("当前无法发送语音，请重新连接后重试");
    }
    const quote = this.quoteDraft();
    const q = quote && !quote.recalled ? quote.messageId : undefined;
    void Promise.resolve(uploads.enqueue(c, [file], { quoteMessageId: q, voiceDurationMs: durationMs })).catch(
      () => undefined,
    );
    if (q) this.set({ quoteDrafts: without(this.state.quoteDrafts, c) });
    void this.scrollToLatest();
  };

  // --- recall ----------------------------------------------------------------

  recall = async (message: ChatMessage): Promise<void> => {
    if (!canRecall(message, this.userId, this.now())) throw new Error("消息已超过 2 分钟，无法撤回");
    let recalled: ChatMessage;
    try {
      recalled = messageReply(
        await this.services.request(conversationPath(message.conversationId, "/recall"), {
          method: "POST",
          body: { messageId: message.id },
        }),
      );
    } catch (error) {
      throw new Error(recallErrorText(error), { cause: error });
    }
    if (message.text !== null && message.text !== undefined && !message.file) {
      this.set({ recalledDrafts: { ...this.state.recalledDrafts, [message.id]: message.text } });
    }
    this.merge(message.conversationId, [recalled]);
    void this.reload().catch(() => undefined);
  };

  // --- read cursors ----------------------------------------------------------

  markRead = (conversationId: string, seq: string): void => {
    if (this.isLocked() || !this.viewActive) return;
    if (seqAbove(seq, this.pendingReadCursors.get(conversationId) ?? "0")) {
      this.pendingReadCursors.set(conversationId, seqValue(seq).toString());
    }
    void this.flushReadCursor(conversationId);
  };

  flushAllReadCursors(): void {
    for (const id of [...this.pendingReadCursors.keys()]) void this.flushReadCursor(id);
  }

  async flushReadCursor(conversationId: string): Promise<void> {
    if (this.readFlushing.has(conversationId)) return;
    if (this.now() < (this.readBackoff.get(conversationId) ?? 0)) return;
    this.readFlushing.add(conversationId);
    try {
      while (this.mounted) {
        const cursor = this.pendingReadCursors.get(conversationId);
        const held = this.state.conversations.find((c) => c.id === conversationId);
        if (!cursor || !seqAbove(cursor, held?.lastReadSeq ?? "0")) return;
        const answer = readCursorReply(
          await this.services.request(conversationPath(conversationId, "/read"), {
            method: "POST",
            body: { seq: cursor },
          }),
        );
        if (!this.mounted) return;
        const previous = this.state.readSnapshots[conversationId];
        const incoming = { ...(previous ?? held!), ...answer };
        this.set({
          readSnapshots: { ...this.state.readSnapshots, [conversationId]: preferConversation(previous, incoming) },
          conversations: this.state.conversations.map((c) =>
            c.id === conversationId && seqAbove(answer.lastReadSeq, c.lastReadSeq)
              ? {
                  ...c,
                  lastReadSeq: answer.lastReadSeq,
                  unreadCount: answer.unreadCount,
                  nextSeq: maxSeq(c.nextSeq, answer.nextSeq),
                }
              : c,
          ),
        });
        if (this.pendingReadCursors.get(conversationId) === cursor) {
          this.pendingReadCursors.delete(conversationId);
          return;
        }
      }
    } catch {
      this.readBackoff.set(conversationId, this.now() + readBackoffMs);
    } finally {
      this.readFlushing.delete(conversationId);
    }
  }

  // --- quotes and re-edit ----------------------------------------------------

  quoteMessage = (message: ChatMessage, senderName: string): void => {
    const c = this.state.selected;
    if (message.recalledAt || this.state.textSubmitting.has(c)) return;
    this.set({ quoteDrafts: { ...this.state.quoteDrafts, [c]: buildQuote(message, senderName) } });
    const view = this.services.view;
    view?.nextFrame(() => view.focusComposer());
  };

  cancelQuote = (): void => {
    const c = this.state.selected;
    if (this.state.textSubmitting.has(c)) return;
    this.set({ quoteDrafts: without(this.state.quoteDrafts, c) });
    this.services.view?.focusComposer();
  };

  startReEdit = (message: ChatMessage): void => {
    const c = this.state.selected;
    const text = this.state.recalledDrafts[message.id];
    if (text === undefined || this.sendingConversations.has(c)) return;
    const draft = this.services.drafts.get(c);
    if (draft.attachments.length > 0 || draft.checking > 0) {
      this.notice(c, "请先发送或移除待发送附件，再重新编辑消息");
      return;
    }
    const previousText = this.state.reEditStates[c]?.previousText ?? draft.text;
    this.set({ reEditStates: { ...this.state.reEditStates, [c]: { messageId: message.id, previousText } } });
    this.services.drafts.setText(c, text);
    const view = this.services.view;
    view?.nextFrame(() => {
      view.focusComposer();
      view.reEditInput();
    });
  };

  cancelReEdit = (): void => {
    const c = this.state.selected;
    const state = this.state.reEditStates[c];
    if (!state || this.sendingConversations.has(c)) return;
    this.services.drafts.setText(c, state.previousText);
    this.set({ reEditStates: without(this.state.reEditStates, c) });
    this.services.view?.focusComposer();
  };

  // --- locating ----------------------------------------------------------------

  private highlight(messageId: string): void {
    this.set({ highlightedMessage: messageId });
    if (this.highlightTimer !== null) clearTimeout(this.highlightTimer);
    this.highlightTimer = setTimeout(() => {
      this.highlightTimer = null;
      this.set({ highlightedMessage: "" });
    }, highlightMs);
  }

  locateQuote = async (quote: MessageQuote): Promise<void> => {
    const c = this.state.selected;
    if (this.state.deletedMessages.has(deletionKey(c, quote.messageId))) {
      this.notice(c, "原消息已在本地删除，无法定位");
      return;
    }
    if (quote.recalled) {
      this.notice(c, "原消息已撤回，无法定位");
      return;
    }
    const view = this.services.view;
    try {
      view?.focusMessage(quote.messageId);
      const applied = await this.pages.locate(c, quote.messageId);
      if (!applied || this.state.selected !== c) return;
      const finish = () => {
        if (this.state.selected !== c) return;
        view?.focusMessage(quote.messageId);
        this.highlight(quote.messageId);
      };
      if (view) view.nextFrame(finish);
      else finish();
    } catch {
      if (this.state.selected === c) this.notice(c, "无法定位原消息：消息可能已撤回或不可访问，请稍后重试");
    }
  };

  scrollToLatest = async (smooth = false): Promise<void> => {
    const c = this.state.selected;
    if (this.pages.state(c)?.hasNewer) {
      const applied = await this.pages.load(c, "latest");
      if (!applied) return;
    }
    if (this.state.selected === c) await this.services.view?.scrollToLatest(smooth);
  };
}

export function recallErrorText(error: unknown): string {
  const message = error instanceof Error ? error.message : "";
  if (message.includes("recall_window_expired")) return "消息已超过 2 分钟，无法撤回";
  if (message === "message_not_found") return "消息不存在或你已无权撤回，请刷新会话";
  return errorText(error, "撤回失败，请检查连接后重试");
}
