// The set-up the message-list benches share: the real program signed in as A
// against a server seeded with large group conversations, opening one of them,
// and loading its whole history into the list.
import { startApp, waitFor, type AppSession } from "../../tests/e2e/lib/harness.ts";
import { chatShellMounted, DEMO, rowSelector, signIn } from "../../tests/e2e/lib/web.ts";
import { engineEnv } from "./engine.mjs";
import { startSeededServer, type SeededGroup, type SeededServer } from "../crawl/seed.ts";

/** The message rows of the open list. */
export const ROWS = ".message-list [data-message-id][data-message-seq]";

/** The `p`th percentile of `xs` (nearest rank). */
export const percentile = (xs: number[], p: number) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
};
export const median = (xs: number[]) => percentile(xs, 50);

/**
 * A server with one group conversation of each size in `sizes` (named
 * `<name> <size>`) and the program signed in as A with every group in its
 * sidebar, and with `alsoListed` there too.
 */
export async function startOnSeededGroups(
  name: string,
  sizes: number[],
  alsoListed: string[] = [],
  env: Record<string, string | undefined> = {},
): Promise<{ app: AppSession; seeded: SeededServer }> {
  const seeded = await startSeededServer(sizes.map((count) => ({ name: `${name} ${count}`, count })));
  try {
    return { app: await signedInOn(seeded, alsoListed, env), seeded };
  } catch (e) {
    await seeded.server.close();
    throw e;
  }
}

/** The program (started as every bench starts the engine) signed in as A on `seeded`, its groups listed. */
export async function signedInOn(
  seeded: SeededServer,
  alsoListed: string[] = [],
  env: Record<string, string | undefined> = {},
  stderr?: (text: string) => void,
): Promise<AppSession> {
  const app = await startApp({ env: { ...engineEnv(), ...env }, ...(stderr ? { stderr } : {}) });
  try {
    await app.driver.manage().setTimeouts({ script: 900_000 });
    await signIn(app, DEMO.a);
    if (!(await chatShellMounted(app))) throw new Error("the chat screen is not mounted");
    const rows = [seeded.groups.at(-1)!.name, ...alsoListed].map((n) => `!!${rowSelector(n)}`).join(" && ");
    await waitFor("the sidebar rows", () => app.exec<boolean>(`return ${rows}`), 20_000);
    return app;
  } catch (e) {
    await app.stop();
    throw e;
  }
}

/** Selects the group and waits for its newest message in the list. */
export async function openGroup(app: AppSession, group: SeededGroup): Promise<void> {
  await app.exec(`${rowSelector(group.name)}.click()`);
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

/**
 * Scrolls to the top until the first message is shown (each stop at the top
 * loads one older page or shows more held rows), then back to the newest one
 * with the latest button, so that the conversation reopens at the bottom.
 */
export async function loadAll(app: AppSession, group: SeededGroup): Promise<void> {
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
  await backToNewest(app, group);
}

/** Back to the newest message with the latest button, as the user goes back, and waits until it shows. */
export async function backToNewest(app: AppSession, group: SeededGroup): Promise<void> {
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
