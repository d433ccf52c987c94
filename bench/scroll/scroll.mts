// Frame work while the message list of the real program scrolls through a long
// conversation, with the engine's own renderer settings (the program's, not
// the end-to-end harness's old WEBKIT_DISABLE_DMABUF_RENDERER=1), against the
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
import { startApp, velmioBin, waitFor, type AppSession } from "../../tests/e2e/lib/harness.ts";
import { chatShellMounted, DEMO, signIn } from "../../tests/e2e/lib/web.ts";
import { startSeededServer, type SeededGroup } from "../crawl/seed.ts";

const sizes = (process.env.SIZES ?? "2000,10000").split(",").map(Number);
const pairs = Number(process.env.PAIRS ?? 5);
const frames = Number(process.env.FRAMES ?? 300);
const step = Number(process.env.STEP ?? 40);
const TARGET_MS = 10;

const rowOfName = (name: string) =>
  `[...document.querySelectorAll('.sidebar-conversation-row')].find(e => e.querySelector('.sidebar-row-name')?.textContent === ${JSON.stringify(name)})`;
const ROWS = ".message-list [data-message-id][data-message-seq]";

const pct = (xs: number[], p: number) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
};
const median = (xs: number[]) => pct(xs, 50);

async function open(app: AppSession, group: SeededGroup): Promise<void> {
  await app.exec(`${rowOfName(group.name)}.click()`);
  await waitFor(
    `${group.name} open`,
    () =>
      app.exec<boolean>(
        `return !!document.querySelector('.message-list [data-message-id="' + CSS.escape(arguments[0]) + '"]')`,
        group.lastMessageId,
      ),
    20_000,
  );
}

/** Scrolls to the top until the first message is held (one older page each stop), then back to the newest. */
async function loadAll(app: AppSession, group: SeededGroup): Promise<void> {
  const start = Date.now();
  await app.evalAsync<void>(
    `const [firstId, ROWS] = args;
     const list = document.querySelector('.message-list');
     const top = () => list.querySelector(ROWS)?.getAttribute('data-message-id') ?? '';
     const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
     let last = top(), since = performance.now();
     while (top() !== firstId) {
       list.dispatchEvent(new CustomEvent('ui-scroll-intent', { detail: { deltaY: -120 } }));
       list.scrollTop = 0;
       await sleep(40);
       const now = top();
       if (now !== last) { last = now; since = performance.now(); }
       else if (performance.now() - since > 20000) throw new Error('stuck at ' + now);
     }`,
    group.firstMessageId,
    ROWS,
  );
  console.log(`  ${group.name}: loaded ${group.count} messages in ${((Date.now() - start) / 1000).toFixed(1)} s`);
  await app.exec(`document.querySelector('.message-latest-button')?.click()`);
  await waitFor(
    `${group.name} back at its newest message`,
    () =>
      app.exec<boolean>(
        `const list = document.querySelector('.message-list');
         return !!list.querySelector('[data-message-id="' + CSS.escape(arguments[0]) + '"]') && list.scrollHeight - list.scrollTop - list.clientHeight <= 48;`,
        group.lastMessageId,
      ),
    20_000,
  );
}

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

const seeded = await startSeededServer(sizes.map((count) => ({ name: `滚动 ${count}`, count })));
// No renderer variable: the engine runs as the program ships.
const app = await startApp({ bin: process.env.VELMIO_BIN ?? velmioBin });
try {
  await app.driver.manage().setTimeouts({ script: 900_000 });
  await signIn(app, DEMO.a);
  if (!(await chatShellMounted(app))) throw new Error("the chat screen is not mounted");
  await waitFor(
    "the sidebar rows",
    () => app.exec<boolean>(`return !!${rowOfName(seeded.groups.at(-1)!.name)}`),
    20_000,
  );
  const size = await app.exec<{ w: number; h: number }>("return { w: window.innerWidth, h: window.innerHeight }");
  console.log(`window ${size.w}×${size.h}; renderer variable in the program's environment: none`);
  const ms = (x: number) => `${x.toFixed(1)} ms`;
  const range = (xs: number[]) => `[${Math.min(...xs).toFixed(2)}, ${Math.max(...xs).toFixed(2)}]`;
  const rows: string[] = [];
  for (const g of seeded.groups) {
    await open(app, g);
    await loadAll(app, g);
    await new Promise((r) => setTimeout(r, 500));
    const list: Run[] = [];
    const floor: Run[] = [];
    for (let p = 0; p < pairs; p++) {
      for (const side of p % 2 === 0 ? [false, true] : [true, false]) {
        (side ? floor : list).push(await run(app, g.count, side));
      }
    }
    const p95 = (r: Run) => pct(r.work, 95);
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
