import type { ChatMessage } from "../core/records";

const recallWindowMs = 120_000;

export function showTimeBefore(
  message: ChatMessage,
  previous: ChatMessage | null | undefined,
  firstUnreadId: string | null | undefined,
): { showTime: boolean; showSender: boolean } {
  const showTime = !previous || Math.abs(Date.parse(message.acceptedAt) - Date.parse(previous.acceptedAt)) >= 300_000;
  const showSender =
    showTime ||
    Boolean(previous?.recalledAt) ||
    (firstUnreadId !== null && firstUnreadId !== undefined && message.id === firstUnreadId) ||
    previous?.senderUserId !== message.senderUserId;
  return { showTime, showSender };
}

export function canRecall(message: ChatMessage, userId: string, now: number = Date.now()): boolean {
  if (message.senderUserId !== userId || message.recalledAt) return false;
  const age = now - Date.parse(message.acceptedAt);
  return Number.isFinite(age) && age >= 0 && age < recallWindowMs;
}

export function mergeMessage(held: ChatMessage | null | undefined, incoming: ChatMessage): ChatMessage {
  if (!held) return incoming;
  if (held.recalledAt) return held;
  if (held.quote?.recalled && incoming.quote && incoming.quote.messageId === held.quote.messageId) {
    return { ...incoming, quote: held.quote };
  }
  return incoming;
}

export function toRecalled(message: ChatMessage, recalledAt: string): ChatMessage {
  return { ...message, recalledAt, quote: null, text: null, file: null, encryptedPayload: null };
}
