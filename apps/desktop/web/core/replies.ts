// What the page needs from each of the chat server's success replies. A reply
// that lacks it is refused whole with an `ApiError`, before anything is stored
// or shown, so the caller shows its own failure text and keeps what it held.
// Each reader checks the fields its caller uses and passes every other key
// through as the server sent it.
import { ApiError, UNEXPECTED_REPLY } from "./apiError";
import type { AuthSession, ChatMessage, ContactRequest, Conversation, UserSummary } from "./records";
import { cleanFileName } from "./text";

type Fields = Record<string, unknown>;

class ShapeError extends Error {}

function refuse(what: string): never {
  throw new ShapeError(what);
}

/** Runs a reader over a reply; a shape fault becomes the `ApiError` the callers know. */
function reading<T>(read: (body: unknown) => T): (body: unknown) => T {
  return (body) => {
    try {
      return read(body);
    } catch (error) {
      if (!(error instanceof ShapeError)) throw error;
      const fault = new ApiError(200, UNEXPECTED_REPLY);
      fault.cause = error.message;
      throw fault;
    }
  };
}

function object(value: unknown, what: string): Fields {
  if (typeof value !== "object" || value === null || Array.isArray(value)) refuse(`${what}: not an object`);
  return value as Fields;
}

function list(value: unknown, what: string): unknown[] {
  if (!Array.isArray(value)) refuse(`${what}: not a list`);
  return value;
}

function text(o: Fields, key: string, what: string): void {
  if (typeof o[key] !== "string") refuse(`${what}.${key}: not a text`);
}

function id(o: Fields, key: string, what: string): void {
  if (typeof o[key] !== "string" || o[key] === "") refuse(`${what}.${key}: not an id`);
}

function flag(o: Fields, key: string, what: string): void {
  if (typeof o[key] !== "boolean") refuse(`${what}.${key}: not a boolean`);
}

function count(o: Fields, key: string, what: string): void {
  const v = o[key];
  if (typeof v !== "number" || !Number.isSafeInteger(v) || v < 0) refuse(`${what}.${key}: not a count`);
}

/** A sequence number: decimal digits, or a non-negative whole number. */
function seq(o: Fields, key: string, what: string): void {
  const v = o[key];
  const ok = typeof v === "string" ? /^\d+$/.test(v) : typeof v === "number" && Number.isSafeInteger(v) && v >= 0;
  if (!ok) refuse(`${what}.${key}: not a sequence number`);
}

function optional(o: Fields, key: string, check: (o: Fields, key: string, what: string) => void, what: string): void {
  if (o[key] !== undefined && o[key] !== null) check(o, key, what);
}

function textOrNull(o: Fields, key: string, what: string): void {
  if (o[key] !== null) text(o, key, what);
}

function checkUser(value: unknown, what: string): UserSummary {
  const u = object(value, what);
  id(u, "id", what);
  text(u, "displayName", what);
  text(u, "accountNumber", what);
  count(u, "avatarId", what);
  optional(u, "online", flag, what);
  optional(u, "lastReadSeq", seq, what);
  return u as unknown as UserSummary;
}

/** Whether `check` finds the part usable; a fault in it is the part's alone. */
function usable(check: () => void): boolean {
  try {
    check();
    return true;
  } catch (error) {
    if (error instanceof ShapeError) return false;
    throw error;
  }
}

/** A byte count in decimal text, as file sizes travel. */
function size(o: Fields, key: string, what: string): void {
  const v = o[key];
  if (typeof v !== "string" || !/^\d{1,16}$/.test(v) || !Number.isSafeInteger(Number(v)))
    refuse(`${what}.${key}: not a size`);
}

/** What the file card, the previews and the downloads read of a file descriptor. */
function checkFile(value: unknown, what: string): void {
  const f = object(value, what);
  id(f, "id", what);
  optional(f, "conversationId", text, what);
  text(f, "filename", what);
  f.filename = cleanFileName(f.filename as string);
  size(f, "size", what);
  text(f, "mime", what);
  optional(f, "chunkCount", count, what);
  optional(f, "voiceDurationMs", count, what);
}

/** What the quote block and the jump to the quoted message read. */
function checkQuote(value: unknown, what: string): void {
  const q = object(value, what);
  id(q, "messageId", what);
  text(q, "senderName", what);
  text(q, "summary", what);
  optional(q, "seq", seq, what);
  optional(q, "senderUserId", text, what);
  optional(q, "recalled", flag, what);
}

/**
 * A message is refused when what places its row is missing (id, seq, sender, time, text);
 * a file or quote the views cannot show is taken out and marked, and the row says so.
 */
function checkMessage(value: unknown, what: string): ChatMessage {
  const m = object(value, what);
  id(m, "id", what);
  id(m, "conversationId", what);
  text(m, "senderUserId", what);
  if (typeof m.seq !== "string" || !/^\d+$/.test(m.seq)) refuse(`${what}.seq: not a decimal text`);
  text(m, "acceptedAt", what);
  textOrNull(m, "text", what);
  optional(m, "recalledAt", text, what);
  let message = m;
  if (m.file !== undefined && m.file !== null && !usable(() => checkFile(m.file, `${what}.file`))) {
    message = { ...message, file: null, fileUnreadable: true };
  }
  if (m.quote !== undefined && m.quote !== null && !usable(() => checkQuote(m.quote, `${what}.quote`))) {
    message = { ...message, quote: null, quoteUnreadable: true };
  }
  return message as unknown as ChatMessage;
}

const messageList = (value: unknown, what: string): ChatMessage[] =>
  list(value, what).map((m, i) => checkMessage(m, `${what}[${i}]`));

function checkConversation(value: unknown, what: string): Conversation {
  const c = object(value, what);
  id(c, "id", what);
  if (c.kind !== "DIRECT" && c.kind !== "GROUP") refuse(`${what}.kind: neither DIRECT nor GROUP`);
  text(c, "createdAt", what);
  seq(c, "lastReadSeq", what);
  seq(c, "nextSeq", what);
  count(c, "unreadCount", what);
  if (c.lastMessage !== null) {
    const last = object(c.lastMessage, `${what}.lastMessage`);
    id(last, "id", `${what}.lastMessage`);
    seq(last, "seq", `${what}.lastMessage`);
    textOrNull(last, "text", `${what}.lastMessage`);
    text(last, "acceptedAt", `${what}.lastMessage`);
  }
  if (c.kind === "DIRECT") {
    checkUser(c.otherUser, `${what}.otherUser`);
  } else {
    const g = object(c.group, `${what}.group`);
    text(g, "name", `${what}.group`);
    count(g, "avatarId", `${what}.group`);
    count(g, "memberCount", `${what}.group`);
    optional(g, "ownerUserId", text, `${what}.group`);
  }
  return c as unknown as Conversation;
}

/** POST /auth/login and /auth/refresh: the tokens, and the session the page keeps. */
export const sessionReply = reading(
  (body): { accessToken: string; refreshToken: string | null; session: AuthSession } => {
    const b = object(body, "session");
    id(b, "accessToken", "session");
    optional(b, "refreshToken", id, "session");
    id(b, "sessionId", "session");
    id(b, "deviceId", "session");
    checkUser(b.user, "session.user");
    const { accessToken, refreshToken, ...session } = b;
    return {
      accessToken: accessToken as string,
      refreshToken: typeof refreshToken === "string" ? refreshToken : null,
      session: session as AuthSession,
    };
  },
);

/** GET /conversations. */
export const conversationList = reading((body): Conversation[] =>
  list(object(body, "reply").conversations, "conversations").map((c, i) => checkConversation(c, `conversations[${i}]`)),
);

/** GET /contact-requests. */
export const contactRequestList = reading((body): ContactRequest[] =>
  list(object(body, "reply").incoming, "incoming").map((value, i) => {
    const what = `incoming[${i}]`;
    const r = object(value, what);
    id(r, "id", what);
    checkUser(r.user, `${what}.user`);
    text(r, "message", what);
    text(r, "createdAt", what);
    return r as unknown as ContactRequest;
  }),
);

/** A page of messages before or after a seq, and of recalls: the messages and whether more exist. */
export const messagePage = reading((body): { messages: ChatMessage[]; hasMore: boolean } => {
  const b = object(body, "reply");
  flag(b, "hasMore", "reply");
  return { messages: messageList(b.messages, "messages"), hasMore: b.hasMore as boolean };
});

/** The page around one message. */
export const messagesAround = reading((body): { messages: ChatMessage[]; hasOlder: boolean; hasNewer: boolean } => {
  const b = object(body, "reply");
  flag(b, "hasOlder", "reply");
  flag(b, "hasNewer", "reply");
  return {
    messages: messageList(b.messages, "messages"),
    hasOlder: b.hasOlder as boolean,
    hasNewer: b.hasNewer as boolean,
  };
});

/** A message pushed over the socket, in the page's form: refused or marked as a reply's would be. */
export const liveMessage = reading((message: unknown): ChatMessage => checkMessage(message, "live message"));

/** A sent or recalled message. */
export const messageReply = reading((body): ChatMessage => checkMessage(object(body, "reply").message, "message"));

/** POST /conversations/{id}/read. */
export const readCursorReply = reading(
  (body): { lastReadSeq: string | number; unreadCount: number; nextSeq: string | number } => {
    const b = object(body, "reply");
    seq(b, "lastReadSeq", "reply");
    count(b, "unreadCount", "reply");
    seq(b, "nextSeq", "reply");
    return b as { lastReadSeq: string | number; unreadCount: number; nextSeq: string | number };
  },
);

/** An accepted contact request: the conversation it opened, when the server names one. */
export const acceptedRequest = reading((body): { conversationId?: string } => {
  if (body === null) return {};
  const b = object(body, "reply");
  optional(b, "conversationId", text, "reply");
  return typeof b.conversationId === "string" ? { conversationId: b.conversationId } : {};
});

/** GET /conversations/{id}/members. */
export const memberList = reading((body): Array<UserSummary & { online: boolean; role: string }> =>
  list(object(body, "reply").members, "members").map((value, i) => {
    const what = `members[${i}]`;
    const m = checkUser(value, what) as unknown as Fields;
    flag(m, "online", what);
    text(m, "role", what);
    return m as unknown as UserSummary & { online: boolean; role: string };
  }),
);

/** GET /devices/key-backups: the list; a backup that cannot be used is skipped where it is read. */
export const keyBackupList = reading((body): unknown[] => list(object(body, "reply").backups, "backups"));

/** GET /conversations/{id}/file-devices. */
export const fileDeviceList = reading(
  (body): { devices: Array<{ deviceId: string; publicKey: string }>; missingMemberKeys: number } => {
    const b = object(body, "reply");
    count(b, "missingMemberKeys", "reply");
    const devices = list(b.devices, "devices").map((value, i) => {
      const d = object(value, `devices[${i}]`);
      id(d, "deviceId", `devices[${i}]`);
      text(d, "publicKey", `devices[${i}]`);
      return d as { deviceId: string; publicKey: string };
    });
    return { devices, missingMemberKeys: b.missingMemberKeys as number };
  },
);
