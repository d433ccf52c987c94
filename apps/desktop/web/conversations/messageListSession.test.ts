// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ChatMessage } from "../core/records";
import { msg } from "../core/fixtures.testkit";
import { readDwellMs, readTickMs, settleMs, unreadOffsetPx, type ScrollAnchor } from "./messageListGeometry";
import { MessageListSession, type MessageListHost, type MessageListInputs } from "./messageListSession";
import { ReadTracker } from "./readTracker";

// jsdom lays nothing out: this list stacks its rows by the heights given here, clamps scrollTop like a
// browser, and reports the rectangles the session measures (the list's top edge at y = 0).
const VIEW = 300;
class FakeList {
  readonly list = document.createElement("div");
  readonly content = document.createElement("div");
  private top = 0;

  constructor(private readonly heights: Map<string, number>) {
    this.list.append(this.content);
    document.body.append(this.list);
    Object.defineProperties(this.list, {
      clientHeight: { get: () => VIEW },
      scrollHeight: { get: () => Math.max(VIEW, this.contentHeight()) },
      scrollTop: {
        get: () => this.top,
        set: (v: number) => {
          this.top = Math.max(0, Math.min(v, Math.max(VIEW, this.contentHeight()) - VIEW));
        },
      },
      getBoundingClientRect: { value: () => rect(0, VIEW) },
    });
  }

  setRows(messages: ChatMessage[]): void {
    const rows = messages.map((m) => {
      const existing = this.row(m.id);
      if (existing) return existing;
      const row = document.createElement("div");
      row.dataset.messageId = m.id;
      row.dataset.messageSeq = m.seq;
      row.getBoundingClientRect = () => {
        const top = this.offsetOf(row) - this.top;
        return rect(top, top + (this.heights.get(m.id) ?? 100));
      };
      return row;
    });
    this.content.replaceChildren(...rows);
  }

  row(id: string): HTMLElement | undefined {
    return Array.from(this.content.children).find((r) => (r as HTMLElement).dataset.messageId === id) as
      HTMLElement | undefined;
  }

  /** Where the row's top sits relative to the list's top edge. */
  offset(id: string): number {
    return this.row(id)!.getBoundingClientRect().top;
  }

  /** A user's scroll: the wheel turn, then the scroll it causes. */
  userScroll(deltaY: number): void {
    this.list.dispatchEvent(new WheelEvent("wheel", { deltaY }));
    this.list.scrollTop += deltaY;
    this.list.dispatchEvent(new Event("scroll"));
  }

  private offsetOf(row: Element): number {
    let y = 0;
    for (const r of this.content.children) {
      if (r === row) return y;
      y += this.heights.get((r as HTMLElement).dataset.messageId ?? "") ?? 100;
    }
    return y;
  }

  private contentHeight(): number {
    return this.offsetOf(document.createElement("div"));
  }
}

function rect(top: number, bottom: number): DOMRect {
  return { top, bottom, height: bottom - top, left: 0, right: 100, width: 100, x: 0, y: top } as DOMRect;
}

const range = (from: number, to: number) => Array.from({ length: to - from + 1 }, (_, k) => msg(from + k));

function inputsFor(messages: ChatMessage[], over: Partial<MessageListInputs> = {}): MessageListInputs {
  return {
    conversationId: "c1",
    messages,
    readSeq: messages.at(-1)?.seq ?? "0",
    nextSeq: messages.at(-1)?.seq ?? "0",
    ready: true,
    userId: "me",
    onRead: vi.fn(),
    hasOlder: false,
    hasNewer: false,
    pageBusy: false,
    pageError: false,
    onLoadOlder: vi.fn(),
    onLoadNewer: vi.fn(),
    ...over,
  };
}

let fake: FakeList;
let inputs: MessageListInputs;
let saved: Map<string, ScrollAnchor>;
let view: { away: boolean; unread: string | undefined; historyStart: boolean };
let sessions: MessageListSession[];

function open(messages: ChatMessage[], over: Partial<MessageListInputs> = {}): MessageListSession {
  inputs = inputsFor(messages, over);
  fake.setRows(messages);
  const host: MessageListHost = {
    inputs: () => inputs,
    window: () => null,
    hidden: () => ({ above: false, below: false }),
    saved,
    setAwayFromBottom: (away) => (view.away = away),
    setUnreadStartId: (id) => (view.unread = id),
    setShowHistoryStart: (show) => (view.historyStart = show),
  };
  const session = new MessageListSession(fake.list, fake.content, inputs.conversationId, false, host);
  sessions.push(session);
  session.start();
  return session;
}

/** Lets the observers report and the scheduled layout pass run. */
const nextFrame = () => vi.advanceTimersByTimeAsync(20);

beforeEach(() => {
  vi.useFakeTimers({
    toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "requestAnimationFrame", "performance"],
  });
  fake = new FakeList(new Map());
  saved = new Map();
  view = { away: false, unread: undefined, historyStart: false };
  sessions = [];
});
afterEach(() => {
  for (const s of sessions) s.dispose();
  fake.list.remove();
  vi.useRealTimers();
});

describe("opening a conversation", () => {
  it("with nothing unread and no saved place, it opens at the bottom and follows it", async () => {
    open(range(1, 10));
    expect(fake.list.scrollTop).toBe(1000 - VIEW);
    expect(view.away).toBe(false);
    fake.setRows(range(1, 11));
    await nextFrame();
    expect(fake.list.scrollTop).toBe(1100 - VIEW);
  });

  it("puts the first unread row from someone else a fixed distance below the top and reports it", () => {
    const messages = range(1, 10);
    messages[4] = msg(5, { senderUserId: "me" });
    open(messages, { readSeq: "4", nextSeq: "10" });
    expect(view.unread).toBe("m6");
    expect(fake.offset("m6")).toBe(unreadOffsetPx);
  });

  it("comes back to the place the user left, whatever the unread rows", async () => {
    const messages = range(1, 10);
    const first = open(messages);
    fake.userScroll(-350);
    await nextFrame();
    const place = fake.offset("m4");
    first.dispose();
    fake.list.scrollTop = 0;
    open(messages, { readSeq: "2", nextSeq: "10" });
    expect(fake.offset("m4")).toBe(place);
  });
});

describe("keeping the place while rows change", () => {
  it("an older page arriving above leaves the rows the user looks at where they were", async () => {
    open(range(11, 20));
    fake.userScroll(-400);
    await vi.advanceTimersByTimeAsync(settleMs + 20);
    const before = fake.offset("m14");
    fake.setRows(range(1, 20));
    await nextFrame();
    expect(fake.offset("m14")).toBe(before);
  });

  it("a new message at the bottom scrolls in only while the list follows the bottom", async () => {
    open(range(1, 10));
    fake.setRows(range(1, 11));
    await nextFrame();
    expect(fake.list.scrollTop).toBe(1100 - VIEW);
    fake.userScroll(-300);
    await vi.advanceTimersByTimeAsync(settleMs + 20);
    const top = fake.list.scrollTop;
    fake.setRows(range(1, 12));
    await nextFrame();
    expect(fake.list.scrollTop).toBe(top);
    expect(view.away).toBe(true);
  });

  it("scrollToLatest goes to the bottom and follows it again", async () => {
    const session = open(range(1, 10));
    fake.userScroll(-500);
    await nextFrame();
    session.scrollToLatest(false);
    expect(view.away).toBe(false);
    fake.setRows(range(1, 11));
    await nextFrame();
    expect(fake.list.scrollTop).toBe(1100 - VIEW);
  });
});

describe("paging", () => {
  it.each([
    ["older history exists", {}, 1],
    ["a page is loading", { pageBusy: true }, 0],
    ["the last page failed", { pageError: true }, 0],
  ])("scrolling into the top zone when %s asks for %i older pages", async (_what, flags, calls) => {
    open(range(1, 10), { hasOlder: true });
    await vi.advanceTimersByTimeAsync(settleMs + 20);
    Object.assign(inputs, flags);
    fake.userScroll(-(1000 - VIEW) + 10);
    expect(inputs.onLoadOlder).toHaveBeenCalledTimes(calls);
  });

  it("rows that do not fill the list ask for older history without a gesture", async () => {
    open(range(1, 2), { hasOlder: true });
    await vi.advanceTimersByTimeAsync(settleMs + 20);
    expect(inputs.onLoadOlder).toHaveBeenCalled();
  });

  it("an upward gesture at the top of the whole history shows the history-start notice for a while", async () => {
    open(range(1, 10));
    await vi.advanceTimersByTimeAsync(settleMs + 20);
    fake.userScroll(-1000);
    expect(view.historyStart).toBe(true);
    await vi.advanceTimersByTimeAsync(2_100);
    expect(view.historyStart).toBe(false);
  });
});

describe("disposing", () => {
  it("saves the place and leaves no timer, frame or listener behind", async () => {
    const session = open(range(1, 10));
    fake.userScroll(-200);
    session.dispose();
    expect(saved.get("c1")).toMatchObject({ follow: false });
    expect(vi.getTimerCount()).toBe(0);
    const before = fake.list.scrollTop;
    fake.setRows(range(1, 12));
    await nextFrame();
    expect(fake.list.scrollTop).toBe(before);
  });
});

// jsdom has no IntersectionObserver: this one reports what the test says is on screen.
class FakeIntersection {
  static current: FakeIntersection | null = null;
  readonly watched = new Set<Element>();
  constructor(private readonly report: (entries: IntersectionObserverEntry[]) => void) {
    FakeIntersection.current = this;
  }
  observe(el: Element) {
    this.watched.add(el);
  }
  unobserve(el: Element) {
    this.watched.delete(el);
  }
  disconnect() {
    this.watched.clear();
  }
  show(...els: Element[]) {
    this.report(els.map((target) => ({ target, isIntersecting: true }) as IntersectionObserverEntry));
  }
}

describe("read tracking", () => {
  let rows: HTMLElement[];
  let readable: boolean;
  let reads: string[];
  let tracker: ReadTracker;

  beforeEach(() => {
    vi.stubGlobal("IntersectionObserver", FakeIntersection);
    Object.defineProperty(document, "visibilityState", { value: "visible", configurable: true });
    vi.spyOn(document, "hasFocus").mockReturnValue(true);
    const heights = new Map([
      ["m1", 100],
      ["m2", 100],
      ["m3", 100],
    ]);
    fake = new FakeList(heights);
    fake.setRows(range(1, 3));
    fake.list.scrollTop = 0;
    rows = ["m1", "m2", "m3"].map((id) => fake.row(id)!);
    readable = true;
    reads = [];
    tracker = new ReadTracker(fake.list, {
      canRead: () => readable,
      readSeq: () => "0",
      onRead: (seq) => reads.push(seq),
    });
    tracker.track(rows);
    FakeIntersection.current!.show(...rows);
  });
  afterEach(() => {
    tracker.dispose();
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
  });

  it("reports the highest row that stayed half visible for the dwell time", async () => {
    await vi.advanceTimersByTimeAsync(readDwellMs + 200);
    expect(reads.at(-1)).toBe("3");
  });

  it("counts a row read after 300 ms in view, not a millisecond sooner", async () => {
    // The first check sees the rows; 299 ms later they are not read yet, at 300 ms they are.
    await vi.advanceTimersByTimeAsync(readTickMs);
    await vi.advanceTimersByTimeAsync(299);
    tracker.tick();
    expect(reads).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(reads[0]).toBe("3");
  });

  it("reads nothing of rows that only flew past: every restart begins the dwell again", async () => {
    for (let t = 0; t < readDwellMs * 3; t += 150) {
      await vi.advanceTimersByTimeAsync(150);
      tracker.restart();
    }
    expect(reads).toEqual([]);
  });

  it.each([
    ["the list is not settled", () => (readable = false)],
    ["the page is hidden", () => Object.defineProperty(document, "visibilityState", { value: "hidden" })],
    ["the window lost the focus", () => vi.mocked(document.hasFocus).mockReturnValue(false)],
  ])("reads nothing while %s", async (_what, stop) => {
    stop();
    await vi.advanceTimersByTimeAsync(readDwellMs * 3);
    expect(reads).toEqual([]);
  });

  it("forgets rows that are no longer rendered", async () => {
    tracker.track(rows.slice(0, 2));
    expect(FakeIntersection.current!.watched.has(rows[2])).toBe(false);
    await vi.advanceTimersByTimeAsync(readDwellMs + 200);
    expect(reads.at(-1)).toBe("2");
  });
});
