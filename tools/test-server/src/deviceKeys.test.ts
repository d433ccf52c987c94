import { afterEach, describe, expect, it } from "vitest";
import { solve } from "./pow.js";
import { createTestServer, type TestServer } from "./server.js";
import { DEMO_ACCOUNTS } from "./store.js";

const [A, B, C] = DEMO_ACCOUNTS as [(typeof DEMO_ACCOUNTS)[0], (typeof DEMO_ACCOUNTS)[0], (typeof DEMO_ACCOUNTS)[0]];
const b64 = (length: number, fill = 1) => Buffer.alloc(length, fill).toString("base64url");

let server: TestServer | null = null;
afterEach(async () => {
  await server?.close();
  server = null;
});

async function call(method: string, path: string, token?: string, body?: unknown) {
  const headers: Record<string, string> = { "content-type": "application/json" };
  if (token) headers.authorization = `Bearer ${token}`;
  const response = await fetch(server!.apiBase + path, {
    method,
    headers,
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await response.text();
  return { status: response.status, body: text ? JSON.parse(text) : null };
}

async function signIn(account: { accountNumber: string; password: string }, clientDevice: string) {
  const { body: challenge } = await call("POST", "/auth/pow/challenge");
  const reply = await call("POST", "/auth/login", undefined, {
    accountNumber: account.accountNumber,
    password: account.password,
    deviceId: clientDevice,
    pow: { challengeId: challenge.challengeId, nonce: solve(challenge) },
  });
  expect(reply.status).toBe(200);
  return {
    token: reply.body.accessToken as string,
    deviceId: reply.body.deviceId as string,
    userId: reply.body.user.id as string,
  };
}

const backup = (fill: number) => ({ version: 1, salt: b64(16, fill), nonce: b64(12, fill), ciphertext: b64(48, fill) });

describe("device keys and backups", () => {
  it("lists a user's backups with their devices, a re-upload replacing the device's backup", async () => {
    server = await createTestServer({ powDifficulty: 0 });
    const one = await signIn(A, "one");
    const two = await signIn(A, "two");
    const other = await signIn(B, "b");
    expect((await call("PUT", "/devices/key-backup", one.token, backup(1))).status).toBe(204);
    expect((await call("PUT", "/devices/key-backup", two.token, backup(2))).status).toBe(204);
    expect((await call("PUT", "/devices/key-backup", one.token, backup(3))).status).toBe(204);
    expect((await call("PUT", "/devices/key-backup", other.token, backup(4))).status).toBe(204);
    expect((await call("GET", "/devices/key-backups", two.token)).body).toEqual({
      backups: [
        { deviceId: one.deviceId, ...backup(3) },
        { deviceId: two.deviceId, ...backup(2) },
      ],
    });
  });

  it.each([
    ["PUT", "/devices/key", { publicKey: b64(31) }],
    ["PUT", "/devices/key", { publicKey: "not base64url!" }],
    ["PUT", "/devices/key-backup", { ...backup(1), salt: b64(15) }],
    ["PUT", "/devices/key-backup", { ...backup(1), ciphertext: b64(47) }],
    ["PUT", "/devices/key-backup", { ...backup(1), version: "1" }],
    ["POST", "/devices/recover", { sourceDeviceIds: [] }],
    ["POST", "/devices/recover", { sourceDeviceIds: [7] }],
  ])("refuses %s %s with %j", async (method, path, body) => {
    server = await createTestServer({ powDifficulty: 0 });
    const one = await signIn(A, "one");
    expect(await call(method, path, one.token, body)).toEqual({ status: 400, body: { error: "invalid_request" } });
    expect(await call(method, path, undefined, body)).toEqual({ status: 401, body: { error: "unauthorized" } });
  });

  it("lists the keyed devices of a conversation's members and counts members without one", async () => {
    server = await createTestServer({ powDifficulty: 0 });
    const a1 = await signIn(A, "a1");
    const a2 = await signIn(A, "a2");
    const b = await signIn(B, "b");
    const { body } = await call("GET", "/conversations", a1.token);
    const direct = body.conversations.find(
      (c: { kind: string; otherUser?: { id: string } }) => c.kind === "DIRECT" && c.otherUser?.id === b.userId,
    );
    const group = body.conversations.find((c: { kind: string }) => c.kind === "GROUP");
    await call("PUT", "/devices/key", a1.token, { publicKey: b64(32, 1) });
    await call("PUT", "/devices/key", a2.token, { publicKey: b64(32, 2) });
    expect((await call("GET", `/conversations/${direct.id}/file-devices`, a1.token)).body).toEqual({
      devices: [
        { deviceId: a1.deviceId, publicKey: b64(32, 1) },
        { deviceId: a2.deviceId, publicKey: b64(32, 2) },
      ],
      missingMemberKeys: 1,
    });
    await call("PUT", "/devices/key", b.token, { publicKey: b64(32, 3) });
    expect((await call("GET", `/conversations/${direct.id}/file-devices`, b.token)).body.missingMemberKeys).toBe(0);
    // The group also holds a member who never signed in; B is not in the direct conversation of A and C.
    expect((await call("GET", `/conversations/${group.id}/file-devices`, a1.token)).body.missingMemberKeys).toBe(1);
    const c = await signIn(C, "c");
    expect(await call("GET", `/conversations/${direct.id}/file-devices`, c.token)).toEqual({
      status: 404,
      body: { error: "conversation_not_found" },
    });
  });
});

describe("password change", () => {
  async function withBackups() {
    server = await createTestServer({ powDifficulty: 0 });
    const one = await signIn(A, "one");
    const two = await signIn(A, "two");
    await call("PUT", "/devices/key-backup", one.token, backup(1));
    await call("PUT", "/devices/key-backup", two.token, backup(2));
    const snapshot = [
      { deviceId: one.deviceId, ciphertext: backup(1).ciphertext },
      { deviceId: two.deviceId, ciphertext: backup(2).ciphertext },
    ];
    const update = {
      deviceId: one.deviceId,
      previousCiphertext: backup(1).ciphertext,
      salt: b64(16, 9),
      nonce: b64(12, 9),
      ciphertext: b64(48, 9),
    };
    return { one, two, snapshot, update };
  }

  it("changes the password and the updated backups together; the old password stops working", async () => {
    const { one, two, snapshot, update } = await withBackups();
    const reply = await call("PUT", "/auth/password", one.token, {
      oldPassword: A.password,
      newPassword: "new-pass-1",
      backups: [update],
      backupSnapshot: snapshot,
    });
    expect(reply.status).toBe(204);
    expect((await call("GET", "/devices/key-backups", one.token)).body.backups).toEqual([
      { deviceId: one.deviceId, version: 1, salt: update.salt, nonce: update.nonce, ciphertext: update.ciphertext },
      { deviceId: two.deviceId, ...backup(2) },
    ]);
    const again = await call("PUT", "/auth/password", one.token, {
      oldPassword: A.password,
      newPassword: "x-pass-2",
      backups: [],
      backupSnapshot: [],
    });
    expect(again.body).toEqual({ error: "incorrect_password" });
    await signIn({ accountNumber: A.accountNumber, password: "new-pass-1" }, "three");
  });

  it.each([
    { name: "a wrong old password", edit: { oldPassword: "wrong" }, status: 403, error: "incorrect_password" },
    {
      name: "a five-character new password",
      edit: { newPassword: "12345" },
      status: 400,
      error: "invalid_new_password",
    },
    {
      name: "a 33-character new password",
      edit: { newPassword: "x".repeat(33) },
      status: 400,
      error: "invalid_new_password",
    },
    { name: "a blank new password", edit: { newPassword: "      " }, status: 400, error: "invalid_new_password" },
    { name: "the old password again", edit: { newPassword: A.password }, status: 400, error: "invalid_new_password" },
    {
      name: "a snapshot without one backup",
      edit: { backupSnapshot: "drop-last" },
      status: 409,
      error: "backup_changed",
    },
    {
      name: "an update of a replaced backup",
      edit: { previousCiphertext: b64(48, 7) },
      status: 409,
      error: "backup_changed",
    },
    { name: "a body without backups", edit: { backups: null }, status: 400, error: "invalid_request" },
  ])("refuses $name and changes nothing", async ({ edit, status, error }) => {
    const { one, snapshot, update } = await withBackups();
    const { previousCiphertext, backupSnapshot, ...rest } = edit as Record<string, unknown>;
    const body = {
      oldPassword: A.password,
      newPassword: "new-pass-1",
      backups: [{ ...update, ...(previousCiphertext ? { previousCiphertext } : {}) }],
      backupSnapshot: backupSnapshot === "drop-last" ? snapshot.slice(0, 1) : snapshot,
      ...rest,
    };
    expect(await call("PUT", "/auth/password", one.token, body)).toEqual({ status, body: { error } });
    expect((await call("GET", "/devices/key-backups", one.token)).body.backups[0]).toMatchObject(backup(1));
    await signIn(A, "unchanged");
  });

  it("answers rate_limited after five wrong old passwords, even to the right one", async () => {
    const { one } = await withBackups();
    const body = (oldPassword: string) => ({ oldPassword, newPassword: "new-pass-1", backups: [], backupSnapshot: [] });
    for (let i = 0; i < 5; i += 1)
      expect((await call("PUT", "/auth/password", one.token, body("wrong"))).status).toBe(403);
    expect(await call("PUT", "/auth/password", one.token, body(A.password))).toEqual({
      status: 429,
      body: { error: "rate_limited" },
    });
  });
});
