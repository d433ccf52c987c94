// @vitest-environment jsdom
import { act, useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { apiRequest } from "../core/api.testkit";
import { ApiError } from "../core/api";
import type { AuthSession } from "../core/records";
import { AutoDeleteSetting } from "./AutoDeleteSetting";
import { ChangePasswordDialog, type ChangePassword } from "./ChangePasswordDialog";
import {
  buttonByText,
  byLabel,
  click,
  dialogTitles,
  maybeByLabel,
  mount,
  pageText,
  settle,
  type,
} from "../core/dialogDom.testkit";
import { SettingsDialog } from "./SettingsDialog";
import { usePasswordLock } from "../core/appLock";
import { nicknameDirty, useProfile, type ProfileState } from "./useProfile";
import { useHideNotificationContent, useSendWithCtrlEnter } from "./userSettings";

const auth: AuthSession = {
  sessionId: "s",
  deviceId: "d",
  user: { id: "u1", displayName: "林舟", avatarId: 4, accountNumber: "10001" },
};

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe("nickname dirty rule", () => {
  it.each([
    ["林舟", false],
    ["  林舟  ", false],
    ["   ", false],
    ["", false],
    ["新名字", true],
    [" 新名字 ", true],
  ])("%j is dirty: %s", (name, dirty) => expect(nicknameDirty(name, { displayName: "林舟", avatarId: 4 })).toBe(dirty));
});

/** The two per-user switches as a view of `userId` reads them from storage. */
async function storedSwitches(userId: string): Promise<{ hide: boolean; ctrlEnter: boolean }> {
  let seen = { hide: false, ctrlEnter: false };
  function Probe() {
    seen = {
      hide: useHideNotificationContent(userId).hideNotificationContent,
      ctrlEnter: useSendWithCtrlEnter(userId).sendWithCtrlEnter,
    };
    return null;
  }
  await mount(<Probe />);
  return seen;
}

describe("per-user switches in storage", () => {
  it.each([
    ["true", true],
    ["TRUE", false],
    ["True", false],
    ["1", false],
    ["false", false],
    [null, false],
  ])("stored %j reads %s", async (stored, on) => {
    localStorage.clear();
    if (stored !== null) {
      localStorage.setItem("velmio-hide-notification-content:u1", stored);
      localStorage.setItem("velmio-send-with-ctrl-enter:u1", stored);
    }
    expect(await storedSwitches("u1")).toEqual({ hide: on, ctrlEnter: on });
  });

  it("a storage that throws reads as off", async () => {
    localStorage.setItem("velmio-hide-notification-content:u1", "true");
    const denied = vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    try {
      expect(await storedSwitches("u1")).toEqual({ hide: false, ctrlEnter: false });
    } finally {
      denied.mockRestore();
    }
  });
});

/** Types the three passwords into the password change dialog and submits it; the notice it then shows, or "". */
async function submitPasswordChange(typed: readonly string[], changePassword: ChangePassword): Promise<string> {
  await mount(
    <ChangePasswordDialog onClose={() => undefined} onChanged={() => undefined} changePassword={changePassword} />,
  );
  const fields = [...document.querySelectorAll<HTMLInputElement>(".settings-password-modal input[type=password]")];
  for (const [i, text] of typed.entries()) await type(fields[i], text);
  await act(async () => (document.querySelector(".settings-password-modal form") as HTMLFormElement).requestSubmit());
  await settle();
  return document.querySelector(".settings-password-modal .ui-notice")?.textContent ?? "";
}

describe("password change checks", () => {
  it.each([
    ["old-pass", "new-pass", "new-pasX", "两次输入的新密码不一致"],
    ["old-pass", "old-pass", "old-pass", "新密码不能与旧密码相同或仅包含空格"],
    ["old-pass", "      ", "      ", "新密码不能与旧密码相同或仅包含空格"],
    ["old-pass", " new-pass ", " new-pass ", ""],
  ])("old %j, new %j, again %j → %j", async (oldPassword, next, again, problem) => {
    const changePassword = vi.fn().mockResolvedValue(undefined);
    expect(await submitPasswordChange([oldPassword, next, again], changePassword)).toBe(problem);
    if (problem) expect(changePassword).not.toHaveBeenCalled();
    else expect(changePassword).toHaveBeenCalledWith(oldPassword, next);
  });

  it.each([
    [new ApiError(401, "incorrect_password"), "旧密码不正确，请重新输入"],
    [new ApiError(400, "invalid_new_password"), "请输入与旧密码不同的 6–32 位新密码"],
    [new ApiError(429, "rate_limited"), "尝试次数过多，请稍后再试"],
    [new ApiError(409, "backup_changed"), "设备信息已更新，请重新提交"],
    [new ApiError(401, "unauthorized"), "登录已失效，请重新登录"],
    [new ApiError(500, "HTTP_500"), "修改失败，请稍后重试"],
    [new TypeError("Failed to fetch"), "修改失败，请检查网络后重试"],
  ])("%s → %s", async (error, text) => {
    expect(await submitPasswordChange(["old-pass", "new-pass", "new-pass"], vi.fn().mockRejectedValue(error))).toBe(
      text,
    );
  });
});

/** Renders the hook and hands out its latest state. */
async function profileHook(onSaved = vi.fn()) {
  const state: { current: ProfileState | null } = { current: null };
  function Probe() {
    state.current = useProfile(auth, onSaved);
    return null;
  }
  await mount(<Probe />);
  return { get: () => state.current!, onSaved };
}

describe("profile saves", () => {
  it("saving the nickname sends the trimmed name with the shown avatar, takes the answer and closes", async () => {
    apiRequest.mockResolvedValue({ displayName: "新名字", avatarId: 9 });
    const p = await profileHook();
    await act(async () => {
      p.get().setProfileName("  新名字 ");
      p.get().setProfileAvatar(9);
    });
    await act(() => p.get().saveProfile());
    expect(apiRequest).toHaveBeenCalledWith("/auth/profile", {
      method: "PUT",
      body: { displayName: "新名字", avatarId: 9 },
    });
    expect(p.get().profile).toEqual({ displayName: "新名字", avatarId: 9 });
    expect(p.onSaved).toHaveBeenCalledOnce();
  });

  it("a blank nickname sends nothing; a failed save rejects and keeps the saved profile", async () => {
    const p = await profileHook();
    await act(async () => p.get().setProfileName("   "));
    await act(() => p.get().saveProfile());
    expect(apiRequest).not.toHaveBeenCalled();
    apiRequest.mockRejectedValue(new ApiError(500, "HTTP_500"));
    await act(async () => p.get().setProfileName("别的"));
    await act(() => expect(p.get().saveProfile()).rejects.toThrow("HTTP_500"));
    expect(p.get().profile.displayName).toBe("林舟");
    expect(p.onSaved).not.toHaveBeenCalled();
  });

  it("saving an avatar sends the saved name, not the one being edited, which stays in the field", async () => {
    apiRequest.mockResolvedValue({ displayName: "林舟", avatarId: 12 });
    const p = await profileHook();
    await act(async () => p.get().setProfileName("未保存"));
    await act(() => p.get().saveAvatar(12));
    expect(apiRequest).toHaveBeenCalledWith("/auth/profile", {
      method: "PUT",
      body: { displayName: "林舟", avatarId: 12 },
    });
    expect(p.get().profileAvatar).toBe(12);
    expect(p.get().profileName).toBe("未保存");
    expect(p.onSaved).not.toHaveBeenCalled();
  });
});

describe("account number copy mark", () => {
  it("each copy sets its own timer: the mark ends 1,600 ms after the first of two quick copies", async () => {
    vi.useFakeTimers();
    const writeText = vi.fn().mockResolvedValue(undefined);
    vi.stubGlobal("navigator", { clipboard: { writeText } });
    const p = await profileHook();
    await act(() => p.get().copyAccountNumber());
    await act(async () => vi.advanceTimersByTime(1000));
    await act(() => p.get().copyAccountNumber());
    expect(writeText).toHaveBeenCalledTimes(2);
    expect(writeText).toHaveBeenCalledWith("10001");
    expect(p.get().copiedNumber).toBe(true);
    await act(async () => vi.advanceTimersByTime(599));
    expect(p.get().copiedNumber).toBe(true);
    await act(async () => vi.advanceTimersByTime(1));
    expect(p.get().copiedNumber).toBe(false);
  });

  it("a refused copy shows no mark", async () => {
    vi.stubGlobal("navigator", { clipboard: { writeText: vi.fn().mockRejectedValue(new Error("denied")) } });
    const p = await profileHook();
    await act(() => p.get().copyAccountNumber());
    expect(p.get().copiedNumber).toBe(false);
  });
});

function Settings({
  saveProfile = vi.fn().mockResolvedValue(undefined),
  signOut = vi.fn(),
  changePassword,
}: {
  saveProfile?: () => Promise<void>;
  signOut?: () => void;
  changePassword?: (a: string, b: string) => Promise<unknown>;
}) {
  const [name, setName] = useState("林舟");
  const [hide, setHide] = useState(false);
  const passwordLock = usePasswordLock(auth.user.id, "desktop", { shellWindow: null });
  return (
    <SettingsDialog
      auth={auth}
      signOut={signOut}
      setSettingsOpen={() => undefined}
      profile={{ displayName: "林舟", avatarId: 4 }}
      profileName={name}
      setProfileName={setName}
      profileAvatar={4}
      copiedNumber={false}
      saveProfile={saveProfile}
      saveAvatar={vi.fn()}
      copyAccountNumber={vi.fn()}
      hideNotificationContent={hide}
      setHideNotificationContent={setHide}
      sendWithCtrlEnter={false}
      setSendWithCtrlEnter={() => undefined}
      changePassword={changePassword}
      passwordLock={passwordLock}
    />
  );
}

describe("settings dialog", () => {
  it("密码锁定 opens the lock settings over the settings, with the tile showing whether the lock is on", async () => {
    localStorage.removeItem(`velmio:password-lock:${auth.user.id}`);
    await mount(<Settings />);
    expect(buttonByText("密码锁定").querySelector(".settings-tile-success")).toBeNull();
    await click(buttonByText("密码锁定"));
    expect(document.querySelector(".password-lock-modal")).not.toBeNull();
    expect(byLabel("开启密码锁定").getAttribute("aria-checked")).toBe("false");
  });

  it("the save button follows the dirty rule, a double submit saves once, and a failure keeps the name with the notice", async () => {
    let fail: (e: Error) => void = () => undefined;
    const saveProfile = vi.fn(() => new Promise<void>((_, reject) => (fail = reject)));
    await mount(<Settings saveProfile={saveProfile} />);
    const save = byLabel("保存昵称") as HTMLButtonElement;
    expect(save.disabled).toBe(true);
    await type(document.getElementById("settings-nickname-input")!, " 林舟 ");
    expect(save.disabled).toBe(true);
    await type(document.getElementById("settings-nickname-input")!, "新名字");
    expect(save.disabled).toBe(false);
    const form = document.querySelector("form.settings-nickname") as HTMLFormElement;
    await act(async () => {
      form.requestSubmit();
      form.requestSubmit();
    });
    expect(saveProfile).toHaveBeenCalledOnce();
    expect(maybeByLabel("昵称保存中")).not.toBeNull();
    await act(async () => fail(new Error("HTTP_500")));
    expect(pageText()).toContain("保存失败，请稍后重试");
    expect((document.getElementById("settings-nickname-input") as HTMLInputElement).value).toBe("新名字");
  });

  it("a switch flips its setting; sign-out asks first and then signs out", async () => {
    const signOut = vi.fn();
    await mount(<Settings signOut={signOut} />);
    const hide = byLabel("隐藏通知内容");
    expect(hide.getAttribute("aria-checked")).toBe("false");
    await click(hide);
    expect(byLabel("隐藏通知内容").getAttribute("aria-checked")).toBe("true");
    await click(buttonByText("退出登录"));
    expect(dialogTitles()).toEqual(["设置", "退出登录"]);
    expect(signOut).not.toHaveBeenCalled();
    await click(buttonByText("取消"));
    expect(dialogTitles()).toEqual(["设置"]);
    await click(buttonByText("退出登录"));
    const confirm = [...document.querySelectorAll<HTMLButtonElement>(".ui-confirm button")].find(
      (b) => b.textContent === "退出登录",
    )!;
    await click(confirm);
    expect(signOut).toHaveBeenCalledOnce();
  });

  it("offers the password change only with a password change to run, and reports success", async () => {
    await mount(<Settings />);
    expect(pageText()).not.toContain("修改密码");
    const changePassword = vi.fn().mockResolvedValue(undefined);
    await mount(<Settings changePassword={changePassword} />);
    await click(buttonByText("修改密码"));
    const fields = [...document.querySelectorAll<HTMLInputElement>(".settings-password-modal input[type=password]")];
    await type(fields[0], "old-pass");
    await type(fields[1], "new-pass");
    await type(fields[2], "new-pass");
    await act(async () => (document.querySelector(".settings-password-modal form") as HTMLFormElement).requestSubmit());
    await settle();
    expect(changePassword).toHaveBeenCalledWith("old-pass", "new-pass");
    expect(dialogTitles()).toEqual(["设置", "修改成功"]);
  });
});

describe("auto-delete placeholder", () => {
  const slider = () => byLabel("多久以后自动删除") as HTMLInputElement;
  const keyUp = () => act(async () => slider().dispatchEvent(new KeyboardEvent("keyup", { bubbles: true })));

  it("a period chosen by keyboard shows the notice on key release; back to 关闭 shows nothing", async () => {
    await mount(<AutoDeleteSetting title="自动删除" />);
    await type(slider(), "2");
    expect(slider().getAttribute("aria-valuetext")).toBe("1周");
    expect(pageText()).not.toContain("尚未上线");
    await keyUp();
    expect(pageText()).toContain("自动删除功能尚未上线，敬请期待。");
    await type(slider(), "0");
    expect(pageText()).not.toContain("尚未上线");
    await keyUp();
    expect(pageText()).not.toContain("尚未上线");
  });
});
