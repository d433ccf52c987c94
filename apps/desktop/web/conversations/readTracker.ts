import { gatedInterval, type GatedInterval } from "../core/gatedInterval";
import { hasShell, shellWindow } from "../core/shellWindow";
import { halfVisible, readDwellMs, readTickMs } from "./messageListGeometry";
import { seqAbove, seqValue } from "./seq";

export interface ReadTrackerHost {
  /** Whether reading counts now: the list is placed, the page settled and nothing is loading. */
  canRead(): boolean;
  /** The read position the conversation holds. */
  readSeq(): string;
  /** Reports a new read position: the highest seq that stayed half visible long enough. */
  onRead(seq: string): void;
}

/**
 * Read tracking of one open message list. A row counts as read once at
 * least half of it (or half the list, for a row taller than the list) has
 * been visible for `readDwellMs` without a break, while the page is visible
 * and the window has the focus. Any scroll, window blur or hidden page
 * restarts every row's dwell, so rows that only fly past are not read.
 *
 * The read check runs only while a row could still be read: the page is
 * shown and focused and a tracked row lies above the read position. Anything
 * that may change that wakes it; an idle, read or hidden list keeps no timer.
 */
export class ReadTracker {
  private readonly observed = new Set<Element>();
  private readonly intersecting = new Set<Element>();
  /** When each row became half visible, by message id. */
  private readonly visibleSince = new Map<string, number>();
  private readonly intersection: IntersectionObserver | null;
  private readonly timer: GatedInterval;
  /** The shell window's focus, once it is known (the page's own focus counts until then). */
  private shellFocus: boolean | null = null;
  private stopShellFocus: (() => unknown) | null = null;
  private readonly listeners = new AbortController();
  private disposed = false;

  constructor(
    private readonly list: HTMLElement,
    private readonly host: ReadTrackerHost,
  ) {
    this.intersection =
      typeof IntersectionObserver === "function"
        ? new IntersectionObserver((entries) => this.intersected(entries), { root: list, threshold: [0, 0.5, 1] })
        : null;
    this.timer = gatedInterval(
      () => this.tick(),
      readTickMs,
      () => this.mayRead(),
    );
    // A hidden page or a window that lost the focus reads nothing, and starts over when it comes back.
    const { signal } = this.listeners;
    document.addEventListener(
      "visibilitychange",
      () => {
        this.restart();
        this.wake();
      },
      { signal },
    );
    window.addEventListener("blur", () => this.restart(), { signal });
    window.addEventListener("focus", () => this.wake(), { signal });
    if (hasShell()) this.followShellFocus();
  }

  /** Observes exactly the given rows: new ones are watched, gone ones forgotten. */
  track(rows: Iterable<Element>): void {
    const current = new Set(rows);
    for (const row of current) {
      if (this.observed.has(row)) continue;
      this.observed.add(row);
      this.intersection?.observe(row);
    }
    for (const row of [...this.observed]) {
      if (current.has(row)) continue;
      this.observed.delete(row);
      this.intersection?.unobserve(row);
      this.intersecting.delete(row);
      this.forget(row);
    }
    this.wake();
  }

  /**
   * Starts the read check if a row could be read now. A check that was
   * stopped starts every dwell afresh, so time spent without checks never
   * counts as time seen.
   */
  wake(): void {
    if (this.timer.running) return;
    this.timer.wake();
    if (this.timer.running) this.restart();
  }

  /** Restarts every row's dwell. */
  restart(): void {
    this.visibleSince.clear();
  }

  /** One read check: starts the dwell of rows newly half visible and reports the highest one that stayed. */
  tick(): void {
    const box = this.list.getBoundingClientRect();
    if (
      !this.host.canRead() ||
      document.visibilityState !== "visible" ||
      !this.focused() ||
      box.height <= 0 ||
      !this.list.isConnected
    ) {
      this.restart();
      return;
    }
    const now = performance.now();
    let best: string | null = null;
    for (const el of this.intersecting) {
      const row = el as HTMLElement;
      const id = row.dataset.messageId ?? "";
      if (!halfVisible(row.getBoundingClientRect(), box)) {
        this.visibleSince.delete(id);
        continue;
      }
      const since = this.visibleSince.get(id);
      if (since === undefined) {
        this.visibleSince.set(id, now);
        continue;
      }
      if (now - since >= readDwellMs) {
        const seq = row.dataset.messageSeq ?? "0";
        if (best === null || seqAbove(seq, best)) best = seq;
      }
    }
    if (best !== null && seqAbove(best, this.host.readSeq())) this.host.onRead(seqValue(best).toString());
  }

  dispose(): void {
    this.disposed = true;
    this.timer.stop();
    this.intersection?.disconnect();
    this.listeners.abort();
    if (this.stopShellFocus) Promise.resolve(this.stopShellFocus()).catch(() => undefined);
  }

  private intersected(entries: IntersectionObserverEntry[]): void {
    for (const e of entries) {
      if (e.isIntersecting) this.intersecting.add(e.target);
      else {
        this.intersecting.delete(e.target);
        this.forget(e.target);
      }
    }
  }

  private forget(row: Element): void {
    const id = (row as HTMLElement).dataset.messageId;
    if (id) this.visibleSince.delete(id);
  }

  /** Whether the read check has anything to do: a shown, focused page with a tracked row above the read position. */
  private mayRead(): boolean {
    if (this.disposed || document.visibilityState !== "visible" || !this.focused()) return false;
    const read = this.host.readSeq();
    for (const row of this.observed) {
      if (seqAbove((row as HTMLElement).dataset.messageSeq ?? "0", read)) return true;
    }
    return false;
  }

  private focused(): boolean {
    return this.shellFocus !== false && (typeof document.hasFocus !== "function" || document.hasFocus());
  }

  private followShellFocus(): void {
    shellWindow
      .onFocusChanged((focused) => {
        this.shellFocus = focused;
        if (!focused) this.restart();
        else this.wake();
      })
      .then((stop) => {
        if (this.disposed) void stop().catch(() => undefined);
        else this.stopShellFocus = stop;
      })
      .catch(() => undefined);
    shellWindow
      .isFocused()
      .then((focused) => {
        if (!this.disposed && this.shellFocus === null) {
          this.shellFocus = Boolean(focused);
          this.wake();
        }
      })
      .catch(() => undefined);
  }
}
