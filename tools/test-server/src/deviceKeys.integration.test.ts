// The page's device keys against the real test server: two users and several devices of one user
// exchanging file keys through registration, backups, recovery and a password change.
import { IDBFactory } from "fake-indexeddb";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { shellFake, type ShellFake } from "../../../apps/desktop/web/core/deviceKeys/deviceKeys.testkit";
import { createTestServer, type TestServer } from "./server.js";
import { DEMO_ACCOUNTS } from "./store.js";

const shell = vi.hoisted(() => ({ current: null as ShellFake | null }));
vi.mock("../../../apps/desktop/web/core/ipc/client", () => ({
  invoke: (command: string, args?: Record<string, unknown>) => shell.current!.invoke(command, args),
}));

type Page = {
  api: typeof import("../../../apps/desktop/web/core/api");
  pow: typeof import("../../../apps/desktop/web/core/pow");
  keys: typeof import("../../../apps/desktop/web/core/deviceKeys");
  change: typeof import("../../../apps/desktop/web/core/passwordChange");
};

/** One installation: its own page modules, key file and IndexedDB. */
interface Device {
  page: Page;
  shell: ShellFake;
  db: IDBFactory;
  deviceId: string;
}

let server: TestServer;
beforeEach(async () => {
  server = await createTestServer({ powDifficulty: 0 });
  vi.stubEnv("VITE_VELMIO_API_BASE", server.apiBase);
});
afterEach(async () => {
  vi.unstubAllEnvs();
  await server.close();
});

/** Runs a step as the device: its key file and its IndexedDB. */
async function on<T>(device: Device, step: (page: Page) => Promise<T>): Promise<T> {
  shell.current = device.shell;
  globalThis.indexedDB = device.db;
  return step(device.page);
}

async function signIn(account: { accountNumber: string }, password: string, installation: string): Promise<Device> {
  vi.resetModules();
  const page: Page = {
    api: await import("../../../apps/desktop/web/core/api"),
    pow: await import("../../../apps/desktop/web/core/pow"),
    keys: await import("../../../apps/desktop/web/core/deviceKeys"),
    change: await import("../../../apps/desktop/web/core/passwordChange"),
  };
  const device = { page, shell: shellFake(), db: new IDBFactory(), deviceId: "" };
  const solution = await page.pow.solvePow(await page.pow.fetchPowChallenge());
  const session = await page.api.login({
    accountNumber: account.accountNumber,
    password,
    deviceName: "d",
    platform: "WINDOWS",
    deviceId: installation,
    pow: solution,
  });
  device.deviceId = session.deviceId;
  page.keys.setLoginPassword(password);
  // What the chat view does when it starts.
  await on(device, async (p) => {
    await p.keys.registerDeviceKey();
    await p.keys.recoverKeyBackups();
  });
  return device;
}

/** The device's user's first direct conversation. */
async function directOf(device: Device): Promise<string> {
  const { conversations } = await on(device, (p) =>
    p.api.apiRequest<{ conversations: Array<{ id: string; kind: string }> }>("/conversations"),
  );
  return conversations.find((c) => c.kind === "DIRECT")!.id;
}

const [A, B] = DEMO_ACCOUNTS as [(typeof DEMO_ACCOUNTS)[0], (typeof DEMO_ACCOUNTS)[0]];

// Some twenty 600,000-iteration derivations in all.
describe("file keys across users and devices", { timeout: 240_000 }, () => {
  it("reaches a second device through the backup, and a third after a password change", async () => {
    const a1 = await signIn(A, A.password, "a-one");
    const b = await signIn(B, B.password, "b-one");
    const direct = await directOf(a1);

    const material = await on(a1, (p) => p.keys.prepareFileEncryption(direct, a1.deviceId));
    expect(material.envelopes.map((e) => e.deviceId)).toEqual([a1.deviceId, b.deviceId]);
    const chunk = await on(a1, (p) =>
      p.keys.encryptChunk(material.fileKey, material.noncePrefix, 0, new TextEncoder().encode("你好")),
    );
    const descriptor = { keyEnvelopes: material.envelopes };
    const fileKeyOfB = await on(b, (p) => p.keys.unwrapFileKey(descriptor, b.deviceId));
    expect(
      new TextDecoder().decode(await on(b, (p) => p.keys.decryptChunk(fileKeyOfB, material.noncePrefix, 0, chunk))),
    ).toBe("你好");

    // A's second installation has no envelope of its own: it opens the file with A1's recovered key.
    const a2 = await signIn(A, A.password, "a-two");
    expect(server.keys.recoveries.at(-1)).toMatchObject({
      deviceId: a2.deviceId,
      sourceDeviceIds: [a1.deviceId, a2.deviceId],
    });
    expect(await on(a2, (p) => p.keys.unwrapFileKey(descriptor, a2.deviceId))).toEqual(material.fileKey);
    // B's installation recovers nothing of A's (and its own secret is its key, not a recovered one).
    expect((await on(b, (p) => p.keys.listRecoveredKeys())).map((k) => k.deviceId)).toEqual([]);

    await on(a1, (p) => p.change.changePassword(A.password, "new-pass-1"));
    const a3 = await signIn(A, "new-pass-1", "a-three");
    expect((await on(a3, (p) => p.keys.listRecoveredKeys())).map((k) => k.deviceId).sort()).toEqual(
      [a1.deviceId, a2.deviceId].sort(),
    );
    expect(server.keys.recoveries.at(-1)!.sourceDeviceIds.sort()).toEqual(
      [a1.deviceId, a2.deviceId, a3.deviceId].sort(),
    );
    expect(await on(a3, (p) => p.keys.unwrapFileKey(descriptor, a3.deviceId))).toEqual(material.fileKey);

    // The owner's re-wrap reaches every device registered since.
    const envelopes = await on(a1, (p) => p.keys.rewrapFileKey(direct, material.fileKey));
    expect(envelopes.map((e) => e.deviceId).sort()).toEqual([a1.deviceId, a2.deviceId, a3.deviceId, b.deviceId].sort());
  });

  it("registers the key again for the next file when the server dropped it mid-session", async () => {
    const a1 = await signIn(A, A.password, "a-one");
    const b = await signIn(B, B.password, "b-one");
    const direct = await directOf(a1);
    await on(a1, (p) => p.keys.prepareFileEncryption(direct, a1.deviceId));

    const drop = (deviceId: string) =>
      fetch(`${server.origin}/__control/drop-device-key`, { method: "POST", body: JSON.stringify({ deviceId }) });
    expect(await (await drop(a1.deviceId)).json()).toEqual({ dropped: true });
    expect(await (await drop("no-such-device")).json()).toEqual({ dropped: false });
    const userA = server.users.find((u) => u.accountNumber === A.accountNumber)!.id;
    expect(server.keys.fileDevices([userA]).devices).toEqual([]);

    const material = await on(a1, (p) => p.keys.prepareFileEncryption(direct, a1.deviceId));
    expect(material.envelopes.map((e) => e.deviceId)).toEqual([a1.deviceId, b.deviceId]);
  });

  it("refuses an upload while the other member has no key, and a password change with a wrong old password", async () => {
    const a1 = await signIn(A, A.password, "a-one");
    const direct = await directOf(a1);
    await expect(on(a1, (p) => p.keys.prepareFileEncryption(direct, a1.deviceId))).rejects.toThrow(
      a1.page.keys.MISSING_MEMBER_KEYS_TEXT,
    );
    await expect(on(a1, (p) => p.change.changePassword("wrong", "new-pass-1"))).rejects.toMatchObject({
      code: "incorrect_password",
    });
    expect(a1.page.keys.getLoginPassword()).toBe(A.password);
  });
});
