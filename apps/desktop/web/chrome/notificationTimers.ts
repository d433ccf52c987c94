import type { MessageNotification } from "../core/ipc/records";

const notificationLifetimeMs = 6_000;
const notificationResumeMinMs = 2_000;

interface CardTimer {
  id: string;
  remaining: number;
  started: number;
}

/** The count-down of each shown card, one per conversation, held still while the stack is paused. */
export class NotificationTimers {
  private readonly timers = new Map<string, CardTimer>();
  paused = false;

  sync(cards: ReadonlyArray<Pick<MessageNotification, "id" | "conversationId">>, now: number): void {
    const shown = new Set(cards.map((c) => c.conversationId));
    for (const key of [...this.timers.keys()]) if (!shown.has(key)) this.timers.delete(key);
    for (const card of cards) {
      const timer = this.timers.get(card.conversationId);
      if (!timer || timer.id !== card.id) {
        this.timers.set(card.conversationId, { id: card.id, remaining: notificationLifetimeMs, started: now });
      }
    }
  }

  setPaused(paused: boolean, now: number): void {
    if (paused === this.paused) return;
    for (const timer of this.timers.values()) {
      timer.remaining = paused
        ? Math.max(0, timer.remaining - (now - timer.started))
        : Math.max(notificationResumeMinMs, timer.remaining);
      timer.started = now;
    }
    this.paused = paused;
  }

  nextDelay(now: number): number | undefined {
    if (this.paused || this.timers.size === 0) return undefined;
    let least = Infinity;
    for (const t of this.timers.values()) least = Math.min(least, t.remaining - (now - t.started));
    return Math.max(0, least);
  }

  takeExpired(now: number): string[] {
    if (this.paused) return [];
    const out: string[] = [];
    for (const [key, t] of [...this.timers]) {
      if (now - t.started >= t.remaining) {
        this.timers.delete(key);
        out.push(t.id);
      }
    }
    return out;
  }
}
