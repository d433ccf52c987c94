// CPU per received message of the signed-in program: the first demo user with
// a group conversation open (its whole history loaded, the composer blurred)
// while the second demo user sends to it at RATE messages a second through the
// server's API, against the same program sitting idle and against the floor,
// in alternated windows (receiving, idle, floor; then floor, idle, receiving;
// ...). The figure is the CPU time (user + system) of the program's whole
// process tree (the program and its WebKit web and network processes, from
// /proc/<pid>/stat) in a receiving window, less the idle window's rate over the
// same time, divided by the messages sent. The floor is the engine's own cost
// of a new row at the bottom of the same list (a copy of its rows, none of the
// list's code). Cases are `<groups>x<messages>`: that many group conversations
// in the sidebar (besides the demo server's own two), the open one holding that
// many messages.
//   bench/run-web.sh bench/receive/receive.mts
// Environment: VELMIO_BIN, CASES (default "1x200,50x200,1x10000"), RATE (default 10), PAIRS (default 3),
// DURATION_S (a window, default 20), SETTLE_S (default 5), FOCUS (1: the main window takes the keyboard
// focus). The server listens on the port the build's page looks at (see bench/buildPort.ts).
import "../buildPort.ts";
import { sleep, waitFor, startApp, velmioBin, xWindowsByName, type AppSession } from "../../tests/e2e/lib/harness.ts";
import {
  apiLogin,
  apiSend,
  chatShellMounted,
  DEMO,
  MAIN_TITLE,
  rowSelector,
  serverRequests,
  signIn,
  xdotool,
} from "../../tests/e2e/lib/web.ts";
import { startSeededServer, type SeededServer } from "../crawl/seed.ts";
import { cpuTicks, ticksByName, TICKS_PER_S } from "../lib/cpu.ts";
import { engineEnv } from "../lib/engine.mjs";
import { programPid } from "../lib/processes.mjs";
import { loadAll, median, openGroup, ROWS } from "../lib/messageList.ts";

const cases = (process.env.CASES ?? "1x200,50x200,1x10000").split(",").map((c) => {
  const [groups, messages] = c.split("x").map(Number);
  return { groups, messages };
});
const rate = Number(process.env.RATE ?? 10);
const pairs = Number(process.env.PAIRS ?? 3);
const durationS = Number(process.env.DURATION_S ?? 20);
const settleS = Number(process.env.SETTLE_S ?? 5);

interface Window {
  ticks: number;
  seconds: number;
  sent: number;
  byName: Map<string, number>;
}

/** Sends `count` messages from B into `conversationId`, one every 1/RATE s; the id of the last. */
async function sendAtRate(
  seeded: SeededServer,
  sender: Awaited<ReturnType<typeof apiLogin>>,
  conversationId: string,
  count: number,
  tag: string,
): Promise<string> {
  const t0 = performance.now();
  const sends: Array<Promise<{ id: string; seq: string }>> = [];
  for (let i = 0; i < count; i++) {
    const due = t0 + (i * 1000) / rate;
    const wait = due - performance.now();
    if (wait > 0) await sleep(wait);
    sends.push(apiSend(seeded.server, sender, conversationId, `${tag} #${i} 收到，马上处理`));
  }
  const sent = await Promise.all(sends);
  return sent.reduce((a, b) => (BigInt(b.seq) > BigInt(a.seq) ? b : a)).id;
}

async function measure(pid: number, run: () => Promise<number>): Promise<Window> {
  const before = cpuTicks();
  const t0 = performance.now();
  const sent = await run();
  const after = cpuTicks();
  const seconds = (performance.now() - t0) / 1000;
  const byName = ticksByName(pid, before, after);
  let ticks = 0;
  for (const t of byName.values()) ticks += t;
  return { ticks, seconds, sent, byName };
}

async function runCase(groups: number, messages: number): Promise<void> {
  const sizes = [
    { name: `接收 ${messages}`, count: messages },
    ...Array.from({ length: groups - 1 }, (_, i) => ({ name: `旁听 ${i + 1}`, count: 20 })),
  ];
  const seeded = await startSeededServer(sizes);
  const group = seeded.groups[0];
  let app: AppSession | undefined;
  try {
    const sender = await apiLogin(seeded.server, DEMO.b.account, DEMO.b.password);
    app = await startApp({ bin: velmioBin, env: engineEnv() });
    await app.driver.manage().setTimeouts({ script: 900_000 });
    await signIn(app, DEMO.a);
    if (!(await chatShellMounted(app))) throw new Error("the chat screen is not mounted");
    const last = seeded.groups.at(-1)!;
    await waitFor("the sidebar rows", () => app!.exec<boolean>(`return !!${rowSelector(last.name)}`), 30_000);
    await openGroup(app, group);
    await loadAll(app, group);
    // FOCUS=1: the main window is given the keyboard focus (under Xvfb with no window manager the
    // page reports the focus already; the summary line says whether it had it).
    if (process.env.FOCUS === "1") {
      for (const id of await xWindowsByName(MAIN_TITLE, true)) await xdotool("windowfocus", "--sync", id);
    }
    await app.exec("document.activeElement?.blur()");
    const focused = await app.exec<boolean>("return document.hasFocus()");
    const pid = programPid(velmioBin, app.dirs.data);
    if (!pid) throw new Error("the program's process is not found");
    await sleep(settleS * 1000);

    const session = app;
    const count = Math.round(rate * durationS);
    let round = 0;
    // The program's own requests in the receiving windows (the sender's sends left out), by route.
    const requests = new Map<string, number>();
    let received = 0;
    // The message rows rendered at the end of the last receiving window.
    let rows = 0;
    const receiving = () =>
      measure(pid, async () => {
        round += 1;
        await serverRequests(seeded.server, true);
        const lastId = await sendAtRate(seeded, sender, group.id, count, `r${round}`);
        rows = await session.evalAsync<number>(
          `const [id, ROWS] = args;
           const deadline = performance.now() + 120000;
           while (!document.querySelector('.message-list [data-message-id="' + CSS.escape(id) + '"]')) {
             if (performance.now() > deadline) throw new Error('the last message never showed');
             await new Promise((r) => setTimeout(r, 200));
           }
           return document.querySelectorAll(ROWS).length;`,
          lastId,
          ROWS,
        );
        for (const r of await serverRequests(seeded.server, true)) {
          const route = `${r.method} ${r.path.replace(/\/conversations\/[^/]+/, "/conversations/:id")}`;
          if (route !== "POST /conversations/:id/messages") requests.set(route, (requests.get(route) ?? 0) + 1);
        }
        received += count;
        return count;
      });
    const idle = () =>
      measure(pid, async () => {
        await sleep(durationS * 1000);
        await session.evalAsync<void>("return;");
        return 0;
      });

    // The engine's own cost of a new message at the bottom of this list: a copy of the list's rows
    // (none of the list's code) in its place, given a copy of its newest row and scrolled to the
    // bottom at the same rate.
    const floor = () =>
      measure(pid, async () => {
        await session.evalAsync<void>(
          `const [count, rate] = args;
           const real = document.querySelector('.message-list');
           const list = real.cloneNode(true);
           list.removeAttribute('tabindex');
           Object.assign(list.style, { position: 'absolute', inset: '0' });
           real.style.visibility = 'hidden';
           real.parentElement.append(list);
           list.scrollTop = list.scrollHeight;
           const content = list.querySelector('.message-content');
           const rows = content.querySelectorAll('[data-message-id][data-message-seq]');
           const newest = rows[rows.length - 1];
           const t0 = performance.now();
           for (let i = 0; i < count; i++) {
             const wait = t0 + (i * 1000) / rate - performance.now();
             if (wait > 0) await new Promise((r) => setTimeout(r, wait));
             content.append(newest.cloneNode(true));
             list.scrollTop = list.scrollHeight;
           }
           await new Promise((r) => setTimeout(r, 500));
           list.remove();
           real.style.visibility = '';`,
          count,
          rate,
        );
        return count;
      });

    const perMessage: number[] = [];
    const floorPerMessage: number[] = [];
    const idleRates: number[] = [];
    const shares = new Map<string, number>();
    for (let i = 0; i < pairs; i++) {
      let r: Window;
      let q: Window;
      let f: Window;
      if (i % 2 === 0) {
        r = await receiving();
        q = await idle();
        f = await floor();
      } else {
        f = await floor();
        q = await idle();
        r = await receiving();
      }
      const idleRate = q.ticks / q.seconds;
      const above = (w: Window) => (1000 * (w.ticks - idleRate * w.seconds)) / TICKS_PER_S / w.sent;
      const ms = above(r);
      perMessage.push(ms);
      floorPerMessage.push(above(f));
      idleRates.push((100 * idleRate) / TICKS_PER_S);
      for (const [name, t] of r.byName)
        shares.set(name, (shares.get(name) ?? 0) + t - (q.byName.get(name) ?? 0) * (r.seconds / q.seconds));
      console.log(
        `  pair ${i + 1}: ${ms.toFixed(1)} ms CPU per message above idle (${r.sent} in ${r.seconds.toFixed(1)} s: ` +
          `${((100 * r.ticks) / TICKS_PER_S / r.seconds).toFixed(1)} % of a core; idle ${((100 * idleRate) / TICKS_PER_S).toFixed(2)} %); floor ${above(f).toFixed(1)} ms; ${rows} rows rendered`,
      );
    }
    const perRoute = [...requests].map(([route, n]) => `${route} ${(n / received).toFixed(2)}`).join(", ");
    console.log(`  requests per message received: ${perRoute || "none"}`);
    const total = [...shares.values()].reduce((a, b) => a + b, 0);
    const split = [...shares]
      .filter(([, t]) => Math.abs(t) >= 1)
      .map(([name, t]) => `${name} ${((100 * t) / total).toFixed(0)} %`)
      .join(", ");
    console.log(
      `${groups} groups, ${messages} held, page focused: ${focused}: ${median(perMessage).toFixed(1)} ms [${Math.min(...perMessage).toFixed(1)}, ` +
        `${Math.max(...perMessage).toFixed(1)}] CPU per message above idle (${pairs} pairs; idle ${median(idleRates).toFixed(2)} % of a core; ` +
        `target at most 5 ms); floor ${median(floorPerMessage).toFixed(1)} ms [${Math.min(...floorPerMessage).toFixed(1)}, ` +
        `${Math.max(...floorPerMessage).toFixed(1)}]; by process: ${split}`,
    );
  } finally {
    await app?.stop();
    await seeded.server.close();
  }
}

console.log(`${rate} messages/s for ${durationS} s a window, ${pairs} alternated pairs a case`);
for (const c of cases) await runCase(c.groups, c.messages);
