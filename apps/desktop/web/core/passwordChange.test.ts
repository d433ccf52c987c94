import { x25519 } from "@noble/curves/ed25519.js";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { decryptBackup, encryptBackup, type KeyBackup } from "./deviceKeys/backupCipher";
import { base64UrlEncode } from "./deviceKeys/base64url";
import {
  freshIndexedDb,
  json,
  requestLines,
  serveApi,
  shellFake,
  type Route,
  type ShellFake,
} from "./deviceKeys/deviceKeys.testkit";

const shell = vi.hoisted(() => ({ current: null as ShellFake | null }));
vi.mock("./ipc/client", () => ({
  invoke: (command: string, args?: Record<string, unknown>) => shell.current!.invoke(command, args),
}));

let keys: typeof import("./deviceKeys");
let change: typeof import("./passwordChange");

const secret = Uint8Array.from({ length: 32 }, (_, i) => i * 3);
const backupOf = async (deviceId: string, password: string, version = 1): Promise<KeyBackup> => ({
  deviceId,
  ...(await encryptBackup(password, secret)),
  version,
});

beforeEach(async () => {
  vi.resetModules();
  freshIndexedDb();
  shell.current = shellFake();
  shell.current.file = `${base64UrlEncode(secret)}\n${base64UrlEncode(x25519.getPublicKey(secret))}\n`;
  keys = await import("./deviceKeys");
  change = await import("./passwordChange");
  keys.setLoginPassword("old-pass");
});
afterEach(() => vi.unstubAllGlobals());

// Every backup costs 600,000-iteration derivations (about half a second each here).
describe("changing the password", { timeout: 120_000 }, () => {
  it("without backups still sends the change, with empty lists, and then holds the new password", async () => {
    const log = serveApi({
      "GET /devices/key-backups": () => ({ backups: [] }),
      "PUT /auth/password": () => undefined,
    });
    await change.changePassword("old-pass", "new-pass");
    expect(log.map((r) => [`${r.method} ${r.path}`, r.body])).toEqual([
      ["GET /devices/key-backups", null],
      ["PUT /auth/password", { oldPassword: "old-pass", newPassword: "new-pass", backups: [], backupSnapshot: [] }],
    ]);
    expect(keys.getLoginPassword()).toBe("new-pass");
  });

  it("re-encrypts only the version-1 backups that open with the old password, and lists all in the snapshot", async () => {
    const backups = [
      await backupOf("dev-1", "old-pass"),
      await backupOf("dev-2", "old-pass", 2),
      await backupOf("dev-3", "older-pass"),
    ];
    const log = serveApi({ "GET /devices/key-backups": () => ({ backups }), "PUT /auth/password": () => undefined });
    await change.changePassword("old-pass", "new-pass");
    const body = log[1].body as { backups: Array<Record<string, string>>; backupSnapshot: unknown[] };
    expect(body.backupSnapshot).toEqual(backups.map((b) => ({ deviceId: b.deviceId, ciphertext: b.ciphertext })));
    expect(body.backups.length).toBe(1);
    const [update] = body.backups;
    expect(Object.keys(update)).toEqual(["deviceId", "previousCiphertext", "salt", "nonce", "ciphertext"]);
    expect(update).toMatchObject({ deviceId: "dev-1", previousCiphertext: backups[0].ciphertext });
    expect(update.salt).not.toBe(backups[0].salt);
    expect(update.nonce).not.toBe(backups[0].nonce);
    expect(await decryptBackup("new-pass", update as unknown as KeyBackup)).toEqual(secret);
  });

  it.each<{ name: string; routes: Record<string, Route>; code: string }>([
    {
      name: "the server refuses the change",
      routes: { "PUT /auth/password": () => json(403, { error: "incorrect_password" }) },
      code: "incorrect_password",
    },
    {
      name: "the backup list cannot be read",
      routes: { "GET /devices/key-backups": () => json(401, { error: "unauthorized" }) },
      code: "unauthorized",
    },
  ])("keeps the held password when $name, so the next backup still uses it", async ({ routes, code }) => {
    const log = serveApi({
      "GET /devices/key-backups": () => ({ backups: [] }),
      "PUT /devices/key": () => undefined,
      "PUT /devices/key-backup": () => undefined,
      ...routes,
    });
    await expect(change.changePassword("old-pass", "new-pass")).rejects.toMatchObject({ code });
    expect(keys.getLoginPassword()).toBe("old-pass");
    await keys.registerDeviceKey();
    expect(await decryptBackup("old-pass", log.at(-1)!.body as KeyBackup)).toEqual(secret);
  });

  it("makes the next registration upload a backup under the new password", async () => {
    const log = serveApi({
      "GET /devices/key-backups": () => ({ backups: [] }),
      "PUT /auth/password": () => undefined,
      "PUT /devices/key": () => undefined,
      "PUT /devices/key-backup": () => undefined,
    });
    await keys.registerDeviceKey();
    await change.changePassword("old-pass", "new-pass");
    await keys.registerDeviceKey();
    expect(requestLines(log)).toEqual([
      "PUT /devices/key",
      "PUT /devices/key-backup",
      "GET /devices/key-backups",
      "PUT /auth/password",
      "PUT /devices/key",
      "PUT /devices/key-backup",
    ]);
    expect(await decryptBackup("new-pass", log.at(-1)!.body as KeyBackup)).toEqual(secret);
  });
});
