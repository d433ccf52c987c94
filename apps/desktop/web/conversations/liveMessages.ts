import type { ChatMessage, Conversation } from "../core/records";
import { countUnread, mergeMessages, type UnreadSnapshot } from "./messageLists";
import { seqValue } from "./seq";

const liveSeenLimit = 2_000;

/** Insertion-ordered, bounded set of live message ids already seen. */
export class SeenIds {
  private readonly ids = new Set<string>();
  constructor(private readonly limit = liveSeenLimit) {}
  has(id: string): boolean {
    return this.ids.has(id);
  }
  add(id: string): void {
    this.ids.delete(id);
    this.ids.add(id);
    while (this.ids.size > this.limit) {
      const oldest = this.ids.values().next().value as string;
      this.ids.delete(oldest);
    }
  }
  clear(): void {
    this.ids.clear();
  }
  get size(): number {
    return this.ids.size;
  }
}

export interface LiveInputs {
  message: ChatMessage;
  conversation: Conversation | undefined;
  held: ChatMessage[];
  seen: { has(id: string): boolean };
}

export function isDuplicateLive({ message, conversation, held, seen }: LiveInputs): boolean {
  if (seen.has(message.id)) return true;
  if (held.some((m) => m.id === message.id)) return true;
  return seqValue(message.seq) <= seqValue(conversation?.lastReadSeq ?? "0");
}

/** A card's title while the app is locked: the product's name, so that the card names no one. */
export const lockedNotificationTitle = "言舟";

export function shouldNotify(
  message: ChatMessage,
  userId: string,
  selected: string,
  focused: boolean,
  duplicate: boolean,
): boolean {
  if (message.senderUserId === userId || duplicate) return false;
  return !(focused && message.conversationId === selected);
}

/** The unread count a notification card shows for a live message (never below 1). */
export function liveUnreadCount(
  snapshot: UnreadSnapshot | undefined,
  held: ChatMessage[],
  message: ChatMessage,
  userId: string,
): number {
  const base = snapshot ?? { lastReadSeq: "0", nextSeq: "0", unreadCount: 0 };
  const messages = mergeMessages([...held.filter((m) => m.id !== message.id), message]);
  return Math.max(1, countUnread(base, messages, userId));
}
