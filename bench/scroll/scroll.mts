// Frame work while the message list of the real program scrolls through a long
// conversation, with the engine's own renderer settings (as every benchmark
// starts it: bench/lib/engine.mjs), against the
// floor: the same rows, cloned without any of the list's code into the same
// place of the same page, scrolled the same way. Frame work is the time from a
// frame's callback to the first task after its rendering: what the page and
// the engine spend on the frame on the main thread. (Frame deltas under Xvfb
// measure its software compositor, not the page.) List and floor runs
// alternate in pairs (list, floor; then floor, list; ...).
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24" node --import tsx bench/scroll/scroll.mts
// Environment: VELMIO_BIN, SIZES (default "2000,10000"), PAIRS (default 5),
// FRAMES (a run, default 300), STEP (px a frame, default 40).
import "../buildPort.ts";
import { type AppSession } from "../../tests/e2e/lib/harness.ts";
import { loadAll, median, openGroup, percentile, startOnSeededGroups } from "../lib/messageList.ts";

const sizes = (process.env.SIZES ?? "2000,10000").split(",").map(Number);
const pairs = Number(process.env.PAIRS ?? 5);
const frames = Number(process.env.FRAMES ?? 300);
const step = Number(process.env.STEP ?? 40);
const TARGET_MS = 10;

interface Run {
  work: number[];
  /** How far up the history the run got, in messages from the newest. */
  reach: number;
}

/**
 * One run of `frames` frames scrolling by `step` px a frame from the bottom
 * upward, bouncing at the ends. `floor` scrolls a copy of the list's rows
 * instead: a clone (no listeners, no list code) laid over the list, which is
 * hidden meanwhile; the clone goes at the end of the run.
 */
async function run(app: AppSession, count: number, floor: boolean): Promise<Run> {
  return app.evalAsync<Run>(
    `const [frames, step, count, floor] = args;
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
     const rowsOf = () => list.querySelectorAll('[data-message-id][data-message-seq]');
     const work = [];
     let dir = -1, reach = 0;
     // One channel for the whole run: a new channel every frame slows every later task of the page down.
     const starts = [];
     const channel = new MessageChannel();
     channel.port1.onmessage = () => work.push(performance.now() - starts.shift());
     return await new Promise((resolve) => {
       let n = 0;
       const frame = () => {
         starts.push(performance.now());
         channel.port2.postMessage(0);
         const seq = Number(rowsOf()[0]?.getAttribute('data-message-seq') ?? count);
         reach = Math.max(reach, count - seq);
         const max = list.scrollHeight - list.clientHeight;
         let next = list.scrollTop + dir * step;
         if (next <= 0 || next >= max) { dir = -dir; next = Math.max(0, Math.min(max, next)); }
         // Announced the way the overlay scrollbar and the wheel do, so that the list treats it as the user's.
         list.dispatchEvent(new CustomEvent('ui-scroll-intent', { detail: { deltaY: next - list.scrollTop } }));
         list.scrollTop = next;
         if (++n < frames) return requestAnimationFrame(frame);
         setTimeout(() => {
           channel.port1.close();
           if (floor) { list.remove(); real.style.visibility = ''; }
           resolve({ work, reach });
         }, 50);
       };
       requestAnimationFrame(frame);
     });`,
    frames,
    step,
    count,
    floor,
  );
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
    for (let p = 0; p < pairs; p++) {
      for (const side of p % 2 === 0 ? [false, true] : [true, false]) {
        (side ? floor : list).push(await run(app, g.count, side));
      }
    }
    const p95 = (r: Run) => percentile(r.work, 95);
    const ratios = list.map((r, i) => p95(r) / p95(floor[i]));
    const listAll = list.flatMap((r) => r.work);
    const floorAll = floor.flatMap((r) => r.work);
    console.log(
      `  ${g.count} messages: list work p50 ${ms(median(listAll))} p95 ${ms(median(list.map(p95)))}; ` +
        `floor p50 ${ms(median(floorAll))} p95 ${ms(median(floor.map(p95)))}; ` +
        `p95 ratio list/floor ${median(ratios).toFixed(2)} ${range(ratios)}, ${pairs} pairs; ` +
        `scrolled back ${Math.max(...list.map((r) => r.reach))} messages`,
    );
    const verdict = median(list.map(p95)) < TARGET_MS ? "met" : "missed";
    rows.push(
      `${g.count} | ${ms(median(list.map(p95)))} | ${ms(median(floor.map(p95)))} | ${median(ratios).toFixed(2)} ${range(ratios)}, ${pairs} | ${verdict}`,
    );
  }
  console.log(
    `\nmessages | list frame work p95 (median of runs) | floor p95 | ratio median [range], pairs | < ${TARGET_MS} ms`,
  );
  for (const r of rows) console.log(r);
  console.log("frame work: from a frame's callback to the first task after its rendering, scrolling by");
  console.log(
    `${step} px a frame, ${frames} frames a run; floor: the same rendered rows cloned without the list's code.`,
  );
} finally {
  await app.stop();
  await seeded.server.close();
}
