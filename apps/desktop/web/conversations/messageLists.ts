import type { ChatMessage, Conversation } from "../core/records";
import { mergeMessage } from "./messageHelpers";
import { markRecalledQuotes } from "./quotes";
import { compareSeq, seqAfter, seqValue } from "./seq";

/** Sorts ascending by seq as big integers; equal seqs keep their order. */
export function sortBySeq(messages: ChatMessage[]): ChatMessage[] {
  // Pages and live messages mostly arrive in order: a list that is already sorted is only copied.
  let ordered = true;
  for (let i = 1; i < messages.length && ordered; i++) ordered = !seqAfter(messages[i - 1].seq, messages[i].seq);
  if (ordered) return messages.slice();
  return messages
    .map((message, index) => ({ message, index, seq: seqValue(message.seq) }))
    .sort((a, b) => (a.seq < b.seq ? -1 : a.seq > b.seq ? 1 : a.index - b.index))
    .map((entry) => entry.message);
}

/** `held` with `incoming` merged in by id (new ids appended in arrival order); `held` is not changed. */
export function mergeById(held: readonly ChatMessage[], incoming: readonly ChatMessage[]): ChatMessage[] {
  const list = [...held];
  // Only the held copies of incoming ids are looked up, so only those are indexed.
  const wanted = new Set(incoming.map((m) => m.id));
  const indexById = new Map<string, number>();
  for (let i = 0; i < list.length; i++) if (wanted.has(list[i].id)) indexById.set(list[i].id, i);
  for (const message of incoming) {
    const index = indexById.get(message.id);
    if (index !== undefined) {
      list[index] = mergeMessage(list[index], message);
    } else {
      indexById.set(message.id, list.length);
      list.push(message);
    }
  }
  return list;
}

/** One message per id (later copies merged over earlier ones), ascending seq, recalled quotes marked. */
export function mergeMessages(messages: ChatMessage[]): ChatMessage[] {
  const byId = new Map<string, ChatMessage>();
  for (const message of messages) byId.set(message.id, mergeMessage(byId.get(message.id), message));
  return markRecalledQuotes(sortBySeq([...byId.values()]));
}

/** Of two snapshots of one conversation, the one to count unread messages from. */
export function preferConversation<T extends Pick<Conversation, "lastReadSeq" | "nextSeq">>(
  held: T | null | undefined,
  incoming: T,
): T {
  if (!held) return incoming;
  const readOrder = compareSeq(held.lastReadSeq, incoming.lastReadSeq);
  if (readOrder > 0) return held;
  if (String(held.lastReadSeq) === String(incoming.lastReadSeq) && compareSeq(held.nextSeq, incoming.nextSeq) > 0)
    return held;
  return incoming;
}

export interface UnreadSnapshot {
  lastReadSeq: string | number;
  nextSeq: string | number;
  unreadCount: number;
}

export function countUnread(conversation: UnreadSnapshot, messages: ChatMessage[], userId: string): number {
  const next = seqValue(conversation.nextSeq);
  const read = seqValue(conversation.lastReadSeq);
  let extra = 0;
  for (const message of messages) {
    if (message.senderUserId === userId) continue;
    const seq = seqValue(message.seq);
    if (seq > next && seq > read) extra += 1;
  }
  return (conversation.unreadCount ?? 0) + extra;
}
