import type { ChatMessage } from "../core/records";

export const recallWindowMs = 120_000;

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

export function middleEllipsis(text: string, max = 40): string {
  const points = Array.from(text);
  if (points.length <= max) return text;
  const keep = Math.max(1, Math.floor((max - 3) / 2));
  return points.slice(0, keep).join("") + "..." + points.slice(points.length - keep).join("");
}

export function formatSize(bytes: number): string {
  const units = ["KB", "MB", "GB", "TB"];
  let v = Math.max(0, Number.isFinite(bytes) ? bytes : 0) / 1000;
  let unit = 0;
  while (v >= 1000 && unit < units.length - 1) {
    v /= 1000;
    unit += 1;
  }
  const decimals = v >= 100 ? 0 : v >= 10 ? 1 : 2;
  return `${v.toFixed(decimals)} ${units[unit]}`;
}

// What fetch's TypeError says when the network fails, in Chromium, WebKit and Firefox.
const FETCH_FAILURE = /Failed to fetch|Load failed|Could not connect|network connection was lost|NetworkError/i;

/**
 * The sentence a view shows for an error. Only the file service's calls
 * (`fileService` true) turn an unmapped server failure into the file-service
 * sentence; every other call falls back to its own text.
 */
export function errorText(error: unknown, fallback: string, fileService = false): string {
  const message = error instanceof Error ? error.message : "";
  const name = error instanceof Error ? error.name : "";
  if (message === "quote_unavailable") return "引用的原消息已撤回或不可访问，请取消引用后重新发送";
  // The platform names a failed decryption in `name`; a too-short chunk is refused before it.
  if (name === "OperationError" || message.includes("too small") || message.includes("OperationError")) {
    return "文件分片不完整，请让发送方重新发送";
  }
  if ((name === "TypeError" && FETCH_FAILURE.test(message)) || message.includes("Failed to fetch")) {
    return "网络连接失败，请检查网络后重试";
  }
  if (fileService && (message.startsWith("HTTP_") || message === "unauthorized"))
    return "文件服务请求失败，请重新登录后重试";
  if (message !== "" && /[\u3400-\u9fff]/u.test(message)) return message;
  return fallback;
}
