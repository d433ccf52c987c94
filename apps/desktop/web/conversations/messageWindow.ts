import type { ChatMessage } from "../core/records";
import { seqValue } from "./seq";

// A long conversation renders only a run of its held messages: the window.
// It grows by a step toward the end the user scrolls to and gives up rows at
// the far end, so the document keeps a bounded number of rows however much
// history is held. The list session moves it as it loads pages, so the
// visible row stays in place while rows come and go above it.

/** Rows rendered at most. */
export const windowMaxRows = 150;
/** Rows added at a time when the user nears an end of the window. */
export const windowStepRows = 50;
/** Rows rendered when a conversation opens at its newest messages. */
export const windowOpenRows = 60;
/** Rows kept above a row that the window is placed around. */
export const windowLeadRows = 20;

export interface RowWindow {
  /** Id of the first rendered row (null while nothing is held). */
  startId: string | null;
  startSeq: string;
  /** The window starts at the first held message: older rows that arrive join it. */
  fromFirst: boolean;
  /** Id of the last rendered row (null while nothing is held). */
  endId: string | null;
  endSeq: string;
  /** The window runs through the newest held message: newer rows that arrive join it. */
  toNewest: boolean;
  /** The end kept when the window has to give up rows. */
  keep: "start" | "end";
}

export interface WindowSlice {
  start: number;
  end: number;
  window: RowWindow;
}

/** The window over the newest messages. */
export function newestWindow(messages: readonly ChatMessage[], rows = windowOpenRows): RowWindow {
  return windowOf(messages, Math.max(0, messages.length - rows), messages.length, "end");
}

/** A window with the message at `index` near its top. */
export function windowAround(messages: readonly ChatMessage[], index: number): RowWindow {
  const start = Math.max(0, Math.min(index, messages.length - 1) - windowLeadRows);
  return windowOf(messages, start, Math.min(messages.length, start + windowOpenRows), "start");
}

/**
 * Index range of the window over the current messages. Rows that arrived
 * beyond an end that reached the held end join it, a step at a time, so the
 * rows already shown stay (newer rows join a window that keeps its end all at
 * once); the window then gives up rows at the end it does not keep.
 */
export function sliceWindow(messages: readonly ChatMessage[], w: RowWindow): WindowSlice {
  const n = messages.length;
  let start = w.startId === null ? 0 : locate(messages, w.startId, w.startSeq, "first");
  let end = w.endId === null ? n : locate(messages, w.endId, w.endSeq, "last") + 1;
  if (n > 0 && (start >= n || end <= start)) {
    // Everything the window held is gone (a replaced page): start over at the newest rows.
    const fresh = newestWindow(messages);
    return sliceWindow(messages, fresh);
  }
  if (w.fromFirst) start = Math.max(0, start - windowStepRows);
  // A window that keeps its end (the list follows the newest rows) takes every newer row.
  if (w.toNewest) end = w.keep === "end" ? n : Math.min(n, end + windowStepRows);
  if (end - start > windowMaxRows) {
    if (w.keep === "end") start = end - windowMaxRows;
    else end = start + windowMaxRows;
  }
  return { start, end, window: windowOf(messages, start, end, w.keep) };
}

/** The window after the user neared its top: more rows above, the bottom trimmed. */
export function extendOlder(messages: readonly ChatMessage[], w: RowWindow): RowWindow {
  const { start, end } = sliceWindow(messages, w);
  const from = Math.max(0, start - windowStepRows);
  return windowOf(messages, from, Math.min(end, from + windowMaxRows), "start");
}

/** The window after the user neared its bottom: more rows below, the top trimmed. */
export function extendNewer(messages: readonly ChatMessage[], w: RowWindow): RowWindow {
  const { start, end } = sliceWindow(messages, w);
  const to = Math.min(messages.length, end + windowStepRows);
  return windowOf(messages, Math.max(start, to - windowMaxRows), to, "end");
}

export function sameWindow(a: RowWindow, b: RowWindow): boolean {
  return (
    a.startId === b.startId &&
    a.endId === b.endId &&
    a.fromFirst === b.fromFirst &&
    a.toNewest === b.toNewest &&
    a.keep === b.keep
  );
}

function windowOf(messages: readonly ChatMessage[], start: number, end: number, keep: RowWindow["keep"]): RowWindow {
  const first = messages[start];
  const last = messages[end - 1];
  return {
    startId: first?.id ?? null,
    startSeq: first?.seq ?? "0",
    fromFirst: start <= 0,
    endId: last?.id ?? null,
    endSeq: last?.seq ?? "0",
    toNewest: end >= messages.length,
    keep,
  };
}

/** Index of the row with the id; when it is gone, of the nearest row on the window's side of its seq. */
function locate(messages: readonly ChatMessage[], id: string, seq: string, side: "first" | "last"): number {
  const target = seqValue(seq);
  // Held messages are in seq order: the row is looked for where its seq puts it, so that a long history
  // is not walked on every render; anywhere else only when it is not there.
  let lo = 0;
  let hi = messages.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (seqValue(messages[mid].seq) < target) lo = mid + 1;
    else hi = mid;
  }
  for (let i = lo; i < messages.length && seqValue(messages[i].seq) === target; i++)
    if (messages[i].id === id) return i;
  const at = messages.findIndex((m) => m.id === id);
  if (at >= 0) return at;
  if (side === "first") {
    const i = messages.findIndex((m) => seqValue(m.seq) >= target);
    return i < 0 ? messages.length : i;
  }
  for (let i = messages.length - 1; i >= 0; i--) if (seqValue(messages[i].seq) <= target) return i;
  return -1;
}
