import { x25519 } from "@noble/curves/ed25519.js";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { decryptBackup, encryptBackup, type KeyBackup } from "./backupCipher";
import { base64UrlDecode, base64UrlEncode } from "./base64url";
import { freshIndexedDb, json, requestLines, serveApi, shellFake, type ShellFake } from "./deviceKeys.testkit";

const shell = vi.hoisted(() => ({ current: null as ShellFake | null }));
vi.mock("../ipc/client", () => ({
  invoke: (command: string, args?: Record<string, unknown>) => shell.current!.invoke(command, args),
}));

type Keys = typeof import("../deviceKeys");
let keys: Keys;

const secretA = Uint8Array.from({ length: 32 }, (_, i) => i + 1);
const secretB = Uint8Array.from({ length: 32 }, (_, i) => 200 - i);
const text = (secret: Uint8Array, pub = x25519.getPublicKey(secret)) =>
  `${base64UrlEncode(secret)}\n${base64UrlEncode(pub)}\n`;

beforeEach(async () => {
  vi.resetModules();
  freshIndexedDb();
  shell.current = shellFake();
  keys = await import("../deviceKeys");
});
afterEach(() => vi.unstubAllGlobals());

describe("base64url", () => {
  it.each([
    ["", []],
    ["-_8", [0xfb, 0xff]],
    ["AQID", [1, 2, 3]],
    ["AQI=", [1, 2]],
  ])("decodes %j", (textIn, bytes) => expect([...base64UrlDecode(textIn)]).toEqual(bytes));

  it.each(["A", "AQ+D", "AQ/D", "A Q", "AQ===", "Zm9v\n"])("refuses %j", (textIn) =>
    expect(() => base64UrlDecode(textIn)).toThrow(),
  );

  it("encodes without padding, with - and _", () => expect(base64UrlEncode(new Uint8Array([0xfb, 0xff]))).toBe("-_8"));
});

describe("the identity key pair", () => {
  it("generates and saves one pair for three concurrent first callers", async () => {
    const pairs = await Promise.all([keys.getDeviceKeyPair(), keys.getDeviceKeyPair(), keys.getDeviceKeyPair()]);
    expect(shell.current!.saves).toBe(1);
    expect(pairs[1]).toBe(pairs[0]);
    expect(pairs[2]).toBe(pairs[0]);
    expect(x25519.getPublicKey(pairs[0].secret)).toEqual(pairs[0].public);
    expect(shell.current!.file).toBe(text(pairs[0].secret));
  });

  it.each([
    {
      name: "three fields in a mix of spaces, tabs and line breaks",
      file: ` ${base64UrlEncode(secretA)} \t\r\n ${base64UrlEncode(x25519.getPublicKey(secretA))}\n\textra  \n`,
      ok: true,
    },
    { name: "one field", file: `${base64UrlEncode(secretA)}\n`, ok: false },
    { name: "a public key of another secret", file: text(secretA, x25519.getPublicKey(secretB)), ok: false },
    { name: "a 31-byte secret", file: text(secretA.subarray(1), x25519.getPublicKey(secretA)), ok: false },
    { name: "a field that is not base64url", file: `${base64UrlEncode(secretA)}\n***\n`, ok: false },
  ])("reads a key file with $name", async ({ file, ok }) => {
    shell.current!.file = file;
    if (ok) expect((await keys.getDeviceKeyPair()).secret).toEqual(secretA);
    else await expect(keys.getDeviceKeyPair()).rejects.toThrow("设备身份密钥格式无效");
    expect(shell.current!.saves).toBe(0);
  });

  it("goes on with a pair the shell could not save, tells the shell's sentence once and asks no more", async () => {
    const sentence = "系统密钥服务已锁定或不可用，身份密钥未保存";
    shell.current!.failNextSave = sentence;
    const told: Array<string | null> = [];
    keys.subscribeKeySaveNotice(() => told.push(keys.getKeySaveNotice()));
    const pair = await keys.getDeviceKeyPair();
    expect(x25519.getPublicKey(pair.secret)).toEqual(pair.public);
    expect(shell.current!.file).toBeNull();
    expect(told).toEqual([sentence]);

    keys.dismissKeySaveNotice();
    expect(keys.getKeySaveNotice()).toBeNull();
    // A new session in the same page keeps the pair and does not bring the prompt back.
    keys.setLoginPassword("pass-1");
    serveApi({
      "PUT /devices/key": () => undefined,
      "GET /devices/key-backups": () => ({ backups: [] }),
      "PUT /devices/key-backup": () => undefined,
    });
    expect(await keys.registerDeviceKey()).toBe(pair);
    expect(shell.current!.saves).toBe(1);
    expect(told).toEqual([sentence, null]);
  });

  it("does not register a corrupt key file", async () => {
    shell.current!.file = text(secretA, x25519.getPublicKey(secretB));
    const log = serveApi({ "PUT /devices/key": () => undefined });
    await expect(keys.registerDeviceKey()).rejects.toThrow("设备身份密钥格式无效");
    expect(log).toEqual([]);
  });
});

// Each backup costs a 600,000-iteration derivation (about half a second here).
describe("registration and backups", { timeout: 120_000 }, () => {
  beforeEach(() => {
    shell.current!.file = text(secretA);
  });

  it("with no password held registers only the public key, and recovery sends nothing", async () => {
    const log = serveApi({ "PUT /devices/key": () => undefined });
    await keys.registerDeviceKey();
    expect(log.map((r) => [`${r.method} ${r.path}`, r.body])).toEqual([
      ["PUT /devices/key", { publicKey: base64UrlEncode(x25519.getPublicKey(secretA)) }],
    ]);
    expect(await keys.recoverKeyBackups()).toEqual({ recovered: 0 });
    expect(log.length).toBe(1);
  });

  it("with a password uploads a backup without a device id that opens with that password", async () => {
    keys.setLoginPassword("pass-1");
    const log = serveApi({ "PUT /devices/key": () => undefined, "PUT /devices/key-backup": () => undefined });
    await keys.registerDeviceKey();
    expect(requestLines(log)).toEqual(["PUT /devices/key", "PUT /devices/key-backup"]);
    const body = log[1].body as Record<string, unknown>;
    expect(Object.keys(body)).toEqual(["version", "salt", "nonce", "ciphertext"]);
    expect(body.version).toBe(1);
    expect(await decryptBackup("pass-1", body as unknown as KeyBackup)).toEqual(secretA);
    await expect(decryptBackup("pass-2", body as unknown as KeyBackup)).rejects.toThrow();
  });

  it("registers anew on every call that follows another; only calls made meanwhile share one run", async () => {
    keys.setLoginPassword("pass-1");
    const log = serveApi({ "PUT /devices/key": () => undefined, "PUT /devices/key-backup": () => undefined });
    const [a, b] = await Promise.all([keys.registerDeviceKey(), keys.registerDeviceKey()]);
    expect(b).toBe(a);
    expect(requestLines(log)).toEqual(["PUT /devices/key", "PUT /devices/key-backup"]);

    await keys.registerDeviceKey();
    await keys.registerDeviceKey();
    expect(requestLines(log).slice(2)).toEqual([
      "PUT /devices/key",
      "PUT /devices/key-backup",
      "PUT /devices/key",
      "PUT /devices/key-backup",
    ]);
    const [third, fourth] = log.filter((r) => r.path === "/devices/key-backup").slice(1);
    expect((third.body as KeyBackup).salt).not.toBe((fourth.body as KeyBackup).salt);

    keys.setLoginPassword(null);
    await keys.registerDeviceKey();
    expect(requestLines(log).slice(6)).toEqual(["PUT /devices/key"]);
  });

  it("uploads no backup from a registration that a password change overtook", async () => {
    keys.setLoginPassword("pass-1");
    let release!: () => void;
    const gate = new Promise<void>((resolve) => (release = resolve));
    let first = true;
    const log = serveApi({
      "PUT /devices/key": async () => {
        if (first) {
          first = false;
          await gate;
        }
        return undefined;
      },
      "PUT /devices/key-backup": () => undefined,
    });
    const stale = keys.registerDeviceKey();
    await vi.waitFor(() => expect(log.length).toBe(1));
    keys.setLoginPassword("pass-2");
    await keys.registerDeviceKey();
    release();
    await stale;
    const uploads = log.filter((r) => r.path === "/devices/key-backup");
    expect(uploads.length).toBe(1);
    expect(await decryptBackup("pass-2", uploads[0].body as KeyBackup)).toEqual(secretA);
  });

  it("fails with the key request's error and tries again next time; a failed backup upload is ignored", async () => {
    keys.setLoginPassword("pass-1");
    let keyAnswers = [json(503, { error: "unavailable" })];
    const log = serveApi({
      "PUT /devices/key": () => keyAnswers.shift() ?? undefined,
      "PUT /devices/key-backup": () => json(500, {}),
    });
    await expect(keys.registerDeviceKey()).rejects.toMatchObject({ status: 503, code: "unavailable" });
    keyAnswers = [];
    expect((await keys.registerDeviceKey()).secret).toEqual(secretA);
    expect(requestLines(log)).toEqual(["PUT /devices/key", "PUT /devices/key", "PUT /devices/key-backup"]);
  });
});

describe("recovery", { timeout: 120_000 }, () => {
  const backupOf = async (deviceId: string, password: string, secret: Uint8Array, version = 1): Promise<KeyBackup> => ({
    deviceId,
    ...(await encryptBackup(password, secret)),
    version,
  });

  it("stores what opens with the held password, skips the rest, and reports the stored ids", async () => {
    keys.setLoginPassword("pw");
    const shortSecret = await backupOf("short", "pw", secretA.subarray(1));
    const backups = [
      await backupOf("dev-a", "pw", secretA),
      await backupOf("v2", "pw", secretB, 2),
      await backupOf("other-password", "old", secretB),
      shortSecret,
      { ...(await backupOf("garbled", "pw", secretB)), nonce: "!!" },
      await backupOf("dev-b", "pw", secretB),
    ];
    const log = serveApi({ "GET /devices/key-backups": () => ({ backups }), "POST /devices/recover": () => undefined });
    expect(await keys.recoverKeyBackups()).toEqual({ recovered: 2 });
    expect(log.map((r) => [`${r.method} ${r.path}`, r.body])).toEqual([
      ["GET /devices/key-backups", null],
      ["POST /devices/recover", { sourceDeviceIds: ["dev-a", "dev-b"] }],
    ]);
    expect(await keys.listRecoveredKeys()).toEqual([
      { deviceId: "dev-a", secret: secretA },
      { deviceId: "dev-b", secret: secretB },
    ]);
  });

  it.each([0, 1, 16, 31, 33, 48, 64])("skips a backup whose secret is %i bytes, not 32", async (length) => {
    keys.setLoginPassword("pw");
    const secret = Uint8Array.from({ length }, (_, i) => i + 7);
    const backups = [await backupOf("odd", "pw", secret), await backupOf("dev-a", "pw", secretA)];
    const log = serveApi({ "GET /devices/key-backups": () => ({ backups }), "POST /devices/recover": () => undefined });
    expect(await keys.recoverKeyBackups()).toEqual({ recovered: 1 });
    expect(log.at(-1)!.body).toEqual({ sourceDeviceIds: ["dev-a"] });
    expect(await keys.listRecoveredKeys()).toEqual([{ deviceId: "dev-a", secret: secretA }]);
  });

  it("sends no recover request when nothing was stored", async () => {
    keys.setLoginPassword("pw");
    const backups = [await backupOf("dev-a", "another", secretA)];
    const log = serveApi({ "GET /devices/key-backups": () => ({ backups }) });
    expect(await keys.recoverKeyBackups()).toEqual({ recovered: 0 });
    expect(requestLines(log)).toEqual(["GET /devices/key-backups"]);
  });

  it.each([
    { name: "a failed list request", answer: () => json(500, { error: "down" }), code: "down" },
    { name: "a reply without a list", answer: () => ({ backups: null }), code: "unexpected_reply" },
  ])("fails on $name", async ({ answer, code }) => {
    keys.setLoginPassword("pw");
    serveApi({ "GET /devices/key-backups": answer });
    await expect(keys.recoverKeyBackups()).rejects.toMatchObject({ code });
  });
});

// The shell answered no key (a first start, or a file whose sealing key is gone): the server may
// still hold this device's backup of the secret the new pair replaces.
describe("a pair made in this page", { timeout: 120_000 }, () => {
  const ownBackup = async (secret: Uint8Array): Promise<KeyBackup> => ({
    deviceId: "this-device",
    ...(await encryptBackup("pw", secret)),
  });

  it("recovers the old secret from this device's backup before uploading the new one's", async () => {
    keys.setLoginPassword("pw");
    let stored = await ownBackup(secretA);
    const log = serveApi({
      "PUT /devices/key": () => undefined,
      "GET /devices/key-backups": () => ({ backups: [stored] }),
      "POST /devices/recover": () => undefined,
      "PUT /devices/key-backup": (r) =>
        void (stored = { deviceId: "this-device", ...(r.body as Omit<KeyBackup, "deviceId">) }),
    });
    const pair = await keys.registerDeviceKey();
    expect(pair.secret).not.toEqual(secretA);
    expect(requestLines(log)).toEqual([
      "PUT /devices/key",
      "GET /devices/key-backups",
      "POST /devices/recover",
      "PUT /devices/key-backup",
    ]);
    expect(await decryptBackup("pw", stored)).toEqual(pair.secret);

    // The start-up recovery now meets the new pair's own backup: it keeps the old secret.
    expect(await keys.recoverKeyBackups()).toEqual({ recovered: 1 });
    expect(await keys.listRecoveredKeys()).toEqual([{ deviceId: "this-device", secret: secretA }]);
    // Later registrations back up at once.
    await keys.registerDeviceKey();
    expect(requestLines(log).slice(-2)).toEqual(["PUT /devices/key", "PUT /devices/key-backup"]);
  });

  it("uploads no backup while the old one could not be read, and reads it on the next registration", async () => {
    keys.setLoginPassword("pw");
    const old = await ownBackup(secretA);
    let listAnswers = [json(503, { error: "unavailable" })];
    const log = serveApi({
      "PUT /devices/key": () => undefined,
      "GET /devices/key-backups": () => listAnswers.shift() ?? { backups: [old] },
      "POST /devices/recover": () => undefined,
      "PUT /devices/key-backup": () => undefined,
    });
    await keys.registerDeviceKey();
    expect(requestLines(log)).toEqual(["PUT /devices/key", "GET /devices/key-backups"]);
    listAnswers = [];
    await keys.registerDeviceKey();
    expect(requestLines(log).slice(2)).toEqual([
      "PUT /devices/key",
      "GET /devices/key-backups",
      "POST /devices/recover",
      "PUT /devices/key-backup",
    ]);
    expect(await keys.listRecoveredKeys()).toEqual([{ deviceId: "this-device", secret: secretA }]);
  });
});

describe("the store of recovered keys", () => {
  it("replaces a device's entry on a second recovery and lists each device once, in key order", async () => {
    await keys.saveRecoveredKey("b", secretA);
    await keys.saveRecoveredKey("a", secretA);
    await keys.saveRecoveredKey("b", secretB);
    expect(await keys.listRecoveredKeys()).toEqual([
      { deviceId: "a", secret: secretA },
      { deviceId: "b", secret: secretB },
    ]);
  });

  it("keeps the secret wrapped, under one wrapping key even for concurrent first savers", async () => {
    await Promise.all([keys.saveRecoveredKey("a", secretA), keys.saveRecoveredKey("b", secretB)]);
    expect((await keys.listRecoveredKeys()).map((k) => k.deviceId)).toEqual(["a", "b"]);
    const db = await keys.openIdentityDb();
    const values = await new Promise<unknown[]>((resolve) => {
      const request = db.transaction("keys").objectStore("keys").getAll();
      request.onsuccess = () => resolve(request.result as unknown[]);
    });
    db.close();
    const stored = JSON.stringify(values, (_, v: unknown) =>
      v instanceof ArrayBuffer ? [...new Uint8Array(v)] : v instanceof Uint8Array ? [...v] : v,
    );
    expect(stored).not.toContain(JSON.stringify([...secretA]).slice(1, -1));
    expect(values.filter((v) => v instanceof CryptoKey).length).toBe(1);
  });

  it("lists an entry that holds the secret in clear like a wrapped one", async () => {
    await keys.saveRecoveredKey("wrapped", secretB);
    const db = await keys.openIdentityDb();
    await new Promise<void>((resolve) => {
      const tx = db.transaction("keys", "readwrite");
      tx.objectStore("keys").put({ secret: base64UrlEncode(secretA) }, "recovered:legacy");
      tx.objectStore("keys").put({ secret: base64UrlEncode(secretA) }, "not-recovered");
      tx.oncomplete = () => resolve();
    });
    db.close();
    expect(await keys.listRecoveredKeys()).toEqual([
      { deviceId: "legacy", secret: secretA },
      { deviceId: "wrapped", secret: secretB },
    ]);
  });
});
