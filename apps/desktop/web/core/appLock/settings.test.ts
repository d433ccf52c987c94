import { describe, expect, it, vi } from "vitest";
import {
  defaultLockSettings,
  hashPin,
  idleExpired,
  isValidPin,
  readLockSettings,
  settingsKey,
  shortcutLabel,
  shortcutMatches,
  type PasswordLockSettings,
} from "./settings";

const good = {
  enabled: true,
  minutes: 10,
  salt: "0123456789abcdef0123456789abcdef",
  hash: "cdb7d8a8f3aba3c12a5510823ec64c25a95fb3856596bc1f051c1607e296e4c6",
  digits: 6,
  shortcutEnabled: true,
  shortcut: { ctrl: true, alt: false, meta: false, shift: true, key: "k" },
};

/** The settings the lock reads for a user whose storage holds `text` (null: nothing stored). */
function storedSettings(text: string | null): PasswordLockSettings {
  const items = new Map(text === null ? [] : [[settingsKey("u1"), text]]);
  vi.stubGlobal("window", { localStorage: { getItem: (key: string) => items.get(key) ?? null } });
  try {
    return readLockSettings("u1");
  } finally {
    vi.unstubAllGlobals();
  }
}

describe("stored lock settings", () => {
  it("takes a valid record as it stands, and a disabled one without a PIN", () => {
    expect(storedSettings(JSON.stringify(good))).toEqual(good);
    const off = { ...good, enabled: false, salt: "", hash: "" };
    expect(storedSettings(JSON.stringify(off))).toEqual(off);
  });

  it.each([
    ["not JSON", "{enabled:"],
    ["null", "null"],
    ["a string", '"x"'],
    ["enabled not a boolean", { ...good, enabled: "true" }],
    ["minutes not offered", { ...good, minutes: 2 }],
    ["minutes as text", { ...good, minutes: "10" }],
    ["five digits", { ...good, digits: 5 }],
    ["salt not text", { ...good, salt: 1 }],
    ["enabled with a short hash", { ...good, hash: good.hash.slice(1) }],
    ["enabled with an upper-case hash", { ...good, hash: good.hash.toUpperCase() }],
    ["enabled with a non-hex salt", { ...good, salt: "z".repeat(32) }],
    ["enabled without a PIN", { ...good, salt: "", hash: "" }],
    ["shortcutEnabled missing", { ...good, shortcutEnabled: undefined }],
    ["shortcut missing", { ...good, shortcut: undefined }],
    ["shortcut flag not boolean", { ...good, shortcut: { ...good.shortcut, meta: 0 } }],
    ["shortcut key of two characters", { ...good, shortcut: { ...good.shortcut, key: "kk" } }],
    ["shortcut key upper case", { ...good, shortcut: { ...good.shortcut, key: "K" } }],
    ["shortcut key punctuation", { ...good, shortcut: { ...good.shortcut, key: "/" } }],
  ])("rejects the whole record when %s", (_what, record) => {
    const text = typeof record === "string" ? record : JSON.stringify(record);
    expect(storedSettings(text)).toEqual(defaultLockSettings);
  });

  it("defaults: off, 3 minutes, 4 digits, Ctrl + Alt + L", () => {
    const settings = storedSettings(null);
    expect(settings).toEqual(defaultLockSettings);
    expect(settings).toMatchObject({ enabled: false, minutes: 3, digits: 4, shortcutEnabled: false, hash: "" });
    expect(shortcutLabel(settings.shortcut)).toBe("Ctrl + Alt + L");
  });
});

describe("PIN hash", () => {
  // Vectors from Node's crypto.pbkdf2Sync(pin, saltText, 210000, 32, "sha256").
  it.each([
    ["2468", "0123456789abcdef0123456789abcdef", "cdb7d8a8f3aba3c12a5510823ec64c25a95fb3856596bc1f051c1607e296e4c6"],
    ["135790", "ffffffffffffffffffffffffffffffff", "acae818d4469c8264c742f084936e7e5b5c94f648b2e9882895e896692b459fc"],
  ])("hashes %s with the salt's text", async (pin, salt, hash) => {
    expect(await hashPin(pin, salt)).toBe(hash);
  });

  it.each([
    ["1234", true],
    ["123456", true],
    ["12345", false],
    ["1234567", false],
    ["12a4", false],
    ["١٢٣٤", false],
    [" 1234", false],
  ])("PIN %j valid: %s", (pin, valid) => {
    expect(isValidPin(pin)).toBe(valid);
  });
});

describe("lock shortcut", () => {
  const base = { ctrl: false, alt: false, meta: false, shift: false };
  it("labels the flags in a fixed order with the key in upper case", () => {
    expect(shortcutLabel({ ctrl: true, alt: true, meta: true, shift: true, key: "9" })).toBe(
      "Ctrl + Alt + Cmd + Shift + 9",
    );
    expect(shortcutLabel({ ...base, ctrl: true, shift: true, key: "k" })).toBe("Ctrl + Shift + K");
  });

  it("matches on all four flags and the key in any case", () => {
    const stored = { ...base, ctrl: true, alt: true, key: "l" };
    expect(shortcutMatches({ ...stored, key: "L" }, stored)).toBe(true);
    expect(shortcutMatches({ ...stored, shift: true }, stored)).toBe(false);
    expect(shortcutMatches({ ...stored, key: "k" }, stored)).toBe(false);
  });
});

describe("idle limit", () => {
  const at = (wall: number, monotonic: number) => ({ wall, monotonic });
  it.each([
    ["both clocks short of the limit", at(59_999, 59_999), false],
    ["both at the limit", at(60_000, 60_000), true],
    ["the wall clock jumped ahead", at(60_000, 1_000), true],
    ["the monotonic clock ran while the wall clock was set back", at(-5_000, 60_000), true],
  ])("%s", (_what, now, expired) => {
    expect(idleExpired(1, at(0, 0), now)).toBe(expired);
  });
});
