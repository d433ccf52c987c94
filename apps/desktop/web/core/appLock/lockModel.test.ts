// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { acquireBusy } from "../busy";
import type { LanTransferState, TransferActivity } from "./activity";
import { LockModel, type ShellWindowFocus } from "./lockModel";
import { defaultLockSettings, lockStateKey, settingsKey, type PasswordLockSettings } from "./settings";

// The real PBKDF2 is checked against Node's in settings.test.ts; here a cheap stand-in keeps the
// back-off tests fast, and `hashGate` lets a test hold a hash in flight.
let hashGate: Promise<void> = Promise.resolve();
vi.mock("./settings", async (original) => ({
  ...(await original<typeof import("./settings")>()),
  hashPin: async (pin: string, salt: string) => {
    await hashGate;
    return fakeHash(pin, salt);
  },
}));

/** Stands in for the PIN hash: 64 hex characters that differ with the PIN and the salt. */
const fakeHash = (pin: string, salt: string) => (pin + salt).padEnd(64, "0").slice(0, 64);

const USER = "u1";
const SALT = "0123456789abcdef0123456789abcdef";
const enabledSettings = (patch: Partial<PasswordLockSettings> = {}): PasswordLockSettings => ({
  ...defaultLockSettings,
  enabled: true,
  minutes: 1,
  salt: SALT,
  hash: fakeHash("2468", SALT),
  shortcutEnabled: true,
  ...patch,
});

/** Events the test marks as the user's; the rest count as made by scripts. */
const userEvents = new WeakSet<Event>();
function user<E extends Event>(event: E, target: EventTarget = window): E {
  userEvents.add(event);
  target.dispatchEvent(event);
  return event;
}

let focusReport: ((focused: boolean) => void) | null = null;
const shell: ShellWindowFocus = {
  isFocused: async () => true,
  onFocusChanged: async (handler) => {
    focusReport = handler;
    return async () => {
      focusReport = null;
    };
  },
};

let lan: LanTransferState[] = [];
let transfers: TransferActivity[] = [];
const transferListeners = new Set<() => void>();
function setTransfers(next: TransferActivity[]) {
  transfers = next;
  for (const listener of transferListeners) listener();
}
let stops: Array<() => void> = [];
const published = vi.fn();

async function startModel(settings: PasswordLockSettings | null = enabledSettings()) {
  if (settings) localStorage.setItem(settingsKey(USER), JSON.stringify(settings));
  const model = new LockModel({
    userId: USER,
    publish: published,
    trusted: (e) => userEvents.has(e),
    shellWindow: shell,
    lanTransfers: () => lan,
    transfers: {
      current: () => transfers,
      subscribe: (listener) => {
        transferListeners.add(listener);
        return () => transferListeners.delete(listener);
      },
    },
  });
  stops.push(model.start());
  await vi.advanceTimersByTimeAsync(0); // the shell's focus answer
  return model;
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "setTimeout", "clearTimeout", "Date", "performance"] });
  Object.defineProperty(document, "visibilityState", { value: "visible", configurable: true });
  localStorage.clear();
  sessionStorage.clear();
  lan = [];
  transfers = [];
  hashGate = Promise.resolve();
});

afterEach(() => {
  for (const stop of stops) stop();
  stops = [];
  document.body.replaceChildren();
  vi.useRealTimers();
});

describe("idle lock", () => {
  it("locks between 60.0 and 60.5 s after the last activity, and keeps the flag for a reload", async () => {
    const model = await startModel();
    await vi.advanceTimersByTimeAsync(59_999);
    expect(model.locked).toBe(false);
    await vi.advanceTimersByTimeAsync(501);
    expect(model.locked).toBe(true);
    expect(sessionStorage.getItem(lockStateKey(USER))).toBe("locked");
    expect(published).toHaveBeenLastCalledWith(expect.objectContaining({ enabled: true }), true);
    // A new model of the same page starts locked; with the lock switched off it does not.
    expect(new LockModel({ userId: USER, publish: published }).locked).toBe(true);
    localStorage.setItem(settingsKey(USER), JSON.stringify({ ...enabledSettings(), enabled: false }));
    expect(new LockModel({ userId: USER, publish: published }).locked).toBe(false);
  });

  it("keeps no timer while the lock is off, and turning it on starts the full minute", async () => {
    const model = await startModel(null);
    expect(vi.getTimerCount()).toBe(0);
    await vi.advanceTimersByTimeAsync(120_000);
    await model.save({ ...defaultLockSettings, enabled: true, minutes: 1 }, "2468");
    await vi.advanceTimersByTimeAsync(59_999);
    expect(model.locked).toBe(false);
    await vi.advanceTimersByTimeAsync(501);
    expect(model.locked).toBe(true);
  });

  it("a user's key press resets the clock; a script's event or one on an unfocused window does not", async () => {
    const model = await startModel();
    await vi.advanceTimersByTimeAsync(40_000);
    user(new KeyboardEvent("keydown", { key: "a" }));
    await vi.advanceTimersByTimeAsync(40_000);
    expect(model.locked).toBe(false);
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "a" })); // synthetic
    focusReport?.(false);
    user(new PointerEvent("pointermove"));
    await vi.advanceTimersByTimeAsync(20_500);
    expect(model.locked).toBe(true);
  });

  it("an activity event that arrives after the limit locks at once (the wall clock jumped)", async () => {
    const model = await startModel();
    vi.setSystemTime(Date.now() + 61_000); // timers did not run: a suspended machine woke up
    user(new KeyboardEvent("keydown", { key: "a" }));
    expect(model.locked).toBe(true);
  });

  const transfer = (status: string, background = false) => (
    setTransfers([{ status, background }]),
    () => setTransfers([])
  );
  type Holder = () => () => void;
  const heldBy: Array<[string, boolean, Holder]> = [
    ["a busy token", true, () => acquireBusy()],
    ["an upload", true, () => transfer("上传中")],
    ["a paused download", true, () => transfer("已暂停")],
    ["a background upload", false, () => transfer("上传中", true)],
    ["a LAN transfer connecting", true, () => ((lan = [{ status: "连接中", outgoing: false }]), () => (lan = []))],
    ["an outgoing LAN offer", true, () => ((lan = [{ status: "等待接收", outgoing: true }]), () => (lan = []))],
    ["an incoming LAN offer", false, () => ((lan = [{ status: "等待接收", outgoing: false }]), () => (lan = []))],
  ];
  it.each(heldBy)("%s holds the lock back: %s; the full minute starts after it ends", async (_what, holds, hold) => {
    const model = await startModel();
    const release = hold();
    await vi.advanceTimersByTimeAsync(90_000);
    expect(model.locked).toBe(!holds);
    if (!holds) return release();
    release();
    await vi.advanceTimersByTimeAsync(59_000);
    expect(model.locked).toBe(false);
    await vi.advanceTimersByTimeAsync(1_500);
    expect(model.locked).toBe(true);
  });

  it("text the user typed in the focused field holds the lock back only while the window has the focus", async () => {
    const model = await startModel();
    const area = document.createElement("textarea");
    document.body.append(area);
    area.focus();
    area.value = "还没发";
    user(new InputEvent("input", { bubbles: true }), area);
    await vi.advanceTimersByTimeAsync(120_000);
    expect(model.locked).toBe(false);
    focusReport?.(false);
    await vi.advanceTimersByTimeAsync(59_000);
    expect(model.locked).toBe(false);
    await vi.advanceTimersByTimeAsync(1_500);
    expect(model.locked).toBe(true);
  });

  it("text a script put in a field, or an empty field, does not hold it back", async () => {
    const model = await startModel();
    const input = document.createElement("input");
    document.body.append(input);
    input.focus();
    input.value = "脚本写的";
    input.dispatchEvent(new InputEvent("input", { bubbles: true }));
    await vi.advanceTimersByTimeAsync(60_500);
    expect(model.locked).toBe(true);
  });
});

describe("lock shortcut", () => {
  const ctrlAltL = () =>
    new KeyboardEvent("keydown", { key: "l", ctrlKey: true, altKey: true, bubbles: true, cancelable: true });

  it("locks at once, even while a transfer runs, and the key goes no further", async () => {
    const model = await startModel();
    const release = acquireBusy();
    const later = vi.fn();
    window.addEventListener("keydown", later);
    const event = user(ctrlAltL(), document.body);
    window.removeEventListener("keydown", later);
    release();
    expect(model.locked).toBe(true);
    expect(event.defaultPrevented).toBe(true);
    expect(later).not.toHaveBeenCalled();
  });

  it.each([
    ["a synthetic key press", enabledSettings(), false, true],
    ["the shortcut switched off", enabledSettings({ shortcutEnabled: false }), true, true],
    ["the lock switched off", { ...defaultLockSettings, shortcutEnabled: true }, true, true],
    ["the window unfocused", enabledSettings(), true, false],
  ])("does nothing with %s", async (_what, settings, trusted, focused) => {
    const model = await startModel(settings);
    if (!focused) focusReport?.(false);
    const event = ctrlAltL();
    if (trusted) user(event, document.body);
    else document.body.dispatchEvent(event);
    expect(model.locked).toBe(false);
  });

  it("does nothing while the shortcut recorder records", async () => {
    const model = await startModel();
    const recorder = document.createElement("button");
    recorder.setAttribute("data-lock-shortcut-recording", "");
    document.body.append(recorder);
    user(ctrlAltL(), recorder);
    expect(model.locked).toBe(false);
  });
});

describe("unlock", () => {
  it("five wrong PINs block for 30 s, even the right PIN; each later wrong PIN blocks again; a right one resets", async () => {
    const model = await startModel();
    model.lock();
    for (let i = 0; i < 5; i++) await expect(model.unlock("1111")).rejects.toThrow("PIN 不正确，请重新输入");
    await expect(model.unlock("2468")).rejects.toThrow("尝试次数过多，请稍后再试");
    await vi.advanceTimersByTimeAsync(29_999);
    await expect(model.unlock("2468")).rejects.toThrow("尝试次数过多，请稍后再试");
    await vi.advanceTimersByTimeAsync(1);
    await expect(model.unlock("9999")).rejects.toThrow("PIN 不正确，请重新输入");
    await expect(model.unlock("2468")).rejects.toThrow("尝试次数过多，请稍后再试");
    await vi.advanceTimersByTimeAsync(30_000);
    await model.unlock("2468");
    expect(model.locked).toBe(false);
    expect(sessionStorage.getItem(lockStateKey(USER))).toBeNull();
    await expect(model.unlock("1111")).rejects.toThrow("PIN 不正确，请重新输入");
    expect(model.blockedUntil).toBe(0);
  });

  it("refuses when the settings were replaced while the PIN was being hashed", async () => {
    const model = await startModel();
    model.lock();
    let open!: () => void;
    hashGate = new Promise((resolve) => (open = resolve));
    const attempt = model.unlock("2468");
    localStorage.setItem(settingsKey(USER), JSON.stringify(enabledSettings({ minutes: 5 })));
    window.dispatchEvent(new StorageEvent("storage", { key: settingsKey(USER) }));
    open();
    await expect(attempt).rejects.toThrow("设置已变更，请重新输入 PIN");
    expect(model.locked).toBe(true);
    expect(model.wrongCount).toBe(0);
  });
});

describe("saving and other pages' changes", () => {
  it.each([
    ["a five-digit PIN", enabledSettings(), "12345", "请输入 4 位或 6 位数字 PIN"],
    ["enabling with no PIN", { ...defaultLockSettings, enabled: true }, undefined, "请先设置解锁 PIN"],
  ])("refuses %s and keeps what was stored", async (_what, next, pin, message) => {
    const model = await startModel(null);
    await expect(model.save(next, pin)).rejects.toThrow(message);
    expect(localStorage.getItem(settingsKey(USER))).toBeNull();
    expect(model.settings).toEqual(defaultLockSettings);
  });

  it("a new PIN gets a fresh salt and sets the digits", async () => {
    const model = await startModel(null);
    await model.save({ ...defaultLockSettings, enabled: true }, "135790");
    const stored = JSON.parse(localStorage.getItem(settingsKey(USER))!) as PasswordLockSettings;
    expect(stored.salt).toMatch(/^[0-9a-f]{32}$/);
    expect(stored).toEqual({
      ...defaultLockSettings,
      enabled: true,
      digits: 6,
      salt: stored.salt,
      hash: fakeHash("135790", stored.salt),
    });
    await model.save(stored, "1357");
    expect(model.settings.salt).not.toBe(stored.salt);
    expect(model.settings.digits).toBe(4);
  });

  it("reports storage that refuses the write", async () => {
    const model = await startModel(null);
    const setItem = vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new DOMException("full", "QuotaExceededError");
    });
    await expect(model.save({ ...defaultLockSettings, minutes: 5 })).rejects.toThrow(
      "无法保存本地锁定设置，请检查浏览器存储权限",
    );
    setItem.mockRestore();
  });

  it("another page switching the lock off, or clearing storage, unlocks this one", async () => {
    const model = await startModel();
    model.lock();
    localStorage.clear();
    window.dispatchEvent(new StorageEvent("storage", { key: null }));
    expect(model.locked).toBe(false);
    expect(model.settings).toEqual(defaultLockSettings);
  });
});

describe("the window's focus from the desktop framework", () => {
  it("a failed subscription is logged and the page's own focus decides", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const model = new LockModel({
      userId: USER,
      publish: published,
      shellWindow: { isFocused: async () => true, onFocusChanged: () => Promise.reject(new Error("no bus")) },
    });
    stops.push(model.start());
    await vi.advanceTimersByTimeAsync(0);
    expect(error).toHaveBeenCalledWith("监听桌面锁屏焦点失败", expect.any(Error));
    expect(model.active()).toBe(document.hasFocus());
    error.mockRestore();
  });

  it("a subscription that completes after the model ended is removed", async () => {
    let finish!: (stop: () => Promise<unknown>) => void;
    const stop = vi.fn(async () => undefined);
    const model = new LockModel({
      userId: USER,
      publish: published,
      shellWindow: { isFocused: async () => true, onFocusChanged: () => new Promise((resolve) => (finish = resolve)) },
    });
    model.start()();
    finish(stop);
    await vi.advanceTimersByTimeAsync(0);
    expect(stop).toHaveBeenCalledTimes(1);
  });
});
