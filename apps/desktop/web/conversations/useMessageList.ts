import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type RefObject } from "react";
import { gatedInterval } from "../core/gatedInterval";
import { currentWindow, hasShell } from "../core/ipc/client";
import type { ChatMessage } from "../core/records";
import {
  extendNewer,
  extendOlder,
  newestWindow,
  sameWindow,
  sliceWindow,
  windowAround,
  type RowWindow,
} from "./messageWindow";
import { seqAbove, seqValue } from "./seq";

export const bottomThresholdPx = 48;
export const topZonePx = 48;
export const unreadOffsetPx = 36;
export const settleMs = 120;
export const userScrollWindowMs = 350;
export const historyStartMs = 2_000;
export const dividerClearMs = 2_000;
export const readTickMs = 100;
export const readDwellMs = 300;

export interface ScrollAnchor {
  id: string;
  offset: number;
  follow: boolean;
}

export interface MessageListInputs {
  conversationId: string;
  messages: ChatMessage[];
  readSeq: string;
  nextSeq: string;
  ready: boolean;
  userId: string;
  onRead: (conversationId: string, seq: string) => void;
  hasOlder: boolean;
  hasNewer: boolean;
  pageBusy: boolean;
  pageError: boolean;
  onLoadOlder: () => void;
  onLoadNewer: () => void;
  entryRequestId?: number;
  suspended?: boolean;
}

export interface MessageList {
  messageList: RefObject<HTMLDivElement | null>;
  messageContent: RefObject<HTMLDivElement | null>;
  awayFromBottom: boolean;
  unreadStartId: string | undefined;
  showHistoryStart: boolean;
  focusMessage: (messageId: string) => void;
  scrollToLatest: (smooth?: boolean) => void;
  /** The run of `messages` that the panel renders. */
  visibleMessages: ChatMessage[];
  /** The held message just above the first rendered one, for its separators. */
  messageBeforeVisible: ChatMessage | null;
}

// --- pure geometry -----------------------------------------------------------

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

/** Where the rendered window of rows sits for the conversation being shown. */
interface WindowState {
  key: string;
  /** Set once the list has placed itself; until then the window follows the opening target. */
  placed: boolean;
  window: RowWindow | null;
  /** A message to bring into the window as soon as it is held. */
  reveal: string | null;
  /** The read position the opening measures unread messages from. */
  entry: { read: string; next: string } | null;
  version: number;
  committed: number;
}

interface Hidden {
  above: boolean;
  below: boolean;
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

const rowSelector = "[data-message-id][data-message-seq]";
const gestureKeys = new Set(["ArrowUp", "ArrowDown", "PageUp", "PageDown", "Home", "End", " "]);
const upwardKeys = new Set(["ArrowUp", "PageUp", "Home"]);

function prefersReducedMotion(): boolean {
  return typeof window.matchMedia === "function" && window.matchMedia("(prefers-reduced-motion: reduce)").matches;
}

/** The scrolling message list of the open conversation: positioning, anchoring, paging and read tracking. */
export function useMessageList(inputs: MessageListInputs): MessageList {
  const messageList = useRef<HTMLDivElement | null>(null);
  const messageContent = useRef<HTMLDivElement | null>(null);
  const [awayFromBottom, setAwayFromBottom] = useState(false);
  const [unreadStartId, setUnreadStartId] = useState<string | undefined>(undefined);
  const [showHistoryStart, setShowHistoryStart] = useState(false);
  const latest = useRef(inputs);
  latest.current = inputs;
  const saved = useRef(new Map<string, ScrollAnchor>());
  const session = useRef<{ schedule(): void; focus(id: string): void; latest(smooth: boolean): void } | null>(null);

  const { conversationId, userId, suspended = false } = inputs;
  const entryRequestId = inputs.entryRequestId ?? 0;

  // The rendered window. It is worked out while rendering, so that the rows
  // shown always match the messages held; the session below moves it.
  const windowKey = `${conversationId}\n${userId}\n${entryRequestId}`;
  const windowState = useRef<WindowState | null>(null);
  const [, setWindowVersion] = useState(0);
  let ws = windowState.current;
  if (!ws || ws.key !== windowKey) {
    const entry = entryRequestId === 0 ? { read: inputs.readSeq, next: inputs.nextSeq } : null;
    ws = windowState.current = {
      key: windowKey,
      placed: false,
      window: null,
      reveal: null,
      entry,
      version: 0,
      committed: 0,
    };
  }
  const all = inputs.messages;
  if (!ws.placed) {
    const entry = ws.entry ?? { read: inputs.readSeq, next: inputs.nextSeq };
    const savedAnchor = entryRequestId === 0 ? (saved.current.get(conversationId) ?? null) : null;
    ws.window = openingWindow(all, savedAnchor, firstUnreadId(all, userId, entry.read, entry.next));
  }
  let slice = sliceWindow(all, ws.window ?? newestWindow(all));
  if (ws.reveal !== null) {
    const index = all.findIndex((m) => m.id === ws.reveal);
    if (index >= 0) {
      ws.reveal = null;
      if (index < slice.start || index >= slice.end) slice = sliceWindow(all, windowAround(all, index));
    }
  }
  ws.window = slice.window;
  const { start: windowStart, end: windowEnd } = slice;
  const visibleMessages = useMemo(
    () => (windowStart === 0 && windowEnd === all.length ? all : all.slice(windowStart, windowEnd)),
    [all, windowStart, windowEnd],
  );
  const messageBeforeVisible = windowStart > 0 ? (all[windowStart - 1] ?? null) : null;
  const hidden = useRef<Hidden>({ above: false, below: false });
  const heldCount = all.length;
  useLayoutEffect(() => {
    const w = windowState.current;
    if (w) w.committed = w.version;
    hidden.current = { above: windowStart > 0, below: windowEnd < heldCount };
  });

  useLayoutEffect(() => {
    const list = messageList.current;
    const content = messageContent.current;
    if (suspended || !list || !content || conversationId === "") return undefined;
    const cid = conversationId;
    const fromEntry = entryRequestId !== 0;

    let follow = true;
    let positioned = false;
    let pinnedAnchor = false;
    let interacted = false;
    let settling = false;
    let userScrollUntil = 0;
    let anchor: ScrollAnchor | null = fromEntry ? null : (saved.current.get(cid) ?? null);
    let entryRead = latest.current.readSeq;
    let entryNext = latest.current.nextSeq;
    let entryTaken = !fromEntry;
    let topIntent = false;
    let lastTop = list.scrollTop;
    let lastTouchY: number | null = null;
    let dividerScheduled = false;
    let historyShowing = false;
    let shellFocus: boolean | null = null;
    const observed = new Set<Element>();
    const intersecting = new Set<Element>();
    const visibleSince = new Map<string, number>();
    let settleTimer: ReturnType<typeof setTimeout> | null = null;
    let historyTimer: ReturnType<typeof setTimeout> | null = null;
    let dividerTimer: ReturnType<typeof setTimeout> | null = null;
    let frame: number | null = null;
    let rowsChanged = false;
    let disposed = false;

    setUnreadStartId(undefined);
    setShowHistoryStart(false);

    const ownWindow = () => {
      const w = windowState.current;
      return w && w.key === windowKey ? w : null;
    };
    /** Moves the rendered window; refused while an earlier move has not been rendered yet. */
    const moveWindow = (move: (messages: ChatMessage[], w: RowWindow) => RowWindow) => {
      const w = ownWindow();
      if (!w?.window || w.version !== w.committed) return;
      const next = move(latest.current.messages, w.window);
      if (sameWindow(next, w.window)) return;
      w.window = next;
      w.version += 1;
      setWindowVersion((v) => v + 1);
    };
    const keepSide = (keep: RowWindow["keep"]) => {
      const w = ownWindow();
      if (w?.window && w.window.keep !== keep) w.window = { ...w.window, keep };
    };
    // While following the bottom, a growing window gives up its oldest rows.
    const setFollow = (on: boolean) => {
      follow = on;
      if (on) keepSide("end");
    };
    const markPlaced = () => {
      const w = ownWindow();
      if (w) w.placed = true;
    };
    /** Brings a message into the window at the next render, or once it is held. */
    const revealRow = (id: string) => {
      const w = ownWindow();
      if (!w) return;
      w.reveal = id;
      w.version += 1;
      setWindowVersion((v) => v + 1);
    };

    const metrics = (): ScrollMetrics => ({
      scrollTop: list.scrollTop,
      scrollHeight: list.scrollHeight,
      clientHeight: list.clientHeight,
    });
    const rows = () => Array.from(content.querySelectorAll<HTMLElement>(rowSelector));
    const clearVisibility = () => visibleSince.clear();
    const updateAway = () => setAwayFromBottom(!atBottom(metrics()));

    const saveAnchor = () => {
      // Between a change of the rows and the pass that restores the anchor,
      // the position belongs to the old rows.
      if (rowsChanged) return;
      // The first unread row stays the anchor until the user scrolls.
      if (pinnedAnchor && anchor) {
        anchor = { ...anchor, follow };
        saved.current.set(cid, anchor);
        return;
      }
      const top = list.getBoundingClientRect().top;
      const row = rows().find((r) => r.getBoundingClientRect().bottom > top);
      if (row) anchor = { id: row.dataset.messageId ?? "", offset: row.getBoundingClientRect().top - top, follow };
      else if (anchor) anchor = { ...anchor, follow };
      if (anchor) saved.current.set(cid, anchor);
    };
    const findRow = (id: string) => rows().find((r) => r.dataset.messageId === id);
    const restoreAnchor = (a: ScrollAnchor): boolean => {
      const row = findRow(a.id);
      if (!row) return false;
      list.scrollTop += row.getBoundingClientRect().top - list.getBoundingClientRect().top - a.offset;
      return true;
    };
    const jumpToBottom = () => {
      list.scrollTop = list.scrollHeight;
    };

    const hideHistory = () => {
      if (historyTimer !== null) clearTimeout(historyTimer);
      historyTimer = null;
      historyShowing = false;
      setShowHistoryStart(false);
    };
    const historyCheck = () => {
      const i = latest.current;
      if (
        !topIntent ||
        list.scrollTop > 1 ||
        !i.ready ||
        i.hasOlder ||
        hidden.current.above ||
        i.pageBusy ||
        i.pageError ||
        i.messages.length === 0
      )
        return;
      topIntent = false;
      if (historyShowing) return;
      historyShowing = true;
      setShowHistoryStart(true);
      historyTimer = setTimeout(hideHistory, historyStartMs);
    };

    const maybeLoad = (layout: boolean) => {
      const i = latest.current;
      if (!positioned || !i.ready || i.pageBusy || i.pageError || settling || rowsChanged) return;
      const m = metrics();
      const short = doesNotFill(m);
      // Held rows outside the window come in a screen ahead of the edge, so that
      // scrolling runs on through them; they need no request.
      const ahead = Math.max(topZonePx, m.clientHeight);
      const { above, below } = hidden.current;
      if (above && (short || m.scrollTop <= ahead)) {
        follow = false;
        saveAnchor();
        moveWindow(extendOlder);
        return;
      }
      if (below && (short || remaining(m) <= ahead)) {
        follow = false;
        saveAnchor();
        moveWindow(extendNewer);
        return;
      }
      if (layout && !short) return;
      if ((short || m.scrollTop <= topZonePx) && i.hasOlder && !above) {
        follow = false;
        saveAnchor();
        keepSide("start");
        i.onLoadOlder();
      } else if ((short || atBottom(m)) && i.hasNewer && !below) {
        follow = false;
        saveAnchor();
        keepSide("end");
        i.onLoadNewer();
      }
    };

    const settle = () => {
      settling = true;
      clearVisibility();
      if (settleTimer !== null) clearTimeout(settleTimer);
      settleTimer = setTimeout(() => {
        settleTimer = null;
        settling = false;
        updateAway();
        saveAnchor();
        maybeLoad(true);
      }, settleMs);
    };
    const endSettling = () => {
      settling = false;
      if (settleTimer !== null) clearTimeout(settleTimer);
      settleTimer = null;
    };

    // Read tracking --------------------------------------------------------
    const intersection =
      typeof IntersectionObserver === "function"
        ? new IntersectionObserver(
            (entries) => {
              for (const e of entries) {
                if (e.isIntersecting) intersecting.add(e.target);
                else {
                  intersecting.delete(e.target);
                  const id = (e.target as HTMLElement).dataset.messageId;
                  if (id) visibleSince.delete(id);
                }
              }
            },
            { root: list, threshold: [0, 0.5, 1] },
          )
        : null;

    const focused = () => shellFocus !== false && (typeof document.hasFocus !== "function" || document.hasFocus());
    const readTick = () => {
      const i = latest.current;
      const box = list.getBoundingClientRect();
      if (
        !positioned ||
        !i.ready ||
        i.pageBusy ||
        i.pageError ||
        settling ||
        document.visibilityState !== "visible" ||
        !focused() ||
        box.height <= 0 ||
        !list.isConnected
      ) {
        clearVisibility();
        return;
      }
      const now = performance.now();
      let best: string | null = null;
      for (const el of intersecting) {
        const row = el as HTMLElement;
        const id = row.dataset.messageId ?? "";
        if (!halfVisible(row.getBoundingClientRect(), box)) {
          visibleSince.delete(id);
          continue;
        }
        const since = visibleSince.get(id);
        if (since === undefined) {
          visibleSince.set(id, now);
          continue;
        }
        if (now - since >= readDwellMs) {
          const seq = row.dataset.messageSeq ?? "0";
          if (best === null || seqAbove(seq, best)) best = seq;
        }
      }
      if (best !== null && seqAbove(best, i.readSeq)) i.onRead(cid, seqValue(best).toString());
    };
    // The tick runs only while a row could still be read: the page is shown
    // and focused and a message above the read position is held.
    const readTimer = gatedInterval(readTick, readTickMs, () => {
      const i = latest.current;
      const newest = i.messages[i.messages.length - 1];
      return (
        !disposed && document.visibilityState === "visible" && focused() && !!newest && seqAbove(newest.seq, i.readSeq)
      );
    });

    // Layout pass ----------------------------------------------------------
    const layoutPass = () => {
      frame = null;
      rowsChanged = false;
      if (disposed) return;
      readTimer.wake();
      const i = latest.current;
      const current = new Set<Element>(rows());
      for (const r of current) {
        if (!observed.has(r)) {
          observed.add(r);
          intersection?.observe(r);
        }
      }
      for (const r of [...observed]) {
        if (!current.has(r)) {
          observed.delete(r);
          intersection?.unobserve(r);
          intersecting.delete(r);
          const id = (r as HTMLElement).dataset.messageId;
          if (id) visibleSince.delete(id);
        }
      }

      if (positioned) {
        if (follow) {
          if (remaining(metrics()) > 1) {
            settle();
            jumpToBottom();
          }
        } else if (anchor) {
          const before = list.scrollTop;
          if (restoreAnchor(anchor) && Math.abs(list.scrollTop - before) > 1) settle();
        }
      } else {
        if (!entryTaken) {
          // A conversation opened from a notification waits for the entry's own page.
          if (!i.ready || i.pageBusy || i.pageError) return;
          entryTaken = true;
          entryRead = i.readSeq;
          entryNext = i.nextSeq;
          const w = ownWindow();
          if (w) w.entry = { read: entryRead, next: entryNext };
        }
        const unread = firstUnreadId(i.messages, i.userId, entryRead, entryNext);
        setUnreadStartId(unread);
        settle();
        const savedAnchor = fromEntry ? null : (saved.current.get(cid) ?? null);
        const unreadRow = unread !== undefined ? findRow(unread) : undefined;
        if (savedAnchor && restoreAnchor(savedAnchor)) {
          setFollow(savedAnchor.follow);
          anchor = savedAnchor;
          if (follow) jumpToBottom();
          positioned = true;
        } else if (unreadRow && unread !== undefined) {
          // The divider renders above the row after this pass: anchor on the
          // row itself so that it stays 36 px below the top when it does.
          anchor = { id: unread, offset: unreadOffsetPx, follow: false };
          restoreAnchor(anchor);
          follow = false;
          positioned = true;
          pinnedAnchor = true;
        } else if (i.ready || interacted) {
          jumpToBottom();
          setFollow(true);
          positioned = true;
        }
      }
      if (entryTaken && !dividerScheduled && seqAbove(entryNext, entryRead) && !seqAbove(entryNext, i.readSeq)) {
        dividerScheduled = true;
        dividerTimer = setTimeout(() => setUnreadStartId(undefined), dividerClearMs);
      }
      const m = metrics();
      setAwayFromBottom(!atBottom(m));
      if (positioned && doesNotFill(m)) setFollow(true);
      if (positioned) markPlaced();
      saveAnchor();
      lastTop = list.scrollTop;
      historyCheck();
      maybeLoad(true);
    };
    const schedule = () => {
      if (frame !== null || disposed) return;
      frame = requestAnimationFrame(layoutPass);
    };

    // Gestures -------------------------------------------------------------
    const gesture = (deltaY: number, upward: boolean) => {
      interacted = true;
      pinnedAnchor = false;
      positioned = true;
      markPlaced();
      const w = ownWindow();
      if (w) w.reveal = null;
      userScrollUntil = performance.now() + userScrollWindowMs;
      endSettling();
      if (deltaY < 0) follow = false;
      clearVisibility();
      if (upward) {
        topIntent = true;
        historyCheck();
      }
      if (deltaY < 0 && list.scrollTop <= topZonePx) maybeLoad(false);
    };
    const onWheel = (e: WheelEvent) => gesture(e.deltaY, e.deltaY < 0);
    const onIntent = (e: Event) => {
      const d = Number((e as CustomEvent<{ deltaY?: number }>).detail?.deltaY ?? 0);
      gesture(d, d < 0);
    };
    const onTouchStart = (e: TouchEvent) => {
      lastTouchY = e.touches[0]?.clientY ?? null;
      gesture(0, false);
    };
    const onTouchMove = (e: TouchEvent) => {
      const y = e.touches[0]?.clientY ?? null;
      const upward = y !== null && lastTouchY !== null && y > lastTouchY;
      lastTouchY = y;
      gesture(upward ? -1 : 0, upward);
    };
    const onPointerDown = (e: PointerEvent) => {
      if (e.target === list) gesture(0, false);
    };
    const onKeyDown = (e: KeyboardEvent) => {
      if (!gestureKeys.has(e.key)) return;
      const upward = upwardKeys.has(e.key);
      gesture(upward ? -1 : 0, upward);
    };
    const onScroll = () => {
      clearVisibility();
      if (settling) {
        settle();
        return;
      }
      // Rows were added or removed and the pass that puts the anchor back is
      // due this frame: the position now is not the user's place.
      if (rowsChanged) return;
      const i = latest.current;
      const m = metrics();
      if (performance.now() <= userScrollUntil) {
        if (m.scrollTop < lastTop) topIntent = true;
        setFollow(atBottom(m) && !i.hasNewer && !hidden.current.below);
      }
      lastTop = m.scrollTop;
      if (m.scrollTop > 1 && historyShowing) hideHistory();
      historyCheck();
      setAwayFromBottom(!atBottom(m));
      saveAnchor();
      maybeLoad(false);
    };
    const onVisibility = () => {
      clearVisibility();
      readTimer.wake();
    };
    const onWindowBlur = () => clearVisibility();

    // Every listener goes with the session.
    const listeners = new AbortController();
    const { signal } = listeners;
    list.addEventListener("wheel", onWheel, { passive: true, signal });
    list.addEventListener("touchstart", onTouchStart, { passive: true, signal });
    list.addEventListener("touchmove", onTouchMove, { passive: true, signal });
    list.addEventListener("pointerdown", onPointerDown, { signal });
    list.addEventListener("keydown", onKeyDown, { signal });
    list.addEventListener("ui-scroll-intent", onIntent, { signal });
    list.addEventListener("scroll", onScroll, { signal });
    document.addEventListener("visibilitychange", onVisibility, { signal });
    window.addEventListener("blur", onWindowBlur, { signal });
    window.addEventListener("focus", () => readTimer.wake(), { signal });

    let stopShellFocus: (() => unknown) | null = null;
    if (hasShell()) {
      currentWindow
        .onFocusChanged((f) => {
          shellFocus = f;
          if (!f) clearVisibility();
          else readTimer.wake();
        })
        .then((stop) => {
          if (disposed) void stop().catch(() => undefined);
          else stopShellFocus = stop;
        })
        .catch(() => undefined);
      currentWindow
        .isFocused()
        .then((f) => {
          if (!disposed && shellFocus === null) {
            shellFocus = Boolean(f);
            readTimer.wake();
          }
        })
        .catch(() => undefined);
    }

    const resize = typeof ResizeObserver === "function" ? new ResizeObserver(schedule) : null;
    resize?.observe(list);
    resize?.observe(content);
    const mutation = new MutationObserver(() => {
      rowsChanged = true;
      schedule();
    });
    mutation.observe(content, { childList: true, subtree: true });

    session.current = {
      schedule,
      focus: (id) => {
        follow = false;
        positioned = true;
        markPlaced();
        topIntent = false;
        settle();
        revealRow(id);
        anchor = { id, offset: focusOffset(list.clientHeight), follow: false };
        saved.current.set(cid, anchor);
        restoreAnchor(anchor);
        updateAway();
        schedule();
      },
      latest: (smooth) => {
        topIntent = false;
        hideHistory();
        positioned = true;
        markPlaced();
        moveWindow((messages, w) => (sliceWindow(messages, w).end < messages.length ? newestWindow(messages) : w));
        setFollow(true);
        settle();
        if (smooth && !prefersReducedMotion() && typeof list.scrollTo === "function") {
          list.scrollTo({ top: list.scrollHeight, behavior: "smooth" });
        } else jumpToBottom();
        setAwayFromBottom(false);
        saveAnchor();
      },
    };

    layoutPass();

    return () => {
      disposed = true;
      if (anchor) saved.current.set(cid, { ...anchor, follow });
      else saveAnchor();
      if (frame !== null) cancelAnimationFrame(frame);
      for (const t of [settleTimer, historyTimer, dividerTimer]) if (t !== null) clearTimeout(t);
      readTimer.stop();
      intersection?.disconnect();
      resize?.disconnect();
      mutation.disconnect();
      listeners.abort();
      if (stopShellFocus) Promise.resolve(stopShellFocus()).catch(() => undefined);
      session.current = null;
    };
  }, [conversationId, userId, entryRequestId, suspended]);

  // Any change of the rows or the page flags asks for one layout pass.
  const { readSeq, ready, hasOlder, hasNewer, pageBusy, pageError } = inputs;
  useEffect(() => {
    session.current?.schedule();
  }, [visibleMessages, readSeq, ready, hasOlder, hasNewer, pageBusy, pageError]);

  const focusMessage = useCallback((id: string) => session.current?.focus(id), []);
  const scrollToLatest = useCallback((smooth = false) => session.current?.latest(smooth), []);

  return {
    messageList,
    messageContent,
    awayFromBottom,
    unreadStartId,
    showHistoryStart,
    focusMessage,
    scrollToLatest,
    visibleMessages,
    messageBeforeVisible,
  };
}
