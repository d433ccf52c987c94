import type { ChatMessage, Conversation } from "../core/records";
import { mergeMessage } from "./messageHelpers";
import { markRecalledQuotes, markRecalledQuotesAt } from "./quotes";
import { compareSeq, seqAfter, seqValue } from "./seq";

/** Whether `messages` ascend by seq from index `from - 1` on. */
function inSeqOrder(messages: readonly ChatMessage[], from = 1): boolean {
  for (let i = Math.max(1, from); i < messages.length; i++) {
    if (seqAfter(messages[i - 1].seq, messages[i].seq)) return false;
  }
  return true;
}

/** Lists `mergePage` made: in seq order, so that merging into one again checks only the changed part. */
const orderedLists = new WeakSet<readonly ChatMessage[]>();

/** Sorts ascending by seq as big integers; equal seqs keep their order. */
function sortBySeq(messages: ChatMessage[]): ChatMessage[] {
  // Pages and live messages mostly arrive in order: a list that is already sorted is only copied.
  if (inSeqOrder(messages)) return messages.slice();
  return messages
    .map((message, index) => ({ message, index, seq: seqValue(message.seq) }))
    .sort((a, b) => (a.seq < b.seq ? -1 : a.seq > b.seq ? 1 : a.index - b.index))
    .map((entry) => entry.message);
}

/** A conversation's held list with a page of messages merged in, and what the message cache writes of it. */
export interface MergedPage {
  /** One message per id (a held copy merged with the new one), ascending seq, recalled quotes marked. */
  list: ChatMessage[];
  /**
   * The page's messages as they stand in `list`, in page order, then every message of `list` whose quote
   * the marking rebuilt (so quotes of a recalled message are written again with the mark).
   */
  batch: ChatMessage[];
}

/** What `mergePage` knows of a list it made: where each id last stands in it, and its recalled ids. */
interface ListFacts {
  indexById: Map<string, number>;
  recalled: Set<string>;
}

/**
 * The facts of the newest list made from a list by `mergePage` only: merging a page into that list
 * takes them over for the result (lists are never changed in place), so a page merged into a long held
 * list looks at its own messages instead of going through every held one. A list whose facts moved on,
 * or one from elsewhere, is gone through afresh when a page is merged into it.
 */
const listFacts = new WeakMap<readonly ChatMessage[], ListFacts>();

function takeFacts(list: readonly ChatMessage[]): ListFacts {
  const facts = listFacts.get(list);
  if (facts) {
    listFacts.delete(list);
    return facts;
  }
  const indexById = new Map<string, number>();
  const recalled = new Set<string>();
  for (let i = 0; i < list.length; i++) {
    indexById.set(list[i].id, i);
    if (list[i].recalledAt) recalled.add(list[i].id);
  }
  return { indexById, recalled };
}

/** Merges `incoming` into `held` by id (new ids appended in arrival order), orders and marks the result once. */
export function mergePage(held: readonly ChatMessage[], incoming: readonly ChatMessage[]): MergedPage {
  const merged = [...held];
  // Every id of `merged` with its last index, and its recalled ids, kept up to date as the page goes in.
  const facts = takeFacts(held);
  const { indexById } = facts;
  // The first index whose message changed: a held list in order needs its order checked only from there.
  let changedFrom = merged.length;
  // Where each message of the page went, in page order.
  const at: number[] = [];
  for (const message of incoming) {
    const index = indexById.get(message.id);
    if (index !== undefined) {
      merged[index] = mergeMessage(merged[index], message);
      changedFrom = Math.min(changedFrom, index);
      at.push(index);
    } else {
      indexById.set(message.id, merged.length);
      at.push(merged.length);
      merged.push(message);
    }
  }
  // A held copy that was recalled stays so (`mergeMessage`): recalled ids only come in with the page.
  let recalledCame = false;
  for (const i of at) {
    if (merged[i].recalledAt && !facts.recalled.has(merged[i].id)) {
      facts.recalled.add(merged[i].id);
      recalledCame = true;
    }
  }
  const madeHere = orderedLists.has(held);
  const inOrder = inSeqOrder(merged, madeHere ? changedFrom : 1);
  const sorted = inOrder ? merged : sortBySeq(merged);
  // A list made here has every quote of its recalled messages marked: unless the page brings a recall,
  // only the page's own messages can need the mark.
  const list =
    madeHere && inOrder && !recalledCame
      ? markRecalledQuotesAt(sorted, at, facts.recalled)
      : markRecalledQuotes(sorted);
  orderedLists.add(list);
  // The marking keeps every message where it stands; a sort moves them, and the next merge starts afresh.
  if (inOrder) listFacts.set(list, facts);
  if (list === sorted) return { list, batch: at.map((i) => merged[i]) };
  const wanted = new Set(incoming.map((m) => m.id));
  const final = new Map<string, ChatMessage>();
  const rebuilt: ChatMessage[] = [];
  list.forEach((m, i) => {
    if (m !== sorted[i]) rebuilt.push(m);
    if (wanted.has(m.id)) final.set(m.id, m);
  });
  return { list, batch: [...incoming.map((m) => final.get(m.id) ?? m), ...rebuilt] };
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

/** The snapshot's unread count plus the held messages of others above both its marks (`messages` ascending by seq). */
export function countUnread(conversation: UnreadSnapshot, messages: ChatMessage[], userId: string): number {
  const next = seqValue(conversation.nextSeq);
  const read = seqValue(conversation.lastReadSeq);
  const bound = next > read ? next : read;
  let extra = 0;
  // Only the newest messages can be above the marks: the walk stops at the first one that is not, so a
  // long held history costs nothing on every render.
  for (let i = messages.length - 1; i >= 0; i--) {
    const message = messages[i];
    if (seqValue(message.seq) <= bound) break;
    if (message.senderUserId !== userId) extra += 1;
  }
  return (conversation.unreadCount ?? 0) + extra;
}
