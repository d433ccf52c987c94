// The PIN lock of one signed-in user: the live settings and locked state, the idle clock, the
// wrong-PIN back-off, and the page and window listeners that count as activity.
import { isBusy, subscribeBusy } from "../busy";
import { gatedInterval } from "../gatedInterval";
import { currentWindow, hasShell } from "../ipc/client";
import {
  editableOf,
  hasForegroundWork,
  holdsPendingText,
  type LanTransferState,
  type TransferSource,
} from "./activity";
import {
  hashPin,
  idleClock,
  idleExpired,
  isValidPin,
  lockStateKey,
  newSalt,
  readLockSettings,
  settingsKey,
  shortcutMatches,
  type IdleClock,
  type PasswordLockSettings,
} from "./settings";

const WRONG_PIN_LIMIT = 5;
const WRONG_PIN_BLOCK_MS = 30_000;
const IDLE_CHECK_MS = 500;

export const lockTexts = {
  blocked: "尝试次数过多，请稍后再试",
  wrongPin: "PIN 不正确，请重新输入",
  changed: "设置已变更，请重新输入 PIN",
  badPin: "请输入 4 位或 6 位数字 PIN",
  noPin: "请先设置解锁 PIN",
  storage: "无法保存本地锁定设置，请检查浏览器存储权限",
} as const;

/** The window as the desktop framework reports its focus. */
export interface ShellWindowFocus {
  isFocused(): Promise<boolean>;
  onFocusChanged(handler: (focused: boolean) => void): Promise<() => Promise<unknown>>;
}

export interface LockModelOptions {
  userId: string;
  /** Receives every change of the settings or the locked state, for the view. */
  publish: (settings: PasswordLockSettings, locked: boolean) => void;
  /** Whether an event was made by the user; scripts' events never count as activity. */
  trusted?: (event: Event) => boolean;
  shellWindow?: ShellWindowFocus | null;
  lanTransfers?: () => readonly LanTransferState[];
  /** The page's file transfers; a running foreground one holds the lock back. */
  transfers?: TransferSource;
}

const activityEvents = [
  "pointerdown",
  "pointermove",
  "pointerup",
  "keydown",
  "wheel",
  "touchstart",
  "touchmove",
  "beforeinput",
  "input",
  "compositionstart",
  "compositionupdate",
  "compositionend",
  "paste",
  "cut",
  "drop",
] as const;
const editEvents = new Set([
  "input",
  "beforeinput",
  "keydown",
  "pointerdown",
  "touchstart",
  "paste",
  "cut",
  "compositionstart",
]);

const noLan = () => [];

export class LockModel {
  settings: PasswordLockSettings;
  locked: boolean;
  clock: IdleClock = idleClock();
  wrongCount = 0;
  blockedUntil = 0;
  private shellFocus: boolean | null = null;
  private deferred = false;
  private composing: Element | null = null;
  private lastEdited: Element | null = null;
  /** Starts the idle-check timer when the lock has just been turned on. */
  private wakeTimer: () => void = () => undefined;
  private readonly trusted: (event: Event) => boolean;

  constructor(private readonly options: LockModelOptions) {
    this.trusted = options.trusted ?? ((event) => event.isTrusted);
    this.settings = readLockSettings(options.userId);
    this.locked = this.settings.enabled && this.readFlag() === "locked";
  }

  private readFlag(): string | null {
    try {
      return window.sessionStorage.getItem(lockStateKey(this.options.userId));
    } catch {
      return null;
    }
  }

  private publish(): void {
    this.options.publish(this.settings, this.locked);
  }

  private touch(): void {
    this.clock = idleClock();
  }

  /** The document is visible and the window has the focus (the framework's word once it has spoken). */
  active(): boolean {
    return document.visibilityState === "visible" && (this.shellFocus ?? document.hasFocus());
  }

  private pendingText(): boolean {
    if (!this.active()) return false;
    const focused = document.activeElement;
    if (!focused || (focused !== this.lastEdited && focused !== this.composing)) return false;
    return holdsPendingText(focused, focused === this.composing);
  }

  private foregroundWork(): boolean {
    return hasForegroundWork(isBusy(), this.options.transfers?.current() ?? [], (this.options.lanTransfers ?? noLan)());
  }

  idleCheck(ignoreText = false): void {
    if (this.locked) return;
    if (this.foregroundWork() || (!ignoreText && this.pendingText())) {
      this.deferred = true;
      this.touch();
      return;
    }
    if (this.deferred) {
      this.deferred = false;
      if (!ignoreText) this.touch();
    }
    if (this.settings.enabled && idleExpired(this.settings.minutes, this.clock, idleClock())) this.lock();
  }

  isLocked = (): boolean => this.locked;

  lock = (): void => {
    if (!this.settings.enabled) return;
    this.locked = true;
    try {
      window.sessionStorage.setItem(lockStateKey(this.options.userId), "locked");
    } catch {
      // The flag only carries the lock over a reload.
    }
    this.publish();
  };

  private clearLocked(): void {
    this.locked = false;
    try {
      window.sessionStorage.removeItem(lockStateKey(this.options.userId));
    } catch {
      // Nothing stored to forget.
    }
    this.publish();
  }

  unlock = async (pin: string): Promise<void> => {
    if (Date.now() < this.blockedUntil) throw new Error(lockTexts.blocked);
    const before = this.settings;
    const right = isValidPin(pin) && (await hashPin(pin, before.salt)) === before.hash;
    if (!right) {
      this.wrongCount += 1;
      if (this.wrongCount >= WRONG_PIN_LIMIT) this.blockedUntil = Date.now() + WRONG_PIN_BLOCK_MS;
      throw new Error(lockTexts.wrongPin);
    }
    if (this.settings !== before) throw new Error(lockTexts.changed);
    this.wrongCount = 0;
    this.blockedUntil = 0;
    this.touch();
    this.clearLocked();
  };

  save = async (next: PasswordLockSettings, pin?: string): Promise<void> => {
    const result: PasswordLockSettings = { ...next, shortcut: { ...next.shortcut } };
    if (pin) {
      if (!isValidPin(pin)) throw new Error(lockTexts.badPin);
      result.salt = newSalt();
      result.hash = await hashPin(pin, result.salt);
      result.digits = pin.length as 4 | 6;
    }
    if (result.enabled && !result.hash) throw new Error(lockTexts.noPin);
    try {
      window.localStorage.setItem(settingsKey(this.options.userId), JSON.stringify(result));
    } catch {
      throw new Error(lockTexts.storage);
    }
    this.settings = result;
    if (result.enabled) this.publish();
    else this.clearLocked();
    this.touch();
    this.wakeTimer();
  };

  /** Attaches the listeners, the timer and the subscriptions; the returned function removes them all. */
  start(): () => void {
    let ended = false;
    const listeners = new AbortController();
    const { signal } = listeners;
    const capture = { capture: true, passive: true, signal };

    const onActivity = (event: Event) => {
      const trusted = this.trusted(event);
      if (trusted && event.target instanceof Element) {
        if (editEvents.has(event.type)) this.lastEdited = editableOf(event.target);
        if (event.type === "compositionstart") this.composing = event.target;
      }
      if (trusted && event.type === "compositionend") this.composing = null;
      this.idleCheck();
      if (trusted && this.active() && !this.locked) this.touch();
    };
    for (const type of activityEvents) window.addEventListener(type, onActivity, capture);

    window.addEventListener(
      "keydown",
      (event) => {
        const s = this.settings;
        if (!s.enabled || !s.shortcutEnabled || !this.active() || !this.trusted(event)) return;
        if (event.target instanceof Element && event.target.closest("[data-lock-shortcut-recording]")) return;
        const pressed = {
          ctrl: event.ctrlKey,
          alt: event.altKey,
          meta: event.metaKey,
          shift: event.shiftKey,
          key: event.key,
        };
        if (!shortcutMatches(pressed, s.shortcut)) return;
        event.preventDefault();
        event.stopImmediatePropagation();
        this.lock();
      },
      { capture: true, signal },
    );

    window.addEventListener(
      "focus",
      (event) => {
        if (event.target !== window) return;
        this.idleCheck(true);
        if (this.trusted(event) && this.active() && !this.locked) this.touch();
      },
      { capture: true, signal },
    );
    window.addEventListener(
      "blur",
      (event) => {
        this.composing = null;
        if (event.target instanceof Element) this.lastEdited = null;
        this.idleCheck();
      },
      { capture: true, signal },
    );
    const ignoringText = () => this.idleCheck(true);
    window.addEventListener("pageshow", ignoringText, { signal });
    document.addEventListener("visibilitychange", ignoringText, { signal });

    window.addEventListener(
      "storage",
      (event) => {
        if (event.key !== null && event.key !== settingsKey(this.options.userId)) return;
        const was = this.settings;
        this.settings = readLockSettings(this.options.userId);
        if (this.settings.enabled) this.publish();
        else this.clearLocked();
        if (!was.enabled && this.settings.enabled) this.touch();
        this.idleCheck();
        this.wakeTimer();
      },
      { signal },
    );

    const check = () => this.idleCheck();
    // With the lock off nothing can lock, and turning it on starts the clock
    // afresh: the timer runs only while the lock is on.
    const timer = gatedInterval(check, IDLE_CHECK_MS, () => !ended && this.settings.enabled);
    this.wakeTimer = () => timer.wake();
    timer.wake();
    const stopBusy = subscribeBusy(check);
    const stopTransfers = this.options.transfers?.subscribe(check) ?? (() => undefined);

    let stopShell: (() => Promise<unknown>) | null = null;
    const shell =
      this.options.shellWindow === undefined ? (hasShell() ? currentWindow : null) : this.options.shellWindow;
    if (shell) {
      let reported = false;
      const report = (focused: boolean) => {
        if (ended) return;
        reported = true;
        if (focused === this.shellFocus) return;
        this.shellFocus = focused;
        if (!focused) this.composing = null;
        this.idleCheck(focused);
        if (focused && !this.locked) this.touch();
      };
      shell
        .onFocusChanged(report)
        .then((stop) => {
          if (ended) {
            void stop().catch(() => undefined);
            return;
          }
          stopShell = stop;
          shell.isFocused().then(
            (focused) => {
              if (!ended && !reported) this.shellFocus = Boolean(focused);
            },
            () => undefined,
          );
        })
        .catch((error: unknown) => console.error("监听桌面锁屏焦点失败", error));
    }

    return () => {
      ended = true;
      listeners.abort();
      timer.stop();
      this.wakeTimer = () => undefined;
      stopBusy();
      stopTransfers();
      if (stopShell) void stopShell().catch(() => undefined);
    };
  }
}
