import type { ChatMessage } from "../core/records";
import { newestWindow, windowAround, type RowWindow } from "./messageWindow";
import { seqValue } from "./seq";

// The measures and pure decisions of the scrolling message list.

/** Within this distance of the bottom the list counts as at the bottom. */
const bottomThresholdPx = 48;
/** Within this distance of the top a scroll asks for older messages. */
export const topZonePx = 48;
/** Where the first unread row sits below the top when a conversation opens on it. */
export const unreadOffsetPx = 36;
/** Quiet time after the list moved itself before its position counts as the user's again. */
export const settleMs = 120;
/** How long after a wheel, touch or key the following scroll events count as the user's. */
export const userScrollWindowMs = 350;
/** How long the history-start notice stays. */
export const historyStartMs = 2_000;
/** How long the unread divider stays once everything it marked is read. */
export const dividerClearMs = 2_000;
/** Period of the read check. */
export const readTickMs = 100;
/** How long a row must stay visible to count as read. */
export const readDwellMs = 300;

/** A place in the list: the row at the top and its offset from the list's top edge. */
export interface ScrollAnchor {
  id: string;
  offset: number;
  /** The list was following the bottom. */
  follow: boolean;
}

export interface ScrollMetrics {
  scrollTop: number;
  scrollHeight: number;
  clientHeight: number;
}

export function remaining(m: ScrollMetrics): number {
  return m.scrollHeight - m.scrollTop - m.clientHeight;
}

export function atBottom(m: ScrollMetrics): boolean {
  return remaining(m) <= bottomThresholdPx;
}

export function doesNotFill(m: ScrollMetrics): boolean {
  return m.scrollHeight <= m.clientHeight + 1;
}

/** The first unread message from someone else between the entry read position and the entry newest seq. */
export function firstUnreadId(
  messages: ChatMessage[],
  userId: string,
  readSeq: string,
  nextSeq: string,
): string | undefined {
  const read = seqValue(readSeq);
  const next = seqValue(nextSeq);
  for (const m of messages) {
    if (m.senderUserId === userId) continue;
    const s = seqValue(m.seq);
    if (s > read && s <= next) return m.id;
  }
  return undefined;
}

/** Whether a row's visible part counts toward reading: at least half of the smaller of row and container. */
export function halfVisible(row: { top: number; bottom: number }, box: { top: number; bottom: number }): boolean {
  const height = row.bottom - row.top;
  if (height <= 0) return false;
  const visible = Math.min(row.bottom, box.bottom) - Math.max(row.top, box.top);
  return visible >= Math.min(height, box.bottom - box.top) / 2;
}

/** The row offset a focused message is brought to. */
export function focusOffset(clientHeight: number): number {
  return Math.max(unreadOffsetPx, clientHeight / 2 - 40);
}

/** The window a conversation opens with: around its saved place, around its first unread row, or at its newest rows. */
export function openingWindow(
  messages: ChatMessage[],
  saved: ScrollAnchor | null,
  unreadId: string | undefined,
): RowWindow {
  if (saved?.follow) return newestWindow(messages);
  for (const id of [saved?.id, unreadId]) {
    const index = id === undefined ? -1 : messages.findIndex((m) => m.id === id);
    if (index >= 0) return windowAround(messages, index);
  }
  return newestWindow(messages);
}
