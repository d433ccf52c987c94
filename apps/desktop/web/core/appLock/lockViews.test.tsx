// @vitest-environment jsdom
import { act, useState } from "react";
import { beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { LockScreen } from "./LockScreen";
import { LockSettingsDialog } from "./LockSettingsDialog";
import { defaultLockSettings, settingsKey, type PasswordLockSettings } from "./settings";
import { usePasswordLock, type PasswordLockModel } from "./usePasswordLock";
import { reactRoot } from "../reactRoot.testkit";

const mounted = reactRoot();

vi.mock("./settings", async (original) => ({
  ...(await original<typeof import("./settings")>()),
  hashPin: async (pin: string, salt: string) => (pin + salt).padEnd(64, "0").slice(0, 64),
}));

const USER = "u7";
let model!: PasswordLockModel;
let closed = 0;

function Harness({ unread = 0 }: { unread?: number }) {
  model = usePasswordLock(USER, "desktop", { shellWindow: null });
  const [open, setOpen] = useState(true);
  if (model.locked) return <LockScreen model={model} unreadCount={unread} />;
  return open ? (
    <LockSettingsDialog
      model={model}
      onClose={() => {
        closed += 1;
        setOpen(false);
      }}
    />
  ) : null;
}

beforeAll(() => {
  HTMLElement.prototype.getClientRects = function (this: HTMLElement) {
    return (this.closest("[hidden]") ? [] : [{}]) as unknown as DOMRectList;
  };
});

beforeEach(async () => {
  localStorage.clear();
  sessionStorage.clear();
  closed = 0;
});

async function render(unread = 0) {
  await act(async () =>
    mounted.root.render(
      <div className="desktop-app-frame">
        <Harness unread={unread} />
      </div>,
    ),
  );
  await act(async () => {});
}

const q = <T extends Element = HTMLElement>(selector: string) => document.querySelector<T>(selector);
const byLabel = (label: string) => [...document.querySelectorAll<HTMLElement>(`[aria-label="${label}"]`)][0];
const inputs = () => [...document.querySelectorAll<HTMLInputElement>('.password-lock-fields input[type="password"]')];
const errorShown = () => q(".password-lock-enable .ui-notice")?.textContent ?? "";
const stored = () => JSON.parse(localStorage.getItem(settingsKey(USER)) ?? "null") as PasswordLockSettings | null;

async function type(input: HTMLInputElement, text: string) {
  await act(async () => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(input, text);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
}
const click = (el: HTMLElement) => act(async () => el.click());
const settle = () => act(async () => {});

describe("lock settings dialog", () => {
  it.each([
    ["empty inputs", "", "", "请输入 4 位或 6 位数字 PIN"],
    ["five digits", "12345", "12345", "请输入 4 位或 6 位数字 PIN"],
    ["a different confirmation", "2468", "2469", "两次输入的 PIN 不一致"],
  ])("refuses to enable with %s and stores nothing", async (_what, pin, confirm, message) => {
    await render();
    const [first, second] = inputs();
    await type(first, pin);
    await type(second, confirm);
    await click(byLabel("开启密码锁定"));
    expect(errorShown()).toBe(message);
    expect(stored()).toBeNull();
    expect(first.value).toBe(pin);
  });

  it("strips non-digits while typing and caps the PIN at 6 characters", async () => {
    await render();
    const [first] = inputs();
    await type(first, "12a3-4567 8");
    expect(first.value).toBe("123456");
  });

  it("enables with a PIN, disables keeping it, and re-enables without typing it again", async () => {
    await render();
    const [first, second] = inputs();
    await type(first, "2468");
    await type(second, "2468");
    await click(byLabel("开启密码锁定"));
    await settle();
    const enabled = stored()!;
    expect([enabled.enabled, enabled.digits, first.value, second.value]).toEqual([true, 4, "", ""]);
    expect(q("label")?.textContent).toBe("新 PIN（留空保留当前密码）");
    await click(byLabel("开启密码锁定"));
    await settle();
    expect(stored()).toEqual({ ...enabled, enabled: false });
    await click(byLabel("开启密码锁定"));
    await settle();
    expect(stored()).toEqual(enabled);
  });

  it("changes the PIN when the confirmation loses the focus, without touching the switch", async () => {
    localStorage.setItem(
      settingsKey(USER),
      JSON.stringify({ ...defaultLockSettings, salt: "a".repeat(32), hash: "b".repeat(64) }),
    );
    await render();
    const [first, second] = inputs();
    await type(first, "135790");
    await type(second, "135790");
    await act(async () => second.dispatchEvent(new FocusEvent("focusout", { bubbles: true })));
    await settle();
    const after = stored()!;
    expect([after.enabled, after.digits, after.salt === "a".repeat(32)]).toEqual([false, 6, false]);
  });

  it("moving the slider saves the minutes at once", async () => {
    await render();
    const slider =
      byLabel("自动锁定时间").querySelector("input") ?? q<HTMLInputElement>(".auto-delete-setting-slider")!;
    await type(slider, "3");
    await settle();
    expect(stored()?.minutes).toBe(10);
    expect(q(".auto-delete-setting-heading")?.textContent).toContain("无焦点或操作 10 分钟后");
    expect(slider.getAttribute("aria-valuetext")).toBe("10 分钟");
  });

  it("records a shortcut: Shift+L ignored, Ctrl+Shift+K stored; Escape stops recording and keeps the dialog", async () => {
    await render();
    const recorder = byLabel("设置立即锁定快捷键");
    expect(recorder.textContent).toBe("Ctrl + Alt + L");
    await click(recorder);
    recorder.focus();
    expect(recorder.textContent).toBe("请按下快捷键…");
    const press = (init: KeyboardEventInit) =>
      act(async () =>
        recorder.dispatchEvent(new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init })),
      );
    await press({ key: "L", shiftKey: true });
    expect(recorder.hasAttribute("data-lock-shortcut-recording")).toBe(true);
    await press({ key: "K", ctrlKey: true, shiftKey: true });
    await settle();
    expect(stored()?.shortcut).toEqual({ ctrl: true, alt: false, meta: false, shift: true, key: "k" });
    expect(recorder.textContent).toBe("Ctrl + Shift + K");
    await click(recorder);
    await press({ key: "Escape" });
    expect(recorder.textContent).toBe("Ctrl + Shift + K");
    expect(closed).toBe(0);
    expect(q(".password-lock-modal")).not.toBeNull();
  });
});

describe("recording the lock shortcut", () => {
  it.each([
    ["Shift+L alone", { key: "L", shiftKey: true }, null],
    ["a bare letter", { key: "k" }, null],
    [
      "Ctrl+Shift+K",
      { key: "K", ctrlKey: true, shiftKey: true },
      { ctrl: true, alt: false, meta: false, shift: true, key: "k" },
    ],
    ["Alt+7", { key: "7", altKey: true }, { ctrl: false, alt: true, meta: false, shift: false, key: "7" }],
    ["Win+Q", { key: "q", metaKey: true }, { ctrl: false, alt: false, meta: true, shift: false, key: "q" }],
    ["Ctrl+F5", { key: "F5", ctrlKey: true }, null],
    ["Ctrl alone", { key: "Control", ctrlKey: true }, null],
  ])("%s", async (_what, init: KeyboardEventInit, expected) => {
    await render();
    const recorder = byLabel("设置立即锁定快捷键");
    await click(recorder);
    recorder.focus();
    await act(async () => {
      recorder.dispatchEvent(new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init }));
    });
    await settle();
    // A key that makes no shortcut stores nothing and keeps the recorder waiting.
    expect(stored()?.shortcut ?? null).toEqual(expected);
    expect(recorder.hasAttribute("data-lock-shortcut-recording")).toBe(expected === null);
  });
});

describe("lock screen", () => {
  async function renderLocked(unread: number) {
    localStorage.setItem(
      settingsKey(USER),
      JSON.stringify({
        ...defaultLockSettings,
        enabled: true,
        digits: 6,
        salt: "a".repeat(32),
        hash: ("135790" + "a".repeat(32)).padEnd(64, "0"),
      }),
    );
    sessionStorage.setItem(`velmio:password-lock-state:${USER}`, "locked");
    await render(unread);
  }

  it.each([
    [3, "收到了3条消息"],
    [0, "锁定期间仍可接收消息"],
  ])("with %i unread reads %j", async (unread, line) => {
    await renderLocked(unread);
    expect(q(".password-lock-status")?.textContent).toBe(line);
    expect(q('[aria-label="应用已锁定"]')).not.toBeNull();
  });

  it("waits for all the digits, shows a wrong PIN's error and empties the field, then unlocks", async () => {
    await renderLocked(0);
    const field = byLabel("解锁 PIN") as HTMLInputElement;
    expect(document.activeElement).toBe(field);
    expect(field.placeholder).toBe("6 位数字 PIN");
    const submit = q<HTMLButtonElement>('.password-lock-unlock button[type="submit"]')!;
    await type(field, "13579");
    expect(submit.disabled).toBe(true);
    await type(field, "135791");
    await click(submit);
    await settle();
    expect(q(".password-lock-unlock .ui-notice")?.textContent).toBe("PIN 不正确，请重新输入");
    expect(field.value).toBe("");
    await type(field, "135790");
    await click(submit);
    await settle();
    expect(model.locked).toBe(false);
    expect(q(".password-lock-screen")).toBeNull();
  });
});
