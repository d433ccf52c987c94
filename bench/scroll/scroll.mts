// Frame work while the message list of the real program scrolls through a long
// conversation, with the engine's own renderer settings (as every benchmark
// starts it: bench/lib/engine.mjs), against the floor: the rows rendered at
// the newest end, cloned without any of the list's code into the same place of
// the same page, scrolled for as many frames. Frame work is the time from a
// frame's callback to the first task after its rendering: what the page and
// the engine spend on the frame on the main thread. (Frame deltas under Xvfb
// measure its software compositor, not the page.) List and floor runs
// alternate in pairs (list, floor; then floor, list; ...).
//   bench/run-web.sh bench/scroll/scroll.mts
// Each list run scrolls from the newest message up to the oldest held one (the
// list bringing in older held rows as it goes); FRAMES instead fixes a run's
// length, bouncing at the ends.
// Environment: VELMIO_BIN, SIZES (default "2000,10000"), PAIRS (default 5),
// FRAMES (a run; default: the whole history), STEP (px a frame, default 40).
import "../buildPort.ts";
import { type AppSession } from "../../tests/e2e/lib/harness.ts";
import { type SeededGroup } from "../crawl/seed.ts";
import { backToNewest, loadAll, median, openGroup, percentile, startOnSeededGroups } from "../lib/messageList.ts";

const sizes = (process.env.SIZES ?? "2000,10000").split(",").map(Number);
const pairs = Number(process.env.PAIRS ?? 5);
/** Frames a run; unset: each list run goes from the newest message to the oldest held one. */
const fixedFrames = process.env.FRAMES ? Number(process.env.FRAMES) : undefined;
const step = Number(process.env.STEP ?? 40);
/**
 * A run through the whole history of `count` messages stops after this many frames (about five
 * times what it takes, 1.8 frames a message at 40 px), or after 600 frames at the top with no older
 * row brought in, even when the oldest message is not reached (then it says so).
 */
const maxFrames = (count: number) => Math.max(10_000, Math.ceil((10 * count * 40) / step));
const TARGET_MS = 10;

interface Run {
  work: number[];
  /** How far up the history the run got, in messages from the newest. */
  reach: number;
  /** Whether the run ended at the oldest held message. */
  top: boolean;
}

/**
 * One run scrolling by `step` px a frame from the bottom upward. With `frames`, that many frames,
 * bouncing at the ends; without, up until the oldest message (`firstId`) is rendered at the top of
 * the list, which brings in older held rows as the user's scrolling does. `floor` scrolls a copy of
 * the list's rows instead, for `frames` frames: a clone (no listeners, no list code) of the rows
 * rendered at the newest end, laid over the list, which is hidden meanwhile; the clone goes at the
 * end of the run.
 */
async function run(app: AppSession, group: SeededGroup, floor: boolean, frames: number | undefined): Promise<Run> {
  await backToNewest(app, group);
  // Handed back as text: the driver fails to take a result with thousands of numbers in it.
  const text = await app.evalAsync<string>(
    `const [frames, maxFrames, step, count, floor, firstId] = args;
     const real = document.querySelector('.message-list');
     real.scrollTop = real.scrollHeight;
     await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
     let list = real;
     if (floor) {
       list = real.cloneNode(true);
       list.removeAttribute('tabindex');
       Object.assign(list.style, { position: 'absolute', inset: '0' });
       real.style.visibility = 'hidden';
       real.parentElement.append(list);
       list.scrollTop = list.scrollHeight;
       await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
     }
     const firstRow = () => list.querySelector('[data-message-id][data-message-seq]');
     const work = [];
     let dir = -1, reach = 0, top = false, stalled = 0;
     // One channel for the whole run: a new channel every frame slows every later task of the page down.
     const starts = [];
     const channel = new MessageChannel();
     channel.port1.onmessage = () => work.push(performance.now() - starts.shift());
     return await new Promise((resolve) => {
       let n = 0;
       const frame = () => {
         starts.push(performance.now());
         channel.port2.postMessage(0);
         const first = firstRow();
         const seq = Number(first?.getAttribute('data-message-seq') ?? count);
         stalled = count - seq > reach || list.scrollTop > 0 ? 0 : stalled + 1;
         reach = Math.max(reach, count - seq);
         top = first?.getAttribute('data-message-id') === firstId && list.scrollTop <= 0;
         const max = list.scrollHeight - list.clientHeight;
         let next = list.scrollTop + dir * step;
         if (frames !== null && (next <= 0 || next >= max)) dir = -dir;
         next = Math.max(0, Math.min(max, next));
         // Announced the way the overlay scrollbar and the wheel do, so that the list treats it as the user's.
         list.dispatchEvent(new CustomEvent('ui-scroll-intent', { detail: { deltaY: next - list.scrollTop || -step } }));
         list.scrollTop = next;
         n += 1;
         if (frames !== null ? n < frames : !top && stalled < 600 && n < maxFrames) return requestAnimationFrame(frame);
         setTimeout(() => {
           channel.port1.close();
           if (floor) { list.remove(); real.style.visibility = ''; }
           resolve(JSON.stringify({ work, reach, top }));
         }, 50);
       };
       requestAnimationFrame(frame);
     });`,
    frames ?? null,
    maxFrames(group.count),
    step,
    group.count,
    floor,
    group.firstMessageId,
  );
  return JSON.parse(text) as Run;
}

const { app, seeded } = await startOnSeededGroups("滚动", sizes);
try {
  const size = await app.exec<{ w: number; h: number }>("return { w: window.innerWidth, h: window.innerHeight }");
  console.log(`window ${size.w}×${size.h}; renderer variable in the program's environment: none`);
  const ms = (x: number) => `${x.toFixed(1)} ms`;
  const range = (xs: number[]) => `[${Math.min(...xs).toFixed(2)}, ${Math.max(...xs).toFixed(2)}]`;
  const rows: string[] = [];
  for (const g of seeded.groups) {
    await openGroup(app, g);
    await loadAll(app, g);
    await new Promise((r) => setTimeout(r, 500));
    const list: Run[] = [];
    const floor: Run[] = [];
    // The floor scrolls as many frames as the list's last run took.
    let frames = fixedFrames;
    for (let p = 0; p < pairs; p++) {
      for (const side of p % 2 === 0 ? [false, true] : [true, false]) {
        const r = await run(app, g, side, side ? frames : fixedFrames);
        if (!side) frames = r.work.length;
        (side ? floor : list).push(r);
      }
    }
    const p95 = (r: Run) => percentile(r.work, 95);
    const ratios = list.map((r, i) => p95(r) / p95(floor[i]));
    const listAll = list.flatMap((r) => r.work);
    const floorAll = floor.flatMap((r) => r.work);
    const reached = Math.min(...list.map((r) => r.reach));
    const whole = list.every((r) => r.top);
    console.log(
      `  ${g.count} messages: list work p50 ${ms(median(listAll))} p95 ${ms(median(list.map(p95)))}; ` +
        `floor p50 ${ms(median(floorAll))} p95 ${ms(median(floor.map(p95)))}; ` +
        `p95 ratio list/floor ${median(ratios).toFixed(2)} ${range(ratios)}, ${pairs} pairs; ` +
        `${median(list.map((r) => r.work.length))} frames a run; every run scrolled back ${reached} of ${g.count} messages` +
        (fixedFrames === undefined
          ? whole
            ? " (the whole history)"
            : " (NOT the whole history: the top was not reached)"
          : ""),
    );
    const verdict = median(list.map(p95)) < TARGET_MS ? "met" : "missed";
    rows.push(
      `${g.count} | ${reached} | ${ms(median(list.map(p95)))} | ${ms(median(floor.map(p95)))} | ${median(ratios).toFixed(2)} ${range(ratios)}, ${pairs} | ${verdict}`,
    );
  }
  console.log(
    `\nmessages | scrolled back | list frame work p95 (median of runs) | floor p95 | ratio median [range], pairs | < ${TARGET_MS} ms`,
  );
  for (const r of rows) console.log(r);
  console.log("frame work: from a frame's callback to the first task after its rendering, scrolling by");
  console.log(
    `${step} px a frame, ${fixedFrames === undefined ? "from the newest message to the oldest" : `${fixedFrames} frames`} a run; ` +
      "floor: the rows rendered at the newest end cloned without the list's code, as many frames as the list's run.",
  );
} finally {
  await app.stop();
  await seeded.server.close();
}
