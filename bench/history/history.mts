// The message list of the real program with many loaded messages: for group
// conversations of SIZES messages (default 50, 2000 and 10000), every page
// loaded by scrolling to the top, then: time from selecting the conversation
// (coming from another one) to its first painted row, requestAnimationFrame
// deltas and per-frame work while the list is scrolled programmatically, and
// the DOM node count. Drives velmio-desktop through WebDriver against the
// demo server.
//   bench/run-web.sh bench/history/history.mts
// Environment: VELMIO_BIN, SIZES (default "50,2000,10000"), SELECTS (default 5),
// FRAMES (default 600), STEP (px per frame, default 40). The server listens on
// the port the build's page looks at (see bench/buildPort.ts).
import "../buildPort.ts";
import { waitFor, type AppSession } from "../../tests/e2e/lib/harness.ts";
import { DEMO, rowSelector } from "../../tests/e2e/lib/web.ts";
import { loadAll, median, openGroup, percentile, ROWS, startOnSeededGroups } from "../lib/messageList.ts";

const sizes = (process.env.SIZES ?? "50,2000,10000").split(",").map(Number);
const selects = Number(process.env.SELECTS ?? 5);
const frames = Number(process.env.FRAMES ?? 600);
const step = Number(process.env.STEP ?? 40);

async function select(
  app: AppSession,
  group: { name: string; lastMessageId: string },
): Promise<{ dom: number; paint: number }> {
  return app.evalAsync(
    `const [lastId] = args;
     const row = ${rowSelector(group.name)};
     if (!row) throw new Error("no sidebar row");
     const has = () => !!document.querySelector('.message-list [data-message-id="' + CSS.escape(lastId) + '"]');
     if (has()) throw new Error("already open");
     const t0 = performance.now();
     row.click();
     return await new Promise((resolve) => {
       let dom = 0;
       const tick = () => {
         if (!has()) return requestAnimationFrame(tick);
         dom = dom || performance.now() - t0;
         // A task queued from the frame's callbacks runs once that frame has been rendered.
         const channel = new MessageChannel();
         channel.port1.onmessage = () => resolve({ dom, paint: performance.now() - t0 });
         channel.port2.postMessage(0);
       };
       if (has()) dom = performance.now() - t0;
       requestAnimationFrame(tick);
     });`,
    group.lastMessageId,
  );
}

interface Frames {
  deltas: number[];
  work: number[];
  /** The most rows rendered in any frame. */
  rows: number;
  /** How far up the history the run got, in messages from the newest. */
  reach: number;
}

async function scrollFrames(app: AppSession, count: number, move = step): Promise<Frames> {
  return app.evalAsync<Frames>(
    `const [frames, step, count, ROWS] = args;
     const list = document.querySelector('.message-list');
     list.scrollTop = list.scrollHeight;
     await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
     const deltas = [], work = [];
     let dir = -1, last = 0, rows = 0, reach = 0;
     // One channel for the whole run: a new channel every frame slows every later task of the page down.
     const starts = [];
     const channel = new MessageChannel();
     channel.port1.onmessage = () => work.push(performance.now() - starts.shift());
     return await new Promise((resolve) => {
       const frame = (t) => {
         const start = performance.now();
         if (last) deltas.push(t - last);
         last = t;
         starts.push(start);
         channel.port2.postMessage(0);
         const shown = list.querySelectorAll(ROWS);
         rows = Math.max(rows, shown.length);
         const seq = Number(shown[0]?.getAttribute('data-message-seq') ?? count);
         reach = Math.max(reach, count - seq);
         const max = list.scrollHeight - list.clientHeight;
         let next = list.scrollTop + dir * step;
         if (next <= 0 || next >= max) { dir = -dir; next = Math.max(0, Math.min(max, next)); }
         // Scrolled the way a wheel does it, so that the list treats it as the user's.
         if (step) list.dispatchEvent(new CustomEvent('ui-scroll-intent', { detail: { deltaY: next - list.scrollTop } }));
         list.scrollTop = next;
         if (deltas.length < frames) requestAnimationFrame(frame);
         else setTimeout(() => { channel.port1.close(); resolve({ deltas, work, rows, reach }); }, 50);
       };
       requestAnimationFrame(frame);
     });`,
    frames,
    move,
    count,
    ROWS,
  );
}

/** The list's own scroll listeners, run synchronously at rows across the list (median ms). */
async function scrollHandler(app: AppSession): Promise<number> {
  return app.exec<number>(
    `const list = document.querySelector('.message-list');
     const times = [];
     for (let i = 0; i < 40; i++) {
       list.scrollTop = (list.scrollHeight - list.clientHeight) * ((i * 7) % 40) / 40;
       list.getBoundingClientRect();
       const t = performance.now();
       list.dispatchEvent(new Event('scroll'));
       times.push(performance.now() - t);
     }
     list.scrollTop = list.scrollHeight;
     times.sort((a, b) => a - b);
     return times[20];`,
  );
}

async function domCounts(app: AppSession): Promise<{ all: number; list: number; rows: number; scrollHeight: number }> {
  return app.exec(
    `const list = document.querySelector('.message-list');
     return { all: document.getElementsByTagName('*').length, list: list.getElementsByTagName('*').length,
              rows: document.querySelectorAll(arguments[0]).length, scrollHeight: list.scrollHeight };`,
    ROWS,
  );
}

const { app, seeded } = await startOnSeededGroups("历史", sizes, [DEMO.b.name]);
try {
  const other = { name: DEMO.b.name };
  const size = await app.exec<{ w: number; h: number }>("return { w: window.innerWidth, h: window.innerHeight }");
  console.log(`window ${size.w}×${size.h}; loading every page:`);
  for (const g of seeded.groups) {
    await openGroup(app, g);
    await loadAll(app, g);
  }
  const results = [];
  for (const g of seeded.groups) {
    const times: Array<{ dom: number; paint: number }> = [];
    for (let i = 0; i < selects; i++) {
      await app.exec(`${rowSelector(other.name)}.click()`);
      await waitFor(
        "the other conversation",
        () =>
          app.exec<boolean>(
            `return !document.querySelector('.message-list [data-message-id="' + CSS.escape(arguments[0]) + '"]')`,
            g.lastMessageId,
          ),
        20_000,
      );
      await new Promise((r) => setTimeout(r, 300));
      times.push(await select(app, g));
    }
    await new Promise((r) => setTimeout(r, 500));
    const idle = await scrollFrames(app, g.count, 0);
    const f = await scrollFrames(app, g.count);
    const handler = await scrollHandler(app);
    const dom = await domCounts(app);
    results.push({ g, times, idle, f, handler, dom });
  }
  const ms = (x: number) => `${x.toFixed(1)} ms`;
  console.log(`\nmedians of ${selects} selections; ${frames} scroll frames at ${step} px/frame`);
  console.log(
    [
      "messages",
      "rows (max scrolling)",
      "scrolled back",
      "select→DOM",
      "select→paint",
      "rAF p50",
      "rAF p95",
      "rAF max",
      "work p50",
      "work p95",
      "idle work p95",
      "onScroll",
      "DOM nodes (list)",
    ].join(" | "),
  );
  for (const { g, times, idle, f, handler, dom } of results) {
    console.log(
      [
        g.count,
        `${dom.rows} (${f.rows})`,
        f.reach,
        ms(median(times.map((t) => t.dom))),
        ms(median(times.map((t) => t.paint))),
        ms(percentile(f.deltas, 50)),
        ms(percentile(f.deltas, 95)),
        ms(Math.max(...f.deltas)),
        ms(percentile(f.work, 50)),
        ms(percentile(f.work, 95)),
        ms(percentile(idle.work, 95)),
        ms(handler),
        `${dom.all} (${dom.list})`,
      ].join(" | "),
    );
  }
  console.log(
    "rAF: deltas between animation frames while scrolling (16.7 ms at 60 Hz is the floor); work: from a frame's",
  );
  console.log(
    "callback to the task after its rendering; idle work: the same without scrolling; onScroll: the list's scroll",
  );
  console.log("listeners run once, synchronously (median); DOM nodes: the document's elements (the .message-list's);");
  console.log("rows: message rows in the document at the end (the most in any scroll frame); scrolled back: how many");
  console.log("messages above the newest the scroll run reached.");
  const target = results.find((r) => r.g.count === 2000);
  if (target)
    console.log(
      `2,000 messages: rAF p95 ${ms(percentile(target.f.deltas, 95))}, frame work p95 ${ms(percentile(target.f.work, 95))} (target p95 < 16 ms)`,
    );
} finally {
  await app.stop();
  await seeded.server.close();
}
