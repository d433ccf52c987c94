// Helpers for the front-end specs: the demo chat server on the port the page
// is built for, signing in through the login form, screenshots, the tray
// stand-in and X11 window lookups.
import { ChildProcess, spawn } from "node:child_process";
import { pbkdf2Sync, randomBytes } from "node:crypto";
import { existsSync, mkdirSync, writeFileSync } from "node:fs";
import { createConnection } from "node:net";
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import { By, Key, WebElement } from "selenium-webdriver";
import {
  AppSession,
  hasWindowManager,
  repoRoot,
  run,
  settled,
  sleep,
  startApp,
  stopAll,
  waitFor,
  xGeometry,
  xWindowsByName,
} from "./harness.ts";
import { createTestServer, type TestServer, type TestServerOptions } from "../../../tools/test-server/src/server.ts";

export type { TestServer } from "../../../tools/test-server/src/server.ts";

/** The port of the API base the page is built with (http://127.0.0.1:<port>/api/v1); the same setting as the build's. */
export const PAGE_API_PORT = Number(process.env.VELMIO_TEST_SERVER_PORT || 27800);
/** Where screenshots and logs go; a second suite running beside the first names its own. */
export const artifactsDir = process.env.VELMIO_E2E_ARTIFACTS ?? join(repoRoot, "test-artifacts");
export const watcherBin = process.env.SNI_WATCHER_BIN ?? join(repoRoot, "build/bin/sni-watcher-standin");
export const MAIN_TITLE = "Velmio$"; // "言舟 · Velmio"
export const POPUP_TITLE = "新消息$"; // "言舟 · 新消息"

export const DEMO = {
  a: { account: "10001", password: "velmio-demo-1", name: "林舟" },
  b: { account: "10002", password: "velmio-demo-2", name: "苏言" },
} as const;

/** The group the demo server seeds with A, B and a third member. */
export const DEMO_GROUP = "言舟测试群";

function portInUse(port: number): Promise<boolean> {
  return new Promise((resolve) => {
    const socket = createConnection({ host: "127.0.0.1", port });
    socket.once("connect", () => {
      socket.destroy();
      resolve(true);
    });
    socket.once("error", () => resolve(false));
  });
}

/** Starts the demo server where the page looks for it; fails clearly when the port is taken. */
export async function startPageServer(options: TestServerOptions = {}): Promise<TestServer> {
  const port = options.port ?? PAGE_API_PORT;
  await waitForFreePort(port);
  return createTestServer({ powDifficulty: 8, ...options, port });
}

/** Another run of these specs may hold the port for a while: waits for it rather than collide. */
export async function waitForFreePort(port: number): Promise<void> {
  const end = Date.now() + 180_000;
  while (await portInUse(port)) {
    if (Date.now() > end) throw new Error(`port ${port} is in use: stop the other chat server first`);
    await sleep(500);
  }
}

export async function control<T = unknown>(server: TestServer, path: string, body: unknown = {}): Promise<T> {
  const r = await fetch(`${server.origin}/__control/${path}`, { method: "POST", body: JSON.stringify(body) });
  const text = await r.text();
  if (!r.ok) throw new Error(`control ${path}: ${r.status} ${text}`);
  return (text ? JSON.parse(text) : null) as T;
}

export interface LoggedRequest {
  method: string;
  path: string;
  /** The query with its "?", or "". */
  query: string;
  status: number;
}

/** The API requests the server answered since the last clear; `clear` empties the log. */
export async function serverRequests(server: TestServer, clear = false): Promise<LoggedRequest[]> {
  return (await control<{ requests: LoggedRequest[] }>(server, "requests", { clear })).requests;
}

/**
 * Waits until the server has answered every request it took and has taken no new one since the
 * last look: the page's loads have settled, or a killed program's last requests are all in.
 */
export async function serverQuiet(server: TestServer, what = "the server's requests to settle"): Promise<void> {
  await settled(
    what,
    async () => {
      const requests = await serverRequests(server);
      return requests.every((r) => r.status > 0) ? requests : null;
    },
    30000,
    300,
  );
}

/**
 * Waits until a program signed in with a password has registered its device key with the server
 * and uploaded the key's backup (a file goes only to members with a device key).
 */
export async function deviceKeyRegistered(server: TestServer, who: string): Promise<void> {
  const answered = (log: LoggedRequest[], path: string) =>
    log.some((r) => r.method === "PUT" && r.path === path && r.status >= 200 && r.status < 300);
  await waitFor(
    `${who}'s device key and its backup`,
    async () => {
      const log = await serverRequests(server);
      return answered(log, "/devices/key") && answered(log, "/devices/key-backup");
    },
    60000,
  );
}

export async function userId(server: TestServer, account: string): Promise<string> {
  const { users } = await control<{ users: { id: string; accountNumber: string }[] }>(server, "users");
  const user = users.find((u) => u.accountNumber === account);
  if (!user) throw new Error(`no user ${account}`);
  return user.id;
}

// --- the page -----------------------------------------------------------------

export const css = (app: AppSession, selector: string): Promise<WebElement[]> =>
  app.driver.findElements(By.css(selector));

export async function textOf(app: AppSession, selector: string): Promise<string> {
  return app.exec<string>("const e = document.querySelector(arguments[0]); return e ? e.textContent : ''", selector);
}

export async function waitForSelector(app: AppSession, selector: string, timeoutMs = 15000): Promise<WebElement> {
  return waitFor(`element ${selector}`, async () => (await css(app, selector))[0], timeoutMs);
}

/** Waits until `script`, a script body that answers true or false, answers true in the current page. */
export async function waitForScript(
  app: AppSession,
  what: string,
  script: string,
  timeoutMs = 15000,
  ...args: unknown[]
): Promise<void> {
  await waitFor(what, () => app.exec<boolean>(script, ...args), timeoutMs);
}

export const loginSelectors = {
  account: '.login-body input[placeholder="请输入你的号码"]',
  password: '.login-body input[type="password"]',
  submit: ".login-body .login-submit",
  powReady: ".pow-line.ready",
  error: ".login-error-slot",
};

/** Types into a field the way a user does (React sees real input events). */
export async function typeInto(app: AppSession, selector: string, text: string): Promise<void> {
  const el = await waitForSelector(app, selector);
  await el.click();
  await el.sendKeys(Key.chord(Key.CONTROL, "a"), Key.BACK_SPACE);
  await el.sendKeys(text);
}

/** Waits for the login page with a solved challenge. */
export async function waitForLoginReady(app: AppSession, timeoutMs = 30000): Promise<void> {
  await waitForSelector(app, loginSelectors.account, timeoutMs);
  await waitForSelector(app, loginSelectors.powReady, timeoutMs);
}

/** The signed-in view: the chat screen once it exists, the interim view until then. */
export const SIGNED_IN = "main.app-shell.authenticated";

export async function signIn(app: AppSession, user: { account: string; password: string }): Promise<void> {
  await waitForLoginReady(app);
  await typeInto(app, loginSelectors.account, user.account);
  await typeInto(app, loginSelectors.password, user.password);
  await (await waitForSelector(app, loginSelectors.submit)).click();
  await waitFor(
    "the signed-in view",
    async () => {
      if ((await css(app, SIGNED_IN)).length) return true;
      const error = await textOf(app, loginSelectors.error);
      if (error.trim()) throw new Error(`login failed: ${error}`);
      return false;
    },
    20000,
  );
}

/** Puts files on the X clipboard as another program does, and pastes them into the open composer. */
export async function pasteFiles(app: AppSession, dir: string, paths: string[]): Promise<void> {
  writeFileSync(join(dir, "clipboard-list"), paths.map((p) => pathToFileURL(p).href).join("\r\n") + "\r\n");
  const xclip = spawn("xclip", ["-selection", "clipboard", "-t", "text/uri-list", "-i", join(dir, "clipboard-list")], {
    stdio: "ignore",
  });
  await new Promise((r) => xclip.once("exit", r));
  const input = await waitForSelector(app, ".composer-input");
  await input.click();
  await input.sendKeys(Key.CONTROL, "v");
}

/** Whether the signed-in view is the chat screen (not the interim placeholder). */
export async function chatShellMounted(app: AppSession): Promise<boolean> {
  return app.exec<boolean>(
    "return !!document.querySelector('main.app-shell.authenticated') && !document.querySelector('.interim-signed-in')",
  );
}

/**
 * Saves what X shows of a window (WebDriver's own screenshot does not answer
 * in this engine build); `import` is ImageMagick's.
 */
export async function screenshot(windowId: string, name: string): Promise<string> {
  mkdirSync(artifactsDir, { recursive: true });
  const file = join(artifactsDir, `${name}.png`);
  await run("import", ["-window", windowId, file]);
  return file;
}

/** Sets the stored theme and reloads the page so the theme store reads it at start. */
export async function reloadWithTheme(app: AppSession, theme: "light" | "dark"): Promise<void> {
  await app.exec("localStorage.setItem('velmio-theme', arguments[0])", theme);
  await app.driver.navigate().refresh();
  await app.waitForGlobal("__VELMIO_IPC__");
  await waitFor(`data-theme ${theme}`, () =>
    app.exec<boolean>(
      "return document.documentElement.getAttribute('data-theme') === arguments[0] && !!document.querySelector('.login-page')",
      theme,
    ),
  );
}

// --- the chat screen ----------------------------------------------------------------

/** A script expression for the sidebar row of the conversation named `name`. */
export const rowSelector = (name: string) =>
  `[...document.querySelectorAll('.sidebar-conversation-row')].find(e => e.querySelector('.sidebar-row-name')?.textContent === ${JSON.stringify(name)})`;

async function conversationWith(app: AppSession, name: string): Promise<string> {
  return waitFor(
    `the conversation with ${name}`,
    () =>
      app.exec<string | null>(
        `const r = ${rowSelector(name)}; return r ? r.getAttribute('data-conversation-id') : null`,
      ),
    20000,
  );
}

export async function openConversation(app: AppSession, name: string): Promise<string> {
  const id = await conversationWith(app, name);
  await app.exec(`${rowSelector(name)}.click()`);
  await waitForSelector(app, ".composer-input");
  return id;
}

/** The message row of `text` in the open list: its id, or null. */
export const rowOf = (app: AppSession, text: string) =>
  app.exec<string | null>(
    "const r = [...document.querySelectorAll('.message-list article[data-message-id]')].find(e => e.textContent.includes(arguments[0])); return r ? r.getAttribute('data-message-id') : null",
    text,
  );

export async function sendFromComposer(app: AppSession, text: string): Promise<void> {
  const input = await waitForSelector(app, ".composer-input");
  await input.click();
  await input.sendKeys(text);
  await (await waitForSelector(app, ".composer .send-button, .send-button")).click();
  await waitFor(`"${text}" in the list`, () => rowOf(app, text), 10000);
}

// --- X11 and the tray ------------------------------------------------------------

/**
 * Gives a window the focus, when a window manager runs to do it. Given its page, also waits until the page has the
 * focus, asking again meanwhile: the window manager answers before the program has taken the focus in, and until
 * then nothing in the page matches :focus or :focus-visible.
 */
export async function activateWindow(id: string, wm: boolean, page?: AppSession): Promise<void> {
  if (!wm) return;
  const activate = () => xdotool("windowactivate", "--sync", id).catch(() => undefined);
  await activate();
  if (!page) return;
  await waitFor(
    "the page to have the focus",
    async () => (await page.exec<boolean>("return document.hasFocus()")) || (await activate(), false),
    30000,
    250,
  );
}

export async function visibleWindow(title: string): Promise<string | undefined> {
  for (const id of await xWindowsByName(title, true)) if ((await xGeometry(id)).mapped) return id;
  return undefined;
}

export async function netWmState(id: string): Promise<string> {
  try {
    const { stdout } = await run("xprop", ["-id", id, "_NET_WM_STATE"]);
    return stdout;
  } catch {
    return "";
  }
}

export async function xdotool(...args: string[]): Promise<string> {
  const { stdout } = await run("xdotool", args);
  return stdout.trim();
}

/** The program's visible X windows (its windows carry its class name). */
async function visibleProgramWindows(): Promise<string[]> {
  try {
    return (await xdotool("search", "--onlyvisible", "--class", "velmio")).split(/\s+/).filter(Boolean);
  } catch {
    return [];
  }
}

/** Resizes the X window (openbox honours it) and waits until the page sees the width. */
export async function resizeWindow(app: AppSession, id: string, width: number, height: number): Promise<void> {
  await xdotool("windowsize", "--sync", id, String(width), String(height)).catch(() =>
    xdotool("windowsize", id, String(width), String(height)),
  );
  await waitFor(
    `page width ${width}`,
    async () => Math.abs((await app.exec<number>("return window.innerWidth")) - width) <= 2,
    10000,
  );
}

/** The StatusNotifierWatcher stand-in, so the tray exists and closing main hides it. */
export function startWatcher(): Promise<ChildProcess | undefined> {
  if (!existsSync(watcherBin)) return Promise.resolve(undefined);
  const proc = spawn(watcherBin, [], { stdio: ["ignore", "pipe", "inherit"] });
  return new Promise((resolve, reject) => {
    let buffered = "";
    const timer = setTimeout(() => reject(new Error("the stand-in watcher did not start")), 5000);
    proc.stdout.on("data", (chunk: Buffer) => {
      buffered += chunk.toString();
      if (buffered.split("\n").includes("ready")) {
        clearTimeout(timer);
        resolve(proc);
      }
    });
  });
}

/** Runs the `sqlite3` CLI read-only on a database; returns its rows as JSON objects. */
export async function sqliteRows<T = Record<string, unknown>>(file: string, sql: string): Promise<T[]> {
  const { stdout } = await run("sqlite3", ["-readonly", "-json", file, sql]);
  return stdout.trim() ? (JSON.parse(stdout) as T[]) : [];
}

export { sleep };

// --- the server's API, as a second client would use it ------------------------------

export interface ApiUser {
  token: string;
  userId: string;
}

/**
 * Turns on a PIN lock for `account` in the page of `app`, with the Ctrl+Alt+L shortcut, as the settings
 * dialog stores it; the page takes it up at once (and again whenever it signs in).
 */
export async function storePinLock(server: TestServer, app: AppSession, account: string, pin: string): Promise<void> {
  const salt = randomBytes(16).toString("hex");
  const settings = {
    enabled: true,
    minutes: 30,
    salt,
    hash: pbkdf2Sync(pin, salt, 210_000, 32, "sha256").toString("hex"),
    digits: pin.length,
    shortcutEnabled: true,
    shortcut: { ctrl: true, alt: true, meta: false, shift: false, key: "l" },
  };
  await app.exec(
    `localStorage.setItem(arguments[0], arguments[1]);
     window.dispatchEvent(new StorageEvent('storage', { key: arguments[0] }));`,
    `velmio:password-lock:${await userId(server, account)}`,
    JSON.stringify(settings),
  );
}

export async function apiLogin(server: TestServer, account: string, password: string): Promise<ApiUser> {
  const { solve } = await import("../../../tools/test-server/src/pow.ts");
  const post = async (path: string, body: unknown, token?: string) => {
    const r = await fetch(server.apiBase + path, {
      method: "POST",
      headers: { "content-type": "application/json", ...(token ? { authorization: `Bearer ${token}` } : {}) },
      body: JSON.stringify(body),
    });
    if (!r.ok) throw new Error(`${path}: ${r.status} ${await r.text()}`);
    return r.json() as Promise<Record<string, unknown>>;
  };
  const challenge = (await post("/auth/pow/challenge", {})) as {
    challengeId: string;
    payload: string;
    difficulty: number;
    algorithm: string;
  };
  const session = await post("/auth/login", {
    accountNumber: account,
    password,
    deviceName: "e2e",
    platform: "WINDOWS",
    clientKind: "NATIVE",
    pow: { challengeId: challenge.challengeId, nonce: solve(challenge) },
  });
  return { token: String(session.accessToken), userId: String((session.user as { id: string }).id) };
}

/** A request of the signed-in `user` to the API: its parsed answer, or an error with the status and text. */
export async function apiCall<T = unknown>(
  server: TestServer,
  user: ApiUser,
  path: string,
  body?: unknown,
): Promise<T> {
  const post = body !== undefined;
  const r = await fetch(server.apiBase + path, {
    method: post ? "POST" : "GET",
    headers: { authorization: `Bearer ${user.token}`, ...(post ? { "content-type": "application/json" } : {}) },
    body: post ? JSON.stringify(body) : undefined,
  });
  const text = await r.text();
  if (!r.ok) throw new Error(`${path}: ${r.status} ${text}`);
  return (text ? JSON.parse(text) : null) as T;
}

export async function apiSend(
  server: TestServer,
  user: ApiUser,
  conversationId: string,
  text: string,
  extra: { quoteMessageId?: string } = {},
): Promise<{ id: string; seq: string }> {
  const path = `/conversations/${encodeURIComponent(conversationId)}/messages`;
  const body = { clientMessageId: `e2e-${Date.now()}-${Math.random()}`, text, ...extra };
  return (await apiCall<{ message: { id: string; seq: string } }>(server, user, path, body)).message;
}

interface ListedConversation {
  id: string;
  kind: "DIRECT" | "GROUP";
  otherUser?: { id: string; accountNumber: string; lastReadSeq: string };
}

/** The conversations `user` is in, as the server lists them. */
export async function apiConversations(server: TestServer, user: ApiUser): Promise<ListedConversation[]> {
  return (await apiCall<{ conversations: ListedConversation[] }>(server, user, "/conversations")).conversations;
}

/** The newest 50 messages of `user`'s direct conversation with `account`; none while there is no such conversation. */
export async function directMessages<T>(server: TestServer, user: ApiUser, account: string): Promise<T[]> {
  const c = (await apiConversations(server, user)).find((x) => x.otherUser?.accountNumber === account);
  if (!c) return [];
  const path = `/conversations/${encodeURIComponent(c.id)}/messages?limit=50`;
  return (await apiCall<{ messages: T[] }>(server, user, path)).messages;
}

export interface SignedInPair {
  a: AppSession;
  aWindow: string;
  b: AppSession;
  bWindow: string;
  /** Whether a window manager runs (it places, sizes and focuses the windows). */
  wm: boolean;
  /** Whether both pages mounted the chat screen. */
  shell: boolean;
}

/**
 * Starts two instances, side by side at 900 × 700 when a window manager runs,
 * and signs A and B in.
 */
export async function startSignedInPair(env: Record<string, string> = {}): Promise<SignedInPair> {
  const wm = await hasWindowManager();
  const started: AppSession[] = [];
  try {
    const a = await startApp({ env });
    started.push(a);
    const aWindow = await waitFor("A's main window", () => visibleWindow(MAIN_TITLE), 20000);
    const b = await startApp({ env });
    started.push(b);
    const bWindow = await waitFor(
      "B's main window",
      async () => (await xWindowsByName(MAIN_TITLE, true)).find((id) => id !== aWindow),
      20000,
    );
    if (wm) {
      await xdotool("windowsize", aWindow, "900", "700");
      await xdotool("windowmove", aWindow, "0", "0");
      await xdotool("windowsize", bWindow, "900", "700");
      await xdotool("windowmove", bWindow, "380", "300");
    }
    await signIn(a, DEMO.a);
    await signIn(b, DEMO.b);
    const shell = (await chatShellMounted(a)) && (await chatShellMounted(b));
    return { a, aWindow, b, bWindow, wm, shell };
  } catch (e) {
    // The caller never sees these sessions: stop them here rather than leave them running.
    await stopAll(...started);
    throw e;
  }
}

/**
 * Runs `open`, which makes the program show a dialog, and answers the dialog's
 * X window once it is up, raised and focused.
 */
export async function dialogOpenedBy(open: () => Promise<unknown>, timeoutMs = 20000): Promise<string> {
  const before = new Set(await visibleProgramWindows());
  await open();
  const dialog = await waitFor(
    "the dialog",
    async () => (await visibleProgramWindows()).find((w) => !before.has(w)),
    timeoutMs,
  );
  await xdotool("windowactivate", "--sync", dialog).catch(() => undefined);
  await xdotool("windowfocus", "--sync", dialog).catch(() => undefined);
  await sleep(500);
  return dialog;
}

/**
 * Types a whole path into the focused file dialog and accepts it, as a user
 * does: into the name field of a save dialog, or into the location field
 * (`location`) of a chooser.
 */
export async function typePathIntoDialog(path: string, field: "name" | "location" = "name"): Promise<void> {
  await xdotool("key", field === "name" ? "ctrl+a" : "ctrl+l");
  await xdotool("type", "--delay", "20", path);
  await sleep(300);
  await xdotool("key", "Return");
}

/** A page expression for the file card of `filename` in the open message list (undefined while there is none). */
export const fileCardOf = (filename: string) =>
  `[...document.querySelectorAll('.message-list .file-card')].find(e => (e.getAttribute('aria-label') || '').endsWith(${JSON.stringify(filename)}))`;

/** The file card of `filename` in the open message list, once it is there. */
export const fileCard = (app: AppSession, filename: string) =>
  waitFor(
    `the card of ${filename}`,
    () => app.exec<WebElement | null>(`return ${fileCardOf(filename)} || null`),
    30000,
  );

/** The alert text under the card of `filename`, or "". */
export const fileAlertOf = (app: AppSession, filename: string) =>
  app.exec<string>(
    `const c = ${fileCardOf(filename)}; const box = c && c.closest('.file-message'); const a = box && box.querySelector('[role=alert]'); return a ? a.textContent : "";`,
  );

/**
 * Opens the menu of the card of `filename` as a right-click does and picks the item `label`. A menu
 * closes on any scroll outside it, and the list may still settle after a conversation opens, so
 * while no menu is open the card is right-clicked again, as a user would.
 */
export async function pickFileMenuItem(app: AppSession, filename: string, label: string): Promise<void> {
  await fileCard(app, filename);
  await pickMenuItem(app, fileCardOf(filename), label);
}

/** Opens the message menu on the element that the script expression `target` finds, as a right-click does, and picks `label`. */
async function pickMenuItem(app: AppSession, target: string, label: string): Promise<void> {
  await waitFor(`the item ${label}`, () =>
    app.exec<boolean>(
      `const [label] = arguments;
       const item = [...document.querySelectorAll('[role=menuitem]')].find(e => e.textContent.trim() === label);
       if (item) { item.click(); return true; }
       const card = ${target};
       if (card && !document.querySelector('.message-context-menu')) {
         const r = card.getBoundingClientRect();
         card.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: r.left + 10, clientY: r.top + 10 }));
       }
       return false;`,
      label,
    ),
  );
}

/**
 * Quotes the message whose element the script expression `target` finds, through its menu's 引用,
 * sends `reply` with it, and answers the text of the reply's quote bubble.
 */
export async function quoteAndReply(app: AppSession, target: string, reply: string): Promise<string> {
  await pickMenuItem(app, target, "引用");
  await sendFromComposer(app, reply);
  return waitFor(
    "the reply's quote",
    () =>
      app.exec<string | null>(
        `const row = [...document.querySelectorAll('.message-list article[data-message-id]')].find(e => e.textContent.includes(arguments[0]));
         const quote = row && row.querySelector('.message-quote');
         return quote ? quote.textContent : null;`,
        reply,
      ),
    20000,
  );
}

/** Runs `open`, which makes the program show its save dialog, and saves to `target` in it as a user types it. */
export async function saveThroughDialog(open: () => Promise<unknown>, target: string): Promise<void> {
  const dialog = await dialogOpenedBy(open);
  await typePathIntoDialog(target);
  await waitFor("the dialog to close", async () => !(await visibleProgramWindows()).includes(dialog), 10000);
}
