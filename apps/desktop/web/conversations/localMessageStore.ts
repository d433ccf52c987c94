import { argsJsonText, type ArgsJsonText } from "../core/ipc/argsJson";
import type { CachedMessage } from "../core/ipc/records";
import type { ChatMessage, Conversation } from "../core/records";
import { mergePage, type MergedPage } from "./messageLists";
import { seqValue, smallSeq } from "./seq";
import { toWellFormed } from "../core/text";

/**
 * Sends the JSON text of the `cache_messages` arguments to the shell. The
 * text is built here because `seq` must reach the shell as an exact 64-bit
 * integer literal, and a JS number is exact only up to 2^53.
 */
export type CacheSender = (argsJson: ArgsJsonText<"cache_messages">) => Promise<unknown>;

let sender: CacheSender = async () => {
  throw new Error("消息缓存尚未连接");
};

export function setCacheSender(next: CacheSender): void {
  sender = next;
}

// Page-wide copy of every message handed to the cache, per conversation,
// ascending seq. Emptied when the user signs out.
const memoryMessages = new Map<string, ChatMessage[]>();

export function clearMemoryMessages(): void {
  memoryMessages.clear();
}

export function memoryMessagesOf(conversationId: string): readonly ChatMessage[] {
  return memoryMessages.get(conversationId) ?? [];
}

/** The largest seq the shell's store holds: its column is a signed 64-bit integer. */
const largestStoredSeq = 9_223_372_036_854_775_807n;

/** Makes every text and key of the message well formed on its way into JSON. */
function wellFormedJson(_key: string, value: unknown): unknown {
  if (typeof value === "string") return toWellFormed(value);
  if (typeof value !== "object" || value === null || Array.isArray(value)) return value;
  return Object.fromEntries(Object.entries(value).map(([k, v]) => [toWellFormed(k), v]));
}

/**
 * The record of a message, every text of it well formed. JSON.stringify writes a lone surrogate of any
 * text or key as a `\ud800`–`\udfff` escape, so when the message's JSON text has no `\ud` in it, none of
 * its texts holds one and the record takes them as they stand. Only the rest goes through
 * `toWellFormed` and the replacer, which costs the engine its fast path (and a copy of every object).
 */
function cacheRecord(message: ChatMessage, seq: number): CachedMessage {
  const messageJson = JSON.stringify(message);
  if (!messageJson.includes("\\ud")) {
    return {
      id: message.id,
      conversationId: message.conversationId,
      senderUserId: message.senderUserId,
      seq,
      text: message.text ?? "",
      acceptedAt: message.acceptedAt,
      messageJson,
    };
  }
  return {
    id: toWellFormed(message.id),
    conversationId: toWellFormed(message.conversationId),
    senderUserId: toWellFormed(message.senderUserId),
    seq,
    text: toWellFormed(message.text ?? ""),
    acceptedAt: toWellFormed(message.acceptedAt),
    messageJson: JSON.stringify(message, wellFormedJson),
  };
}

/**
 * The key of a record's seq in the JSON text of a batch. A quote inside a JSON string is escaped, so
 * every match is the key of one record, in the records' order.
 */
const seqKey = '"seq":';

/**
 * The JSON text of a batch whose records went with seq 0 where `exact` holds a seq: those digits are
 * put in place of the 0, record by record.
 */
function withExactSeqs(text: string, exact: readonly (bigint | null)[]): string {
  let out = "";
  let copied = 0;
  let key = 0;
  for (const seq of exact) {
    key = text.indexOf(seqKey, key) + seqKey.length;
    if (seq === null) continue;
    out += text.slice(copied, key) + seq.toString();
    copied = key + 1;
  }
  return out + text.slice(copied);
}

/**
 * The JSON text of the `cache_messages` arguments for a batch, or null when no record of it can be
 * stored. The shell refuses a whole call for one record it cannot take, so a record whose seq does
 * not fit its column stays out (it lives on in the page's copy), and texts go well formed.
 */
function cacheMessagesArgsJson(batch: ChatMessage[]): ArgsJsonText<"cache_messages"> | null {
  const records: CachedMessage[] = [];
  // A seq exact as a JS number goes as that number; any other goes as 0, its digits put in afterwards:
  // `exact` holds them record by record (null for the rest) once a batch has one.
  let exact: (bigint | null)[] | null = null;
  for (const message of batch) {
    const small = smallSeq(message.seq);
    if (small !== null) {
      exact?.push(null);
      records.push(cacheRecord(message, small));
      continue;
    }
    const seq = seqValue(message.seq);
    if (seq > largestStoredSeq) continue;
    exact ??= records.map(() => null);
    exact.push(seq);
    records.push(cacheRecord(message, 0));
  }
  if (records.length === 0) return null;
  // One native serialisation for the usual batch, where every seq is exact as a number.
  const exactSeqs = exact;
  return argsJsonText(
    "cache_messages",
    { messages: records },
    exactSeqs ? (args) => withExactSeqs(JSON.stringify(args), exactSeqs) : undefined,
  );
}

/** Sends a batch, if any record of it can be stored. */
function sendBatch(batch: ChatMessage[]): Promise<unknown> {
  const json = cacheMessagesArgsJson(batch);
  return json === null ? Promise.resolve(null) : sender(json);
}

/** Merges the batch into the page-wide copy and returns the records to write, in order. */
function prepareCacheBatch(messages: ChatMessage[]): ChatMessage[] {
  if (messages.length === 0) return [];
  const byConversation = new Map<string, ChatMessage[]>();
  for (const message of messages) {
    const group = byConversation.get(message.conversationId);
    if (group) group.push(message);
    else byConversation.set(message.conversationId, [message]);
  }
  // Each conversation's part merged once; the batch keeps the caller's order, then the rebuilt quotes.
  const held = new Map<string, Map<string, ChatMessage>>();
  const rebuilt: ChatMessage[] = [];
  for (const [conversationId, incoming] of byConversation) {
    const { list, batch } = mergePage(memoryMessages.get(conversationId) ?? [], incoming);
    memoryMessages.set(conversationId, list);
    held.set(conversationId, new Map(batch.slice(0, incoming.length).map((m) => [m.id, m])));
    rebuilt.push(...batch.slice(incoming.length));
  }
  return [...messages.map((m) => held.get(m.conversationId)?.get(m.id) ?? m), ...rebuilt];
}

export function cacheMessages(messages: ChatMessage[]): Promise<unknown> {
  return sendBatch(prepareCacheBatch(messages));
}

/**
 * The same for one conversation whose page the caller has already merged into its held list with
 * `mergePage`: that list becomes the page-wide copy, and the merge's batch is written as it stands.
 */
export function cacheMergedPage(conversationId: string, merged: MergedPage): Promise<unknown> {
  memoryMessages.set(conversationId, merged.list);
  return sendBatch(merged.batch);
}

// --- local deletions -------------------------------------------------------

export interface KeyValueStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

export function deletedMessagesKey(userId: string): string {
  return `velmio:deleted-messages:${userId}`;
}

export function deletionKey(conversationId: string, messageId: string): string {
  return JSON.stringify([conversationId, messageId]);
}

export function loadDeletedMessages(userId: string, storage: KeyValueStorage): Set<string> {
  const value: unknown = JSON.parse(storage.getItem(deletedMessagesKey(userId)) ?? "[]");
  if (!Array.isArray(value) || !value.every((v) => typeof v === "string")) {
    throw new Error("本地消息删除记录损坏");
  }
  return new Set(value);
}

export function addDeletedMessage(
  userId: string,
  conversationId: string,
  messageId: string,
  storage: KeyValueStorage,
): Set<string> {
  const set = loadDeletedMessages(userId, storage);
  set.add(deletionKey(conversationId, messageId));
  storage.setItem(deletedMessagesKey(userId), JSON.stringify([...set]));
  return set;
}

function isDeleted(deleted: ReadonlySet<string>, conversationId: string, messageId: string): boolean {
  return deleted.has(deletionKey(conversationId, messageId));
}

export function previewAfterDeletion(
  conversation: Conversation,
  messages: ChatMessage[],
  deleted: ReadonlySet<string>,
): Conversation {
  const last = conversation.lastMessage;
  if (!last || !isDeleted(deleted, conversation.id, last.id)) return conversation;
  const bound = seqValue(last.seq);
  let best: ChatMessage | null = null;
  for (const m of messages) {
    const seq = seqValue(m.seq);
    if (seq >= bound || isDeleted(deleted, conversation.id, m.id)) continue;
    if (!best || seq > seqValue(best.seq)) best = m;
  }
  if (!best) return { ...conversation, lastMessage: null };
  const text = best.recalledAt
    ? "消息已撤回"
    : best.file
      ? best.file.voiceDurationMs
        ? `[语音] ${Math.ceil(best.file.voiceDurationMs / 1000)}秒`
        : `[文件] ${best.file.filename}`
      : (best.text ?? "");
  return { ...conversation, lastMessage: { id: best.id, seq: best.seq, acceptedAt: best.acceptedAt, text } };
}

// The last filtered copy of each list: the same list under the same deletions
// gives the same array, so views can tell a changed list from a re-render.
const filteredLists = new WeakMap<ChatMessage[], { deleted: ReadonlySet<string>; shown: ChatMessage[] }>();

export function withoutDeleted(
  map: Record<string, ChatMessage[]>,
  deleted: ReadonlySet<string>,
): Record<string, ChatMessage[]> {
  const out: Record<string, ChatMessage[]> = {};
  for (const [conversationId, list] of Object.entries(map)) {
    if (deleted.size === 0) {
      out[conversationId] = list;
      continue;
    }
    const held = filteredLists.get(list);
    if (held && held.deleted === deleted) {
      out[conversationId] = held.shown;
      continue;
    }
    const filtered = list.filter((m) => !isDeleted(deleted, conversationId, m.id));
    const shown = filtered.length === list.length ? list : filtered;
    filteredLists.set(list, { deleted, shown });
    out[conversationId] = shown;
  }
  return out;
}
