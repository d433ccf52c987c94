// Conversations, messages, recalls, read cursors, contact requests and group
// members of the test server. All state lives in a ConversationStore; the
// routes only parse, check membership and translate errors.

// ---------------------------------------------------------------------------
// What this module needs from the server core.
import type {
  ChatMessage,
  ContactRequest,
  Conversation,
  FileDescriptor,
  MemberRecord,
  MessageQuote,
  Receipt,
  UserRecord,
} from "../../../libs/wire/records.js";
import { HttpError } from "./httpError.js";

/** A live event for one user's sockets; the core encodes it as an envelope. */
export type ConversationPush =
  | { kind: "new_message"; message: ChatMessage }
  | { kind: "receipt"; receipt: Receipt }
  | { kind: "contacts_changed" }
  | { kind: "profile_updated"; user: UserRecord };

export interface ConversationContext {
  /** Looks a user up by id. */
  user(id: string): UserRecord | undefined;
  /** Looks a user up by account number. */
  userByAccount?(accountNumber: string): UserRecord | undefined;
  /** Whether the user has an authenticated socket. */
  online?(userId: string): boolean;
  /** Sends an event to every socket of the user. */
  push?(userId: string, event: ConversationPush): void;
  /** Milliseconds since the epoch. */
  now?(): number;
  /** The descriptor of an uploaded file for a file message, or the error code that refuses it. */
  file?(
    userId: string,
    conversationId: string,
    fileId: unknown,
    voiceDurationMs: number,
  ): { file: FileDescriptor } | { error: string };
  /** A file message carrying the file was stored. */
  filePosted?(fileId: string): void;
}

export interface RouteRequest {
  /** The authenticated user, or undefined when the request carries no valid token. */
  userId: string | undefined;
  params: Record<string, string>;
  query: URLSearchParams;
  body: unknown;
}

export interface RouteResponse {
  status: number;
  body: unknown;
}

export type RouteHandler = (request: RouteRequest) => RouteResponse | Promise<RouteResponse>;

export interface Router {
  /** `pattern` uses ":name" segments, matched against the percent-decoded segment. */
  add(method: string, pattern: string, handler: RouteHandler): void;
}

interface StoredMessage {
  seq: bigint;
  acceptedAtMs: number;
  wire: ChatMessage;
}

export interface StoredConversation {
  id: string;
  kind: "DIRECT" | "GROUP";
  createdAt: string;
  members: Map<string, "OWNER" | "MEMBER">;
  group?: { name: string; avatarId: number; ownerUserId: string };
  messages: StoredMessage[];
  byClientId: Map<string, StoredMessage>;
  nextSeq: bigint;
  readSeq: Map<string, bigint>;
}

interface StoredRequest {
  id: string;
  fromUserId: string;
  toUserId: string;
  message: string;
  createdAt: string;
}

export const recallWindowMs = 120_000;
const maxLimit = 200;
const defaultLimit = 50;
const aroundBefore = 25;
const aroundAfter = 24;
const maxTextLength = 10_000;

function parseSeq(text: string | null, name: string): bigint {
  if (text === null || !/^\d{1,20}$/.test(text)) throw new HttpError(400, `invalid_${name}`);
  return BigInt(text);
}

function parseLimit(text: string | null): number {
  if (text === null) return defaultLimit;
  if (!/^\d{1,4}$/.test(text) || Number(text) < 1) throw new HttpError(400, "invalid_limit");
  return Math.min(Number(text), maxLimit);
}

// The conversation list's line for its last message: a file message is named
// by its kind and file name, as the client names it when it arrives live.
function previewOf(wire: ChatMessage): string | null {
  if (wire.recalledAt) return "消息已撤回";
  if (wire.file) {
    const voiceMs = wire.file.voiceDurationMs;
    return voiceMs > 0 ? `[语音] ${Math.ceil(voiceMs / 1000)}秒` : `[文件] ${wire.file.filename}`;
  }
  return wire.text;
}

// A quote names the quoted message's kind and sums it up in one line of at
// most 160 code points: a voice message by its length, an image or another
// file by its name, a text by itself.
function quoteOf(wire: ChatMessage, senderName: string): MessageQuote {
  const file = wire.file;
  const image = file !== null && file.mime.startsWith("image/");
  let kind = "text";
  let source = wire.text ?? "[加密消息]";
  if (file) {
    kind = image ? "image" : "file";
    if (file.voiceDurationMs > 0) source = `[语音] ${Math.ceil(file.voiceDurationMs / 1000)}秒`;
    else source = `${image ? "[图片]" : "[文件]"} ${file.filename}`;
  } else if (wire.payloadKind === "ENCRYPTED") {
    kind = "encrypted";
    source = "[加密消息]";
  }
  return {
    messageId: wire.id,
    seq: wire.seq,
    senderUserId: wire.senderUserId,
    senderName,
    kind,
    summary: Array.from(source.replace(/\s+/gu, " ").trim()).slice(0, 160).join(""),
    recalled: false,
  };
}

export class ConversationStore {
  private readonly conversations = new Map<string, StoredConversation>();
  private readonly requests = new Map<string, StoredRequest>();
  private readonly contacts = new Map<string, Set<string>>();
  private counter = 0;

  constructor(private readonly ctx: ConversationContext) {}

  private now(): number {
    return this.ctx.now?.() ?? Date.now();
  }

  private newId(prefix: string): string {
    this.counter += 1;
    return `${prefix}-${this.counter.toString(36)}-${Math.random().toString(36).slice(2, 8)}`;
  }

  private push(userId: string, event: ConversationPush): void {
    this.ctx.push?.(userId, event);
  }

  private user(id: string): UserRecord {
    return this.ctx.user(id) ?? { id, displayName: "", avatarId: 1, accountNumber: "" };
  }

  /** The conversation when the user is a member; 404 otherwise, so ids of others' conversations leak nothing. */
  private member(conversationId: string, userId: string): StoredConversation {
    const c = this.conversations.get(conversationId);
    if (!c || !c.members.has(userId)) throw new HttpError(404, "conversation_not_found");
    return c;
  }

  // --- seeding -------------------------------------------------------------

  addContact(a: string, b: string): void {
    if (!this.contacts.has(a)) this.contacts.set(a, new Set());
    if (!this.contacts.has(b)) this.contacts.set(b, new Set());
    this.contacts.get(a)!.add(b);
    this.contacts.get(b)!.add(a);
  }

  isContact(a: string, b: string): boolean {
    return this.contacts.get(a)?.has(b) ?? false;
  }

  contactIds(userId: string): string[] {
    return [...(this.contacts.get(userId) ?? [])];
  }

  /** Whether `fromUserId` has a request to `toUserId` waiting. */
  hasPendingRequest(fromUserId: string, toUserId: string): boolean {
    return [...this.requests.values()].some((r) => r.fromUserId === fromUserId && r.toUserId === toUserId);
  }

  /** The conversation if it exists (no membership check), for the group routes. */
  conversation(conversationId: string): StoredConversation | undefined {
    return this.conversations.get(conversationId);
  }

  removeConversation(conversationId: string): void {
    this.conversations.delete(conversationId);
  }

  /** Everyone who shares a conversation with the user or is a contact, the user included. */
  peersOf(userId: string): Set<string> {
    const peers = new Set<string>([userId, ...this.contactIds(userId)]);
    for (const c of this.conversations.values())
      if (c.members.has(userId)) for (const m of c.members.keys()) peers.add(m);
    return peers;
  }

  pushTo(userIds: Iterable<string>, event: ConversationPush): void {
    for (const id of userIds) this.push(id, event);
  }

  /** Opens (or returns) the direct conversation of two users. `firstSeq` lets tests start above 2^53. */
  openDirect(a: string, b: string, options: { id?: string; firstSeq?: bigint } = {}): string {
    for (const c of this.conversations.values()) {
      if (c.kind === "DIRECT" && c.members.has(a) && c.members.has(b) && c.members.size === (a === b ? 1 : 2)) {
        return c.id;
      }
    }
    return this.create("DIRECT", [a, b], undefined, options);
  }

  createGroup(
    ownerUserId: string,
    memberIds: string[],
    name: string,
    avatarId = 1,
    options: { id?: string; firstSeq?: bigint } = {},
  ): string {
    return this.create("GROUP", [ownerUserId, ...memberIds], { name, avatarId, ownerUserId }, options);
  }

  private create(
    kind: "DIRECT" | "GROUP",
    memberIds: string[],
    group: StoredConversation["group"],
    options: { id?: string; firstSeq?: bigint },
  ): string {
    const id = options.id ?? this.newId(kind === "DIRECT" ? "dm" : "group");
    const members = new Map<string, "OWNER" | "MEMBER">();
    for (const m of memberIds) members.set(m, group && m === group.ownerUserId ? "OWNER" : "MEMBER");
    const start = (options.firstSeq ?? 1n) - 1n;
    this.conversations.set(id, {
      id,
      kind,
      createdAt: new Date(this.now()).toISOString(),
      members,
      group,
      messages: [],
      byClientId: new Map(),
      nextSeq: start,
      readSeq: new Map(memberIds.map((m) => [m, start])),
    });
    return id;
  }

  // --- conversations -------------------------------------------------------

  listConversations(userId: string): Conversation[] {
    const out: Conversation[] = [];
    for (const c of this.conversations.values()) {
      if (!c.members.has(userId)) continue;
      const read = c.readSeq.get(userId) ?? 0n;
      const last = c.messages[c.messages.length - 1];
      const unread = c.messages.filter((m) => m.seq > read && m.wire.senderUserId !== userId && !m.wire.recalledAt);
      const entry: Conversation = {
        id: c.id,
        kind: c.kind,
        createdAt: c.createdAt,
        lastReadSeq: read.toString(),
        nextSeq: c.nextSeq.toString(),
        unreadCount: unread.length,
        lastMessage: last
          ? { id: last.wire.id, seq: last.wire.seq, text: previewOf(last.wire), acceptedAt: last.wire.acceptedAt }
          : null,
      };
      if (c.kind === "DIRECT") {
        const otherId = [...c.members.keys()].find((m) => m !== userId) ?? userId;
        entry.otherUser = {
          ...this.user(otherId),
          online: this.ctx.online?.(otherId) ?? false,
          lastReadSeq: (c.readSeq.get(otherId) ?? 0n).toString(),
        };
      } else if (c.group) {
        entry.group = { ...c.group, memberCount: c.members.size };
      }
      out.push(entry);
    }
    return out;
  }

  members(conversationId: string, userId: string): MemberRecord[] {
    const c = this.member(conversationId, userId);
    return [...c.members.entries()].map(([id, role]) => ({
      ...this.user(id),
      online: this.ctx.online?.(id) ?? false,
      role,
    }));
  }

  // --- messages ------------------------------------------------------------

  messages(
    conversationId: string,
    userId: string,
    query: URLSearchParams,
  ): { messages: ChatMessage[]; hasMore?: boolean; hasOlder?: boolean; hasNewer?: boolean } {
    const c = this.member(conversationId, userId);
    const list = c.messages;
    const around = query.get("aroundMessageId");
    if (around !== null) {
      const index = list.findIndex((m) => m.wire.id === around);
      if (index < 0) throw new HttpError(404, "message_not_found");
      const from = Math.max(0, index - aroundBefore);
      const to = Math.min(list.length, index + aroundAfter + 1);
      return {
        messages: list.slice(from, to).map((m) => m.wire),
        hasOlder: from > 0,
        hasNewer: to < list.length,
      };
    }
    const limit = parseLimit(query.get("limit"));
    if (query.has("afterSeq")) {
      const after = parseSeq(query.get("afterSeq"), "after_seq");
      const newer = list.filter((m) => m.seq > after);
      return { messages: newer.slice(0, limit).map((m) => m.wire), hasMore: newer.length > limit };
    }
    const before = query.has("beforeSeq") ? parseSeq(query.get("beforeSeq"), "before_seq") : c.nextSeq + 1n;
    const older = list.filter((m) => m.seq < before);
    return {
      messages: older.slice(Math.max(0, older.length - limit)).map((m) => m.wire),
      hasMore: older.length > limit,
    };
  }

  send(conversationId: string, userId: string, body: unknown, deviceId = ""): ChatMessage {
    const c = this.member(conversationId, userId);
    const b = (body ?? {}) as Record<string, unknown>;
    const clientMessageId = b.clientMessageId;
    if (typeof clientMessageId !== "string" || clientMessageId === "" || clientMessageId.length > 100) {
      throw new HttpError(400, "invalid_client_message_id");
    }
    // A retry of an accepted send answers the message it already made.
    const existing = c.byClientId.get(`${userId}\u0000${clientMessageId}`);
    if (existing) return existing.wire;

    const text = b.text;
    const fileId = b.fileId;
    let file: FileDescriptor | null = null;
    if (fileId !== undefined) {
      const voice = b.voiceDurationMs;
      if (
        voice !== undefined &&
        (typeof voice !== "number" || !Number.isInteger(voice) || voice < 0 || voice > 3_600_000)
      ) {
        throw new HttpError(400, "invalid_voice_duration");
      }
      const found = this.ctx.file?.(userId, c.id, fileId, typeof voice === "number" ? voice : 0) ?? {
        error: "file_messages_unsupported",
      };
      if ("error" in found) throw new HttpError(400, found.error);
      file = found.file;
    } else if (typeof text !== "string" || text.trim() === "" || text.length > maxTextLength) {
      throw new HttpError(400, "invalid_text");
    }
    let quote: MessageQuote | null = null;
    if (b.quoteMessageId !== undefined && b.quoteMessageId !== null) {
      const quoted = c.messages.find((m) => m.wire.id === b.quoteMessageId);
      if (!quoted || quoted.wire.recalledAt) throw new HttpError(400, "quote_unavailable");
      quote = quoteOf(quoted.wire, this.user(quoted.wire.senderUserId).displayName);
    }
    c.nextSeq += 1n;
    const now = this.now();
    const stored: StoredMessage = {
      seq: c.nextSeq,
      acceptedAtMs: now,
      wire: {
        id: this.newId("msg"),
        conversationId: c.id,
        senderUserId: userId,
        senderDeviceId: deviceId,
        clientMessageId,
        seq: c.nextSeq.toString(),
        payloadKind: file ? "FILE" : "PLAIN",
        text: file ? null : (text as string),
        file,
        encryptedPayload: null,
        acceptedAt: new Date(now).toISOString(),
        quote,
      },
    };
    c.messages.push(stored);
    if (file) this.ctx.filePosted?.(file.id);
    c.byClientId.set(`${userId}\u0000${clientMessageId}`, stored);
    // Sending moves the sender's own read mark past the message.
    c.readSeq.set(userId, c.nextSeq);
    for (const member of c.members.keys()) this.push(member, { kind: "new_message", message: stored.wire });
    return stored.wire;
  }

  recall(conversationId: string, userId: string, body: unknown): ChatMessage {
    const c = this.member(conversationId, userId);
    const messageId = (body as { messageId?: unknown } | null)?.messageId;
    const stored = c.messages.find((m) => m.wire.id === messageId);
    if (!stored || stored.wire.senderUserId !== userId) throw new HttpError(404, "message_not_found");
    if (stored.wire.recalledAt) return stored.wire;
    const now = this.now();
    if (now - stored.acceptedAtMs >= recallWindowMs) throw new HttpError(403, "recall_window_expired");
    const recalledAt = new Date(now).toISOString();
    stored.wire = { ...stored.wire, recalledAt, text: null, file: null, quote: null, encryptedPayload: null };
    for (const m of c.messages) {
      if (m.wire.quote?.messageId === stored.wire.id) {
        m.wire = { ...m.wire, quote: { ...m.wire.quote, summary: "原消息已撤回", recalled: true } };
      }
    }
    for (const member of c.members.keys()) {
      this.push(member, {
        kind: "receipt",
        receipt: {
          conversationId: c.id,
          messageId: stored.wire.id,
          recipientUserId: "",
          seq: stored.wire.seq,
          kind: "RECALL",
          occurredAt: recalledAt,
        },
      });
    }
    return stored.wire;
  }

  recalls(
    conversationId: string,
    userId: string,
    query: URLSearchParams,
  ): { messages: ChatMessage[]; hasMore: boolean } {
    const c = this.member(conversationId, userId);
    const after = query.has("afterSeq") ? parseSeq(query.get("afterSeq"), "after_seq") : 0n;
    const limit = parseLimit(query.get("limit"));
    const recalled = c.messages.filter((m) => m.seq > after && m.wire.recalledAt);
    return { messages: recalled.slice(0, limit).map((m) => m.wire), hasMore: recalled.length > limit };
  }

  read(
    conversationId: string,
    userId: string,
    body: unknown,
  ): { lastReadSeq: string; unreadCount: number; nextSeq: string } {
    const c = this.member(conversationId, userId);
    const seqText = (body as { seq?: unknown } | null)?.seq;
    const seq = parseSeq(typeof seqText === "string" ? seqText : null, "seq");
    const target = seq > c.nextSeq ? c.nextSeq : seq;
    const previous = c.readSeq.get(userId) ?? 0n;
    if (target > previous) {
      c.readSeq.set(userId, target);
      const now = new Date(this.now()).toISOString();
      for (const member of c.members.keys()) {
        this.push(member, {
          kind: "receipt",
          receipt: {
            conversationId: c.id,
            messageId: "",
            recipientUserId: userId,
            seq: target.toString(),
            kind: "READ",
            occurredAt: now,
          },
        });
      }
    }
    const read = c.readSeq.get(userId) ?? 0n;
    const unreadCount = c.messages.filter(
      (m) => m.seq > read && m.wire.senderUserId !== userId && !m.wire.recalledAt,
    ).length;
    return { lastReadSeq: read.toString(), unreadCount, nextSeq: c.nextSeq.toString() };
  }

  // --- contact requests ----------------------------------------------------

  incomingRequests(userId: string): ContactRequest[] {
    return [...this.requests.values()]
      .filter((r) => r.toUserId === userId)
      .map((r) => ({ id: r.id, user: this.user(r.fromUserId), message: r.message, createdAt: r.createdAt }));
  }

  createRequest(fromUserId: string, body: unknown): { id: string } {
    const b = (body ?? {}) as { accountNumber?: unknown; message?: unknown };
    if (typeof b.accountNumber !== "string" || !/^\d{3,11}$/.test(b.accountNumber)) {
      throw new HttpError(400, "invalid_account_number");
    }
    const message = typeof b.message === "string" ? b.message.trim().slice(0, 200) : "";
    const target = this.ctx.userByAccount?.(b.accountNumber);
    if (!target) throw new HttpError(404, "user_not_found");
    if (target.id === fromUserId || this.isContact(fromUserId, target.id)) throw new HttpError(409, "already_contact");
    for (const r of this.requests.values()) {
      if (r.fromUserId === fromUserId && r.toUserId === target.id) throw new HttpError(409, "request_pending");
    }
    return { id: this.addRequest(fromUserId, target.id, message) };
  }

  addRequest(fromUserId: string, toUserId: string, message = ""): string {
    const id = this.newId("req");
    this.requests.set(id, { id, fromUserId, toUserId, message, createdAt: new Date(this.now()).toISOString() });
    this.push(toUserId, { kind: "contacts_changed" });
    return id;
  }

  respond(requestId: string, userId: string, accept: boolean): { conversationId?: string } {
    const r = this.requests.get(requestId);
    // Only the addressee may answer a request.
    if (!r || r.toUserId !== userId) throw new HttpError(404, "request_not_found");
    this.requests.delete(requestId);
    let conversationId: string | undefined;
    if (accept) {
      this.addContact(r.fromUserId, r.toUserId);
      conversationId = this.openDirect(r.fromUserId, r.toUserId);
    }
    this.push(r.fromUserId, { kind: "contacts_changed" });
    this.push(r.toUserId, { kind: "contacts_changed" });
    return accept ? { conversationId } : {};
  }

  /** Test hook: how many messages a conversation holds. */
  messageCount(conversationId: string): number {
    return this.conversations.get(conversationId)?.messages.length ?? 0;
  }

  /** Test hook: makes a message older, to exercise the recall window. */
  ageMessage(conversationId: string, messageId: string, byMs: number): void {
    const m = this.conversations.get(conversationId)?.messages.find((x) => x.wire.id === messageId);
    if (m) m.acceptedAtMs -= byMs;
  }
}

// ---------------------------------------------------------------------------
// Routes.

export function authed(handler: (userId: string, request: RouteRequest) => unknown): RouteHandler {
  return (request) => {
    if (!request.userId) return { status: 401, body: { error: "unauthorized" } };
    try {
      return { status: 200, body: handler(request.userId, request) };
    } catch (error) {
      if (error instanceof HttpError) return { status: error.status, body: { error: error.code } };
      throw error;
    }
  };
}

export function registerConversationRoutes(
  router: Router,
  ctx: ConversationContext,
  store = new ConversationStore(ctx),
): ConversationStore {
  router.add(
    "GET",
    "/conversations",
    authed((u) => ({ conversations: store.listConversations(u) })),
  );
  router.add(
    "POST",
    "/conversations",
    authed((u, r) => {
      const otherUserId = (r.body as { otherUserId?: unknown } | null)?.otherUserId;
      if (typeof otherUserId !== "string" || !ctx.user(otherUserId)) throw new HttpError(404, "user_not_found");
      if (otherUserId !== u && !store.isContact(u, otherUserId)) throw new HttpError(403, "contact_required");
      return { id: store.openDirect(u, otherUserId) };
    }),
  );
  router.add(
    "GET",
    "/conversations/:id/messages",
    authed((u, r) => store.messages(r.params.id, u, r.query)),
  );
  router.add(
    "POST",
    "/conversations/:id/messages",
    authed((u, r) => ({ message: store.send(r.params.id, u, r.body) })),
  );
  router.add(
    "POST",
    "/conversations/:id/recall",
    authed((u, r) => ({ message: store.recall(r.params.id, u, r.body) })),
  );
  router.add(
    "GET",
    "/conversations/:id/recalls",
    authed((u, r) => store.recalls(r.params.id, u, r.query)),
  );
  router.add(
    "POST",
    "/conversations/:id/read",
    authed((u, r) => store.read(r.params.id, u, r.body)),
  );
  router.add(
    "GET",
    "/conversations/:id/members",
    authed((u, r) => ({ members: store.members(r.params.id, u) })),
  );
  router.add(
    "GET",
    "/contact-requests",
    authed((u) => ({ incoming: store.incomingRequests(u) })),
  );
  router.add(
    "POST",
    "/contact-requests",
    authed((u, r) => store.createRequest(u, r.body)),
  );
  router.add(
    "POST",
    "/contact-requests/:id/accept",
    authed((u, r) => store.respond(r.params.id, u, true)),
  );
  router.add(
    "POST",
    "/contact-requests/:id/decline",
    authed((u, r) => store.respond(r.params.id, u, false)),
  );
  return store;
}

/** Seeds the demo conversations between the seeded users, when they exist. */
export function seedConversations(store: ConversationStore, userIds: string[]): void {
  const [a, b, c] = userIds;
  if (!a || !b) return;
  store.addContact(a, b);
  const direct = store.openDirect(a, b);
  store.send(direct, b, { clientMessageId: "seed-1", text: "你好，欢迎使用言舟！" });
  store.send(direct, a, { clientMessageId: "seed-2", text: "收到，谢谢。" });
  if (c) {
    store.addContact(a, c);
    store.openDirect(a, c);
    const group = store.createGroup(a, [b, c], "言舟测试群", 1);
    store.send(group, c, { clientMessageId: "seed-3", text: "大家好" });
  }
}
