// The PIN lock's stored settings, its PIN hash and the lock shortcut's helpers.

export interface LockShortcut {
  ctrl: boolean;
  alt: boolean;
  meta: boolean;
  shift: boolean;
  /** One lowercase letter a-z or digit 0-9. */
  key: string;
}

export interface PasswordLockSettings {
  enabled: boolean;
  minutes: number;
  salt: string;
  hash: string;
  digits: 4 | 6;
  shortcutEnabled: boolean;
  shortcut: LockShortcut;
}

export const autoLockMinutes = [1, 3, 5, 10, 30] as const;

export const defaultLockSettings: PasswordLockSettings = Object.freeze({
  enabled: false,
  minutes: 3,
  salt: "",
  hash: "",
  digits: 4,
  shortcutEnabled: false,
  shortcut: Object.freeze({ ctrl: true, alt: true, meta: false, shift: false, key: "l" }),
});

const PIN_ITERATIONS = 210_000;

export const settingsKey = (userId: string) => `velmio:password-lock:${userId}`;
export const lockStateKey = (userId: string) => `velmio:password-lock-state:${userId}`;

const isBool = (v: unknown): v is boolean => typeof v === "boolean";
const isHex = (v: string, length: number) => v.length === length && /^[0-9a-f]+$/.test(v);

function validShortcut(v: unknown): v is LockShortcut {
  if (typeof v !== "object" || v === null) return false;
  const s = v as Record<string, unknown>;
  return (
    isBool(s.ctrl) &&
    isBool(s.alt) &&
    isBool(s.meta) &&
    isBool(s.shift) &&
    typeof s.key === "string" &&
    /^[a-z0-9]$/.test(s.key)
  );
}

/** A stored record, or the defaults when any field is wrong: a record is taken whole or not at all. */
function parseLockSettings(text: string | null): PasswordLockSettings {
  if (text === null) return defaultLockSettings;
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return defaultLockSettings;
  }
  if (typeof v !== "object" || v === null) return defaultLockSettings;
  const r = v as Record<string, unknown>;
  const ok =
    isBool(r.enabled) &&
    (autoLockMinutes as readonly unknown[]).includes(r.minutes) &&
    (r.digits === 4 || r.digits === 6) &&
    typeof r.salt === "string" &&
    typeof r.hash === "string" &&
    (!r.enabled || (isHex(r.hash, 64) && isHex(r.salt, 32))) &&
    isBool(r.shortcutEnabled) &&
    validShortcut(r.shortcut);
  if (!ok) return defaultLockSettings;
  const s = r.shortcut as LockShortcut;
  return {
    enabled: r.enabled as boolean,
    minutes: r.minutes as number,
    salt: r.salt as string,
    hash: r.hash as string,
    digits: r.digits as 4 | 6,
    shortcutEnabled: r.shortcutEnabled as boolean,
    shortcut: { ctrl: s.ctrl, alt: s.alt, meta: s.meta, shift: s.shift, key: s.key },
  };
}

export function readLockSettings(userId: string): PasswordLockSettings {
  try {
    return parseLockSettings(window.localStorage.getItem(settingsKey(userId)));
  } catch {
    return defaultLockSettings;
  }
}

export function isValidPin(pin: string): boolean {
  return /^(?:[0-9]{4}|[0-9]{6})$/.test(pin);
}

const hex = (bytes: Uint8Array) => Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");

/** PBKDF2-HMAC-SHA-256 of the PIN, salted with the salt's text (not the bytes it spells). */
export async function hashPin(pin: string, salt: string): Promise<string> {
  const encoder = new TextEncoder();
  const key = await crypto.subtle.importKey("raw", encoder.encode(pin), "PBKDF2", false, ["deriveBits"]);
  const bits = await crypto.subtle.deriveBits(
    { name: "PBKDF2", hash: "SHA-256", salt: encoder.encode(salt), iterations: PIN_ITERATIONS },
    key,
    256,
  );
  return hex(new Uint8Array(bits));
}

export function newSalt(): string {
  return hex(crypto.getRandomValues(new Uint8Array(16)));
}

export function shortcutLabel(s: LockShortcut): string {
  const parts: string[] = [];
  if (s.ctrl) parts.push("Ctrl");
  if (s.alt) parts.push("Alt");
  if (s.meta) parts.push("Cmd");
  if (s.shift) parts.push("Shift");
  parts.push(s.key.toUpperCase());
  return parts.join(" + ");
}

export function shortcutMatches(pressed: LockShortcut, stored: LockShortcut): boolean {
  return (
    pressed.ctrl === stored.ctrl &&
    pressed.alt === stored.alt &&
    pressed.meta === stored.meta &&
    pressed.shift === stored.shift &&
    pressed.key.toLowerCase() === stored.key
  );
}

export interface IdleClock {
  wall: number;
  monotonic: number;
}

export function idleClock(): IdleClock {
  return { wall: Date.now(), monotonic: performance.now() };
}

/** Whether the idle limit has passed, by whichever clock moved further (a wall-clock jump or a suspended timer both count). */
export function idleExpired(minutes: number, then: IdleClock, now: IdleClock): boolean {
  return Math.max(now.wall - then.wall, now.monotonic - then.monotonic) >= minutes * 60_000;
}
