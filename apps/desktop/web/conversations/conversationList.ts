import type { ChatMessage, Conversation } from "../core/records";
import { maxSeq, seqAbove } from "./seq";

type LastMessage = NonNullable<Conversation["lastMessage"]>;

/**
 * Folds a fresh server list into the held one: the server's order and
 * membership win, but sequence fields never move backwards and a newer held
 * preview survives a stale answer.
 */
export function mergeConversationList(held: Conversation[], incoming: Conversation[]): Conversation[] {
  const byId = new Map(held.map((c) => [c.id, c]));
  let changed = held.length !== incoming.length;
  const merged = incoming.map((server, i) => {
    const previous = byId.get(server.id);
    if (!previous) {
      changed = true;
      return server;
    }
    const keepPreview =
      previous.lastMessage != null && seqAbove(previous.lastMessage.seq, server.lastMessage?.seq ?? "0");
    const next = {
      ...server,
      lastReadSeq: maxSeq(previous.lastReadSeq, server.lastReadSeq),
      nextSeq: maxSeq(previous.nextSeq, server.nextSeq),
      lastMessage: keepPreview ? previous.lastMessage : server.lastMessage,
    };
    // A record that brings nothing new stays the held object.
    if (!sameJson(next, previous)) {
      changed = true;
      return next;
    }
    if (held[i] !== previous) changed = true;
    return previous;
  });
  // A list that brings nothing new is the held list itself.
  return changed ? merged : held;
}

/** Whether two values read from JSON are equal, member by member. */
export function sameJson(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const x = a as Record<string, unknown>;
  const y = b as Record<string, unknown>;
  const keys = Object.keys(x);
  if (keys.length !== Object.keys(y).length) return false;
  return keys.every((k) => Object.prototype.hasOwnProperty.call(y, k) && sameJson(x[k], y[k]));
}

function conversationName(conversation: Conversation): string {
  return (conversation.kind === "GROUP" ? conversation.group?.name : conversation.otherUser?.displayName) ?? "";
}

/** The preview text of a message as the sidebar shows it. */
function previewText(message: ChatMessage): string {
  if (message.fileUnreadable) return "[文件]";
  if (message.file) {
    return message.file.voiceDurationMs
      ? `[语音] ${Math.ceil(message.file.voiceDurationMs / 1000)}秒`
      : `[文件] ${message.file.filename}`;
  }
  return message.text ?? "";
}

function liveLastMessage(message: ChatMessage): LastMessage {
  return { id: message.id, seq: message.seq, text: previewText(message), acceptedAt: message.acceptedAt };
}

/** A live message advances the held conversation's newest seq and preview. */
export function applyLiveMessage(conversation: Conversation, message: ChatMessage): Conversation {
  if (conversation.lastMessage && !seqAbove(message.seq, conversation.lastMessage.seq)) return conversation;
  return { ...conversation, nextSeq: message.seq, lastMessage: liveLastMessage(message) };
}

/**
 * A read receipt moves the other user's read mark, and only when the reader
 * is that other user: the server also echoes our own reads from other devices.
 */
export function applyReceipt(
  conversations: Conversation[],
  receipt: { conversationId: string; userId: string; seq: string },
): Conversation[] {
  return conversations.map((c) => {
    if (c.id !== receipt.conversationId || !c.otherUser || c.otherUser.id !== receipt.userId) return c;
    const lastReadSeq = maxSeq(c.otherUser.lastReadSeq ?? "0", receipt.seq);
    if (lastReadSeq === c.otherUser.lastReadSeq) return c;
    return { ...c, otherUser: { ...c.otherUser, lastReadSeq } };
  });
}

export function applyProfileUpdate(
  conversations: Conversation[],
  update: { userId: string; displayName: string; avatarId: number },
): Conversation[] {
  return conversations.map((c) =>
    c.otherUser?.id === update.userId
      ? { ...c, otherUser: { ...c.otherUser, displayName: update.displayName, avatarId: update.avatarId } }
      : c,
  );
}

export interface SidebarInputs {
  conversations: Conversation[];
  searchQuery: string;
  /** Held messages per conversation, already without the locally deleted ones. */
  messages: Map<string, ChatMessage[]> | Record<string, ChatMessage[]>;
}

function heldMessages(messages: SidebarInputs["messages"], id: string): ChatMessage[] {
  return (messages instanceof Map ? messages.get(id) : messages[id]) ?? [];
}

function matchesQuery(conversation: Conversation, held: ChatMessage[], query: string): boolean {
  const q = query.trim().toLocaleLowerCase();
  if (q === "") return true;
  if (conversationName(conversation).toLocaleLowerCase().includes(q)) return true;
  if (conversation.kind === "DIRECT" && (conversation.otherUser?.accountNumber ?? "").includes(q)) return true;
  return held.some(
    (m) => (m.text ?? "").toLocaleLowerCase().includes(q) || (m.file?.filename ?? "").toLocaleLowerCase().includes(q),
  );
}

function activityKey(c: Conversation): string {
  return c.lastMessage?.acceptedAt ?? c.createdAt ?? "";
}

function compareForSidebar(a: Conversation, b: Conversation): number {
  if (a.kind !== b.kind) return a.kind === "DIRECT" ? -1 : 1;
  if (
    a.kind === "DIRECT" &&
    a.otherUser &&
    b.otherUser &&
    Boolean(a.otherUser.online) !== Boolean(b.otherUser.online)
  ) {
    return a.otherUser.online ? -1 : 1;
  }
  const ka = activityKey(a);
  const kb = activityKey(b);
  return ka === kb ? 0 : ka > kb ? -1 : 1;
}

/** Filters by the search query and orders the list; Array.prototype.sort is stable. */
export function sidebarOrder(inputs: SidebarInputs): Conversation[] {
  return inputs.conversations
    .filter((c) => matchesQuery(c, heldMessages(inputs.messages, c.id), inputs.searchQuery))
    .slice()
    .sort(compareForSidebar);
}
