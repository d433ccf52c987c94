// The LAN transfer between two instances of the real program, each with its own data
// directories and user: with the panel open they list each other, A sends a 50 MiB file and two
// small ones straight to B over the native data channel, B accepts and saves each through the
// real save dialog with A's bytes; a cancel on either side ends the transfer on both; closing
// the panel takes the device off the other's list.
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { Key } from "selenium-webdriver";
import {
  AppSession,
  deadline,
  MiB,
  patternBytes,
  sha256Hex,
  skipUnlessBuilt,
  stopAll,
  waitFor,
} from "../lib/harness.ts";
import {
  DEMO,
  activateWindow,
  dialogOpenedBy,
  saveThroughDialog,
  screenshot,
  startPageServer,
  startSignedInPair,
  typeInto,
  storePinLock,
  waitForSelector,
  xdotool,
  type TestServer,
} from "../lib/web.ts";
import { act, listed, openPanel, sendFiles, statusOf, taskOf, tasks } from "../lib/lanPanel.ts";

const skip = skipUnlessBuilt();

/** Bytes the large transfer must move on at each of its six steps, and before the first. */
const SURVIVOR_STEP = 2 * MiB;
/** MiB a second the 50 MiB transfer came at, once it has. */
let measuredRate: number | null = null;
/**
 * The size of the transfer that outlives the lock and closed panels: `VELMIO_E2E_LAN_SURVIVOR_MIB`
 * (200 in the manual check), else enough at the rate the 50 MiB transfer came at for its seven moves
 * and three minutes of the steps' own work, so that it outlasts them without taking ten
 * minutes on two busy cores; 96 MiB at most, and when no rate was taken.
 */
function survivorSize(): number {
  const asked = Number(process.env.VELMIO_E2E_LAN_SURVIVOR_MIB);
  if (asked > 0) return asked * MiB;
  if (measuredRate === null) return 96 * MiB;
  const mib = (7 * SURVIVOR_STEP) / MiB + measuredRate * 180;
  return Math.min(96, Math.max(24, Math.ceil(mib))) * MiB;
}
const PIN = "2468";

/** Bytes a transfer card shows as moved (written on the receiver, acknowledged on the sender). */
const moved = (app: AppSession, name: string) =>
  app.exec<number>(
    `const c = [...document.querySelectorAll('.lan-task')].find(e => e.querySelector('.lan-task-name').textContent === arguments[0]);
     return Number(c?.querySelector('progress')?.value ?? -1);`,
    name,
  );
/** Scrolls the card of `name` into view, for a screenshot. */
const showCard = (app: AppSession, name: string) =>
  app.exec(
    "[...document.querySelectorAll('.lan-task')].find(e => e.querySelector('.lan-task-name').textContent === arguments[0])?.scrollIntoView()",
    name,
  );
const panelOpen = (app: AppSession) => app.exec<boolean>("return !!document.querySelector('.lan-panel .lan-body')");
const lockScreen = (app: AppSession) =>
  app.exec<boolean>("return !!document.querySelector('section.password-lock-screen')");

async function closePanel(app: AppSession): Promise<void> {
  await (await waitForSelector(app, "button[aria-label='关闭局域网传输']")).click();
  await waitFor("the panel to close", async () => !(await panelOpen(app)));
}

const FILES = [
  { name: "大文件.bin", size: 50 * MiB, seed: 1 },
  { name: "note.txt", size: 1234, seed: 2 },
  { name: "exact.bin", size: 65_536, seed: 3 },
];

describe("front end: LAN transfer between two instances", { skip }, () => {
  let server: TestServer;
  let a: AppSession;
  let b: AppSession;
  let aWindow = "";
  let bWindow = "";
  let shell = false;
  let wm = false;
  let dir = "";

  before(async () => {
    server = await startPageServer();
    ({ a, b, aWindow, bWindow, wm, shell } = await startSignedInPair({ VELMIO_LAN_ICE_ADDRESSES: "127.0.0.1" }));
    dir = mkdtempSync(join(tmpdir(), "velmio-e2e-lan-"));
  });

  after(async () => {
    await stopAll(a, b, server);
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  test("with the panel open on both, each lists the other", async (t) => {
    if (!shell) return t.skip("chat screen not mounted");
    await openPanel(a);
    await openPanel(b);
    const opened = Date.now();
    await waitFor("B listed on A", async () => (await listed(a)).includes(`${DEMO.b.name} · LINUX`), 30000);
    await waitFor("A listed on B", async () => (await listed(b)).includes(`${DEMO.a.name} · LINUX`), 30000);
    t.diagnostic(`listed each other ${Date.now() - opened} ms after the second panel opened`);
    // The desktop platform is drawn as a laptop.
    assert.ok(await a.exec<boolean>("return !!document.querySelector('.lan-devices svg.lucide-laptop')"));
  });

  test("A sends a 50 MiB file and two small ones; B accepts and saves each with A's bytes", async (t) => {
    if (!shell) return t.skip("chat screen not mounted");
    await sendFiles(a, DEMO.b.name, FILES);
    const started = Date.now();
    // A device has one offer at a time waiting on another: A offers the next once B takes one.
    for (const [i, f] of FILES.entries()) {
      await waitFor(`the offer of ${f.name} on B`, async () => (await taskOf(b, f.name))?.actions[0] === "接收", 20000);
      const waiting = (await tasks(b)).filter((x) => x.actions.includes("接收"));
      assert.deepEqual(
        waiting.map((x) => [x.name, x.actions]),
        [[f.name, ["接收", "拒绝"]]],
      );
      if (i === 0) await screenshot(bWindow, "lan-offers");
      assert.ok(await act(b, f.name, "接收"));
    }
    await waitFor(
      "the 50 MiB file to be under way",
      async () => (await statusOf(a, FILES[0].name)) === "传输中",
      20000,
    );
    await screenshot(aWindow, "lan-sending");
    await waitFor(
      "every file received",
      async () => (await tasks(b)).filter((x) => x.actions.includes("保存到本机")).length === 3,
      // Two busy cores move it at a fraction of a MiB a second, as they do the large transfer below.
      600000,
    );
    const seconds = (Date.now() - started) / 1000;
    measuredRate = 50 / seconds;
    t.diagnostic(
      `three files (${(50 + 0.07).toFixed(2)} MiB) in ${seconds.toFixed(1)} s: ${measuredRate.toFixed(1)} MiB/s`,
    );
    await waitFor("A to see them complete", async () => {
      const list = await tasks(a);
      return list.length === 3 && list.every((x) => x.meta.startsWith("已完成"));
    });
    await screenshot(bWindow, "lan-received");

    for (const f of FILES) {
      const target = join(dir, `saved-${f.seed}.bin`);
      await saveThroughDialog(async () => assert.ok(await act(b, f.name, "保存到本机")), target);
      await waitFor(`${f.name} saved`, async () => existsSync(target) && statSync(target).size === f.size, 60000);
      assert.equal(sha256Hex(readFileSync(target)), sha256Hex(patternBytes(f.size, f.seed)), f.name);
    }
  });

  test("B shows an offered name and proposes to save it without the controls that disguise it", async (t) => {
    if (!shell) return t.skip("chat screen not mounted");
    // Shown as it came, "\u202Egpj.exe" would read "exe.jpg".
    await sendFiles(a, DEMO.b.name, [{ name: "\u202Egpj.exe", size: 300, seed: 6 }]);
    await waitFor("the offer on B", () => act(b, "gpj.exe", "接收"), 20000);
    await waitFor(
      "the file on B",
      async () => (await taskOf(b, "gpj.exe"))?.actions.includes("保存到本机") ?? false,
      20000,
    );
    assert.ok((await tasks(b)).every((x) => !/[\u202a-\u202e\u2066-\u2069]/.test(x.name)));
    await activateWindow(bWindow, wm);
    await b.exec("document.querySelector('.lan-task:last-child').scrollIntoView()");
    await screenshot(bWindow, "lan-disguised-name");
    // The save dialog opens in the folder saved to last and proposes the offered name: accept it as it is.
    const before = new Set(readdirSync(dir));
    await dialogOpenedBy(() => act(b, "gpj.exe", "保存到本机"));
    await xdotool("key", "Return");
    const saved = await waitFor(
      "the file saved under the proposed name",
      async () => readdirSync(dir).find((n) => !before.has(n) && statSync(join(dir, n)).size === 300),
      30000,
    );
    assert.equal(saved, "gpj.exe");
  });

  test("a cancel on either side ends the transfer on both", async (t) => {
    if (!shell) return t.skip("chat screen not mounted");
    // B cancels mid-transfer.
    await sendFiles(a, DEMO.b.name, [{ name: "b-cancels.bin", size: 40 * MiB, seed: 4 }]);
    await waitFor("the offer on B", () => act(b, "b-cancels.bin", "接收"), 20000);
    await waitFor("under way on B", async () => (await statusOf(b, "b-cancels.bin")) === "传输中", 20000);
    assert.ok(await act(b, "b-cancels.bin", "取消"));
    await waitFor("A to end it", async () => (await statusOf(a, "b-cancels.bin")) === "已取消", 10000);
    assert.equal(await statusOf(b, "b-cancels.bin"), "已取消");
    // A cancels while B has not answered yet.
    await sendFiles(a, DEMO.b.name, [{ name: "a-cancels.bin", size: 1000, seed: 5 }]);
    await waitFor(
      "the offer on B",
      async () => (await taskOf(b, "a-cancels.bin"))?.actions.includes("接收") ?? false,
      20000,
    );
    assert.ok(await act(a, "a-cancels.bin", "取消"));
    // An offer withdrawn before B took it leaves no card behind.
    await waitFor("B to drop it", async () => (await taskOf(b, "a-cancels.bin")) === undefined, 10000);
    await activateWindow(aWindow, wm);
    await a.exec("document.querySelector('.lan-task:last-child').scrollIntoView()");
    await screenshot(aWindow, "lan-cancelled");
  });

  test(
    "a large transfer goes on while B locks and unlocks and while either side closes its panel",
    { timeout: deadline(600_000) },
    async (t) => {
      if (!shell) return t.skip("chat screen not mounted");
      // B turns the lock on with its shortcut, as the settings dialog stores it.
      await storePinLock(server, b, DEMO.b.account, PIN);

      const survivor = { name: "长传输.bin", size: survivorSize(), seed: 6 };
      t.diagnostic(`${survivor.size / MiB} MiB, at ${measuredRate?.toFixed(2) ?? "no"} MiB/s measured`);
      await sendFiles(a, DEMO.b.name, [survivor]);
      await waitFor("the offer on B", () => act(b, survivor.name, "接收"), 20000);
      // On two busy cores with other runs beside, the first 2 MiB have taken more than 30 s.
      await waitFor("under way", async () => (await moved(b, survivor.name)) > SURVIVOR_STEP, 90000).catch(
        async (e: unknown) => {
          await screenshot(bWindow, "lan-survivor-not-under-way");
          const seen = `B shows ${await moved(b, survivor.name)} bytes moved, A ${await statusOf(a, survivor.name)}`;
          throw new Error(`${String(e)} (${seen})`);
        },
      );
      const stepsFrom = Date.now();
      /** Waits until `more` further bytes have moved, read on a side whose panel is open; still under way there. */
      const goesOn = async (what: string, more = SURVIVOR_STEP) => {
        const side = (await panelOpen(b)) ? b : a;
        const from = await moved(side, survivor.name);
        await waitFor(what, async () => (await moved(side, survivor.name)) >= from + more, 60000);
        for (const app of [a, b])
          if (await panelOpen(app)) assert.equal(await statusOf(app, survivor.name), "传输中", what);
      };

      // B locks with the shortcut: the lock screen replaces the chat view and its panel.
      await activateWindow(bWindow, wm);
      await b.driver
        .switchTo()
        .activeElement()
        .sendKeys(Key.chord(Key.CONTROL, Key.ALT, "l"));
      await waitFor("B's lock screen", () => lockScreen(b), 10000);
      await goesOn("A to go on sending while B is locked");
      assert.equal(await lockScreen(b), true);
      await screenshot(bWindow, "lan-locked-receiver");
      await activateWindow(aWindow, wm);
      await showCard(a, survivor.name);
      await screenshot(aWindow, "lan-sending-to-locked");
      await activateWindow(bWindow, wm);

      // Unlocked, B's panel comes back with the transfer still running.
      await typeInto(b, 'input[aria-label="解锁 PIN"]', PIN);
      await (await waitForSelector(b, '.password-lock-unlock button[type="submit"]')).click();
      await waitFor("B's panel back", () => panelOpen(b), 15000);
      await goesOn("after B unlocked");

      // Either side closes its panel and reopens it.
      for (const [side, app] of [
        ["A", a],
        ["B", b],
      ] as const) {
        await closePanel(app);
        await goesOn(`with ${side}'s panel closed`);
        await openPanel(app);
        assert.equal(await statusOf(app, survivor.name), "传输中", `${side}'s reopened panel`);
        await goesOn(`after ${side} reopened the panel`);
      }
      await showCard(b, survivor.name);
      await screenshot(bWindow, "lan-survived-receiver");
      t.diagnostic(
        `${((await moved(b, survivor.name)) / MiB).toFixed(1)} MiB moved after the steps' ${((Date.now() - stepsFrom) / 1000).toFixed(1)} s`,
      );

      await waitFor(
        "the large file received",
        async () => (await taskOf(b, survivor.name))?.actions.includes("保存到本机") ?? false,
        600000,
      );
      await waitFor("A to see it complete", async () => (await statusOf(a, survivor.name)) === "已完成", 20000);
      const target = join(dir, "survivor.bin");
      await saveThroughDialog(async () => assert.ok(await act(b, survivor.name, "保存到本机")), target);
      await waitFor("saved", async () => existsSync(target) && statSync(target).size === survivor.size, 120000);
      assert.equal(sha256Hex(readFileSync(target)), sha256Hex(patternBytes(survivor.size, survivor.seed)));
    },
  );

  test("a closed panel's device leaves the other's list once its presence lapses", async (t) => {
    if (!shell) return t.skip("chat screen not mounted");
    await closePanel(b);
    const closed = Date.now();
    // Closing stops the presence posts without hiding the device: it drops off after the server's
    // presence lifetime (15 s) and the next refresh of A's list.
    await waitFor("B gone from A's list", async () => !(await listed(a)).includes(`${DEMO.b.name} · LINUX`), 40000);
    t.diagnostic(`unlisted ${Date.now() - closed} ms after the panel closed`);
    assert.ok(await a.exec<boolean>("return document.body.textContent.includes('暂无可见设备')"));
    await screenshot(aWindow, "lan-alone");
  });
});
