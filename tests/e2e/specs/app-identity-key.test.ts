// The identity key through the page's invoke on the real program, with a
// secret store (gnome-keyring on a private session bus) and without one.
import assert from "node:assert/strict";
import { chmodSync, existsSync, mkdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { after, before, describe, it } from "node:test";
import { InstanceDirs, makeDirs, skipUnlessBuilt, startApp, velmioBin } from "../lib/harness.ts";
import {
  Background,
  hasKeyringDaemon,
  pageCall,
  PrivateBus,
  startKeyring,
  startSecretStandin,
  whileTicking,
} from "../lib/app.ts";

const skip = skipUnlessBuilt();
const NO_KEYRING_LINE = "无法访问系统密钥服务，身份密钥以未加密形式保存（仅当前用户可读）";
const STORE_UNAVAILABLE = "系统密钥服务已锁定或不可用，身份密钥未保存";

// Two 43-character base64url parts, as the page's key pair is written.
const SECRET = "sEcReT-0123456789_abcdefghijklmnopqrstuvwxy";
const PUBLIC = "PuBlIc-9876543210_ZYXWVUTSRQPONMLKJIHGFEDCB";
const TEXT = `${SECRET}\n${PUBLIC}\n`;

const keyFile = (dirs: InstanceDirs) => join(dirs.data, "com.velmio.desktop", "identity-key");

/**
 * A wrapper that runs the program with its standard error appended to a file
 * (under WebDriver the program's own standard error is not ours to read).
 */
function stderrWrapper(dirs: InstanceDirs): { bin: string; log: string } {
  const bin = join(dirs.root, "velmio-with-stderr");
  const log = join(dirs.root, "stderr.log");
  writeFileSync(bin, `#!/bin/sh\nexec ${JSON.stringify(velmioBin)} "$@" 2>>${JSON.stringify(log)}\n`);
  chmodSync(bin, 0o755);
  return { bin, log };
}

const stderrLines = (log: string) =>
  existsSync(log)
    ? readFileSync(log, "utf8")
        .split("\n")
        .filter((l) => l.includes("身份密钥"))
    : [];

/**
 * A first start on the suite's bus: nothing to load, then the pair saved and
 * loaded back. Answers what the program said about the key on standard error.
 */
async function saveAndLoadFirstTime({ dirs, bus }: BusSuite): Promise<string[]> {
  const { bin, log } = stderrWrapper(dirs);
  const app = await startApp({ bin, dirs, env: bus.env(), label: "main" });
  try {
    assert.deepEqual(await pageCall(app, "load_identity_key"), {
      status: 200,
      type: "application/json",
      resolved: null,
    });
    const saved = await pageCall(app, "save_identity_key", { secret: SECRET, public: PUBLIC });
    assert.deepEqual([saved.status, saved.resolved], [200, null]);
    const loaded = await pageCall(app, "load_identity_key");
    assert.deepEqual([loaded.status, loaded.resolved], [200, TEXT]);
  } finally {
    await app.stop();
  }
  return stderrLines(log);
}

interface BusSuite {
  dirs: InstanceDirs;
  bus: PrivateBus;
  keyring?: Background;
}

/**
 * For the tests of the describe block it is called in: the folders of one
 * instance and a private session bus beside it (with gnome-keyring on it when
 * `keyring`), made before them and removed after them.
 */
function privateBusForSuite(keyring = false): BusSuite {
  const suite = {} as BusSuite;
  before(async () => {
    suite.dirs = makeDirs();
    suite.bus = new PrivateBus(suite.dirs.root);
    await suite.bus.start();
    if (keyring) suite.keyring = await startKeyring(suite.bus, suite.dirs);
  });
  after(async () => {
    await suite.keyring?.stop();
    await suite.bus?.stop();
    if (suite.dirs) rmSync(suite.dirs.root, { recursive: true, force: true });
  });
  return suite;
}

describe("identity key", { skip }, () => {
  describe(
    "with gnome-keyring on the session bus",
    { skip: hasKeyringDaemon() ? undefined : "gnome-keyring-daemon is not installed" },
    () => {
      const suite = privateBusForSuite(true);

      it("round-trips the pair, and the file on disk does not hold it in clear", async () => {
        const { dirs } = suite;
        const said = await saveAndLoadFirstTime(suite);
        const stored = readFileSync(keyFile(dirs));
        const text = stored.toString("latin1");
        for (const part of [SECRET, PUBLIC, SECRET.slice(0, 16), PUBLIC.slice(-16)])
          assert.equal(text.includes(part), false, `the file holds ${part} in clear`);
        assert.equal(statSync(keyFile(dirs)).mode & 0o777, 0o600);
        assert.deepEqual(said, []);
      });

      it("loads the same pair after a restart, through the key kept in the keyring", async () => {
        const { dirs, bus } = suite;
        const app = await startApp({ dirs, env: bus.env() });
        try {
          await app.switchToLabel("main");
          const loaded = await pageCall(app, "load_identity_key");
          assert.deepEqual([loaded.status, loaded.resolved], [200, TEXT]);
        } finally {
          await app.stop();
        }
      });
    },
  );

  describe("with a stand-in secret store", () => {
    const suite = privateBusForSuite();

    it("that is locked: the save fails with its text and the file on disk stays as it was", async () => {
      const { dirs, bus } = suite;
      const standin = await startSecretStandin(bus, ["--locked", "--item=a2V5"]);
      const before = "velmio-protected-v1\nAAAA\n";
      mkdirSync(dirname(keyFile(dirs)), { recursive: true, mode: 0o700 });
      writeFileSync(keyFile(dirs), before, { mode: 0o600 });
      const { bin, log } = stderrWrapper(dirs);
      const app = await startApp({ bin, dirs, env: bus.env() });
      try {
        await app.switchToLabel("main");
        const saved = await pageCall(app, "save_identity_key", { secret: SECRET, public: PUBLIC });
        assert.deepEqual([saved.status, saved.rejected], [400, STORE_UNAVAILABLE]);
      } finally {
        await app.stop();
        await standin.stop();
      }
      assert.equal(readFileSync(keyFile(dirs), "utf8"), before);
      assert.equal(existsSync(`${keyFile(dirs)}.tmp`), false);
      assert.deepEqual(stderrLines(log), []);
    });

    it("that is slow: the page's calls go on being answered while the key is saved and loaded", async () => {
      const { dirs, bus } = suite;
      rmSync(keyFile(dirs), { force: true });
      // Each of the store's answers comes a second late, and the save asks it several times.
      const standin = await startSecretStandin(bus, ["--delay-ms=1000"]);
      const app = await startApp({ dirs, env: bus.env() });
      try {
        await app.switchToLabel("main");
        const { result, ticks } = await whileTicking<{ status: number; value: unknown }>(
          app,
          `const [secret, pub] = args;
           const r = await fetch("ipc://localhost/save_identity_key", {
             method: "POST", headers: { "content-type": "application/json", "x-velmio-invoke-key": window.__VELMIO_IPC__.key },
             body: JSON.stringify({ secret, public: pub }) });
           return { status: r.status, value: await r.json() };`,
          SECRET,
          PUBLIC,
        );
        assert.deepEqual(result, { status: 200, value: null });
        // A save that held the calls up would let at most the one call in flight through.
        assert.ok(ticks >= 3, `only ${ticks} other calls were answered while the save ran`);
        const loaded = await pageCall(app, "load_identity_key");
        assert.deepEqual([loaded.status, loaded.resolved], [200, TEXT]);
      } finally {
        await app.stop();
        await standin.stop();
      }
      assert.match(readFileSync(keyFile(dirs), "utf8"), /^velmio-protected-v1\n/);
    });

    it("restarted empty: the file it sealed is kept aside, and a new pair is stored and loaded", async () => {
      const { dirs, bus } = suite;
      const old = readFileSync(keyFile(dirs), "utf8");
      assert.match(old, /^velmio-protected-v1\n/);
      rmSync(`${keyFile(dirs)}.unreadable`, { force: true });
      const standin = await startSecretStandin(bus);
      const { bin, log } = stderrWrapper(dirs);
      const app = await startApp({ bin, dirs, env: bus.env(), label: "main" });
      try {
        for (let i = 0; i < 2; i += 1) {
          const loaded = await pageCall(app, "load_identity_key");
          assert.deepEqual([loaded.status, loaded.resolved], [200, null], `load ${i + 1}`);
        }
        const fresh = { secret: PUBLIC, public: SECRET };
        const saved = await pageCall(app, "save_identity_key", fresh);
        assert.deepEqual([saved.status, saved.resolved], [200, null]);
        const loaded = await pageCall(app, "load_identity_key");
        assert.deepEqual([loaded.status, loaded.resolved], [200, `${PUBLIC}\n${SECRET}\n`]);
      } finally {
        await app.stop();
        await standin.stop();
      }
      assert.equal(readFileSync(`${keyFile(dirs)}.unreadable`, "utf8"), old);
      assert.equal(statSync(`${keyFile(dirs)}.unreadable`).mode & 0o777, 0o600);
      assert.match(readFileSync(keyFile(dirs), "utf8"), /^velmio-protected-v1\n/);
      assert.deepEqual(
        stderrLines(log).map((l) => l.includes("identity-key.unreadable")),
        [true],
      );
    });
  });

  describe("without a secret store", () => {
    const suite = privateBusForSuite();

    it("stores the text as it is at 0600 and says so once on standard error", async () => {
      const { dirs, bus } = suite;
      assert.equal(await bus.hasName("org.freedesktop.secrets"), false);
      const said = await saveAndLoadFirstTime(suite);
      assert.equal(readFileSync(keyFile(dirs), "utf8"), TEXT);
      assert.equal(statSync(keyFile(dirs)).mode & 0o777, 0o600);
      assert.equal(existsSync(`${keyFile(dirs)}.tmp`), false);
      assert.deepEqual(said, [NO_KEYRING_LINE]);
    });

    it("answers the rename's own error when the file's place is taken by a directory", async () => {
      const { dirs, bus } = suite;
      rmSync(keyFile(dirs), { force: true });
      mkdirSync(keyFile(dirs));
      const app = await startApp({ dirs, env: bus.env(), label: "main" });
      try {
        const saved = await pageCall(app, "save_identity_key", { secret: SECRET, public: PUBLIC });
        assert.deepEqual([saved.status, saved.rejected], [400, "Is a directory (os error 21)"]);
      } finally {
        await app.stop();
      }
      assert.ok(statSync(keyFile(dirs)).isDirectory());
    });
  });
});
