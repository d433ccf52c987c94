// The voice bubble, the recording bar and the group info dialog in the real program at five window
// widths (1280, 1000, 860, 700 and 400 px) in both themes, with screenshots of each:
// - the texts of a voice bubble, own and received, reach 4.5:1 against the bubble, measured from
//   the computed colours and from the pixels on screen;
// - the recording bar keeps its clock on one line, its level meter at full size and 停止 in the
//   same place while the clock grows to the countdown;
// - the group info dialog draws its members heading, member count and footer without overlaps.
// Without a microphone the composer says so in words, not with the engine's error name.
import assert from "node:assert/strict";
import { after, before, describe, test, type TestContext } from "node:test";
import { Key } from "selenium-webdriver";
import { AppSession, run, skipUnlessBuilt, startApp, stopAll, waitFor } from "../lib/harness.ts";
import { clickComposerButton, recordAndSend, startRecording } from "../lib/voice.ts";
import {
  DEMO,
  DEMO_GROUP,
  MAIN_TITLE,
  activateWindow,
  openConversation,
  resizeWindow,
  screenshot,
  signIn,
  sleep,
  startPageServer,
  startSignedInPair,
  visibleWindow,
  waitForSelector,
  xdotool,
  type SignedInPair,
  type TestServer,
} from "../lib/web.ts";

const skip = skipUnlessBuilt();
const WIDTHS = [1280, 1000, 860, 700, 400] as const;
const THEMES = ["light", "dark"] as const;
const HEIGHT = 760;

// --- colours -------------------------------------------------------------------------

type Rgba = [number, number, number, number];

/** A computed CSS colour ("rgb(…)", "rgba(…)" or "color(srgb …)") as 0..255 channels and alpha. */
function parseColour(text: string): Rgba {
  const srgb = /^color\(srgb ([\d.e-]+) ([\d.e-]+) ([\d.e-]+)(?: \/ ([\d.e-]+))?\)$/.exec(text);
  if (srgb) return [Number(srgb[1]) * 255, Number(srgb[2]) * 255, Number(srgb[3]) * 255, Number(srgb[4] ?? 1)];
  const rgb = /^rgba?\(([\d.]+),? ([\d.]+),? ([\d.]+)(?:[,/] ?([\d.]+))?\)$/.exec(text);
  if (rgb) return [Number(rgb[1]), Number(rgb[2]), Number(rgb[3]), Number(rgb[4] ?? 1)];
  throw new Error(`unreadable colour ${text}`);
}

/** `top` painted over the opaque `below`. */
const over = (top: Rgba, below: Rgba): Rgba => [
  top[0] * top[3] + below[0] * (1 - top[3]),
  top[1] * top[3] + below[1] * (1 - top[3]),
  top[2] * top[3] + below[2] * (1 - top[3]),
  1,
];

const luminance = ([r, g, b]: Rgba | number[]) => {
  const lin = (v: number) => {
    const c = v / 255;
    return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
};

const contrast = (a: Rgba | number[], b: Rgba | number[]) => {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
};

/**
 * The colour of each part of a voice bubble and the background it sits on: the backgrounds of the
 * part and its ancestors, innermost first, painted over each other.
 */
const PARTS_SCRIPT = `
  const bubble = document.querySelectorAll(arguments[0])[arguments[1]];
  if (!bubble) return null;
  const backgrounds = (el) => { const out = []; for (let e = el; e; e = e.parentElement) out.push(getComputedStyle(e).backgroundColor); return out; };
  const parts = { duration: bubble.querySelector('.voice-duration'), icon: bubble.querySelector('.voice-icon') };
  const r = bubble.getBoundingClientRect();
  return {
    rect: { x: r.left, y: r.top, width: r.width, height: r.height },
    parts: Object.fromEntries(Object.entries(parts).map(([k, e]) => [k, { color: getComputedStyle(e).color, backgrounds: backgrounds(e) }])),
  };`;

interface BubbleParts {
  rect: { x: number; y: number; width: number; height: number };
  parts: Record<string, { color: string; backgrounds: string[] }>;
}

/** The contrast of each part of a voice bubble against what lies behind it, from the computed colours. */
function cssContrasts(found: BubbleParts): Record<string, { ratio: number; text: Rgba; background: Rgba }> {
  const out: Record<string, { ratio: number; text: Rgba; background: Rgba }> = {};
  for (const [name, part] of Object.entries(found.parts)) {
    let background: Rgba = [255, 255, 255, 1];
    for (const b of [...part.backgrounds].reverse()) background = over(parseColour(b), background);
    const text = over(parseColour(part.color), background);
    out[name] = { ratio: contrast(text, background), text, background };
  }
  return out;
}

/**
 * The contrast on screen inside a rectangle of a screenshot: the commonest colour is the
 * background, and the text is the colour that differs most from it among those that cover a few
 * pixels (the cores of the glyph strokes, not their smoothed edges).
 */
async function pixelContrast(file: string, rect: { x: number; y: number; width: number; height: number }) {
  const crop = `${Math.floor(rect.width) - 8}x${Math.floor(rect.height) - 8}+${Math.ceil(rect.x) + 4}+${Math.ceil(rect.y) + 4}`;
  const { stdout } = await run("convert", [file, "-crop", crop, "+repage", "-format", "%c", "histogram:info:-"]);
  const colours = stdout
    .split("\n")
    .map((line) => /^\s*(\d+):\s*\(\s*([\d.]+),\s*([\d.]+),\s*([\d.]+)/.exec(line))
    .filter((m): m is RegExpExecArray => m !== null)
    .map((m) => ({ count: Number(m[1]), rgb: [Number(m[2]), Number(m[3]), Number(m[4])] }))
    .sort((a, b) => b.count - a.count);
  const background = colours[0].rgb;
  let best = 1;
  let text = background;
  for (const c of colours.slice(1)) {
    if (c.count < 4) continue;
    const ratio = contrast(c.rgb, background);
    if (ratio > best) [best, text] = [ratio, c.rgb];
  }
  return { ratio: best, text, background };
}

const hex = (c: Rgba | number[]) =>
  "#" +
  c
    .slice(0, 3)
    .map((v) => Math.round(v).toString(16).padStart(2, "0"))
    .join("");

// --- the page ------------------------------------------------------------------------

async function setTheme(app: AppSession, theme: string): Promise<void> {
  await app.exec("document.documentElement.setAttribute('data-theme', arguments[0])", theme);
  await app.evalAsync("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));");
  await sleep(250); // the theme's transitions
}

interface Box {
  left: number;
  top: number;
  right: number;
  bottom: number;
  width: number;
  height: number;
}

const overlaps = (a: Box, b: Box) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

/**
 * A two-pane dialog to check: its parts by selector inside it ("last:" picks the last match), those
 * that must never overlap, and its footer's parts.
 */
interface DialogParts {
  name: string;
  modal: string;
  parts: Record<string, string>;
  apart: string[];
  footer: string[];
}

/**
 * Screenshots of an open dialog at the current width in both themes (scrolled to its top and to its
 * end), then the checks: nothing in it is wider than it, every part scrolled into view is what shows
 * at its centre (nothing is drawn over it), the parts that are in view at the top do not overlap,
 * and the footer is in view there.
 */
async function checkDialog(t: TestContext, app: AppSession, window: string, d: DialogParts, width: number) {
  const scrollAll = (end: boolean) =>
    app.exec(
      `const m = document.querySelector(arguments[0]);
       for (const e of [m, ...m.querySelectorAll('*')]) if (e.scrollHeight > e.clientHeight) e.scrollTop = arguments[1] ? e.scrollHeight : 0;`,
      d.modal,
      end,
    );
  for (const theme of THEMES) {
    await setTheme(app, theme);
    await scrollAll(false);
    await screenshot(window, `layout-${d.name}-${width}-${theme}`);
    await scrollAll(true);
    await screenshot(window, `layout-${d.name}-${width}-${theme}-end`);
  }
  await setTheme(app, "light");

  const wide = await app.exec<string[]>(
    `return [...document.querySelectorAll(arguments[0] + ', ' + arguments[0] + ' *')]
       .filter((e) => getComputedStyle(e).overflowX !== 'visible' && e.scrollWidth > e.clientWidth + 1)
       .map((e) => e.className + ' ' + e.scrollWidth + '>' + e.clientWidth);`,
    d.modal,
  );
  assert.deepEqual(wide, [], `${d.name} at ${width} px: parts wider than the dialog`);

  const BOX = `const box = (e) => {
       const r = e.getBoundingClientRect();
       const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
       return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height, onTop: !!hit && e.contains(hit) };
     };`;
  const found = await app.exec<Record<string, (Box & { onTop: boolean }) | null>>(
    `${BOX}
     const m = document.querySelector(arguments[0]);
     const out = {};
     for (const [name, s] of Object.entries(arguments[1])) {
       const e = s.startsWith('last:') ? [...m.querySelectorAll(s.slice(5))].at(-1) : m.querySelector(s);
       if (!e) { out[name] = null; continue; }
       e.scrollIntoView({ block: 'center' });
       out[name] = box(e);
     }
     return out;`,
    d.modal,
    d.parts,
  );
  for (const [name, part] of Object.entries(found)) {
    assert.ok(part, `${d.name} at ${width} px: no ${name}`);
    assert.ok(part.onTop, `${d.name} at ${width} px: ${name} ${JSON.stringify(part)} is drawn over`);
  }

  await scrollAll(false);
  const top = await app.exec<Record<string, (Box & { onTop: boolean }) | null>>(
    `${BOX}
     const m = document.querySelector(arguments[0]);
     return Object.fromEntries(arguments[1].map((name) => { const e = m.querySelector(arguments[2][name]); return [name, e ? box(e) : null]; }));`,
    d.modal,
    d.apart,
    d.parts,
  );
  const inView = d.apart.filter((k) => top[k]?.onTop);
  for (const [i, x] of inView.entries())
    for (const y of inView.slice(i + 1))
      assert.ok(
        !overlaps(top[x]!, top[y]!),
        `${d.name} at ${width} px: ${x} ${JSON.stringify(top[x])} overlaps ${y} ${JSON.stringify(top[y])}`,
      );
  for (const name of d.footer)
    assert.ok(inView.includes(name), `${d.name} at ${width} px: ${name} is not in view at the top`);
  t.diagnostic(
    `${d.name} at ${width} px, at the top: ${inView.map((n) => `${n} at y ${Math.round(top[n]!.top)}`).join(", ")}`,
  );
}

describe("front end: layouts at five widths in both themes", { skip }, () => {
  let server: TestServer;
  let pair: SignedInPair;
  let a: AppSession;
  let b: AppSession;

  before(async () => {
    server = await startPageServer();
    pair = await startSignedInPair({ VELMIO_TEST_MOCK_CAPTURE: "1" });
    ({ a, b } = pair);
  });
  after(() => stopAll(a, b, server));

  /** Gives A's window the size and the focus, and waits for the page to see the width. */
  const sizeA = async (width: number) => {
    await xdotool("windowmove", pair.aWindow, "0", "0");
    await resizeWindow(a, pair.aWindow, width, HEIGHT);
    await activateWindow(pair.aWindow, pair.wm);
    await sleep(300); // the layout after the resize
  };

  const closeDialog = async (modal: string) => {
    await a.driver.actions().sendKeys(Key.ESCAPE).perform();
    await waitFor(
      "the dialog closed",
      () => a.exec<boolean>("return !document.querySelector(arguments[0])", modal),
      5000,
    );
  };
  /** Checks an open dialog at every width, and closes it after. */
  const atEveryWidth = async (t: TestContext, dialog: DialogParts) => {
    try {
      for (const width of WIDTHS) {
        await sizeA(width);
        await checkDialog(t, a, pair.aWindow, dialog, width);
      }
    } finally {
      await closeDialog(dialog.modal);
    }
  };

  test("a voice bubble's duration and icon reach 4.5:1 on its bubble, own and received, in both themes", async (t) => {
    if (!pair.shell) return t.skip("the chat screen is not mounted");
    if (!pair.wm) return t.skip("window sizes need a window manager");
    await activateWindow(pair.aWindow, pair.wm);
    await openConversation(a, DEMO.b.name);
    await recordAndSend(a);
    await waitFor(
      "A's own voice bubble",
      () => a.exec<boolean>("return !!document.querySelector('.message-list article.mine .voice-bubble')"),
      60000,
    );
    await activateWindow(pair.bWindow, pair.wm);
    await openConversation(b, DEMO.a.name);
    await waitFor(
      "B's received voice bubble",
      () => b.exec<boolean>("return !!document.querySelector('.message-list article.theirs .voice-bubble')"),
      30000,
    );

    const report: string[] = [];
    for (const [app, window, side] of [
      [b, pair.bWindow, "theirs"],
      [a, pair.aWindow, "mine"],
    ] as const) {
      await activateWindow(window, pair.wm);
      for (const theme of THEMES) {
        await setTheme(app, theme);
        // The list may still move under the bubble (the unread divider goes once the read is
        // answered): its box is read before and after the screenshot, and the two must agree.
        const bubble = `.message-list article.${side} .voice-bubble.voice-idle`;
        const { found, file } = await waitFor(
          `the idle ${side} bubble at rest for its screenshot`,
          async () => {
            const before = await app.exec<BubbleParts | null>(PARTS_SCRIPT, bubble, 0);
            if (!before) return undefined;
            const shot = await screenshot(window, `layout-voice-bubble-${side}-${theme}`);
            const after = await app.exec<BubbleParts | null>(PARTS_SCRIPT, bubble, 0);
            return after && JSON.stringify(after.rect) === JSON.stringify(before.rect)
              ? { found: after, file: shot }
              : undefined;
          },
          30000,
          200,
        );
        const screen = await pixelContrast(file, found.rect);
        for (const [part, c] of Object.entries(cssContrasts(found))) {
          report.push(`${side} ${theme} ${part}: ${hex(c.text)} on ${hex(c.background)} = ${c.ratio.toFixed(2)}:1`);
          assert.ok(c.ratio >= 4.5, `${side} ${theme} ${part}: ${c.ratio.toFixed(2)}:1`);
        }
        report.push(
          `${side} ${theme} on screen: ${hex(screen.text)} on ${hex(screen.background)} = ${screen.ratio.toFixed(2)}:1`,
        );
        assert.ok(screen.ratio >= 4.5, `${side} ${theme} on screen: ${screen.ratio.toFixed(2)}:1`);
      }
    }
    for (const line of report) t.diagnostic(line);

    // The bubble among the rest of the conversation at every width.
    for (const width of WIDTHS) {
      await sizeA(width);
      await a.exec(
        "document.querySelector('.message-list article.mine .voice-bubble')?.scrollIntoView({ block: 'center' })",
      );
      for (const theme of THEMES) {
        await setTheme(a, theme);
        await screenshot(pair.aWindow, `layout-voice-${width}-${theme}`);
      }
    }
    await setTheme(a, "light");
  });

  test("the recording bar keeps its clock on one line, the level meter and 停止 in place at every width", async (t) => {
    if (!pair.shell) return t.skip("the chat screen is not mounted");
    if (!pair.wm) return t.skip("window sizes need a window manager");
    await sizeA(1280);
    await openConversation(a, DEMO.b.name);
    // The page's clock is later held at 52.5 s into the recording, so that the bar shows the
    // countdown ("53秒，还剩7秒") without waiting for it; the recording itself goes on as it is.
    const record = async () => {
      await a.exec(`window.__clockStart = 0;
        new MutationObserver((_, o) => {
          if (document.querySelector('.voice-clock')) { window.__clockStart = Date.now(); o.disconnect(); }
        }).observe(document.body, { childList: true, subtree: true });`);
      await startRecording(a);
    };
    const holdClock = () =>
      a.exec("window.__realNow = Date.now; const t = window.__clockStart + 52_500; Date.now = () => t;");
    const releaseClock = () =>
      a.exec("if (window.__realNow) { Date.now = window.__realNow; delete window.__realNow; }");
    await record();
    const measure = () =>
      a.exec<{
        clock: string;
        lines: number;
        meter: Box;
        stop: Box;
        clockBox: Box;
        session: Box;
        composer: Box;
      } | null>(
        `const box = (e) => { const r = e.getBoundingClientRect(); return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height }; };
         const clock = document.querySelector('.voice-clock');
         const stop = [...document.querySelectorAll('.voice-session button')].find(e => e.textContent.trim() === '停止');
         if (!clock || !stop) return null;
         const range = document.createRange();
         range.selectNodeContents(clock);
         const tops = new Set([...range.getClientRects()].filter(r => r.width > 0).map(r => Math.round(r.top)));
         return { clock: clock.textContent, lines: tops.size, meter: box(document.querySelector('.voice-level')),
                  stop: box(stop), clockBox: box(clock), session: box(document.querySelector('.voice-session')),
                  composer: box(document.querySelector('.composer')) };`,
      );
    const check = async (width: number, when: string) => {
      const m = await waitFor(`the bar at ${width} px`, measure, 5000);
      const where = `${width} px, ${when} (${m.clock})`;
      assert.equal(m.lines, 1, `${where}: the clock takes ${m.lines} lines`);
      assert.ok(
        m.meter.width >= 55 && m.meter.height >= 9,
        `${where}: the meter is ${m.meter.width}×${m.meter.height}`,
      );
      const sameRow = (x: Box) => x.top < m.stop.bottom && m.stop.top < x.bottom;
      assert.ok(sameRow(m.clockBox) && sameRow(m.meter), `${where}: the clock or meter is not beside 停止`);
      assert.ok(m.clockBox.right <= m.stop.left, `${where}: the clock runs under 停止`);
      assert.ok(m.stop.right <= m.session.right && m.session.right <= m.composer.right, `${where}: 停止 is cut off`);
      return m;
    };

    for (const width of WIDTHS) {
      await sizeA(width);
      const early = await check(width, "at the start");
      await holdClock();
      const late = await waitFor(
        "the countdown",
        async () => {
          const m = await measure();
          return m && m.clock.includes("还剩") ? m : undefined;
        },
        5000,
      );
      await check(width, "in the countdown");
      t.diagnostic(
        `${width} px: 停止 at x ${early.stop.left.toFixed(1)} then ${late.stop.left.toFixed(1)}, clock "${late.clock}" ${late.clockBox.width.toFixed(0)} px`,
      );
      assert.ok(
        Math.abs(early.stop.left - late.stop.left) <= 1 && Math.abs(early.stop.top - late.stop.top) <= 1,
        `${width} px: 停止 moved from ${early.stop.left},${early.stop.top} to ${late.stop.left},${late.stop.top} as the clock grew`,
      );
      for (const theme of THEMES) {
        await setTheme(a, theme);
        await screenshot(pair.aWindow, `layout-recording-${width}-${theme}`);
      }
      await setTheme(a, "light");
      await releaseClock();
      await clickComposerButton(a, "取消录音");
      await waitFor("the bar gone", () => a.exec<boolean>("return !document.querySelector('.voice-session')"), 5000);
      if (width !== WIDTHS.at(-1)) {
        await clickComposerButton(a, "切换键盘输入");
        await record();
      }
    }
    await clickComposerButton(a, "切换键盘输入");
  });

  test("the group info dialog shows heading, count and footer apart at every width", async (t) => {
    if (!pair.shell) return t.skip("the chat screen is not mounted");
    if (!pair.wm) return t.skip("window sizes need a window manager");
    await sizeA(1280);
    await openConversation(a, DEMO_GROUP);
    await (await waitForSelector(a, ".conversation-group-info")).click();
    await waitFor(
      "the members",
      () => a.exec<boolean>("return document.querySelectorAll('.group-info-modal .group-member-row').length >= 3"),
      10000,
    );
    const dialog: DialogParts = {
      name: "group-info",
      modal: ".group-info-modal",
      parts: {
        heading: ".group-pane-heading strong",
        count: ".group-pane-heading span",
        search: ".group-members-pane input",
        add: ".ui-action-card",
        firstMember: ".group-member-row",
        lastMember: "last:.group-member-row",
        role: ".group-footer > span",
        dissolve: ".group-footer .ui-button",
      },
      apart: ["heading", "count", "role", "dissolve"],
      footer: ["role", "dissolve"],
    };
    await atEveryWidth(t, dialog);
  });

  test("the create-group dialog keeps its parts apart at every width", async (t) => {
    if (!pair.shell) return t.skip("the chat screen is not mounted");
    if (!pair.wm) return t.skip("window sizes need a window manager");
    await sizeA(1280);
    await (await waitForSelector(a, 'button[aria-label="创建群聊"]')).click();
    await waitFor(
      "the contacts",
      () => a.exec<boolean>("return document.querySelectorAll('.group-create-modal .ui-selection-option').length >= 2"),
      10000,
    );
    const dialog: DialogParts = {
      name: "create-group",
      modal: ".group-create-modal",
      parts: {
        heading: ".group-pane-heading strong",
        count: ".group-pane-heading span",
        name: ".group-setup input",
        chosen: ".ui-selection-summary",
        firstContact: ".ui-selection-option",
        lastContact: "last:.ui-selection-option",
        status: ".group-footer > span",
        create: ".group-footer .ui-button",
      },
      apart: ["heading", "count", "status", "create"],
      footer: ["status", "create"],
    };
    await atEveryWidth(t, dialog);
  });
});

describe("front end: recording without a microphone", { skip }, () => {
  let server: TestServer;
  let app: AppSession;

  before(async () => {
    server = await startPageServer();
    app = await startApp();
  });
  after(() => stopAll(app, server));

  test("the composer says that no microphone was found", async (t) => {
    const window = await waitFor("the main window", () => visibleWindow(MAIN_TITLE), 20000);
    await signIn(app, DEMO.a);
    await openConversation(app, DEMO.b.name).catch(() => undefined);
    if (!(await app.exec<boolean>("return !!document.querySelector('.composer')"))) return t.skip("no composer");
    assert.ok(await clickComposerButton(app, "发送语音"));
    const notice = await waitFor(
      "the microphone notice",
      () => app.exec<string | null>("return document.querySelector('.voice-error')?.textContent || null"),
      20000,
    );
    await screenshot(window, "layout-no-microphone");
    assert.equal(notice, "未找到麦克风，请连接麦克风后重试");
  });
});
