import type { ChatMessage } from "../core/records";
import {
  atBottom,
  doesNotFill,
  firstUnreadId,
  focusOffset,
  historyStartMs,
  dividerClearMs,
  remaining,
  settleMs,
  topZonePx,
  unreadOffsetPx,
  userScrollWindowMs,
  type ScrollAnchor,
  type ScrollMetrics,
} from "./messageListGeometry";
import { extendNewer, extendOlder, newestWindow, sliceWindow } from "./messageWindow";
import { ReadTracker } from "./readTracker";
import type { RenderedWindow } from "./renderedWindow";
import { seqAbove } from "./seq";

// How the message list keeps its place
//
// The list is a scrolling box (`list`) around the rendered rows (`content`).
// Rows come and go above and below the user's place all the time: pages of
// history arrive, the rendered window grows at one end and gives up rows at
// the other, images load, live messages arrive. The list keeps one anchor: the
// first row whose bottom is below the list's top edge and that row's offset
// from the edge. Every scroll the user makes records a new anchor; every
// change of the rows (a MutationObserver or a ResizeObserver) schedules one
// layout pass in the next animation frame, which scrolls by however far the
// anchor row moved, so the visible rows stay put. While the list follows the
// bottom there is no anchor to keep: the pass jumps to the bottom instead.
//
// Between a change of the rows and its layout pass the scroll position belongs
// to the old rows, so nothing is recorded then (`rowsChanged`). After the list
// moved itself it "settles" for `settleMs`: scroll events then are its own,
// not the user's, and reading and loading wait. Scroll events count as the
// user's only within `userScrollWindowMs` of a wheel, touch or key (a
// gesture), which is also what turns following on or off.
//
// Opening: a saved anchor of this conversation puts the list back where the
// user left it; otherwise the first unread row is placed `unreadOffsetPx`
// below the top and stays the anchor until the user scrolls; otherwise the
// list opens at the bottom. A conversation opened from a notification waits
// for its entry page before it places itself.
//
// Paging: held rows outside the rendered window come in a screen ahead of an
// edge, without a request; past the held rows, nearing the top asks for an
// older page and reaching the bottom for a newer one. At the top of the whole
// history an upward gesture shows the history-start notice for a moment.

/** What the list reads from the conversation view at every pass. */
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

/** Whether the rendered window leaves held rows out above or below it. */
export interface HiddenRows {
  above: boolean;
  below: boolean;
}

/** What the session reads from and reports to the view that drives it. */
export interface MessageListHost {
  /** The latest inputs. */
  inputs(): MessageListInputs;
  /** The rendered window of this opening, or null once another opening replaced it. */
  window(): RenderedWindow | null;
  /** Which held rows the last render left out. */
  hidden(): HiddenRows;
  /** Saved places, by conversation, kept across openings. */
  saved: Map<string, ScrollAnchor>;
  setAwayFromBottom(away: boolean): void;
  setUnreadStartId(id: string | undefined): void;
  setShowHistoryStart(show: boolean): void;
}

const rowSelector = "[data-message-id][data-message-seq]";
const gestureKeys = new Set(["ArrowUp", "ArrowDown", "PageUp", "PageDown", "Home", "End", " "]);
const upwardKeys = new Set(["ArrowUp", "PageUp", "Home"]);

function prefersReducedMotion(): boolean {
  return typeof window.matchMedia === "function" && window.matchMedia("(prefers-reduced-motion: reduce)").matches;
}

/** One opening of a conversation in the message list: positioning, anchoring, paging and read tracking. */
export class MessageListSession {
  /** The list follows the bottom: new rows scroll into view. */
  private follow = true;
  /** The opening placed the list; until then passes keep trying. */
  private positioned = false;
  /** The first unread row is the anchor until the user scrolls. */
  private pinnedAnchor = false;
  /** The user made a gesture in this opening. */
  private interacted = false;
  private settling = false;
  private userScrollUntil = 0;
  private anchor: ScrollAnchor | null;
  private entryRead: string;
  private entryNext: string;
  /** The entry read position is known (at once, or once a notification's entry page is in). */
  private entryTaken: boolean;
  /** The user moved up at the top: the history-start notice may show. */
  private topIntent = false;
  private lastTop: number;
  private lastTouchY: number | null = null;
  private dividerScheduled = false;
  private historyShowing = false;
  private settleTimer: ReturnType<typeof setTimeout> | null = null;
  private historyTimer: ReturnType<typeof setTimeout> | null = null;
  private dividerTimer: ReturnType<typeof setTimeout> | null = null;
  private frame: number | null = null;
  /** The rows changed and the pass that puts the anchor back has not run yet. */
  private rowsChanged = false;
  private disposed = false;
  private readonly reads: ReadTracker;
  private readonly listeners = new AbortController();
  private readonly resize: ResizeObserver | null;
  private readonly mutation: MutationObserver;

  constructor(
    private readonly list: HTMLElement,
    private readonly content: HTMLElement,
    private readonly conversationId: string,
    /** Opened from a notification: no saved place, and the entry position comes with the entry page. */
    private readonly fromEntry: boolean,
    private readonly host: MessageListHost,
  ) {
    const inputs = host.inputs();
    this.anchor = fromEntry ? null : (host.saved.get(conversationId) ?? null);
    this.entryRead = inputs.readSeq;
    this.entryNext = inputs.nextSeq;
    this.entryTaken = !fromEntry;
    this.lastTop = list.scrollTop;
    this.reads = new ReadTracker(list, {
      canRead: () => {
        const i = this.host.inputs();
        return this.positioned && i.ready && !i.pageBusy && !i.pageError && !this.settling;
      },
      readSeq: () => this.host.inputs().readSeq,
      onRead: (seq) => this.host.inputs().onRead(conversationId, seq),
    });
    this.listen();
    this.resize = typeof ResizeObserver === "function" ? new ResizeObserver(() => this.schedule()) : null;
    this.resize?.observe(list);
    this.resize?.observe(content);
    this.mutation = new MutationObserver(() => {
      this.rowsChanged = true;
      this.schedule();
    });
    this.mutation.observe(content, { childList: true, subtree: true });
  }

  /** Clears what a previous opening showed and runs the first layout pass. */
  start(): void {
    this.host.setUnreadStartId(undefined);
    this.host.setShowHistoryStart(false);
    this.layoutPass();
  }

  /** Asks for one layout pass in the next frame. */
  schedule(): void {
    if (this.frame !== null || this.disposed) return;
    this.frame = requestAnimationFrame(() => this.layoutPass());
  }

  /** Brings a message (a quote's original, a search hit) to the middle of the list and keeps it there. */
  focus(id: string): void {
    this.follow = false;
    this.place();
    this.topIntent = false;
    this.settle();
    this.host.window()?.revealRow(id);
    this.anchor = { id, offset: focusOffset(this.list.clientHeight), follow: false };
    this.host.saved.set(this.conversationId, this.anchor);
    this.restoreAnchor(this.anchor);
    this.updateAway();
    this.schedule();
  }

  /** Scrolls to the newest message and follows the bottom from there. */
  scrollToLatest(smooth: boolean): void {
    this.topIntent = false;
    this.hideHistory();
    this.place();
    this.moveWindow((messages, w) => (sliceWindow(messages, w).end < messages.length ? newestWindow(messages) : w));
    this.setFollow(true);
    this.settle();
    if (smooth && !prefersReducedMotion() && typeof this.list.scrollTo === "function") {
      this.list.scrollTo({ top: this.list.scrollHeight, behavior: "smooth" });
    } else this.jumpToBottom();
    this.host.setAwayFromBottom(false);
    this.saveAnchor();
  }

  /** Saves the place for the next opening and lets go of every timer, observer and listener. */
  dispose(): void {
    this.disposed = true;
    if (this.anchor) this.host.saved.set(this.conversationId, { ...this.anchor, follow: this.follow });
    else this.saveAnchor();
    if (this.frame !== null) cancelAnimationFrame(this.frame);
    for (const t of [this.settleTimer, this.historyTimer, this.dividerTimer]) if (t !== null) clearTimeout(t);
    this.reads.dispose();
    this.resize?.disconnect();
    this.mutation.disconnect();
    this.listeners.abort();
  }

  // --- the rendered window ----------------------------------------------------

  private moveWindow(move: Parameters<RenderedWindow["move"]>[1]): void {
    this.host.window()?.move(this.host.inputs().messages, move);
  }

  /** Turns following on or off; while following, a growing window gives up its oldest rows. */
  private setFollow(on: boolean): void {
    this.follow = on;
    if (on) this.host.window()?.keepSide("end");
  }

  /** The list has its place: the window stops following the opening target. */
  private place(): void {
    this.positioned = true;
    this.markPlaced();
  }

  private markPlaced(): void {
    const w = this.host.window();
    if (w) w.placed = true;
  }

  // --- anchoring --------------------------------------------------------------

  private metrics(): ScrollMetrics {
    return {
      scrollTop: this.list.scrollTop,
      scrollHeight: this.list.scrollHeight,
      clientHeight: this.list.clientHeight,
    };
  }

  private rows(): HTMLElement[] {
    return Array.from(this.content.querySelectorAll<HTMLElement>(rowSelector));
  }

  private findRow(id: string): HTMLElement | undefined {
    return this.rows().find((r) => r.dataset.messageId === id);
  }

  private updateAway(): void {
    this.host.setAwayFromBottom(!atBottom(this.metrics()));
  }

  /** Records the row at the top and its offset as this conversation's place. */
  private saveAnchor(): void {
    // Between a change of the rows and the pass that restores the anchor,
    // the position belongs to the old rows.
    if (this.rowsChanged) return;
    // The first unread row stays the anchor until the user scrolls.
    if (this.pinnedAnchor && this.anchor) {
      this.anchor = { ...this.anchor, follow: this.follow };
      this.host.saved.set(this.conversationId, this.anchor);
      return;
    }
    const top = this.list.getBoundingClientRect().top;
    const row = this.rows().find((r) => r.getBoundingClientRect().bottom > top);
    if (row) {
      this.anchor = {
        id: row.dataset.messageId ?? "",
        offset: row.getBoundingClientRect().top - top,
        follow: this.follow,
      };
    } else if (this.anchor) this.anchor = { ...this.anchor, follow: this.follow };
    if (this.anchor) this.host.saved.set(this.conversationId, this.anchor);
  }

  /** Scrolls so that the anchor row is back at its offset; false when the row is not rendered. */
  private restoreAnchor(a: ScrollAnchor): boolean {
    const row = this.findRow(a.id);
    if (!row) return false;
    this.list.scrollTop += row.getBoundingClientRect().top - this.list.getBoundingClientRect().top - a.offset;
    return true;
  }

  private jumpToBottom(): void {
    this.list.scrollTop = this.list.scrollHeight;
  }

  /** Marks the position as the list's own for `settleMs` of quiet, then takes it as the user's place. */
  private settle(): void {
    this.settling = true;
    this.reads.restart();
    if (this.settleTimer !== null) clearTimeout(this.settleTimer);
    this.settleTimer = setTimeout(() => {
      this.settleTimer = null;
      this.settling = false;
      this.updateAway();
      this.saveAnchor();
      this.maybeLoad(true);
    }, settleMs);
  }

  private endSettling(): void {
    this.settling = false;
    if (this.settleTimer !== null) clearTimeout(this.settleTimer);
    this.settleTimer = null;
  }

  // --- paging triggers --------------------------------------------------------

  /**
   * Grows the window or asks for a page when the place nears an edge. A layout
   * pass (`layout`) asks for a page only while the rows do not fill the list;
   * scrolling asks for one at the edge.
   */
  private maybeLoad(layout: boolean): void {
    const i = this.host.inputs();
    if (!this.positioned || !i.ready || i.pageBusy || i.pageError || this.settling || this.rowsChanged) return;
    const m = this.metrics();
    const short = doesNotFill(m);
    // Held rows outside the window come in a screen ahead of the edge, so that
    // scrolling runs on through them; they need no request.
    const ahead = Math.max(topZonePx, m.clientHeight);
    const { above, below } = this.host.hidden();
    if (above && (short || m.scrollTop <= ahead)) {
      this.follow = false;
      this.saveAnchor();
      this.moveWindow(extendOlder);
      return;
    }
    if (below && (short || remaining(m) <= ahead)) {
      this.follow = false;
      this.saveAnchor();
      this.moveWindow(extendNewer);
      return;
    }
    if (layout && !short) return;
    if ((short || m.scrollTop <= topZonePx) && i.hasOlder && !above) {
      this.follow = false;
      this.saveAnchor();
      this.host.window()?.keepSide("start");
      i.onLoadOlder();
    } else if ((short || atBottom(m)) && i.hasNewer && !below) {
      this.follow = false;
      this.saveAnchor();
      this.host.window()?.keepSide("end");
      i.onLoadNewer();
    }
  }

  private hideHistory(): void {
    if (this.historyTimer !== null) clearTimeout(this.historyTimer);
    this.historyTimer = null;
    this.historyShowing = false;
    this.host.setShowHistoryStart(false);
  }

  /** Shows the history-start notice when the user moved up at the top of the whole history. */
  private historyCheck(): void {
    const i = this.host.inputs();
    if (
      !this.topIntent ||
      this.list.scrollTop > 1 ||
      !i.ready ||
      i.hasOlder ||
      this.host.hidden().above ||
      i.pageBusy ||
      i.pageError ||
      i.messages.length === 0
    )
      return;
    this.topIntent = false;
    if (this.historyShowing) return;
    this.historyShowing = true;
    this.host.setShowHistoryStart(true);
    this.historyTimer = setTimeout(() => this.hideHistory(), historyStartMs);
  }

  // --- layout pass ------------------------------------------------------------

  /** Runs after the rows changed: tracks the rows, keeps or takes the place, and checks the edges. */
  private layoutPass(): void {
    this.frame = null;
    this.rowsChanged = false;
    if (this.disposed) return;
    this.reads.track(this.rows());
    if (this.positioned) this.keepPlace();
    else if (!this.open()) return;
    const i = this.host.inputs();
    if (
      this.entryTaken &&
      !this.dividerScheduled &&
      seqAbove(this.entryNext, this.entryRead) &&
      !seqAbove(this.entryNext, i.readSeq)
    ) {
      // Everything the divider marked is read: it goes a moment later.
      this.dividerScheduled = true;
      this.dividerTimer = setTimeout(() => this.host.setUnreadStartId(undefined), dividerClearMs);
    }
    const m = this.metrics();
    this.host.setAwayFromBottom(!atBottom(m));
    if (this.positioned && doesNotFill(m)) this.setFollow(true);
    if (this.positioned) this.markPlaced();
    this.saveAnchor();
    this.lastTop = this.list.scrollTop;
    this.historyCheck();
    this.maybeLoad(true);
  }

  /** Follows the bottom, or scrolls the anchor row back to its offset. */
  private keepPlace(): void {
    if (this.follow) {
      if (remaining(this.metrics()) > 1) {
        this.settle();
        this.jumpToBottom();
      }
    } else if (this.anchor) {
      const before = this.list.scrollTop;
      if (this.restoreAnchor(this.anchor) && Math.abs(this.list.scrollTop - before) > 1) this.settle();
    }
  }

  /**
   * Places the list for the opening: at the saved place, at the first unread
   * row, or at the bottom. False while a notification's entry page is still
   * loading (the pass ends there).
   */
  private open(): boolean {
    const i = this.host.inputs();
    if (!this.entryTaken) {
      // A conversation opened from a notification waits for the entry's own page.
      if (!i.ready || i.pageBusy || i.pageError) return false;
      this.entryTaken = true;
      this.entryRead = i.readSeq;
      this.entryNext = i.nextSeq;
      const w = this.host.window();
      if (w) w.entry = { read: this.entryRead, next: this.entryNext };
    }
    const unread = firstUnreadId(i.messages, i.userId, this.entryRead, this.entryNext);
    this.host.setUnreadStartId(unread);
    this.settle();
    const savedAnchor = this.fromEntry ? null : (this.host.saved.get(this.conversationId) ?? null);
    const unreadRow = unread !== undefined ? this.findRow(unread) : undefined;
    if (savedAnchor && this.restoreAnchor(savedAnchor)) {
      this.setFollow(savedAnchor.follow);
      this.anchor = savedAnchor;
      if (this.follow) this.jumpToBottom();
      this.positioned = true;
    } else if (unreadRow && unread !== undefined) {
      // The divider renders above the row after this pass: anchor on the
      // row itself so that it stays 36 px below the top when it does.
      this.anchor = { id: unread, offset: unreadOffsetPx, follow: false };
      this.restoreAnchor(this.anchor);
      this.follow = false;
      this.positioned = true;
      this.pinnedAnchor = true;
    } else if (i.ready || this.interacted) {
      this.jumpToBottom();
      this.setFollow(true);
      this.positioned = true;
    }
    return true;
  }

  // --- gestures ---------------------------------------------------------------

  /** A wheel turn, touch, key or scroll intent: the user now owns the place. */
  private gesture(deltaY: number, upward: boolean): void {
    this.interacted = true;
    this.pinnedAnchor = false;
    this.place();
    const w = this.host.window();
    if (w) w.reveal = null;
    this.userScrollUntil = performance.now() + userScrollWindowMs;
    this.endSettling();
    if (deltaY < 0) this.follow = false;
    this.reads.restart();
    if (upward) {
      this.topIntent = true;
      this.historyCheck();
    }
    if (deltaY < 0 && this.list.scrollTop <= topZonePx) this.maybeLoad(false);
  }

  private readonly onScroll = () => {
    this.reads.restart();
    if (this.settling) {
      this.settle();
      return;
    }
    // Rows were added or removed and the pass that puts the anchor back is
    // due this frame: the position now is not the user's place.
    if (this.rowsChanged) return;
    const i = this.host.inputs();
    const m = this.metrics();
    if (performance.now() <= this.userScrollUntil) {
      if (m.scrollTop < this.lastTop) this.topIntent = true;
      this.setFollow(atBottom(m) && !i.hasNewer && !this.host.hidden().below);
    }
    this.lastTop = m.scrollTop;
    if (m.scrollTop > 1 && this.historyShowing) this.hideHistory();
    this.historyCheck();
    this.host.setAwayFromBottom(!atBottom(m));
    this.saveAnchor();
    this.maybeLoad(false);
  };

  /** Every listener goes with the session. */
  private listen(): void {
    const { signal } = this.listeners;
    const list = this.list;
    list.addEventListener("wheel", (e) => this.gesture(e.deltaY, e.deltaY < 0), { passive: true, signal });
    list.addEventListener(
      "touchstart",
      (e) => {
        this.lastTouchY = e.touches[0]?.clientY ?? null;
        this.gesture(0, false);
      },
      { passive: true, signal },
    );
    list.addEventListener(
      "touchmove",
      (e) => {
        const y = e.touches[0]?.clientY ?? null;
        const upward = y !== null && this.lastTouchY !== null && y > this.lastTouchY;
        this.lastTouchY = y;
        this.gesture(upward ? -1 : 0, upward);
      },
      { passive: true, signal },
    );
    list.addEventListener(
      "pointerdown",
      (e) => {
        if (e.target === list) this.gesture(0, false);
      },
      { signal },
    );
    list.addEventListener(
      "keydown",
      (e) => {
        if (!gestureKeys.has(e.key)) return;
        const upward = upwardKeys.has(e.key);
        this.gesture(upward ? -1 : 0, upward);
      },
      { signal },
    );
    list.addEventListener(
      "ui-scroll-intent",
      (e) => {
        const d = Number((e as CustomEvent<{ deltaY?: number }>).detail?.deltaY ?? 0);
        this.gesture(d, d < 0);
      },
      { signal },
    );
    list.addEventListener("scroll", this.onScroll, { signal });
  }
}
