// The page's key and file crypto in the real program: fixed vectors made with Node's crypto
// (OpenSSL) and the BLAKE3 team's vectors checked in this engine, the engine's own error forms, and
// three installations of one user recovering each other's keys through the backups, before and
// after a password change.
import assert from "node:assert/strict";
import { createDecipheriv, createPrivateKey, createPublicKey, diffieHellman, hkdfSync } from "node:crypto";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { Background, mainWindow, PrivateBus, startSecretStandin } from "../lib/app.ts";
import {
  AppSession,
  InstanceDirs,
  makeDirs,
  run,
  skipUnlessBuilt,
  startApp,
  stopAll,
  waitFor,
  xWindowsByName,
} from "../lib/harness.ts";
import { injectPageCrypto } from "../lib/pageCrypto.ts";
import {
  apiLogin,
  control,
  DEMO,
  directMessages,
  MAIN_TITLE,
  openConversation,
  pasteFiles,
  screenshot,
  signIn,
  startPageServer,
  userId,
  waitForSelector,
  type TestServer,
} from "../lib/web.ts";

const skip = skipUnlessBuilt();
const vectors = JSON.parse(readFileSync(new URL("../fixtures/crypto-vectors.json", import.meta.url), "utf8"));
const keyFile = (dirs: InstanceDirs) => join(dirs.data, "com.velmio.desktop", "identity-key");

// Helpers defined inside the page for the scripts below.
const PAGE_HELPERS = `
  const c = window.__velmioCrypto;
  const dec = (t) => c.keys.base64UrlDecode(t);
  const enc = (b) => c.keys.base64UrlEncode(new Uint8Array(b));
  const hex = (b) => [...new Uint8Array(b)].map((x) => x.toString(16).padStart(2, "0")).join("");
`;

describe("page crypto in this engine", { skip }, () => {
  let app: AppSession;
  const apiBase = "http://127.0.0.1:1/api/v1"; // nothing listens: the network failure case
  before(async () => {
    app = await startApp({ label: "main" });
    await injectPageCrypto(app, apiBase);
  });
  after(() => app?.stop());

  it("derives the backup keys that OpenSSL derives and seals the backups alike", async () => {
    const results = await app.evalAsync<Array<{ opened: string; sealed: string }>>(
      `${PAGE_HELPERS}
       const out = [];
       for (const v of args[0]) {
         const key = await c.keys.deriveBackupKey(v.password, dec(v.salt));
         const opened = await crypto.subtle.decrypt({ name: "AES-GCM", iv: dec(v.nonce) }, key, dec(v.ciphertext));
         const sealed = await crypto.subtle.encrypt({ name: "AES-GCM", iv: dec(v.nonce) }, key, dec(v.secret));
         out.push({ opened: enc(opened), sealed: enc(sealed) });
       }
       return out;`,
      vectors.backups,
    );
    assert.deepEqual(
      results,
      vectors.backups.map((v: { secret: string; ciphertext: string }) => ({ opened: v.secret, sealed: v.ciphertext })),
    );
  });

  it("encrypts and decrypts chunks exactly as OpenSSL does with the nonce and additional-data layout", async () => {
    const results = await app.evalAsync<Array<{ sealed: string; opened: string }>>(
      `${PAGE_HELPERS}
       const [v] = args; const out = [];
       for (const chunk of v.chunks) {
         const sealed = await c.keys.encryptChunk(dec(v.fileKey), dec(v.noncePrefix), chunk.index, dec(chunk.plaintext));
         const opened = await c.keys.decryptChunk(dec(v.fileKey), dec(v.noncePrefix), chunk.index, dec(chunk.ciphertext));
         out.push({ sealed: enc(sealed), opened: enc(opened) });
       }
       return out;`,
      vectors,
    );
    assert.deepEqual(
      results,
      vectors.chunks.map((ch: { ciphertext: string; plaintext: string }) => ({
        sealed: ch.ciphertext,
        opened: ch.plaintext,
      })),
    );
  });

  it("opens an envelope that OpenSSL wrapped, and wraps one that OpenSSL opens", async () => {
    const w = vectors.wrap;
    const saved = await app.invoke("save_identity_key", { secret: w.deviceSecret, public: w.devicePublic });
    assert.equal(saved.ok, true, JSON.stringify(saved));
    const result = await app.evalAsync<{ fileKey: string; ownPublic: string; envelope: Record<string, string> }>(
      `${PAGE_HELPERS}
       const [w] = args;
       const pair = await c.keys.getDeviceKeyPair();
       const fileKey = await c.keys.unwrapFileKey({ keyEnvelopes: [w.envelope] }, w.deviceId);
       const envelope = await c.keys.wrapFileKey(fileKey, { deviceId: w.deviceId, publicKey: w.devicePublic });
       return { fileKey: enc(fileKey), ownPublic: enc(pair.public), envelope };`,
      w,
    );
    assert.equal(result.fileKey, vectors.fileKey);
    assert.equal(result.ownPublic, w.devicePublic);

    const raw = (t: string) => Buffer.from(t, "base64url");
    const pkcs8 = Buffer.concat([Buffer.from("302e020100300506032b656e04220420", "hex"), raw(w.deviceSecret)]);
    const spki = Buffer.concat([
      Buffer.from("302a300506032b656e032100", "hex"),
      raw(result.envelope.ephemeralPublicKey),
    ]);
    const shared = diffieHellman({
      privateKey: createPrivateKey({ key: pkcs8, format: "der", type: "pkcs8" }),
      publicKey: createPublicKey({ key: spki, format: "der", type: "spki" }),
    });
    const key = Buffer.from(hkdfSync("sha256", shared, Buffer.alloc(0), Buffer.from(vectors.labels.wrapInfo), 32));
    const wrapped = raw(result.envelope.wrappedKey);
    const decipher = createDecipheriv("aes-256-gcm", key, raw(result.envelope.nonce));
    decipher.setAuthTag(wrapped.subarray(32));
    const opened = Buffer.concat([decipher.update(wrapped.subarray(0, 32)), decipher.final()]);
    assert.equal(opened.toString("base64url"), vectors.fileKey);
  });

  it("hashes the published BLAKE3 vectors, fed in pieces", async () => {
    const digests = await app.evalAsync<string[]>(
      `${PAGE_HELPERS}
       return args[0].map(({ length }) => {
         const data = Uint8Array.from({ length }, (_, i) => i % 251);
         const h = c.keys.createBlake3();
         for (let at = 0, step = 1; at < length; at += step, step = step * 2 + 1) h.update(data.subarray(at, at + step));
         return hex(h.digest());
       });`,
      vectors.blake3,
    );
    assert.deepEqual(
      digests,
      vectors.blake3.map((v: { digest: string }) => v.digest),
    );
  });

  it("reads this engine's network failure and failed decryption as the user's texts", async () => {
    const seen = await app.evalAsync<Record<string, string>>(
      `${PAGE_HELPERS}
       const out = {};
       try { await c.api.apiRequest("/conversations"); } catch (e) { out.networkName = e.name; out.networkMessage = e.message; out.network = c.errorText(e, "FALLBACK"); }
       const key = new Uint8Array(32), prefix = new Uint8Array(8);
       const sealed = await c.keys.encryptChunk(key, prefix, 0, new Uint8Array(10));
       try { await c.keys.decryptChunk(key, prefix, 1, sealed); } catch (e) { out.tagName = e.name; out.tagMessage = e.message; out.tag = c.errorText(e, "FALLBACK"); }
       try { await c.keys.decryptChunk(key, prefix, 0, sealed.subarray(0, 15)); } catch (e) { out.short = c.errorText(e, "FALLBACK"); }
       return out;`,
    );
    console.log(
      `this engine: network ${seen.networkName}: "${seen.networkMessage}", decryption ${seen.tagName}: "${seen.tagMessage}"`,
    );
    assert.equal(seen.network, "网络连接失败，请检查网络后重试");
    assert.equal(seen.tagName, "OperationError");
    assert.equal(seen.tag, "文件分片不完整，请让发送方重新发送");
    assert.equal(seen.short, "文件分片不完整，请让发送方重新发送");
  });
});

describe("one user's keys across three installations", { skip }, () => {
  let server: TestServer;
  const apps: AppSession[] = [];
  const dirs = [makeDirs(), makeDirs(), makeDirs(), makeDirs()];
  const NEW_PASSWORD = "velmio-new-1";
  let userA = "";

  before(async () => {
    server = await startPageServer();
    userA = server.users.find((u) => u.accountNumber === DEMO.a.account)!.id;
  });
  after(async () => {
    for (const app of apps) await app.stop();
    await server?.close();
  });

  /** The server's device id of an installation (its stored device id names it at login). */
  const deviceOf = (app: AppSession) => app.exec<string>("return localStorage.getItem('velmio-native-device-id')");

  async function install(index: number, password: string): Promise<{ app: AppSession; deviceId: string }> {
    const app = await startApp({ dirs: dirs[index] });
    apps.push(app);
    await app.switchToLabel("main");
    await signIn(app, { account: DEMO.a.account, password });
    await injectPageCrypto(app, server.apiBase);
    // The installation's own session, as the chat view holds it, for the page scripts below.
    const deviceId = await app.evalAsync<string>(
      `const c = window.__velmioCrypto; const [account, password, stored] = args;
       const pow = await c.pow.solvePow(await c.pow.fetchPowChallenge());
       const session = await c.api.login({ accountNumber: account, password, deviceName: "e2e", platform: "WINDOWS", deviceId: stored, pow });
       c.keys.setLoginPassword(password);
       return session.deviceId;`,
      DEMO.a.account,
      password,
      await deviceOf(app),
    );
    return { app, deviceId };
  }

  /** The recovery report of `deviceId` that names exactly `sources`, once there is one. */
  const recoveryOf = (deviceId: string, sources: string[]) =>
    waitFor(
      `the recovery of ${deviceId} from ${sources.length} devices`,
      async () =>
        server.keys.recoveries.find(
          (r) => r.deviceId === deviceId && [...r.sourceDeviceIds].sort().join() === [...sources].sort().join(),
        ),
      30000,
    );

  it("recovers the first installation's key on the second, and both keys on a third after a password change", async () => {
    const first = await install(0, DEMO.a.password);
    await waitFor(
      "the first installation's backup",
      async () => server.keys.backups(userA).find((b) => b.deviceId === first.deviceId),
      30000,
    );

    // A file key wrapped for the first installation alone.
    const envelope = await first.app.evalAsync<Record<string, string>>(
      `const c = window.__velmioCrypto; const pair = await c.keys.getDeviceKeyPair();
       return c.keys.wrapFileKey(c.keys.base64UrlDecode(args[0]), { deviceId: args[1], publicKey: c.keys.base64UrlEncode(pair.public) });`,
      vectors.fileKey,
      first.deviceId,
    );

    const second = await install(1, DEMO.a.password);
    assert.notEqual(second.deviceId, first.deviceId);
    await recoveryOf(second.deviceId, [first.deviceId, second.deviceId]);
    assert.ok(existsSync(keyFile(dirs[0])) && existsSync(keyFile(dirs[1])));
    assert.notEqual(readFileSync(keyFile(dirs[0]), "latin1"), readFileSync(keyFile(dirs[1]), "latin1"));
    const openedOnSecond = await second.app.evalAsync<string>(
      `const c = window.__velmioCrypto; return c.keys.base64UrlEncode(await c.keys.unwrapFileKey({ keyEnvelopes: [args[0]] }, args[1]));`,
      envelope,
      second.deviceId,
    );
    assert.equal(openedOnSecond, vectors.fileKey);

    // A wrong old password is refused and changes nothing; the right one carries both backups over.
    const refused = await first.app.evalAsync<string>(
      `const c = window.__velmioCrypto; try { await c.change.changePassword("wrong-password", args[0]); return "accepted"; } catch (e) { return e.code + "/" + (c.keys.getLoginPassword() === args[1]); }`,
      NEW_PASSWORD,
      DEMO.a.password,
    );
    assert.equal(refused, "incorrect_password/true");
    const before = server.keys.backups(userA).map((b) => b.ciphertext);
    await first.app.evalAsync(
      `await window.__velmioCrypto.change.changePassword(args[0], args[1]);`,
      DEMO.a.password,
      NEW_PASSWORD,
    );
    const afterChange = server.keys.backups(userA).map((b) => b.ciphertext);
    assert.equal(afterChange.length, 2);
    assert.ok(
      afterChange.every((c) => !before.includes(c)),
      "every backup was encrypted again",
    );

    const third = await install(2, NEW_PASSWORD);
    await recoveryOf(third.deviceId, [first.deviceId, second.deviceId, third.deviceId]);
    const openedOnThird = await third.app.evalAsync<string>(
      `const c = window.__velmioCrypto; return c.keys.base64UrlEncode(await c.keys.unwrapFileKey({ keyEnvelopes: [args[0]] }, args[1]));`,
      envelope,
      third.deviceId,
    );
    assert.equal(openedOnThird, vectors.fileKey);
    const windows = await xWindowsByName(MAIN_TITLE, true);
    if (windows.length) await screenshot(windows.at(-1)!, "device-keys-third-installation");
  });

  it("never registers a key file whose public key does not belong to its secret", async () => {
    const app = await startApp({ dirs: dirs[3] });
    apps.push(app);
    await app.switchToLabel("main");
    // The public half of the vector device, the secret of another key.
    const saved = await app.invoke("save_identity_key", {
      secret: vectors.backups[0].secret,
      public: vectors.wrap.devicePublic,
    });
    assert.equal(saved.ok, true);
    const userB = server.users.find((u) => u.accountNumber === DEMO.b.account)!.id;
    const logged = () => server.keys.fileDevices([userB]).devices.length + server.keys.backups(userB).length;
    await signIn(app, { account: DEMO.b.account, password: DEMO.b.password });
    await injectPageCrypto(app, server.apiBase);
    const error = await app.evalAsync<string>(
      `return window.__velmioCrypto.keys.getDeviceKeyPair().then(() => "loaded", (e) => e.message);`,
    );
    assert.equal(error, "设备身份密钥格式无效");
    // The chat view has started meanwhile; give its registration time to have been refused.
    await new Promise((r) => setTimeout(r, 2000));
    assert.equal(logged(), 0, "nothing of B's was registered");
  });
});

/** The public key the server holds for `deviceId` of `user`, or undefined. */
const serverKeyOf = (server: TestServer, user: string, deviceId: string) =>
  server.keys.fileDevices([user]).devices.find((d) => d.deviceId === deviceId)?.publicKey;

/** The one device of `user` with a key on the server, once there is one. */
const onlyKeyedDevice = (server: TestServer, user: string) =>
  waitFor(
    "the registered device",
    async () => {
      const { devices } = server.keys.fileDevices([user]);
      return devices.length === 1 ? devices[0] : undefined;
    },
    30000,
  );

const pictureShown = (app: AppSession) =>
  app.exec<boolean>(
    "const i = document.querySelector('.message-list .file-card-image'); return !!i && i.complete && i.naturalWidth === 96",
  );

describe("a lost keyring item and a key the server dropped", { skip }, () => {
  let server: TestServer;
  let bus: PrivateBus;
  let standin: Background | undefined;
  let a: AppSession | undefined;
  let b: AppSession | undefined;
  const dirsA = makeDirs();
  const dir = mkdtempSync(join(tmpdir(), "velmio-e2e-keys-"));

  before(async () => {
    server = await startPageServer();
    bus = new PrivateBus(dirsA.root);
    await bus.start();
    standin = await startSecretStandin(bus);
    await run("convert", ["-size", "96x64", "gradient:#0078d4-#ffcc00", join(dir, "pic.png")]);
  });
  after(async () => {
    await stopAll(a, b, standin, server);
    await bus?.stop();
    rmSync(dirsA.root, { recursive: true, force: true });
    rmSync(dir, { recursive: true, force: true });
  });

  it("opens a file sent before the keyring lost its item, after a new key and a dropped one", async () => {
    a = await startApp({ dirs: dirsA, env: bus.env() });
    b = await startApp();
    await a.switchToLabel("main");
    await b.switchToLabel("main");
    await signIn(a, DEMO.a);
    await signIn(b, DEMO.b);
    const userA = await userId(server, DEMO.a.account);
    // A's one registered device (the server names it).
    const { deviceId: deviceA, publicKey: firstKey } = await onlyKeyedDevice(server, userA);
    await waitFor("A's backup", async () => server.keys.backups(userA).some((k) => k.deviceId === deviceA), 30000);

    // B sends a picture, wrapped for A's first key only.
    await openConversation(b, DEMO.a.name);
    await pasteFiles(b, dir, [join(dir, "pic.png")]);
    await waitFor(
      "the attachment chip",
      () => b!.exec<boolean>("return !!document.querySelector('.composer-attachment')"),
      20000,
    );
    await (await waitForSelector(b, ".send-button")).click();
    const reader = await apiLogin(server, DEMO.b.account, DEMO.b.password);
    await waitFor(
      "the file message on the server",
      async () =>
        (await directMessages<{ file: unknown }>(server, reader, DEMO.a.account)).some((m) => m.file !== null),
      60000,
      250,
    );

    // The keyring forgets everything (a reset, or the item deleted); A starts again on it.
    const sealed = readFileSync(keyFile(dirsA), "utf8");
    await a.stop();
    await standin!.stop();
    standin = await startSecretStandin(bus);
    a = await startApp({ dirs: dirsA, env: bus.env() });
    await a.switchToLabel("main");
    await signIn(a, DEMO.a);
    const secondKey = await waitFor(
      "A's new key on the server",
      async () => {
        const key = serverKeyOf(server, userA, deviceA);
        return key && key !== firstKey ? key : undefined;
      },
      30000,
    );
    assert.equal(readFileSync(`${keyFile(dirsA)}.unreadable`, "utf8"), sealed);
    const stored = readFileSync(keyFile(dirsA), "utf8");
    assert.match(stored, /^velmio-protected-v1\n/);
    assert.notEqual(stored, sealed);
    // The start-up's registration and recoveries are over: the first recovery read the old backup.
    await waitFor(
      "A's recoveries",
      async () => server.keys.recoveries.filter((r) => r.deviceId === deviceA).length >= 3,
      60000,
    );

    // The server loses A's key mid-session; the download registers it again and opens the file.
    assert.deepEqual(await control(server, "drop-device-key", { deviceId: deviceA }), { dropped: true });
    assert.equal(serverKeyOf(server, userA, deviceA), undefined);
    await openConversation(a, DEMO.b.name);
    await waitFor("the picture", () => pictureShown(a!), 60000);
    assert.equal(serverKeyOf(server, userA, deviceA), secondKey);
    await screenshot((await mainWindow(dirsA)).id, "device-keys-after-keyring-reset");
  });
});

describe("a key pair the keyring will not take", { skip }, () => {
  let server: TestServer;
  let bus: PrivateBus;
  let standin: Background | undefined;
  let app: AppSession | undefined;
  const dirs = makeDirs();
  const STORE_UNAVAILABLE = "系统密钥服务已锁定或不可用，身份密钥未保存";

  before(async () => {
    server = await startPageServer();
    bus = new PrivateBus(dirs.root);
    await bus.start();
    standin = await startSecretStandin(bus, ["--locked"]);
  });
  after(async () => {
    await stopAll(app, standin, server);
    await bus?.stop();
    rmSync(dirs.root, { recursive: true, force: true });
  });

  const noticeShown = () =>
    app!.exec<boolean>(
      "return [...document.querySelectorAll('.ui-modal')].some((m) => m.textContent.includes(arguments[0]))",
      STORE_UNAVAILABLE,
    );

  it("tells the shell's sentence and goes on with the key in memory", async () => {
    app = await startApp({ dirs, env: bus.env() });
    await app.switchToLabel("main");
    await signIn(app, DEMO.b);
    await waitFor("the notice", noticeShown, 30000);
    await screenshot((await mainWindow(dirs)).id, "device-keys-unsaved-key-notice");
    assert.equal(existsSync(keyFile(dirs)), false);

    const userB = await userId(server, DEMO.b.account);
    const { publicKey } = await onlyKeyedDevice(server, userB);
    assert.equal(publicKey.length, 43);
    await app.exec(
      "[...document.querySelectorAll('.ui-modal')].find((m) => m.textContent.includes(arguments[0])).querySelector('button').click()",
      STORE_UNAVAILABLE,
    );
    await waitFor("the notice gone", async () => !(await noticeShown()), 10000);
  });
});
