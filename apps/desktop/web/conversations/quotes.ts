import type { ChatMessage, MessageQuote } from "../core/records";

const QUOTE_LIMIT = 160;

function quoteKind(message: ChatMessage): MessageQuote["kind"] {
  if (message.fileUnreadable) return "file";
  if (message.file) return message.file.mime?.startsWith("image/") ? "image" : "file";
  if (message.payloadKind === "ENCRYPTED") return "encrypted";
  return "text";
}

function summarySource(message: ChatMessage): string {
  if (message.fileUnreadable) return "[文件]";
  const file = message.file;
  if (file) {
    if (file.voiceDurationMs) return `[语音] ${Math.ceil(file.voiceDurationMs / 1000)}秒`;
    if (file.mime?.startsWith("image/")) return `[图片] ${file.filename}`;
    return `[文件] ${file.filename}`;
  }
  return message.text ?? "[加密消息]";
}

export function buildQuote(message: ChatMessage, senderName: string): MessageQuote {
  const summary = Array.from(summarySource(message).replace(/\s+/gu, " ").trim()).slice(0, QUOTE_LIMIT).join("");
  return {
    messageId: message.id,
    seq: message.seq,
    senderUserId: message.senderUserId,
    senderName,
    kind: quoteKind(message),
    summary,
    recalled: false,
  };
}

const recalledSummary = "原消息已撤回";

/** The message with its quote marked, when it quotes one of `recalled` and is not marked yet; else null. */
function withRecalledQuote(message: ChatMessage, recalled: ReadonlySet<string>): ChatMessage | null {
  const quote = message.quote;
  if (!quote || !recalled.has(quote.messageId)) return null;
  if (quote.recalled && quote.summary === recalledSummary) return null;
  return { ...message, quote: { ...quote, summary: recalledSummary, recalled: true } };
}

/** Marks quotes whose original is recalled: the given ids plus recalled messages of the list itself. */
export function markRecalledQuotes(messages: ChatMessage[], recalledIds: Iterable<string> = []): ChatMessage[] {
  const recalled = new Set(recalledIds);
  for (const message of messages) if (message.recalledAt) recalled.add(message.id);
  if (recalled.size === 0) return messages;
  // A quote marked already stays the same object, and a list with nothing to mark the same list:
  // the views and the cache see only what changed.
  let out: ChatMessage[] | null = null;
  messages.forEach((message, i) => {
    const marked = withRecalledQuote(message, recalled);
    if (!marked) return;
    out ??= messages.slice();
    out[i] = marked;
  });
  return out ?? messages;
}

/**
 * `markRecalledQuotes` for a list whose other messages are marked already and whose recalled messages are
 * `recalled`: only the messages at `positions` are looked at. The same list when none changes.
 */
export function markRecalledQuotesAt(
  messages: ChatMessage[],
  positions: readonly number[],
  recalled: ReadonlySet<string>,
): ChatMessage[] {
  if (recalled.size === 0) return messages;
  let out: ChatMessage[] | null = null;
  for (const i of positions) {
    const marked = withRecalledQuote((out ?? messages)[i], recalled);
    if (!marked) continue;
    out ??= messages.slice();
    out[i] = marked;
  }
  return out ?? messages;
}

export interface PendingSend {
  text: string;
  clientMessageId: string;
  quoteMessageId?: string | null;
}

export function isSameRetry(
  pending: PendingSend | null | undefined,
  text: string,
  quoteMessageId: string | null | undefined,
): boolean {
  if (!pending) return false;
  return pending.text === text && (pending.quoteMessageId ?? undefined) === (quoteMessageId ?? undefined);
}
