// @vitest-environment jsdom
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { apiRequest } from "../core/api.testkit";
import { ApiError } from "../core/api";
import type { AuthSession, UserSummary } from "../core/records";
import { AddContactDialog } from "./AddContactDialog";
import { ContactDetailsDialog } from "./ContactDetailsDialog";
import { buttonByText, byLabel, click, maybeByLabel, mount, pageText, settle, type } from "../core/dialogDom.testkit";

const auth: AuthSession = {
  sessionId: "s",
  deviceId: "d",
  user: { id: "me", displayName: "林舟", avatarId: 1, accountNumber: "10001" },
};
const bob: UserSummary = {
  id: "bob",
  displayName: "苏言",
  avatarId: 2,
  accountNumber: "10002",
  isContact: false,
  pendingRequest: false,
};

const lookups = () => apiRequest.mock.calls.map((c) => String(c[0])).filter((p) => p.startsWith("/users/lookup"));

async function openAdd(
  handlers: { onStarted?: () => void; onContactsChanged?: () => void } = {},
  contactsRevision = 0,
) {
  await mount(
    <AddContactDialog
      auth={auth}
      onClose={() => undefined}
      onStarted={handlers.onStarted ?? (() => undefined)}
      onContactsChanged={handlers.onContactsChanged ?? (() => undefined)}
      contactsRevision={contactsRevision}
    />,
  );
  return byLabel("对方的登录号码") as HTMLInputElement;
}

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("number lookup", () => {
  it.each([
    ["12a3", "123"],
    ["１２3 4-5", "345"],
    ["+86 138", "86138"],
  ])("keeps only the digits of %j", async (typed, kept) => {
    const input = await openAdd();
    await type(input, typed);
    expect(input.value).toBe(kept);
  });

  it("looks the digits up once, 350 ms after the last change", async () => {
    apiRequest.mockResolvedValue({ user: bob });
    const input = await openAdd();
    for (const typed of ["1", "12", "12a", "12a3"]) {
      await type(input, typed);
      await act(async () => vi.advanceTimersByTime(200));
    }
    expect(input.value).toBe("123");
    expect(lookups()).toEqual([]);
    await act(async () => vi.advanceTimersByTime(150));
    expect(lookups()).toEqual(["/users/lookup?number=123"]);
    await settle();
    expect(pageText()).toContain("苏言");
  });

  it.each([
    ["12", "请输入 3–11 位数字号码"],
    ["10001", "这是你自己的号码，不能添加自己为联系人"],
  ])("%s never reaches the server, also when submitted", async (typed, text) => {
    const input = await openAdd();
    await type(input, typed);
    await act(async () => (input.form as HTMLFormElement).requestSubmit());
    await act(async () => vi.advanceTimersByTime(1000));
    expect(pageText()).toContain(text);
    expect(apiRequest).not.toHaveBeenCalled();
    expect(buttonByText("查找").disabled).toBe(typed.length < 3);
  });

  it("an answer for an earlier number does not overwrite the newer one", async () => {
    const answers: Record<string, (v: unknown) => void> = {};
    apiRequest.mockImplementation((path: string) => new Promise((resolve) => (answers[path] = resolve)));
    const input = await openAdd();
    await type(input, "100");
    await act(async () => vi.advanceTimersByTime(350));
    await type(input, "10002");
    await act(async () => vi.advanceTimersByTime(350));
    await act(async () => answers["/users/lookup?number=10002"]({ user: bob }));
    await act(async () => answers["/users/lookup?number=100"]({ user: { ...bob, id: "old", displayName: "旧答案" } }));
    expect(pageText()).toContain("苏言");
    expect(pageText()).not.toContain("旧答案");
  });

  it("a failed lookup reads as not found", async () => {
    apiRequest.mockRejectedValue(new ApiError(404, "user_not_found"));
    const input = await openAdd();
    await type(input, "99999");
    await act(async () => (input.form as HTMLFormElement).requestSubmit());
    await settle();
    expect(pageText()).toContain("未找到该号码的用户");
  });
});

describe("found users", () => {
  async function found(user: UserSummary, handlers = {}) {
    apiRequest.mockResolvedValueOnce({ user });
    const input = await openAdd(handlers);
    await type(input, user.accountNumber);
    await act(async () => (input.form as HTMLFormElement).requestSubmit());
    await settle();
    return input;
  }

  it("a contact offers 发消息 and no note; a chat start hands on the conversation", async () => {
    const onStarted = vi.fn();
    await found({ ...bob, isContact: true }, { onStarted });
    expect(pageText()).toContain("已在联系人列表");
    expect(maybeByLabel("好友请求留言")).toBeNull();
    apiRequest.mockResolvedValueOnce({ id: "dm-1" });
    await click(buttonByText("发消息"));
    await settle();
    expect(apiRequest).toHaveBeenLastCalledWith("/conversations", { method: "POST", body: { otherUserId: "bob" } });
    expect(onStarted).toHaveBeenCalledWith("dm-1");
  });

  it("a waiting request shows its status and the tag instead of the form", async () => {
    await found({ ...bob, pendingRequest: true });
    expect(pageText()).toContain("已发送请求，等待对方处理");
    expect(pageText()).toContain("等待处理");
    expect(maybeByLabel("好友请求留言")).toBeNull();
  });

  it("a sent request with an empty note sends an empty message, empties the field and reloads", async () => {
    const onContactsChanged = vi.fn();
    const input = await found(bob, { onContactsChanged });
    await type(byLabel("好友请求留言"), "   ");
    apiRequest.mockResolvedValueOnce({ id: "req" });
    await click(buttonByText("发送请求"));
    await settle();
    expect(apiRequest).toHaveBeenLastCalledWith("/contact-requests", {
      method: "POST",
      body: { accountNumber: "10002", message: "" },
    });
    expect(pageText()).toContain("好友请求已发送，等待对方处理");
    expect(input.value).toBe("");
    expect(onContactsChanged).toHaveBeenCalledOnce();
  });

  it.each([
    ["accepted: the card offers 发消息", { ...bob, isContact: true }, "已在联系人列表", "发消息"],
    ["declined: the card offers the request again", bob, "", "发送请求"],
    ["still waiting: the card keeps waiting", { ...bob, pendingRequest: true }, "已发送请求，等待对方处理", ""],
  ])("a sent request whose contacts changed, %s", async (_what, now, status, button) => {
    await found(bob);
    apiRequest.mockResolvedValueOnce({ id: "req" });
    await click(buttonByText("发送请求"));
    await settle();
    expect(pageText()).toContain("等待处理");
    apiRequest.mockResolvedValueOnce({ user: now });
    await openAdd({}, 1);
    expect(lookups().at(-1)).toBe("/users/lookup?number=10002");
    if (status) expect(pageText()).toContain(status);
    if (button) expect(buttonByText(button)).toBeTruthy();
    else expect(pageText()).toContain("等待处理");
  });

  it.each([
    [new ApiError(409, "request_pending"), "", "好友请求已发送，等待对方处理"],
    [new ApiError(429, "rate_limited"), "发送失败，请稍后重试", ""],
    [new ApiError(500, "HTTP_500"), "发送失败，请稍后重试", ""],
    [new TypeError("Failed to fetch"), "网络连接失败，请检查网络后重试", ""],
  ])("a refused request (%s) shows %j", async (error, shown, status) => {
    await found(bob);
    apiRequest.mockRejectedValueOnce(error);
    await click(buttonByText("发送请求"));
    await settle();
    if (shown) expect(document.querySelector(".ui-notice-danger")?.textContent).toBe(shown);
    else expect(document.querySelector(".ui-notice-danger")).toBeNull();
    if (status) expect(pageText()).toContain(status);
    expect(pageText()).not.toMatch(/rate_limited|HTTP_500/);
  });
});

describe("user details", () => {
  it("the signed-in user's own details never ask for the contacts and offer no contact actions", async () => {
    vi.useRealTimers();
    await mount(<ContactDetailsDialog user={auth.user} currentUserId="me" onClose={() => undefined} />);
    await settle();
    expect(apiRequest).not.toHaveBeenCalled();
    expect(pageText()).not.toContain("解除好友关系");
  });

  it.each([
    [{ contacts: [{ id: "bob" }] }, true],
    [{ contacts: [{ id: "other" }] }, false],
  ])("contact actions follow the contact list %j", async (answer, shown) => {
    vi.useRealTimers();
    apiRequest.mockResolvedValue(answer);
    await mount(<ContactDetailsDialog user={bob} currentUserId="me" onClose={() => undefined} />);
    await settle();
    expect(apiRequest).toHaveBeenCalledWith("/contacts");
    expect(pageText().includes("解除好友关系")).toBe(shown);
  });

  it("copying the nickname and then the number moves the check mark to the number", async () => {
    vi.stubGlobal("navigator", { clipboard: { writeText: vi.fn().mockResolvedValue(undefined) } });
    apiRequest.mockResolvedValue({ contacts: [] });
    await mount(<ContactDetailsDialog user={bob} currentUserId="me" onClose={() => undefined} />);
    await click(byLabel("复制昵称"));
    expect(byLabel("复制昵称").title).toBe("昵称已复制");
    await act(async () => vi.advanceTimersByTime(1000));
    await click(byLabel("复制号码"));
    expect(byLabel("复制昵称").title).toBe("复制昵称");
    expect(byLabel("复制号码").title).toBe("号码已复制");
    await act(async () => vi.advanceTimersByTime(1600));
    expect(byLabel("复制号码").title).toBe("复制号码");
    vi.unstubAllGlobals();
  });
});
