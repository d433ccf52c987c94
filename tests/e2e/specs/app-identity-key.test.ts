// The identity key through the page's invoke on the real program, with a
// secret store (gnome-keyring on a private session bus) and without one.
import assert from "node:assert/strict";
import { chmodSync, existsSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { AppSession, InstanceDirs, makeDirs, skipUnlessBuilt, startApp, velmioBin } from "../lib/harness.ts";
import { Background, hasKeyringDaemon, pageCall, PrivateBus, startKeyring } from "../lib/app.ts";

const skip = skipUnlessBuilt(velmioBin);
const NO_KEYRING_LINE = "无法访问系统密钥服务，身份密钥以未加密形式保存（仅当前用户可读）";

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

const stderrLines = (log: string) => (existsSync(log) ? readFileSync(log, "utf8").split("\n").filter((l) => l.includes("身份密钥")) : []);

async function saveAndLoad(app: AppSession): Promise<void> {
  await app.switchToLabel("main");
  assert.deepEqual(await pageCall(app, "load_identity_key"), { status: 200, type: "application/json", resolved: null });
  const saved = await pageCall(app, "save_identity_key", { secret: SECRET, public: PUBLIC });
  assert.deepEqual([saved.status, saved.resolved], [200, null]);
  const loaded = await pageCall(app, "load_identity_key");
  assert.deepEqual([loaded.status, loaded.resolved], [200, TEXT]);
}

describe("identity key", { skip }, () => {
  describe("with gnome-keyring on the session bus", { skip: hasKeyringDaemon() ? undefined : "gnome-keyring-daemon is not installed" }, () => {
    let dirs: InstanceDirs;
    let bus: PrivateBus;
    let keyring: Background;
    before(async () => {
      dirs = makeDirs();
      bus = new PrivateBus(dirs.root);
      await bus.start();
      keyring = await startKeyring(bus, dirs);
    });
    after(async () => {
      await keyring?.stop();
      await bus?.stop();
      rmSync(dirs.root, { recursive: true, force: true });
    });

    it("round-trips the pair, and the file on disk does not hold it in clear", async () => {
      const { bin, log } = stderrWrapper(dirs);
      const app = await startApp({ bin, dirs, env: bus.env() });
      try {
        await saveAndLoad(app);
      } finally {
        await app.stop();
      }
      const stored = readFileSync(keyFile(dirs));
      const text = stored.toString("latin1");
      for (const part of [SECRET, PUBLIC, SECRET.slice(0, 16), PUBLIC.slice(-16)])
        assert.equal(text.includes(part), false, `the file holds ${part} in clear`);
      assert.equal(statSync(keyFile(dirs)).mode & 0o777, 0o600);
      assert.deepEqual(stderrLines(log), []);
    });

    it("loads the same pair after a restart, through the key kept in the keyring", async () => {
      const app = await startApp({ bin: velmioBin, dirs, env: bus.env() });
      try {
        await app.switchToLabel("main");
        const loaded = await pageCall(app, "load_identity_key");
        assert.deepEqual([loaded.status, loaded.resolved], [200, TEXT]);
      } finally {
        await app.stop();
      }
    });
  });

  describe("without a secret store", () => {
    let dirs: InstanceDirs;
    let bus: PrivateBus;
    before(async () => {
      dirs = makeDirs();
      bus = new PrivateBus(dirs.root);
      await bus.start();
    });
    after(async () => {
      await bus?.stop();
      rmSync(dirs.root, { recursive: true, force: true });
    });

    it("stores the text as it is at 0600 and says so once on standard error", async () => {
      assert.equal(await bus.hasName("org.freedesktop.secrets"), false);
      const { bin, log } = stderrWrapper(dirs);
      const app = await startApp({ bin, dirs, env: bus.env() });
      try {
        await saveAndLoad(app);
      } finally {
        await app.stop();
      }
      assert.equal(readFileSync(keyFile(dirs), "utf8"), TEXT);
      assert.equal(statSync(keyFile(dirs)).mode & 0o777, 0o600);
      assert.equal(existsSync(`${keyFile(dirs)}.tmp`), false);
      assert.deepEqual(stderrLines(log), [NO_KEYRING_LINE]);
    });
  });
});
