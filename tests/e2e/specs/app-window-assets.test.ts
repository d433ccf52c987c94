// The real program's main window as X sees it, the embedded front end as the
// page receives it (policy header, script hashes, path fallbacks), and the
// page scripts that refuse dialogs and external links.
import assert from "node:assert/strict";
import { readdirSync } from "node:fs";
import { createServer, Server } from "node:http";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { Key } from "selenium-webdriver";
import {
  AppSession,
  hasWindowManager,
  repoRoot,
  run,
  skipUnlessBuilt,
  sleep,
  startApp,
  waitFor,
  xProperty,
} from "../lib/harness.ts";
import { instanceWindows, MAIN_TITLE, mainWindow, windowTitle } from "../lib/app.ts";

const skip = skipUnlessBuilt();
const webDist = process.env.VELMIO_WEB_DIST ?? join(repoRoot, "build/apps/desktop/web-dist");

/** The workers' paths in the front end's build output, in path order. */
function builtWorkers(): string[] {
  try {
    return readdirSync(join(webDist, "assets"))
      .filter((f) => /^[a-z0-9]+\.worker-[A-Za-z0-9_-]+\.js$/.test(f))
      .map((name) => `/assets/${name}`)
      .sort();
  } catch {
    return [];
  }
}

type Fetched = { status: number; type: string; csp: string | null; sha256: string; head: number[]; length: number };

/** Fetches a path of the page origin from inside the page. */
function fetchInPage(app: AppSession, path: string): Promise<Fetched> {
  return app.evalAsync<Fetched>(
    `const res = await fetch(args[0]);
     const bytes = new Uint8Array(await res.arrayBuffer());
     const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes));
     return { status: res.status, type: res.headers.get("content-type") || "", csp: res.headers.get("content-security-policy"),
              sha256: btoa(String.fromCharCode(...digest)), head: Array.from(bytes.slice(0, 4)), length: bytes.length };`,
    path,
  );
}

/** The directives of a policy, by name. */
function directives(policy: string): Map<string, string[]> {
  const out = new Map<string, string[]>();
  for (const part of policy.split(";")) {
    const [name, ...sources] = part.trim().split(/\s+/);
    if (name) out.set(name, sources);
  }
  return out;
}

describe("the real program's window and embedded front end", { skip }, () => {
  let app: AppSession;
  before(async () => (app = await startApp({ label: "main" })));
  after(() => app?.stop());

  describe("the main window", () => {
    it("is titled 言舟 · Velmio, 1280 × 800, at least 400 × 600 and undecorated", async () => {
      const win = await mainWindow(app.dirs);
      assert.equal(await windowTitle(win.id), MAIN_TITLE);
      assert.deepEqual([win.width, win.height], [1280, 800]);
      const hints = await xProperty(win.id, "WM_NORMAL_HINTS");
      assert.match(hints, /program specified minimum size: 400 by 600/);
      assert.doesNotMatch(hints, /maximum size/);
      // flags, functions, decorations, input mode, status: the decorations flag (2) set, no decorations.
      const motif = await xProperty(win.id, "_MOTIF_WM_HINTS");
      const fields = (/=\s*(.*)$/m.exec(motif)?.[1] ?? "").split(",").map((v) => Number(v.trim()));
      assert.ok(fields.length >= 3, motif);
      assert.ok((fields[0] & 2) !== 0, `decorations flag missing: ${motif}`);
      assert.equal(fields[2], 0, `decorations requested: ${motif}`);
      assert.equal(await app.exec<string>("return document.title"), MAIN_TITLE);
    });

    it("cannot be made smaller than 400 × 600", async (t) => {
      if (!(await hasWindowManager())) return t.skip("no window manager");
      const win = await mainWindow(app.dirs);
      await run("xdotool", ["windowsize", "--sync", win.id, "200", "200"]).catch(() => undefined);
      const shrunk = await waitFor(
        "the resize to settle",
        async () => {
          const w = (await instanceWindows(app.dirs, { title: MAIN_TITLE })).find((g) => g.id === win.id);
          return w && w.width !== 1280 ? w : undefined;
        },
        5000,
      ).catch(() => undefined);
      const now = shrunk ?? (await mainWindow(app.dirs));
      assert.ok(now.width >= 400 && now.height >= 600, `${now.width} × ${now.height}`);
      await run("xdotool", ["windowsize", "--sync", win.id, "1280", "800"]).catch(() => undefined);
    });
  });

  describe("assets", () => {
    it("serves index.html from the page origin with the policy, its script hashes equal to the served scripts", async () => {
      assert.equal(await app.exec<string>("return location.origin"), "velmio://localhost");
      const page = await app.evalAsync<{ csp: string | null; html: string; type: string; status: number }>(
        `const res = await fetch("/index.html");
         return { csp: res.headers.get("content-security-policy"), html: await res.text(), type: res.headers.get("content-type") || "", status: res.status };`,
      );
      assert.equal(page.status, 200);
      assert.match(page.type, /^text\/html/);
      assert.ok(page.csp, "index.html carries no content-security policy");
      const scriptSrc = /<script[^>]*\ssrc="([^"]+\.js)"/.exec(page.html)?.[1];
      assert.ok(scriptSrc, "no script in index.html");
      // The workers' names come from the main script, or from the front end's build
      // output for one that no script refers to yet; their bytes come from the program.
      const named = await app.evalAsync<string[]>(
        `const js = await (await fetch(args[0])).text();
         return [...js.matchAll(/assets\\/[a-z0-9]+\\.worker-[A-Za-z0-9_-]+\\.js/g)].map((m) => "/" + m[0]);`,
        scriptSrc,
      );
      const workers = [...new Set([...named, ...builtWorkers()])].sort();
      assert.deepEqual(
        workers.map((path) => /\/assets\/([a-z0-9]+)\.worker-/.exec(path)?.[1]),
        ["blake3", "mp3"],
      );
      const hashes: string[] = [];
      for (const path of [scriptSrc, ...workers]) {
        const f = await fetchInPage(app, path);
        assert.equal(f.status, 200, path);
        assert.equal(f.csp, null, `${path} carries a policy`);
        hashes.push(`'sha256-${f.sha256}'`);
      }
      const d = directives(page.csp);
      assert.deepEqual(d.get("script-src"), ["'self'", "data:", ...hashes]);
      assert.deepEqual(d.get("default-src"), ["'self'"]);
      assert.deepEqual(d.get("script-src-elem"), ["'self'"]);
      assert.deepEqual(d.get("worker-src"), ["'self'"]);
      assert.deepEqual(d.get("style-src"), ["'self'", "'unsafe-inline'"]);
      assert.deepEqual(d.get("img-src"), ["'self'", "data:", "blob:", "http:", "https:"]);
      assert.deepEqual(d.get("media-src"), ["'self'", "blob:", "http:", "https:"]);
      const connect = d.get("connect-src") ?? [];
      assert.deepEqual(connect.slice(0, 2), ["'self'", "ipc:"]);
      assert.deepEqual(connect.slice(-4), ["http:", "https:", "ws:", "wss:"]);
      assert.equal(d.size, 8);
    });

    it("falls back to index.html with the policy for /, /index, /assets/, a query and unknown paths", async () => {
      const index = await fetchInPage(app, "/index.html");
      for (const path of [
        "/",
        "/index",
        "/assets/",
        "/index.html?velmio-notifications=1",
        "/no/such/file.png",
        "/user-avatars/32.jpg",
        "/user-avatars/0.jpg",
      ]) {
        const f = await fetchInPage(app, path);
        assert.equal(f.status, 200, path);
        assert.match(f.type, /^text\/html/, path);
        assert.equal(f.sha256, index.sha256, `${path} is not index.html`);
        assert.equal(f.csp, index.csp, `${path} lacks the policy`);
      }
    });

    it("serves a built-in avatar as the JPEG without the policy, percent-escapes included", async () => {
      for (const [path, same] of [
        ["/user-avatars/1.jpg", "/user-avatars/1.jpg"],
        ["/group-avatars/9.jpg", "/group-avatars/9.jpg"],
        ["/user%2Davatars/1.jpg", "/user-avatars/1.jpg"],
        ["/group%2davatars/9%2Ejpg", "/group-avatars/9.jpg"],
      ]) {
        const f = await fetchInPage(app, path);
        const plain = await fetchInPage(app, same);
        assert.equal(f.status, 200, path);
        assert.match(f.type, /^image\/jpeg/, path);
        assert.deepEqual(f.head.slice(0, 3), [0xff, 0xd8, 0xff], path);
        assert.equal(f.csp, null, `${path} carries a policy`);
        assert.equal(f.sha256, plain.sha256, `${path} differs from ${same}`);
      }
    });
  });

  describe("dialogs and external links", () => {
    let server: Server;
    let port = 0;
    const hits: string[] = [];
    before(async () => {
      server = createServer((req, res) => {
        hits.push(req.url ?? "");
        res.end("opened");
      });
      await new Promise<void>((r) => server.listen(0, "127.0.0.1", () => r()));
      port = (server.address() as { port: number }).port;
      // Record every IPC answer the page scripts receive.
      await app.exec(`
        if (!window.__ipcSeen) {
          window.__ipcSeen = [];
          const original = window.fetch;
          window.fetch = async function (input, init) {
            const res = await original.call(this, input, init);
            const url = String(input instanceof Request ? input.url : input);
            if (url.startsWith("ipc:")) {
              const body = await res.clone().json().catch(() => undefined);
              window.__ipcSeen.push({ command: decodeURIComponent(url.slice("ipc://localhost/".length)), status: res.status, body });
            }
            return res;
          };
        }
        window.__ipcSeen.length = 0;`);
    });
    after(() => new Promise<void>((r) => server?.close(() => r())));

    const seen = (command: string) =>
      waitFor(`the answer to ${command}`, () =>
        app.exec<{ status: number; body: unknown } | null>(
          `return window.__ipcSeen.find((s) => s.command === arguments[0]) || null`,
          command,
        ),
      );

    it("alert returns at once and confirm rejects: both are refused and show nothing", async () => {
      const before = (await instanceWindows(app.dirs, { onlyVisible: true })).map((w) => w.id).sort();
      const r = await app.evalAsync<{ alert: unknown; ms: number; confirm: unknown }>(`
        const t0 = performance.now();
        const a = window.alert("来自测试");
        const ms = performance.now() - t0;
        let c;
        try { c = { resolved: await window.confirm("确定吗？") }; } catch (e) { c = { rejected: e }; }
        return { alert: a === undefined ? "undefined" : a, ms, confirm: c };`);
      assert.equal(r.alert, "undefined");
      assert.ok(r.ms < 500, `alert blocked for ${r.ms} ms`);
      assert.deepEqual(r.confirm, { rejected: "Command plugin:dialog|confirm not allowed by ACL" });
      assert.deepEqual(await seen("plugin:dialog|message"), {
        command: "plugin:dialog|message",
        status: 400,
        body: "Command plugin:dialog|message not allowed by ACL",
      });
      await sleep(500);
      const after = (await instanceWindows(app.dirs, { onlyVisible: true })).map((w) => w.id).sort();
      assert.deepEqual(after, before, "a window appeared");
    });

    it("a Ctrl-click on an http link is refused: no navigation, no window, no request", async () => {
      const handles = (await app.driver.getAllWindowHandles()).length;
      const windowsBefore = (await instanceWindows(app.dirs, { onlyVisible: true })).map((w) => w.id).sort();
      const href = `http://127.0.0.1:${port}/opened`;
      const location = await app.exec<string>(
        `const a = document.createElement("a");
         a.id = "e2e-link"; a.href = arguments[0]; a.textContent = "外部链接";
         a.style.cssText = "position:fixed;left:20px;top:20px;width:200px;height:60px;display:block;z-index:2147483647;background:#fff;font-size:30px";
         window.__linkClicks = [];
         a.addEventListener("click", (e) => window.__linkClicks.push({ ctrl: e.ctrlKey }));
         document.body.appendChild(a);
         return location.href;`,
        href,
      );
      const link = await app.driver.findElement({ id: "e2e-link" });
      await app.driver.actions().keyDown(Key.CONTROL).click(link).keyUp(Key.CONTROL).perform();
      assert.deepEqual(await app.exec("return window.__linkClicks"), [{ ctrl: true }]);
      assert.deepEqual(await seen("plugin:opener|open_url"), {
        command: "plugin:opener|open_url",
        status: 400,
        body: "Command plugin:opener|open_url not allowed by ACL",
      });
      await sleep(1000);
      assert.equal(await app.exec<string>("return location.href"), location);
      assert.equal((await app.driver.getAllWindowHandles()).length, handles, "a new view opened");
      const windowsAfter = (await instanceWindows(app.dirs, { onlyVisible: true })).map((w) => w.id).sort();
      assert.deepEqual(windowsAfter, windowsBefore, "a window appeared");
      assert.deepEqual(hits, [], "the link was fetched");
      await app.exec(`document.getElementById("e2e-link").remove()`);
    });
  });

  // Last: the in-origin navigation at its end loads the page again.
  describe("navigation away from the page", () => {
    let server: Server;
    let port = 0;
    const hits: string[] = [];
    before(async () => {
      server = createServer((req, res) => {
        hits.push(req.url ?? "");
        res.setHeader("content-type", "text/html");
        res.end("<h1>请登录</h1><form><input name=password type=password></form>");
      });
      await new Promise<void>((r) => server.listen(0, "127.0.0.1", () => r()));
      port = (server.address() as { port: number }).port;
    });
    after(() => new Promise<void>((r) => server?.close(() => r())));

    /** Checks for a while that the page is still the one that set the marker: a refusal shows as nothing. */
    async function staysOnPage(what: string): Promise<void> {
      const until = Date.now() + 2000;
      do {
        const here = await app.exec<{ href: string; marked: boolean }>(
          "return { href: location.href, marked: window.__e2eStay === true }",
        );
        assert.deepEqual(here, { href: "velmio://localhost/index.html", marked: true }, what);
        await sleep(200);
      } while (Date.now() < until);
    }

    const attempts: Array<[string, (url: string) => string]> = [
      ["location set to it", (url) => `location = ${JSON.stringify(url)}`],
      ["location.replace", (url) => `location.replace(${JSON.stringify(url)})`],
      [
        "a plain link clicked",
        (url) => `const a = document.createElement("a"); a.href = ${JSON.stringify(url)};
                  document.body.append(a); a.click(); a.remove();`,
      ],
      [
        "a form posted to it",
        (url) => `const f = document.createElement("form"); f.method = "post"; f.action = ${JSON.stringify(url)};
                  document.body.append(f); f.submit();`,
      ],
    ];

    for (const [how, script] of attempts) {
      it(`stays on its page when another origin is asked for by ${how}`, async () => {
        await app.exec("window.__e2eStay = true");
        for (const url of [`http://127.0.0.1:${port}/login`, "https://login.example/", "data:text/html,<p>x</p>"]) {
          await app.exec(script(url));
          await staysOnPage(`${how}: ${url}`);
        }
        assert.deepEqual(hits, [], "the other origin was asked for its page");
        assert.equal(await app.exec("return typeof window.__VELMIO_IPC__"), "object");
      });
    }

    it("still navigates within its own origin", async () => {
      await app.exec("window.__e2eStay = true");
      await app.exec(`location = "velmio://localhost/index.html?e2e-nav=1"`);
      await waitFor(
        "the page at its new address, loaded afresh",
        () =>
          app.exec<boolean>(
            `return location.href === "velmio://localhost/index.html?e2e-nav=1" && window.__e2eStay === undefined
               && document.getElementById("root").childElementCount > 0`,
          ),
        15000,
      );
      assert.equal(await app.exec("return window.__VELMIO_IPC__.label"), "main");
    });
  });
});
