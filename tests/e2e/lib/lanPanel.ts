// The program's LAN panel as a user drives it: open it, read the devices it
// lists and its transfer cards, press a card's buttons, and offer files built
// in the page to a listed device.
import type { AppSession } from "./harness.ts";
import { patternBytes, waitFor } from "./harness.ts";
import { waitForSelector } from "./web.ts";

/** `patternBytes` as script text: pages build the files they send from it, with the same bytes as Node. */
export const PATTERN = patternBytes.toString();

export interface PatternFile {
  name: string;
  size: number;
  seed: number;
}

export async function openPanel(app: AppSession): Promise<void> {
  await (await waitForSelector(app, "button[aria-label='局域网传输']")).click();
  await waitForSelector(app, ".lan-panel .lan-body");
}

/** The listed devices' descriptions ("display name · platform"). */
export const listed = (app: AppSession) =>
  app.exec<string[]>(
    "return [...document.querySelectorAll('.lan-devices .ui-selection-option small')].map(e => e.textContent)",
  );

export interface TaskCard {
  name: string;
  meta: string;
  actions: string[];
  error: string;
}

/** The transfer cards: name, meta line and the actions offered. */
export const tasks = (app: AppSession) =>
  app.exec<TaskCard[]>(
    `return [...document.querySelectorAll('.lan-task')].map(c => ({
       name: c.querySelector('.lan-task-name').textContent, meta: c.querySelector('.lan-task-meta').textContent,
       actions: [...c.querySelectorAll('.lan-task-actions button')].map(b => b.textContent),
       error: c.querySelector('[role=alert]')?.textContent ?? '' }))`,
  );
export const taskOf = async (app: AppSession, name: string) => (await tasks(app)).find((t) => t.name === name);
export const statusOf = async (app: AppSession, name: string) => (await taskOf(app, name))?.meta.split(" · ")[0] ?? "";

/** Clicks the action `label` on the card of `name`. */
export const act = (app: AppSession, name: string, label: string) =>
  app.exec<boolean>(
    `const c = [...document.querySelectorAll('.lan-task')].find(e => e.querySelector('.lan-task-name').textContent === arguments[0]);
     const b = c && [...c.querySelectorAll('.lan-task-actions button')].find(e => e.textContent === arguments[1]);
     if (b) b.click(); return !!b;`,
    name,
    label,
  );

/** Selects the device of `displayName` and offers the files built in the page from the pattern. */
export async function sendFiles(app: AppSession, displayName: string, files: PatternFile[]): Promise<void> {
  await app.exec(
    `const o = [...document.querySelectorAll('.lan-devices .ui-selection-option')].find(e => e.querySelector('small').textContent.startsWith(arguments[0]));
     o.click();`,
    displayName,
  );
  await waitFor("the send card", () => app.exec<boolean>("return !document.querySelector('.ui-action-card').disabled"));
  await app.exec(
    `const pattern = ${PATTERN};
     const dt = new DataTransfer();
     for (const f of arguments[0]) dt.items.add(new File([pattern(f.size, f.seed)], f.name));
     const input = document.querySelector('.lan-body input[type=file]');
     input.files = dt.files;
     input.dispatchEvent(new Event('change', { bubbles: true }));`,
    files,
  );
}
