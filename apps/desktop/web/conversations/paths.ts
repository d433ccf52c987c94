// Every id that goes into a URL path or query is percent-encoded, so an id
// holding "/", "?" or "#" cannot change which resource a request names.
import { urlComponent } from "../core/text";

export function conversationPath(conversationId: string, rest = ""): string {
  return `/conversations/${urlComponent(conversationId)}${rest}`;
}

export function contactRequestPath(requestId: string, action: "accept" | "decline"): string {
  return `/contact-requests/${urlComponent(requestId)}/${action}`;
}

export function isAbortError(error: unknown, signal?: AbortSignal): boolean {
  if (signal?.aborted) return true;
  return typeof error === "object" && error !== null && (error as { name?: unknown }).name === "AbortError";
}

export function errorStatus(error: unknown): number | undefined {
  if (typeof error !== "object" || error === null) return undefined;
  const status = (error as { status?: unknown }).status;
  return typeof status === "number" ? status : undefined;
}
