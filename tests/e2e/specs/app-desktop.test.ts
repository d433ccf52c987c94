// The real program on a Linux desktop: the programs it starts for the user
// get the user's file mask and environment, a reveal that nothing takes says
// so, clipboard text goes out whole, its windows carry the application's
// class and the notification window is typed as one, the tray offers its
// icon at several sizes, it runs without a session bus, and it installs with
// a desktop entry and icons that the desktop's tools accept.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { Background, instanceWindows, mainWindow, pageCall, programPid } from "../lib/app.ts";
import {
  deadline,
  fwTestApp,
  hasWindowManager,
  instanceEnv,
  makeDirs,
  repoRoot,
  run,
  skipUnlessBuilt,
  sleep,
  startApp,
  stopAll,
  velmioBin,
  waitFor,
  xGeometry,
  xProperty,
  xWindowsByName,
  type AppSession,
} from "../lib/harness.ts";
import { fwCall, startFwTestApp } from "../lib/fw.ts";
import { screenshot } from "../lib/web.ts";

const skip = skipUnlessBuilt();
const APP_ID = "com.velmio.desktop";

const store = (app: AppSession, user: string, file: string, name: string, text: string) =>
  pageCall(app, "store_downloaded_file", undefined, {
    bytes: [...Buffer.from(text)],
    headers: { "x-velmio-user": user, "x-velmio-file": file, "x-velmio-filename": encodeURIComponent(name) },
  });

/** Closes a window as the user does (Alt+F4 through the window manager) until it is no longer mapped. */
async function closeWindow(dirs: Parameters<typeof instanceWindows>[0], id: string): Promise<void> {
  await waitFor(
    "the main window closed",
    async () => {
      const shown = (await instanceWindows(dirs, { onlyVisible: true })).some((w) => w.id === id && w.mapped);
      if (!shown) return true;
      await run("xdotool", ["windowactivate", "--sync", id]).catch(() => undefined);
      await run("xdotool", ["key", "--clearmodifiers", "alt+F4"]).catch(() => undefined);
      await sleep(700);
      return false;
    },
    20000,
    100,
  );
}

describe("programs opened for the user, and a reveal that nothing takes", { skip }, () => {
  let dir = "";
  let mask = 0;
  let app: AppSession | undefined;
  const report = () => join(dir, "opened.log");

  before(() => {
    dir = mkdtempSync(join(tmpdir(), "velmio-e2e-desktop-"));
    // The default application of text files: a stand-in that writes down its
    // file mask and GDK_BACKEND, and makes a file of its own.
    const apps = join(dir, "share/applications");
    mkdirSync(apps, { recursive: true });
    const opener = join(dir, "report-open");
    writeFileSync(
      opener,
      `#!/bin/sh\n{ echo "umask=$(umask)"; echo "GDK_BACKEND=\${GDK_BACKEND-unset}"; } > '${report()}.part'\n` +
        `echo made > '${join(dir, "made-by-opener")}'\nmv '${report()}.part' '${report()}'\n`,
    );
    chmodSync(opener, 0o755);
    writeFileSync(
      join(apps, "velmio-test-text.desktop"),
      `[Desktop Entry]\nType=Application\nName=Text stand-in\nExec=${opener} %f\nMimeType=text/plain;\n`,
    );
    writeFileSync(join(apps, "mimeapps.list"), "[Default Applications]\ntext/plain=velmio-test-text.desktop\n");
    // The user's usual mask; the program itself runs with a private one.
    mask = process.umask(0o022);
  });

  after(async () => {
    await app?.stop();
    process.umask(mask);
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  const env = (extra: Record<string, string | undefined>) => ({
    XDG_DATA_DIRS: `${join(dir, "share")}:/usr/local/share:/usr/share`,
    ...extra,
  });

  async function openText(gdkBackend: string | undefined): Promise<string> {
    rmSync(report(), { force: true });
    rmSync(join(dir, "made-by-opener"), { force: true });
    app = await startApp({ env: env({ GDK_BACKEND: gdkBackend }) });
    assert.equal((await store(app, "u:1", "f1", "说明.txt", "hello")).status, 200);
    const opened = await pageCall(app, "open_downloaded_file", { userId: "u:1", fileId: "f1" });
    assert.equal(opened.status, 200, JSON.stringify(opened));
    const text = await waitFor("the opened program's report", async () =>
      existsSync(report()) ? readFileSync(report(), "utf8") : undefined,
    );
    await app.stop();
    app = undefined;
    return text;
  }

  test("the default application runs with the user's mask and without the shell's own GDK_BACKEND", async () => {
    const text = await openText(undefined);
    assert.match(text, /^umask=0022$/m);
    assert.match(text, /^GDK_BACKEND=unset$/m);
    assert.equal(statSync(join(dir, "made-by-opener")).mode & 0o777, 0o644);
  });

  test("a GDK_BACKEND the user set is passed on", async () => {
    const text = await openText("x11");
    assert.match(text, /^GDK_BACKEND=x11$/m);
    assert.match(text, /^umask=0022$/m);
  });

  test("with no file manager and no program for folders, reveal answers 无法打开文件所在目录", async (t) => {
    // No file manager is on the test bus; the machine must have no program for folders either.
    const folders = await run("gio", ["mime", "inode/directory"], { env: { ...process.env, ...env({}) } });
    if (/Default application/.test(folders.stdout)) return t.skip("this machine has a program for folders");
    app = await startApp({ env: env({}) });
    assert.equal((await store(app, "u", "f2", "a.txt", "x")).status, 200);
    const answer = await pageCall(app, "reveal_downloaded_file", { userId: "u", fileId: "f2" });
    assert.equal(answer.rejected, "无法打开文件所在目录", JSON.stringify(answer));
  });
});

describe("windows, clipboard text and tray icon on the desktop", { skip }, () => {
  let app: AppSession;

  before(async () => {
    app = await startApp();
  });
  after(async () => {
    await stopAll(app);
  });

  test("the windows' class is the application identifier; the notification window is typed as a notification", async () => {
    const main = await mainWindow(app.dirs);
    assert.match(await xProperty(main.id, "WM_CLASS"), new RegExp(`= "${APP_ID}", "${APP_ID}"`));

    const session = "desktop-e2e";
    assert.equal(
      (await pageCall(app, "set_notification_session", { sessionId: session, hideContent: false })).status,
      200,
    );
    const card = {
      id: "m1",
      conversationId: "c1",
      sessionId: session,
      title: "会话",
      body: "新的消息",
      unreadCount: 1,
    };
    assert.equal((await pageCall(app, "show_message_notification", { notification: card })).status, 200);
    const popup = await waitFor(
      "the notification window",
      async () => (await instanceWindows(app.dirs, { title: "言舟 · 新消息" })).find((w) => w.mapped),
      20000,
    );
    assert.match(await xProperty(popup.id, "_NET_WM_WINDOW_TYPE"), /_NET_WM_WINDOW_TYPE_NOTIFICATION/);
    assert.match(await xProperty(popup.id, "WM_CLASS"), new RegExp(`"${APP_ID}"`));
    if (await hasWindowManager()) {
      const state = await waitFor("the window manager's state", async () => {
        const s = await xProperty(popup.id, "_NET_WM_STATE");
        return /SKIP_TASKBAR/.test(s) ? s : undefined;
      });
      assert.match(state, /_NET_WM_STATE_SKIP_PAGER/);
    }
    await sleep(500); // the card's entrance
    await screenshot(popup.id, "desktop-notification-window");
  });

  test("clipboard text goes out whole, a NUL character included", async () => {
    const text = "前\u0000后 tail";
    assert.equal((await pageCall(app, "copy_text_to_clipboard", { text })).status, 200);
    const { stdout } = await run("xclip", ["-o", "-selection", "clipboard", "-t", "UTF8_STRING"], {
      encoding: "buffer",
    });
    assert.deepEqual(stdout, Buffer.from(text));
  });

  test("the tray offers its icon at several sizes", async () => {
    const pid = programPid(app.dirs, velmioBin);
    const { stdout } = await run("gdbus", [
      "call",
      "--session",
      "--dest",
      `org.kde.StatusNotifierItem-${pid}-1`,
      "--object-path",
      "/StatusNotifierItem",
      "--method",
      "org.freedesktop.DBus.Properties.Get",
      "org.kde.StatusNotifierItem",
      "IconPixmap",
    ]);
    const sizes = [...stdout.matchAll(/\((\d+), (\d+), \[/g)].map((m) => `${m[1]}x${m[2]}`);
    for (const size of ["16x16", "24x24", "32x32", "48x48", "64x64"]) assert.ok(sizes.includes(size), sizes.join());
  });
});

describe("without a session bus", { skip }, () => {
  test("the program starts, shows its window, and closing it ends it with 0", async (t) => {
    if (!(await hasWindowManager())) return t.skip("closing the window needs a window manager");
    const dirs = makeDirs();
    // No bus address, and no dbus-launch to start one for the display.
    const empty = join(dirs.root, "empty-path");
    mkdirSync(empty);
    const proc = new Background(
      spawn(velmioBin, [], {
        env: instanceEnv(dirs, { DBUS_SESSION_BUS_ADDRESS: undefined, PATH: empty }),
        stdio: ["ignore", "ignore", "pipe"],
      }),
    );
    try {
      const main = await mainWindow(dirs, 30000);
      await sleep(1500); // the page's first paint
      await screenshot(main.id, "desktop-without-session-bus");
      await closeWindow(dirs, main.id);
      const code = await Promise.race([proc.exited, sleep(deadline(20000)).then(() => "still running")]);
      assert.equal(code, 0, proc.stderr);
      assert.equal(proc.stderr.match(/no D-Bus session bus/g)?.length, 1, proc.stderr);
    } finally {
      await proc.stop();
      rmSync(dirs.root, { recursive: true, force: true });
    }
  });
});

describe(
  "cmake --install",
  { skip: skip ?? (existsSync(join(repoRoot, "build/CMakeCache.txt")) ? undefined : "no build") },
  () => {
    test("installs the program, its web extension, a valid desktop entry and the icon in the hicolor sizes", async () => {
      const prefix = mkdtempSync(join(tmpdir(), "velmio-e2e-install-"));
      try {
        await run("cmake", ["--install", join(repoRoot, "build"), "--prefix", prefix]);
        for (const file of ["bin/velmio-desktop", "lib/velmio-web-extensions/libvelmio-ipc-extension.so"])
          assert.ok(existsSync(join(prefix, file)), file);
        assert.ok(statSync(join(prefix, "bin/velmio-desktop")).mode & 0o111, "the program is executable");
        const entry = join(prefix, "share/applications", `${APP_ID}.desktop`);
        await run("desktop-file-validate", [entry]);
        const text = readFileSync(entry, "utf8");
        assert.match(text, /^Name=言舟 · Velmio$/m);
        assert.match(text, new RegExp(`^StartupWMClass=${APP_ID}$`, "m"));
        assert.match(text, new RegExp(`^Icon=${APP_ID}$`, "m"));
        for (const size of [16, 24, 32, 48, 64, 128, 256]) {
          const icon = join(prefix, `share/icons/hicolor/${size}x${size}/apps/${APP_ID}.png`);
          const { stdout } = await run("identify", ["-format", "%wx%h", icon]);
          assert.equal(stdout, `${size}x${size}`, icon);
        }
      } finally {
        rmSync(prefix, { recursive: true, force: true });
      }
    });
  },
);

describe("a window shown again", { skip: skipUnlessBuilt(fwTestApp) }, () => {
  test("comes back where the user had moved it, not where the window manager would place it", async (t) => {
    if (!(await hasWindowManager())) return t.skip("placement on map needs a window manager");
    const app = await startFwTestApp();
    try {
      const [id] = await waitFor("the main X window", async () => {
        const ids = await xWindowsByName("^FW Test · 测试$", true);
        return ids.length ? ids : undefined;
      });
      // Moved by hand (through the window manager, not the program's own calls).
      await run("xdotool", ["windowmove", "--sync", id, "333", "211"]);
      const moved = await waitFor("the move", async () => {
        const g = await xGeometry(id);
        return g.x === 333 && g.y === 211 ? g : undefined;
      });
      const op = (name: string) => fwCall(app, "window_op", { op: name });
      assert.equal((await op("hide")).ok, true);
      await waitFor("hidden", async () => !(await xGeometry(id)).mapped);
      assert.equal((await op("show")).ok, true);
      const shown = await waitFor("shown", async () => {
        const g = await xGeometry(id);
        return g.mapped ? g : undefined;
      });
      // The window manager may place it on map first; it ends where it was.
      const settled = await waitFor(
        "back in place",
        async () => {
          const g = await xGeometry(id);
          return g.x === moved.x && g.y === moved.y ? g : undefined;
        },
        5000,
      ).catch(() => shown);
      assert.deepEqual([settled.x, settled.y], [moved.x, moved.y]);
    } finally {
      await app.stop();
    }
  });
});
