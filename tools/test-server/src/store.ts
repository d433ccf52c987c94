// Users and login sessions of the test server, in memory.
import { randomBytes, randomUUID, scryptSync, timingSafeEqual } from "node:crypto";

import type { UserRecord } from "../../../libs/wire/records.js";

export interface DemoAccount {
  accountNumber: string;
  password: string;
  displayName: string;
  avatarId: number;
}

interface StoredUser extends UserRecord {
  salt: Buffer;
  passwordHash: Buffer;
}

export interface Session {
  sessionId: string;
  userId: string;
  deviceId: string;
  /** The device's name and platform word as its login gave them. */
  deviceName: string;
  platform: string;
  accessToken: string;
  accessExpiresAt: number;
  refreshToken: string;
  /** The refresh token replaced by the last rotation, and when it was replaced. */
  previousRefreshToken: string | null;
  rotatedAt: number;
}

export interface StoreOptions {
  accessTtlMs?: number;
  /** How long a just-rotated refresh token answers "refresh_raced" instead of being unknown. */
  refreshGraceMs?: number;
  now?: () => number;
}

const token = () => randomBytes(32).toString("base64url");

function hashPassword(password: string, salt: Buffer): Buffer {
  return scryptSync(password, salt, 32, { N: 1024, r: 8, p: 1 });
}

export type RefreshOutcome =
  { ok: true; session: Session } | { ok: false; code: "refresh_raced" | "invalid_refresh_token" };

export class Store {
  readonly accessTtlMs: number;
  readonly refreshGraceMs: number;
  readonly now: () => number;
  private readonly users = new Map<string, StoredUser>();
  private readonly byAccount = new Map<string, StoredUser>();
  private readonly sessions = new Map<string, Session>();
  private readonly byAccess = new Map<string, Session>();
  private readonly byRefresh = new Map<string, Session>();
  /** The server's device id per (user, client device id). */
  private readonly devices = new Map<string, string>();

  constructor(options: StoreOptions = {}) {
    this.accessTtlMs = options.accessTtlMs ?? 15 * 60_000;
    this.refreshGraceMs = options.refreshGraceMs ?? 5_000;
    this.now = options.now ?? Date.now;
  }

  addUser(account: DemoAccount): UserRecord {
    const salt = randomBytes(16);
    const user: StoredUser = {
      id: randomUUID(),
      displayName: account.displayName,
      avatarId: account.avatarId,
      accountNumber: account.accountNumber,
      salt,
      passwordHash: hashPassword(account.password, salt),
    };
    this.users.set(user.id, user);
    this.byAccount.set(user.accountNumber, user);
    return this.summary(user);
  }

  summary(user: UserRecord): UserRecord {
    return { id: user.id, displayName: user.displayName, avatarId: user.avatarId, accountNumber: user.accountNumber };
  }

  user(id: string): UserRecord | undefined {
    const user = this.users.get(id);
    return user ? this.summary(user) : undefined;
  }

  userByAccount(accountNumber: string): UserRecord | undefined {
    const user = this.byAccount.get(accountNumber);
    return user ? this.summary(user) : undefined;
  }

  updateProfile(userId: string, displayName: string, avatarId: number): UserRecord | undefined {
    const user = this.users.get(userId);
    if (!user) return undefined;
    user.displayName = displayName;
    user.avatarId = avatarId;
    return this.summary(user);
  }

  allUsers(): UserRecord[] {
    return [...this.users.values()].map((u) => this.summary(u));
  }

  /** The user whose account and password match, or undefined. */
  checkPassword(accountNumber: string, password: string): UserRecord | undefined {
    const user = this.byAccount.get(accountNumber);
    if (!user) return undefined;
    const candidate = hashPassword(password, user.salt);
    return timingSafeEqual(candidate, user.passwordHash) ? this.summary(user) : undefined;
  }

  /** Whether the password is the user's. */
  passwordMatches(userId: string, password: string): boolean {
    const user = this.users.get(userId);
    return !!user && timingSafeEqual(hashPassword(password, user.salt), user.passwordHash);
  }

  setPassword(userId: string, password: string): void {
    const user = this.users.get(userId);
    if (!user) return;
    user.salt = randomBytes(16);
    user.passwordHash = hashPassword(password, user.salt);
  }

  createSession(
    userId: string,
    clientDeviceId: string | undefined,
    device: { name?: string; platform?: string } = {},
  ): Session {
    const deviceKey = `${userId}\u0000${clientDeviceId ?? randomUUID()}`;
    let deviceId = this.devices.get(deviceKey);
    if (!deviceId) {
      deviceId = randomUUID();
      this.devices.set(deviceKey, deviceId);
    }
    const session: Session = {
      sessionId: randomUUID(),
      userId,
      deviceId,
      deviceName: device.name ?? "",
      platform: device.platform ?? "",
      accessToken: token(),
      accessExpiresAt: this.now() + this.accessTtlMs,
      refreshToken: token(),
      previousRefreshToken: null,
      rotatedAt: 0,
    };
    this.sessions.set(session.sessionId, session);
    this.byAccess.set(session.accessToken, session);
    this.byRefresh.set(session.refreshToken, session);
    return session;
  }

  /** The live session of an access token, or undefined when unknown or expired. */
  sessionForAccess(accessToken: string): Session | undefined {
    const session = this.byAccess.get(accessToken);
    if (!session || session.accessExpiresAt <= this.now()) return undefined;
    return session;
  }

  /** Rotates both tokens; a token replaced within the grace window answers "refresh_raced". */
  refresh(refreshToken: string): RefreshOutcome {
    const session = this.byRefresh.get(refreshToken);
    if (!session) return { ok: false, code: "invalid_refresh_token" };
    if (session.refreshToken !== refreshToken) {
      const raced =
        session.previousRefreshToken === refreshToken && this.now() - session.rotatedAt <= this.refreshGraceMs;
      return { ok: false, code: raced ? "refresh_raced" : "invalid_refresh_token" };
    }
    this.byAccess.delete(session.accessToken);
    if (session.previousRefreshToken) this.byRefresh.delete(session.previousRefreshToken);
    session.previousRefreshToken = session.refreshToken;
    session.rotatedAt = this.now();
    session.refreshToken = token();
    session.accessToken = token();
    session.accessExpiresAt = this.now() + this.accessTtlMs;
    this.byAccess.set(session.accessToken, session);
    this.byRefresh.set(session.refreshToken, session);
    return { ok: true, session };
  }

  endSession(sessionId: string): void {
    const session = this.sessions.get(sessionId);
    if (!session) return;
    this.sessions.delete(sessionId);
    this.byAccess.delete(session.accessToken);
    this.byRefresh.delete(session.refreshToken);
    if (session.previousRefreshToken) this.byRefresh.delete(session.previousRefreshToken);
  }

  /** Makes the access tokens of a user (or of everyone) expire now. */
  expireAccess(userId?: string): number {
    let count = 0;
    for (const session of this.sessions.values()) {
      if (userId && session.userId !== userId) continue;
      session.accessExpiresAt = this.now();
      count += 1;
    }
    return count;
  }
}

export const DEMO_ACCOUNTS: DemoAccount[] = [
  { accountNumber: "10001", password: "velmio-demo-1", displayName: "林舟", avatarId: 1 },
  { accountNumber: "10002", password: "velmio-demo-2", displayName: "苏言", avatarId: 2 },
  { accountNumber: "10003", password: "velmio-demo-3", displayName: "周行", avatarId: 3 },
];
