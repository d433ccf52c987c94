// Device keys, key backups, recovery reports, the file devices of a conversation and the password
// change of the test server. State lives in a DeviceKeyStore; the routes parse and check.
import type { CoreRequest, CoreResponse, Router } from "./server.js";
import type { Store } from "./store.js";

export interface StoredBackup {
  version: number;
  salt: string;
  nonce: string;
  ciphertext: string;
}

interface DeviceRecord {
  userId: string;
  deviceId: string;
  publicKey: string | null;
  backup: StoredBackup | null;
}

export interface DeviceKeyContext {
  store: Store;
  /** The member ids of a conversation the user belongs to; throws an HTTP error otherwise. */
  members?: (conversationId: string, userId: string) => string[];
}

const PASSWORD_FAILURE_LIMIT = 5;
const PASSWORD_FAILURE_WINDOW_MS = 60_000;
const BASE64URL = /^[A-Za-z0-9_-]*$/;

class Refusal extends Error {
  constructor(
    readonly status: number,
    readonly code: string,
  ) {
    super(code);
  }
}

/** Decoded length of unpadded base64url text, or -1 when it is not such text. */
function base64UrlLength(value: unknown): number {
  if (typeof value !== "string" || !BASE64URL.test(value) || value.length % 4 === 1) return -1;
  return Buffer.from(value, "base64url").length;
}

function requireBytes(value: unknown, check: (length: number) => boolean): string {
  const length = base64UrlLength(value);
  if (length < 0 || !check(length)) throw new Refusal(400, "invalid_request");
  return value as string;
}

const codePoints = (text: string) => [...text].length;

export class DeviceKeyStore {
  // Insertion order is the order of the lists answered.
  private readonly devices = new Map<string, DeviceRecord>();
  private readonly failures = new Map<string, number[]>();
  /** Every recovery report, for tests. */
  readonly recoveries: Array<{ userId: string; deviceId: string; sourceDeviceIds: string[] }> = [];

  constructor(private readonly store: Store) {}

  private device(userId: string, deviceId: string): DeviceRecord {
    let record = this.devices.get(deviceId);
    if (!record) {
      record = { userId, deviceId, publicKey: null, backup: null };
      this.devices.set(deviceId, record);
    }
    return record;
  }

  private ofUser(userId: string): DeviceRecord[] {
    return [...this.devices.values()].filter((d) => d.userId === userId);
  }

  setKey(userId: string, deviceId: string, body: unknown): void {
    const publicKey = requireBytes((body as { publicKey?: unknown } | null)?.publicKey, (n) => n === 32);
    this.device(userId, deviceId).publicKey = publicKey;
  }

  /** Forgets a device's public key, as a server that lost it would; its backup stays. */
  dropKey(deviceId: string): boolean {
    const record = this.devices.get(deviceId);
    if (!record?.publicKey) return false;
    record.publicKey = null;
    return true;
  }

  setBackup(userId: string, deviceId: string, body: unknown): void {
    const b = (body ?? {}) as Record<string, unknown>;
    if (!Number.isInteger(b.version) || (b.version as number) < 1) throw new Refusal(400, "invalid_request");
    const v1 = b.version === 1;
    const backup: StoredBackup = {
      version: b.version as number,
      salt: requireBytes(b.salt, (n) => (v1 ? n === 16 : n > 0)),
      nonce: requireBytes(b.nonce, (n) => (v1 ? n === 12 : n > 0)),
      ciphertext: requireBytes(b.ciphertext, (n) => (v1 ? n === 48 : n > 0)),
    };
    this.device(userId, deviceId).backup = backup;
  }

  backups(userId: string): Array<StoredBackup & { deviceId: string }> {
    return this.ofUser(userId).flatMap((d) => (d.backup ? [{ deviceId: d.deviceId, ...d.backup }] : []));
  }

  recover(userId: string, deviceId: string, body: unknown): void {
    const ids = (body as { sourceDeviceIds?: unknown } | null)?.sourceDeviceIds;
    if (!Array.isArray(ids) || ids.length === 0 || !ids.every((id) => typeof id === "string"))
      throw new Refusal(400, "invalid_request");
    this.recoveries.push({ userId, deviceId, sourceDeviceIds: ids });
  }

  /** Every registered device of the members, and how many members have none. */
  fileDevices(memberIds: string[]): {
    devices: Array<{ deviceId: string; publicKey: string }>;
    missingMemberKeys: number;
  } {
    const devices: Array<{ deviceId: string; publicKey: string }> = [];
    let missingMemberKeys = 0;
    for (const memberId of memberIds) {
      const keyed = this.ofUser(memberId).filter((d) => d.publicKey);
      if (keyed.length === 0) missingMemberKeys += 1;
      for (const d of keyed) devices.push({ deviceId: d.deviceId, publicKey: d.publicKey! });
    }
    return { devices, missingMemberKeys };
  }

  /**
   * Changes the password together with the re-encrypted backups, all or nothing. The client's
   * snapshot must be the backup list as it stands, so no backup uploaded meanwhile is lost.
   */
  changePassword(userId: string, body: unknown): void {
    const b = (body ?? {}) as Record<string, unknown>;
    const { oldPassword, newPassword, backups, backupSnapshot } = b;
    if (
      typeof oldPassword !== "string" ||
      typeof newPassword !== "string" ||
      !Array.isArray(backups) ||
      !Array.isArray(backupSnapshot)
    ) {
      throw new Refusal(400, "invalid_request");
    }
    const now = this.store.now();
    const recent = (this.failures.get(userId) ?? []).filter((t) => now - t < PASSWORD_FAILURE_WINDOW_MS);
    this.failures.set(userId, recent);
    if (recent.length >= PASSWORD_FAILURE_LIMIT) throw new Refusal(429, "rate_limited");
    if (!this.store.passwordMatches(userId, oldPassword)) {
      recent.push(now);
      throw new Refusal(403, "incorrect_password");
    }
    const length = codePoints(newPassword);
    if (length < 6 || length > 32 || newPassword === oldPassword || newPassword.trim() === "")
      throw new Refusal(400, "invalid_new_password");

    const current = this.ofUser(userId).filter((d) => d.backup);
    const snapshot = backupSnapshot as Array<{ deviceId?: unknown; ciphertext?: unknown } | null>;
    const same =
      snapshot.length === current.length &&
      snapshot.every((s, i) => s?.deviceId === current[i].deviceId && s?.ciphertext === current[i].backup!.ciphertext);
    if (!same) throw new Refusal(409, "backup_changed");

    const replaced = new Map<string, StoredBackup>();
    for (const update of backups as Array<Record<string, unknown> | null>) {
      const u = update ?? {};
      const record = current.find((d) => d.deviceId === u.deviceId);
      if (!record || replaced.has(record.deviceId)) throw new Refusal(400, "invalid_request");
      if (u.previousCiphertext !== record.backup!.ciphertext) throw new Refusal(409, "backup_changed");
      replaced.set(record.deviceId, {
        version: 1,
        salt: requireBytes(u.salt, (n) => n === 16),
        nonce: requireBytes(u.nonce, (n) => n === 12),
        ciphertext: requireBytes(u.ciphertext, (n) => n >= 16),
      });
    }
    this.store.setPassword(userId, newPassword);
    this.failures.delete(userId);
    for (const [deviceId, backup] of replaced) this.devices.get(deviceId)!.backup = backup;
  }
}

const failWith = (status: number, error: string): CoreResponse => ({ status, body: { error } });

function route(handler: (request: CoreRequest & { userId: string; deviceId: string }) => unknown) {
  return (request: CoreRequest): CoreResponse => {
    if (!request.userId || !request.session) return failWith(401, "unauthorized");
    try {
      const body = handler({ ...request, userId: request.userId, deviceId: request.session.deviceId });
      return body === undefined ? { status: 204 } : { status: 200, body };
    } catch (error) {
      if (error instanceof Refusal) return failWith(error.status, error.code);
      const status = (error as { status?: unknown }).status;
      const code = (error as { code?: unknown }).code;
      if (typeof status === "number" && typeof code === "string") return failWith(status, code);
      throw error;
    }
  };
}

export function registerDeviceKeyRoutes(
  router: Router,
  ctx: DeviceKeyContext,
  keys = new DeviceKeyStore(ctx.store),
): DeviceKeyStore {
  router.add(
    "PUT",
    "/devices/key",
    route((r) => keys.setKey(r.userId, r.deviceId, r.body)),
  );
  router.add(
    "PUT",
    "/devices/key-backup",
    route((r) => keys.setBackup(r.userId, r.deviceId, r.body)),
  );
  router.add(
    "GET",
    "/devices/key-backups",
    route((r) => ({ backups: keys.backups(r.userId) })),
  );
  router.add(
    "POST",
    "/devices/recover",
    route((r) => keys.recover(r.userId, r.deviceId, r.body)),
  );
  router.add(
    "PUT",
    "/auth/password",
    route((r) => keys.changePassword(r.userId, r.body)),
  );
  const members = ctx.members;
  if (members) {
    router.add(
      "GET",
      "/conversations/:id/file-devices",
      route((r) => keys.fileDevices(members(r.params.id, r.userId))),
    );
  }
  return keys;
}
